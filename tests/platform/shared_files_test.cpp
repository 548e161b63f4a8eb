// The shared files' pieces: the append lock against a rewrite of its file,
// the removal of verified numbers while others append, the line scanner, the
// items of one line as the door's reader takes them, and the verified
// numbers' own reader against the item rules it shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/platform/appendlock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/lines.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
#include "driver/platform/verified.h"
#include "tests/platform/helpers.h"

namespace {

using namespace dos;
using namespace testing_platform;

std::map<std::string, int> CountRecords(const std::string& bytes) {
  std::map<std::string, int> n;
  for (const std::string& line : SplitLines(bytes)) ++n[line];
  return n;
}

// Writers append while another process removes records again and again by
// its rewrite: every appended record is there once at the end, every
// removed one is gone, and no line is broken.
TEST(SharedNumbers, RemovalsWhileOthersAppendLoseNoRecord) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  std::string seeded;
  constexpr int kSeeded = 200, kWriters = 3, kRecords = 150;
  for (int i = 0; i < kSeeded; ++i) seeded += VerifiedRecord(std::to_string(2000000000L + i), "GONE");
  WriteBytes(file, seeded);
  std::vector<pid_t> children;
  auto child = [&](const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetSharingRetry(100000, 1);  // about losing records, not about giving up
      try {
        body();
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  };
  for (int w = 0; w < kWriters; ++w)
    child([&, w] {
      for (int i = 0; i < kRecords; ++i)
        AppendRecord(file, VerifiedRecord(std::to_string(1000000000L + w * 1000 + i), "WRITER " + std::to_string(w)));
    });
  child([&] {
    for (int i = 0; i < kSeeded; ++i)
      if (RemoveVerified(file, std::to_string(2000000000L + i), std::nullopt) != 1) _exit(2);
  });
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  }
  const std::string bytes = ReadBytes(file);
  const std::map<std::string, int> records = CountRecords(bytes);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kRecords; ++i) {
      const std::string line = "\"" + std::to_string(1000000000L + w * 1000 + i) + "\",\"WRITER " + std::to_string(w) + "\"";
      auto it = records.find(line);
      ASSERT_TRUE(it != records.end() && it->second == 1) << "lost or doubled: " << line;
    }
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kWriters * kRecords)) << "a removed or broken line is left";
}

// An append that waits for the lock while the holder replaces the file gets
// the new file, not the old one that no longer has the name.
TEST(SharedNumbers, AnAppendWaitingForTheLockReachesTheFileThatReplacedIt) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  WriteBytes(file, VerifiedRecord("3125550100", "OLD"));
  AppendLock held(file);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetSharingRetry(100000, 1);
    close(ready[0]);
    // The file is open before the lock is asked for: the moment a rewrite
    // could take the name from under it.
    try {
      (void)write(ready[1], "x", 1);
      AppendRecord(file, VerifiedRecord("3125550199", "WAITED"));
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  usleep(300000);  // the child is in its lock's retries by now (or soon: the order does not matter)
  RewriteFile(file, VerifiedRecord("3125550101", "NEW"));
  held.Release();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadBytes(file), VerifiedRecord("3125550101", "NEW") + VerifiedRecord("3125550199", "WAITED"));
}

struct RemoveCase {
  const char* name;
  std::string before;
  const char* number;
  std::optional<std::string> who;
  long removed;
  std::string after;
};

