// Appends of whole records by several processes at once, and a reader that
// looks at the file meanwhile: no record is lost, none is interleaved with
// another, and the reader never meets half a record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/platform/appendlock.h"
#include "driver/platform/errors.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
#include "tests/platform/helpers.h"

namespace {

using namespace dos;
using namespace testing_platform;

// Record i of writer w: a number and a name of a length that varies, so
// that bytes of two records mixed up could not pass for one.
std::string RecordOf(int w, int i) {
  const std::string number = std::to_string(1000000000L + w * 100000L + i);
  return QuotedLine({number, "WRITER " + std::to_string(w) + " " + std::string(1 + (i * 37 + w) % 90, 'x')}) +
         "\r\n";
}

TEST(Append, WritersNeverInterleaveAndTheReaderSeesOnlyWholeRecords) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  constexpr int kWriters = 8, kRecords = 1000;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetSharingRetry(100000, 1);  // the test is about interleaving, not giving up
      try {
        for (int i = 0; i < kRecords; ++i) AppendRecord(file, RecordOf(w, i));
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  // The reader reads the whole file again and again while they write.
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int passes = 0;
    for (;;) {
      try {
        TextFile f;
        f.Open(file, TextFile::Mode::Read);
        f.StopAtSettledEnd();
        long records = 0;
        while (!f.Eof()) {
          const std::string number = f.ReadItem();
          const std::string name = f.ReadItem();
          if (number.size() != 10 || name.rfind("WRITER ", 0) != 0 || name.back() != 'x') _exit(2);
          ++records;
        }
        ++passes;
        if (records == kWriters * kRecords) _exit(passes > 1 ? 0 : 3);
      } catch (const DosError& e) {
        if (e.code() != kFileNotFound) _exit(4);  // 62: half a record was read
      }
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a broken record, 3: saw no pass while writing, 4: error";

  // Every record once, whole, each writer's in its own order.
  std::map<int, int> next;
  std::size_t lines = 0;
  for (const std::string& line : SplitLines(ReadBytes(file))) {
    ++lines;
    bool matched = false;
    for (int w = 0; w < kWriters && !matched; ++w) {
      if (next[w] < kRecords && line + "\r\n" == RecordOf(w, next[w])) {
        ++next[w];
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "line " << lines << ": " << line;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kRecords));
}

TEST(Append, FailuresLeaveTheFileAsItWas) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  const std::string before = RecordOf(0, 0) + RecordOf(0, 1);
  struct Case {
    const char* name;
    std::function<void()> around;  // run in the child before the append
    int code;
  } cases[] = {
      {"a full disk in the middle of the record",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit lim{before.size() + 10, before.size() + 10};
         setrlimit(RLIMIT_FSIZE, &lim);
       },
       kDiskFull},
      {"locked for good by another process",
       [&] {
         SetLockWait(0.3);
         // An open file description of its own holds the lock (never let go).
         new AppendLock(file);
       },
       kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(file, before);
    auto r = RunChild([&] {
      c.around();
      try {
        AppendRecord(file, RecordOf(1, 0));
      } catch (const DosError& e) {
        _exit(e.code());
      }
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_EQ(ReadBytes(file), before);
  }
}

// What stands at the end of the file before the new record: a final
// Ctrl-Z goes, and a last line without its end gets CR LF first, so the
// new record never joins it.
TEST(Append, TheNewRecordStartsALineOfItsOwn) {
  const std::string rec = RecordOf(0, 1);
  struct {
    const char* name;
    const char* before;  // nullptr: no file
    std::string after;
  } cases[] = {
      {"no file", nullptr, rec},
      {"an empty file", "", rec},
      {"CR LF at the end", "\"3125550001\",\"A\"\r\n", "\"3125550001\",\"A\"\r\n" + rec},
      {"a final Ctrl-Z", "\"3125550001\",\"A\"\r\n\x1a", "\"3125550001\",\"A\"\r\n" + rec},
      {"LF alone at the end", "\"3125550001\",\"A\"\n", "\"3125550001\",\"A\"\n" + rec},
      {"no line end", "\"3125550001\",\"A\"", "\"3125550001\",\"A\"\r\n" + rec},
      {"no line end, then Ctrl-Z", "\"3125550001\",\"A\"\x1a", "\"3125550001\",\"A\"\r\n" + rec},
      {"a lone CR at the end", "\"3125550001\",\"A\"\r", "\"3125550001\",\"A\"\r\r\n" + rec},
      {"only a Ctrl-Z", "\x1a", rec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = dir / "VERIDIAL.NUM";
    if (c.before) WriteBytes(file, c.before);
    AppendRecord(file, rec);
    EXPECT_EQ(ReadBytes(file), c.after);
    // Read back, the file is whole records.
    TextFile f;
    f.Open(file, TextFile::Mode::Read);
    std::vector<std::string> items;
    while (!f.Eof()) items.push_back(f.ReadItem());
    ASSERT_EQ(items.size() % 2, 0u);
    EXPECT_EQ(items[items.size() - 1], "WRITER 0 " + std::string(1 + 37 % 90, 'x'));
  }
}

// Only a regular file takes a record: a FIFO (read by someone, so that a
// write would go through) or a device of that name, or a link of the
// sysop's to one, is an error and receives nothing.
TEST(Append, OnlyARegularFileIsAppendedTo) {
  struct {
    const char* name;
    std::function<void(const ScratchDir&)> plant;  // something at VERIDIAL.NUM
  } cases[] = {
      {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(mkfifo((d / "VERIDIAL.NUM").c_str(), 0666), 0); }},
      {"a link to a FIFO",
       [](const ScratchDir& d) {
         ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0666), 0);
         ASSERT_EQ(symlink((d / "fifo").c_str(), (d / "VERIDIAL.NUM").c_str()), 0);
       }},
      {"a link to /dev/null", [](const ScratchDir& d) { ASSERT_EQ(symlink("/dev/null", (d / "VERIDIAL.NUM").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.plant(dir);
    // A reader of the FIFO, so that what is written would arrive.
    const int reader = open((dir / "VERIDIAL.NUM").c_str(), O_RDONLY | O_NONBLOCK);
    const auto r = RunChild([&] {
      try {
        AppendRecord(dir / "VERIDIAL.NUM", RecordOf(0, 0));
      } catch (const DosError& e) {
        _exit(e.code());
      }
    });
    EXPECT_TRUE(r.exited) << r.output << (r.timedOut ? " (timed out)" : "");
    EXPECT_EQ(r.code, kPathFileAccess) << r.output;
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the record went into it";
      close(reader);
    }
  }
}

// Another node's lock is waited out, however long its disk takes, short of
// the lock-wait limit: the record is appended after it, not refused.
TEST(Append, AnotherNodesLockIsWaitedOut) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  WriteBytes(file, RecordOf(0, 0));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const AppendLock lock(file);  // another node's append
    const int fd = lock.fd();
    if (write(ready[1], "L", 1) != 1) _exit(98);
    sleep(2);  // a slow disk, a busy machine
    if (write(fd, RecordOf(1, 0).data(), RecordOf(1, 0).size()) < 0) _exit(99);
    _exit(0);  // the lock goes with the process
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  AppendRecord(file, RecordOf(2, 0));
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadBytes(file), RecordOf(0, 0) + RecordOf(1, 0) + RecordOf(2, 0));
}

// A search that meets an append under way (its lock held, half the record
// written) sees the whole record or none of it, however long the append
// takes.
TEST(Append, ASearchMeetingAnAppendSeesTheWholeRecordOrNone) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  const std::string rec = RecordOf(1, 0);
  WriteBytes(file, RecordOf(0, 0));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const AppendLock lock(file);
    const int fd = lock.fd();
    const std::size_t half = rec.size() / 2;
    if (write(fd, rec.data(), half) != static_cast<ssize_t>(half)) _exit(98);
    if (write(ready[1], "H", 1) != 1) _exit(98);
    sleep(1);
    if (write(fd, rec.data() + half, rec.size() - half) != static_cast<ssize_t>(rec.size() - half)) _exit(99);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  std::vector<std::string> items;
  try {
    TextFile f;
    f.Open(file, TextFile::Mode::Read);
    f.StopAtSettledEnd();
    while (!f.Eof()) items.push_back(f.ReadItem());
  } catch (const DosError& e) {
    ADD_FAILURE() << e.what();
  }
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(items.size() == 2 || items.size() == 4) << items.size();
  if (items.size() == 4) {
    EXPECT_EQ(QuotedLine({items[2], items[3]}) + "\r\n", rec);
  }
}

TEST(Append, CreatesTheFileAndDropsAFinalCtrlZ) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  AppendRecord(file, RecordOf(0, 0));
  EXPECT_EQ(ReadBytes(file), RecordOf(0, 0));
  WriteBytes(file, RecordOf(0, 0) + "\x1a");
  AppendRecord(file, RecordOf(0, 1));
  EXPECT_EQ(ReadBytes(file), RecordOf(0, 0) + RecordOf(0, 1));
}

}  // namespace