TEST(SharedNumbers, RemoveTakesOnlyTheNumbersRecordsAndKeepsEveryOtherByte) {
  const RemoveCase cases[] = {
      {"one of three", "\"3125550100\",\"A\"\r\n\"3125550123\",\"JOHN DOE\"\r\n\"3125550101\",\"B\"\n", "3125550123",
       std::nullopt, 1, "\"3125550100\",\"A\"\r\n\"3125550101\",\"B\"\n"},
      {"every record of the number", "\"3125550123\",\"A\"\r\n\"3125550123\",\"B\"\r\n", "3125550123", std::nullopt,
       2, ""},
      {"only the name's, in any case", "\"3125550123\",\"A\"\r\n\"3125550123\",\"JOHN DOE\"\r\n", "3125550123",
       std::string("john doe"), 1, "\"3125550123\",\"A\"\r\n"},
      {"the last line without its end", "\"3125550100\",\"A\"\r\n\"3125550123\",\"B\"", "3125550123", std::nullopt, 1,
       "\"3125550100\",\"A\"\r\n"},
      // A line that is no record of two items is never taken for one.
      {"three items or one are left", "\"3125550123\",\"A\",\"X\"\r\n3125550123\r\n", "3125550123", std::nullopt, 0,
       "\"3125550123\",\"A\",\"X\"\r\n3125550123\r\n"},
      {"what a Ctrl-Z hides stays", "\"3125550123\",\"A\"\r\n\x1a\"3125550123\",\"B\"\r\n", "3125550123",
       std::nullopt, 1, "\x1a\"3125550123\",\"B\"\r\n"},
      {"not there", "\"3125550100\",\"A\"\r\n", "3125550123", std::nullopt, 0, "\"3125550100\",\"A\"\r\n"},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir / "VERIDIAL.NUM";
    WriteBytes(file, c.before);
    chmod(file.c_str(), 0640);
    struct stat before;
    stat(file.c_str(), &before);
    EXPECT_EQ(RemoveVerified(file, c.number, c.who), c.removed);
    EXPECT_EQ(ReadBytes(file), c.after);
    struct stat after;
    stat(file.c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // Nothing removed: the file is not even rewritten.
    if (c.removed == 0) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

TEST(SharedNumbers, RemoveLeavesAReadOnlyFileAlone) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  WriteBytes(file, VerifiedRecord("3125550123", "A"));
  chmod(file.c_str(), 0444);
  try {
    RemoveVerified(file, "3125550123", std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kPermissionDenied);
  }
  EXPECT_EQ(ReadBytes(file), VerifiedRecord("3125550123", "A"));
}

// The items of a line as LineItems splits it and as the door's reader reads
// the same line from a file.
TEST(LineItems, AsTheReaderTakesThem) {
  const std::vector<std::string> lines = {
      "",  "   ", "\"3125550123\",\"JOHN DOE\"", "\"a,b\",c", "\"a\"junk,b", "a , b ,", ",", "\"open", "  x  ",
      "\"a\",\"b\",\"c\"", "3125550123", "\"\"", "a\rb,c", "\"a\" , \" b \""};
  for (const std::string& line : lines) {
    SCOPED_TRACE("line [" + line + "]");
    ScratchDir dir;
    WriteBytes(dir / "F", line + "\r\n");
    TextFile f;
    f.Open(dir / "F", TextFile::Mode::Read);
    std::vector<std::string> read;
    while (!f.Eof()) read.push_back(f.ReadItem());
    EXPECT_EQ(LineItems(line), read);
  }
}

struct ScanCase {
  const char* name;
  std::string bytes;
  std::size_t limit;
  std::vector<std::string> texts;
  std::vector<bool> ended, cut;
};

TEST(LineScanner, LinesTheirEndsAndTheirBound) {
  const ScanCase cases[] = {
      {"CR LF, LF and none", "a\r\nb\nc", 10, {"a", "b", "c"}, {true, true, false}, {false, false, false}},
      {"a CR not before LF is data", "a\rb\r\n\r", 10, {"a\rb", "\r"}, {true, false}, {false, false}},
      {"Ctrl-Z ends the text", "a\r\nb\x1a" "c\r\n", 10, {"a", "b"}, {true, false}, {false, false}},
      {"cut at the bound", "abcdef\r\nab\r\n", 3, {"abc", "ab"}, {true, true}, {true, false}},
      {"a blank line", "\r\n\r\n", 3, {"", ""}, {true, true}, {false, false}},
      {"empty", "", 3, {}, {}, {}},
      // A CR that ends the scanner's 64 KiB read: the line end's, or data.
      {"a CR at the read's edge before LF", std::string(65535, 'a') + "\r\nb", 70000,
       {std::string(65535, 'a'), "b"}, {true, false}, {false, false}},
      {"a CR at the read's edge before data", std::string(65535, 'a') + "\rb\r\n", 70000,
       {std::string(65535, 'a') + "\rb"}, {true}, {false}},
      {"a CR at the read's edge before a Ctrl-Z", std::string(65535, 'a') + "\r\x1a", 70000,
       {std::string(65535, 'a') + "\r"}, {false}, {false}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteBytes(dir / "F", c.bytes);
    const int fd = open((dir / "F").c_str(), O_RDONLY);
    LineScanner s(fd, c.limit, "F");
    std::vector<std::string> texts;
    std::vector<bool> ended, cut;
    off_t at = 0;
    while (s.Next()) {
      texts.push_back(s.text());
      ended.push_back(s.ended());
      cut.push_back(s.cut());
      EXPECT_EQ(s.start(), at);
      at = s.end();
    }
    close(fd);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(cut, c.cut);
  }
}

// The records as TextFile's items give them, two by two, as the door read
// them before it had a reader of its own: the pairs, then "LONE:" and the
// number when the text ends after a number without its name.
std::vector<std::string> PairsByItems(const std::string& path, long long length) {
  const int fd = open(path.c_str(), O_RDONLY);
  TextFile f;
  f.ReadPart(fd, "F", 0, length);
  std::vector<std::string> out;
  while (!f.Eof()) {
    const std::string number = f.ReadItem();
    if (f.Eof()) {
      out.push_back("LONE:" + number);
      break;
    }
    out.push_back(number + "|" + f.ReadItem());
  }
  f.Close();
  close(fd);
  return out;
}

std::vector<std::string> PairsByReader(const std::string& path, long long length, std::size_t block) {
  const int fd = open(path.c_str(), O_RDONLY);
  VerifiedReader r(fd, length, "F", block);
  std::vector<std::string> out;
  while (r.Next()) out.push_back(std::string(r.number()) + "|" + std::string(r.name()));
  if (r.lone()) out.push_back("LONE:" + std::string(r.number()));
  close(fd);
  return out;
}

// The reader takes every record where it lies in its block; whatever the
// bytes, wherever a block ends, it reads the pairs TextFile's items make.
TEST(VerifiedReader, ReadsThePairsOfTheItemRulesWhereverItsBlocksEnd) {
  const std::string longName(70000, 'N'), longNumber(70000, '7');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"as the door writes them", "\"3125550123\",\"JOHN DOE\"\r\n\"3125550124\",\"MARY ROE\"\r\n"},
      {"LF alone, no last line end", "\"3125550123\",\"A\"\n\"3125550124\",\"B\""},
      {"an empty name, a comma and a CR in one", "\"3125550123\",\"\"\r\n\"3125550124\",\"DOE, J\rX\"\r\n"},
      {"a blank line shifts the pairs", "\"3125550123\",\"A\"\r\n\r\n\"3125550124\",\"B\"\r\n"},
      {"the older layout, even and odd", "3125550123\r\n3125550124\r\n3125550125\r\n"},
      {"a Ctrl-Z ends the text", "\"3125550123\",\"A\"\r\n\"31255\x1a" "50124\",\"B\"\r\n"},
      {"a Ctrl-Z inside a name", "\"3125550123\",\"JO\x1aHN DOE\"\r\n\"3125550124\",\"B\"\r\n"},
      {"a name without its closing quote", "\"3125550123\",\"OPEN\r\n\"3125550124\",\"B\"\r\n"},
      {"a third item on the line", "\"3125550123\",\"A\",\"3125550124\"\r\n\"B\"\r\n"},
      {"blanks and text after the quotes", "  3125550123  ,\"A\"junk\r\n \"3125550124\" x , B  \r\n"},
      {"a number that is none", "\"31255501x3\",\"A\"\r\n\"312555012\",\"B\"\r\n"},
      {"a quote and a LF in a number's ten places", "\"3125\"55012\",\"A\"\r\n\"3125\n55012\",\"B\"\r\n"},
      {"a name past the item bound", "\"3125550123\",\"" + longName + "\"\r\n\"3125550124\",\"B\"\r\n"},
      {"a number past the item bound", "\"" + longNumber + "\",\"A\"\r\n" + longNumber + "\r\n\"3125550124\",\"B\"\r\n"},
      {"a LF inside the name's bytes", "\"3125550123\",\"A\nB\"\r\n\"3125550124\",\"C\"\r\n"},
      {"nothing", ""},
      {"a Ctrl-Z alone", "\x1a"},
  };
  std::vector<std::pair<std::string, std::string>> all(cases.begin(), cases.end());
  // And bytes of every kind that matters to the rules, at random.
  std::mt19937 rng(20261224);
  const std::string pieces[] = {"\"", ",", "\r\n", "\n", "\r", " ", "\t", "3125550123", "31255501", "NAME",
                                "\"3125550123\",\"JOHN DOE\"\r\n", "\"3125550124\",\"\"\n", "\x1a"};
  for (int n = 0; n < 300; ++n) {
    std::string bytes;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      // Mostly whole records, as a file holds them, with some noise.
      const std::size_t at = rng() % 4 == 0 ? rng() % std::size(pieces) : 10 + rng() % 2;
      if (pieces[at] == "\x1a" && rng() % 4 != 0) continue;
      bytes += pieces[at];
    }
    all.emplace_back("random " + std::to_string(n), bytes);
  }
  ScratchDir dir;
  const std::string path = dir / "F";
  // Each case also behind a record read first: the reader takes the first
  // record of a block by the item rules, the ones after it in place.
  const std::size_t alone = all.size();
  for (std::size_t i = 0; i < alone; ++i)
    all.emplace_back(all[i].first + ", behind a record", "\"3125559999\",\"FIRST\"\r\n" + all[i].second);
  for (const auto& [name, bytes] : all) {
    SCOPED_TRACE(name);
    WriteBytes(path, bytes);
    const long long size = static_cast<long long>(bytes.size());
    for (long long length : {size, size / 2, -1LL}) {
      const std::vector<std::string> want = PairsByItems(path, length < 0 ? size : length);
      for (std::size_t block : {16, 17, 24, 31, 64, 1000, 70001}) {
        SCOPED_TRACE("length " + std::to_string(length) + ", blocks of " + std::to_string(block));
        ASSERT_EQ(PairsByReader(path, length, block), want);
      }
      ASSERT_EQ(PairsByReader(path, length, VerifiedReader::kBlock), want);
    }
  }
}

}  // namespace
