// The write-backs at the door exit: what each drop file holds afterwards,
// and that nothing the door does not own changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "tests/dropfiles/dropfile_fixture.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"

namespace {

using droptest::DropFileTest;
using droptest::Join;
using droptest::Record;
using droptest::SplitCrLf;
using droptest::With;
namespace fs = std::filesystem;

const std::string kPad50 = "ABC" + std::string(47, ' ');

// DOOR.SYS exactly as the write-back writes it for a caller with an hour
// left at noon: reading and writing it back must give the same bytes.
const std::vector<std::string> kDoorSys = droptest::WrittenDoorSys();

const std::vector<std::string> kCallInfo = {
    "JOHN DOE", "3", "SPRINGFIELD, IL         ", "20", "60", "COLOR", "SECRET      ",
    "42", "15", "ABCDE", "eleven as is", kPad50, "7", "1234.5", "100000", "5000",
    "217-555-1234 ", "01-02-1993          ", "NOVICE", "Z    ", "01-01-1993", "5", "23",
    "9", "3", "4", "8", "LOCAL", "COM1"};

const std::vector<std::string> kDorInfo = {
    "VERIDIAL BBS", "SAM", "SYSOP", "COM1", "0 BAUD,N,8,1", "0", "JOHN", "DOE",
    "SPRINGFIELD             ", "1", "20", "60"};

class WriterTest : public DropFileTest {
 protected:
  // Reads `lines` with `reader`, then writes back with `writer`; the lines
  // of the result.
  std::vector<std::string> ReadWrite(droptest::Reader reader, void (*writer)(), const char* name,
                                     const std::vector<std::string>& lines) {
    EXPECT_FALSE(Read(reader, name, Join(lines)));
    writer();
    return SplitCrLf(File(name));
  }
};

// Each text drop file, read and written back in the write-back's own form,
// comes back byte for byte, with the line ends the BBS used (CR LF or LF).
TEST_F(WriterTest, TextFilesReadAndWrittenBackUnchanged) {
  struct Case {
    const char* name;
    droptest::Reader reader;
    void (*writer)();
    const std::vector<std::string>* lines;
  } cases[] = {{"DOOR.SYS", ReadDoorSys, WriteDoorSys, &kDoorSys},
               {"CALLINFO.BBS", ReadCallInfo, WriteCallInfo, &kCallInfo},
               {"DORINFO1.DEF", ReadDorInfo, WriteDorInfo, &kDorInfo}};
  for (const char* end : {"\r\n", "\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (end[0] == '\n' ? " LF" : " CR LF"));
      TearDown();
      SetUp();
      ASSERT_FALSE(Read(c.reader, c.name, Join(*c.lines, end)));
      c.writer();
      EXPECT_EQ(File(c.name), Join(*c.lines, end));
    }
  }
}

TEST_F(WriterTest, DoorSys) {
  auto lines = With(kDoorSys, {{4, "3"}, {2, " 2400 "}});
  for (int i = 32; i <= 52; ++i) lines.push_back(" extra, " + std::to_string(i) + " ");
  ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(lines)));
  clock_.Advance(10 * 60);  // ten minutes used
  S.SECURITY = 30;
  S.DISPLAY = 0;
  S.PRINTER = -1;
  S.USERNAME = "JANE ROE";
  S.PASSWORD = "NEWPASSWORD12345";
  S.CITY = "X";
  WriteDoorSys();
  auto expected = With(kDoorSys, {{6, "N"}, {7, "Y"}, {10, "JANE ROE"}, {11, "X" + std::string(23, ' ')},
                                  {14, "NEWPASSWORD1"}, {15, "30"}, {18, "3000"}, {19, "50"}});
  // Lines 32 to 52 stay as the BBS wrote them.
  expected.insert(expected.end(), lines.begin() + 31, lines.end());
  EXPECT_EQ(SplitCrLf(File("DOOR.SYS")), expected);
}

// Plain digits, a sign where negative, a zero before a point: a reader that
// takes a line as a number only when it starts with a digit, or one that
// stops at a blank, gets every number.
TEST_F(WriterTest, NumbersArePlainDigits) {
  ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(kDoorSys)));
  S.SECURITY = -7;
  S.DLBYTES = 0.5;
  S.BYTELIMIT = -0.25;
  S.UPFILES = 0;
  WriteDoorSys();
  auto got = SplitCrLf(File("DOOR.SYS"));
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[14], "-7");
  EXPECT_EQ(got[27], "0");
  EXPECT_EQ(got[29], "0.5");
  EXPECT_EQ(got[30], "-0.25");
  for (int n : {2, 3, 4, 16, 18, 19, 21, 24, 26, 29}) {
    EXPECT_TRUE(!got[n - 1].empty() && std::isdigit(static_cast<unsigned char>(got[n - 1][0])) &&
                got[n - 1].back() != ' ')
        << "line " << n << ": \"" << got[n - 1] << "\"";
  }
}

TEST_F(WriterTest, DoorSysLinesAsReadAtExit) {
  ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(kDoorSys)));
  // The BBS's file changed under the door: lines 1, 2, 3 and 5 come from it.
  doortest::Write(dir_ / "DOOR.SYS", Join(With(kDoorSys, {{1, "COM2:"}, {2, "14400"}, {3, "7"}, {5, "Y"}})));
  S.GRAPHICS = 0;
  WriteDoorSys();
  auto got = SplitCrLf(File("DOOR.SYS"));
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[0], "COM2:");
  EXPECT_EQ(got[1], "14400");
  EXPECT_EQ(got[2], "7");
  EXPECT_EQ(got[3], "1");
  EXPECT_EQ(got[4], "Y");
  EXPECT_EQ(got[19], "7E");
}

TEST_F(WriterTest, DoorSysLine20) {
  struct {
    float graphics;
    const char* line3;
    const char* want;
  } cases[] = {{1, "8", "GR"}, {0, "7", "7E"}, {0, "8", "NG"}, {2, "8", "GR"}, {0, "5", "NG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.graphics) + " " + c.line3);
    TearDown();
    SetUp();
    ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(With(kDoorSys, {{3, c.line3}}))));
    S.GRAPHICS = c.graphics;
    WriteDoorSys();
    auto got = SplitCrLf(File("DOOR.SYS"));
    ASSERT_EQ(got.size(), 31u);
    EXPECT_EQ(got[19], c.want);
  }
}

TEST_F(WriterTest, CallInfo) {
  auto lines = With(kCallInfo, {{2, "4"}, {27, "7"}, {28, "REMOTE"}});
  for (int i = 30; i <= 35; ++i) lines.push_back("line " + std::to_string(i) + ", as is");
  ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(lines)));
  EXPECT_EQ(S.BAUD, 19200);
  EXPECT_EQ(S.DATABITS, 7);
  EXPECT_EQ(com_[1]->settings.dataBits, 7);
  // The carrier went: output became local.
  S.BAUD = 1;
  S.EXPERT = "Y";
  S.GRAPHICS = 0;
  // Lines 2, 11, 29 and on are taken from the file as it is at exit.
  auto atExit = With(lines, {{2, "3"}, {11, "changed eleven"}, {29, "COM2"}, {35, "changed 35"}});
  doortest::Write(dir_ / "CALLINFO.BBS", Join(atExit));
  WriteCallInfo();
  auto expected = With(atExit, {{2, "3"}, {6, "MONO"}, {19, "EXPERT"}, {27, "7"}, {28, "LOCAL"}});
  EXPECT_EQ(SplitCrLf(File("CALLINFO.BBS")), expected);
}

TEST_F(WriterTest, CallInfoOfManyLinesIsWrittenBackWhole) {
  auto lines = kCallInfo;
  for (int i = 30; i <= 10000; ++i) lines.push_back(std::to_string(i));
  ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(lines)));
  WriteCallInfo();
  EXPECT_EQ(File("CALLINFO.BBS"), Join(lines));
}

// Lines past a bound far beyond what Wildcat writes are not kept: a huge
// file costs time, never memory (the first 100000 lines from line 8 on stay).
TEST_F(WriterTest, CallInfoKeepsLinesUpToABound) {
  auto lines = kCallInfo;
  for (int i = 30; i <= 100200; ++i) lines.push_back(std::to_string(i));
  ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(lines)));
  WriteCallInfo();
  lines.resize(7 + 100000);
  EXPECT_TRUE(File("CALLINFO.BBS") == Join(lines));
}

// The write-back reads lines 1 to 5 from the file it then replaces. Another
// user who may write to the BBS directory swaps their own DOOR.SYS and a
// link of theirs to a root-only file at the name meanwhile: no line of that
// file ever reaches a DOOR.SYS, and it stays as it was.
TEST_F(WriterTest, DoorSysLinesComeFromTheFileThatIsReplaced) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "only root can make files and links of another user";
  const std::string secret = "root:secret-line-1\nroot:secret-line-2\nroot:secret-line-3\n";
  doortest::Write(dir_ / "secret", secret);
  chmod((dir_ / "secret").c_str(), 0600);
  ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(kDoorSys)));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path file = dir_ / "theirs.tmp", link = dir_ / "link.tmp", at = dir_ / "DOOR.SYS";
    while (!stop) {
      doortest::Write(file, Join(kDoorSys));
      chown(file.c_str(), doortest::kOtherUser, doortest::kOtherUser);
      rename(file.c_str(), at.c_str());
      std::error_code ec;
      fs::create_symlink(dir_ / "secret", link, ec);
      lchown(link.c_str(), doortest::kOtherUser, doortest::kOtherUser);
      rename(link.c_str(), at.c_str());
    }
  });
  int replaced = 0;
  for (int run = 0; run < 3000; ++run) {
    try {
      WriteDoorSys();
      ++replaced;
    } catch (const dos::DosError&) {
      // a link of another user, or another file since the read: refused
    }
    // The file at the name now, never through a link (the swapper's).
    const int fd = open((dir_ / "DOOR.SYS").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    {
      const std::string now(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (now.find("secret") != std::string::npos) {
        ADD_FAILURE() << "run " << run << ": " << now.substr(0, 80);
        break;
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(doortest::Read(dir_ / "secret"), secret);
  RecordProperty("replaced", replaced);
}

TEST_F(WriterTest, DorInfo) {
  auto lines = kDorInfo;
  lines.push_back("line 13");
  lines.push_back("line 14");
  ASSERT_FALSE(Read(ReadDorInfo, "DORINFO1.DEF", Join(lines)));
  clock_.Advance(15 * 60);
  S.SECURITY = 50;
  S.CITY = "SHELBYVILLE";
  auto atExit = With(lines, {{1, "OTHER BBS"}, {5, "2400 BAUD,N,8,1"}, {6, "3"}, {7, "JACK"}, {8, "ROE"},
                             {10, "0"}});
  doortest::Write(dir_ / "DORINFO1.DEF", Join(atExit));
  WriteDorInfo();
  atExit.resize(12);
  auto expected = With(atExit, {{6, "3"}, {9, "SHELBYVILLE             "}, {10, "0"},
                                {11, "50"}, {12, "45"}});
  EXPECT_EQ(SplitCrLf(File("DORINFO1.DEF")), expected);
  EXPECT_EQ(S.FIRSTNAME, "JACK");
}

// A drop file that ends before its last line, when it was read at start-up
// or when the write-back reads it again, is the BBS's as it stands: the
// door cannot write back what it did not read, and says so.
TEST_F(WriterTest, FilesNotReadWholeAreNotWrittenBack) {
  struct {
    const char* type;
    const char* name;
    droptest::Reader reader;  // nullptr: the file shrank after the start-up
    std::string bytes;
    const char* why;
  } cases[] = {
      {"DOORSYS", "DOOR.SYS", ReadDoorSys, Join(std::vector<std::string>(kDoorSys.begin(), kDoorSys.begin() + 20)),
       "Drop file ( DOOR.SYS ) ended before line 21 when it was read: not written back."},
      {"WILDCAT", "CALLINFO.BBS", ReadCallInfo,
       Join(std::vector<std::string>(kCallInfo.begin(), kCallInfo.begin() + 28)),
       "Drop file ( CALLINFO.BBS ) ended before line 29 when it was read: not written back."},
      {"RBBS", "DORINFO1.DEF", ReadDorInfo, Join(std::vector<std::string>(kDorInfo.begin(), kDorInfo.begin() + 12)),
       ""},
      {"DOORSYS", "DOOR.SYS", nullptr, "COM1:\r\n",
       "Could not write back ( DOOR.SYS )! It ends before line 2: not written back."},
      {"WILDCAT", "CALLINFO.BBS", nullptr, "", "Could not write back ( CALLINFO.BBS )! It ends before line 1: not written back."},
      // Past line 7 (the lines the write-back skips) but short of its 29.
      {"WILDCAT", "CALLINFO.BBS", nullptr, Join(std::vector<std::string>(kCallInfo.begin(), kCallInfo.begin() + 28)),
       "Could not write back ( CALLINFO.BBS )! It ends before line 29: not written back."},
      {"RBBS", "DORINFO1.DEF", nullptr, Join(std::vector<std::string>(kDorInfo.begin(), kDorInfo.begin() + 11)),
       "Could not write back ( DORINFO1.DEF )! It ends before line 12: not written back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.reader ? " read short" : " short at exit"));
    TearDown();
    SetUp();
    S.DROPTYPE = c.type;
    S.NODE = 1;
    if (c.reader) {
      ASSERT_FALSE(Read(c.reader, c.name, c.bytes));
    } else {
      doortest::Write(dir_ / c.name, c.bytes);
      S.DROPFILE = c.name;
    }
    WriteBackDropFile();
    if (*c.why) {
      EXPECT_EQ(File(c.name), c.bytes);
      EXPECT_EQ(doortest::Row(2).empty() ? doortest::Row(1) : doortest::Row(1) + " " + doortest::Row(2), c.why);
      EXPECT_EQ(doortest::Attr(1, 1), 0x0C);
    } else {
      EXPECT_EQ(doortest::Row(1), "");  // a whole file is written back
    }
  }
}

// A 14.x record whose unlisted bytes are all different, followed by bytes
// that are no part of the record.
Record Busy14() {
  Record r;
  for (int i = 0; i < 128; ++i) r.bytes[i] = static_cast<char>(0x80 + i);
  r.Text(0, "-1").Text(2, " 0").Text(4, "-1").Text(6, " 0").Text(8, "N").Text(11, "Y");
  r.Text(13, " 9600").Text(18, "14400").Text(40, "SECRET      ").Int16(54, 20);
  r.Int16(78, 30).Text(84, "JOHN Q PUBLIC            ").Int16(109, 45).Int32(121, 0x01020304);
  r.Text(125, "0");
  return r;
}

TEST_F(WriterTest, PcbSys14) {
  const std::string tail = "after the record\r\n";
  const std::string before = Busy14().bytes + tail;
  S.DROPTYPE = "PCB14";
  ASSERT_FALSE(Read(ReadPcbSys14, "PCBOARD.SYS", before));
  S.TIMEADDED = 10;
  S.PAGEBELL = 0;
  S.DISPLAY = -1;
  S.PASSWORD = "NEWPASS";
  S.PCBCARRY = -2;
  S.EXITAFTER = -1;  // X wins over the N read
  WritePcbSys14();
  const std::string after = File("PCBOARD.SYS");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 9), "-10 0 0 X");  // display, printer, bell, alarm, flags
  EXPECT_EQ(after.substr(40, 12), "NEWPASS     ");
  EXPECT_EQ(droptest::Int16At(after, 78), 40);
  EXPECT_EQ(droptest::Int32At(after, 121), -2);
  std::set<int> owned;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 78, 79, 121, 122, 123, 124}) owned.insert(i);
  for (int i = 40; i < 52; ++i) owned.insert(i);
  for (std::size_t i = 0; i < before.size(); ++i)
    if (!owned.count(static_cast<int>(i))) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
}

TEST_F(WriterTest, PcbSysSysopFlags) {
  struct {
    float next, exit;
    const char* want14;
    const char* want12;
  } cases[] = {{0, 0, " ", "  "}, {-1, 0, "N", "N "}, {0, -1, "X", "X "}, {-1, -1, "X", "X "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want12);
    S.DROPFILE = "PCBOARD.SYS";
    S.SYSOPNEXT = c.next;
    S.EXITAFTER = c.exit;
    doortest::Write(dir_ / "PCBOARD.SYS", Busy14().bytes);
    WritePcbSys14();
    EXPECT_EQ(File("PCBOARD.SYS").substr(8, 1), c.want14);
    WritePcbSys12();
    EXPECT_EQ(File("PCBOARD.SYS").substr(8, 2), c.want12);
  }
}

TEST_F(WriterTest, PcbSysShorterThanARecordKeepsItsLength) {
  const std::string before = Busy14().bytes.substr(0, 45);
  S.DROPTYPE = "PCB14";
  ASSERT_FALSE(Read(ReadPcbSys14, "PCBOARD.SYS", before));
  S.PASSWORD = "ABCDEFGHIJKL";
  S.PRINTER = -1;
  WritePcbSys14();
  const std::string after = File("PCBOARD.SYS");
  ASSERT_EQ(after.size(), 45u);
  EXPECT_EQ(after.substr(0, 4), "-1-1");
  EXPECT_EQ(after.substr(40), "ABCDE");
  EXPECT_EQ(after.substr(9, 31), before.substr(9, 31));
}

TEST_F(WriterTest, PcbSys12) {
  Record r = Busy14();
  r.Text(8, "  ").Text(10, "2400").Float32(76, 2700.0F);
  const std::string before = r.bytes;
  S.DROPTYPE = "PCB121";
  ASSERT_FALSE(Read(ReadPcbSys12, "PCBOARD.SYS", before));
  EXPECT_EQ(S.TIMEALLOWED, 45);
  clock_.Advance(5 * 60);
  S.TIMEADDED = 10;
  S.CALLERALARM = -1;
  WritePcbSys12();
  const std::string after = File("PCBOARD.SYS");
  ASSERT_EQ(after.size(), 128u);
  EXPECT_EQ(after.substr(0, 10), "-10 -1-1  ");
  EXPECT_EQ(droptest::Float32At(after, 76), (40 + 10) * 60.0F);  // seconds left + 600
  EXPECT_EQ(S.TIMELEFT, 50);
  for (int i = 10; i < 128; ++i)
    if (i < 76 || i > 79) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
}

TEST_F(WriterTest, PcbSys12TimeUsedUpWritesOnlyTheAddedTime) {
  Record r = Busy14();
  r.Text(8, "  ").Text(10, "2400").Float32(76, 60.0F);
  S.DROPTYPE = "PCB121";
  ASSERT_FALSE(Read(ReadPcbSys12, "PCBOARD.SYS", r.bytes));
  clock_.Advance(5 * 60);  // four minutes past the one granted
  S.TIMEADDED = 2;
  WritePcbSys12();
  // The time over counts as none left, not as minutes owed.
  EXPECT_EQ(droptest::Float32At(File("PCBOARD.SYS"), 76), 120.0F);
  EXPECT_EQ(S.TIMELEFT, 2);
}

TEST_F(WriterTest, WriteBackByDropType) {
  struct {
    const char* type;
    const char* name;
    std::string bytes;
    std::string want;  // the file afterwards
  } cases[] = {
      {"LOCAL", "DOOR.SYS", Join(kDoorSys), Join(kDoorSys)},
      {"DOORSYS", "DOOR.SYS", Join(With(kDoorSys, {{4, "3"}})), Join(kDoorSys)},
      {"WILDCAT", "CALLINFO.BBS", Join(With(kCallInfo, {{2, "3"}})), Join(kCallInfo)},
      {"RBBS", "DORINFO1.DEF", Join(With(kDorInfo, {{6, "0"}})), Join(kDorInfo)},
      {"PCB14", "PCBOARD.SYS", Record().Text(0, " 0").bytes, Record().Text(0, "0 ").Text(2, "0 ").Text(4, "0 ").Text(6, "0 ").Int32(121, 0).bytes},
      {"PCB122", "PCBOARD.SYS", Record().bytes, Record().Text(0, "0 ").Text(2, "0 ").Text(4, "0 ").Text(6, "0 ").Float32(76, 3600.0F).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TearDown();
    SetUp();
    S.DROPTYPE = c.type;
    doortest::Write(dir_ / c.name, c.bytes);
    S.DROPFILE = c.name;
    // What the readers leave for the session of the base files.
    if (c.type == std::string("DOORSYS")) {
      ASSERT_FALSE(Run(ReadDoorSys));
    }
    if (c.type == std::string("WILDCAT")) {
      ASSERT_FALSE(Run(ReadCallInfo));
    }
    if (c.type == std::string("RBBS")) {
      ASSERT_FALSE(Run(ReadDorInfo));
    }
    if (c.type == std::string("PCB14")) {
      S.PASSWORD = "";
      S.PCBCARRY = 0;
    }
    if (c.type == std::string("PCB122")) S.LOGOFFMINUTE = 12 * 60 + 60;
    WriteBackDropFile();
    EXPECT_EQ(File(c.name), c.want);
    EXPECT_EQ(doortest::Row(1), "");
  }
}

TEST_F(WriterTest, WriteBackOfAMissingFileWritesNothing) {
  S.DROPTYPE = "DOORSYS";
  S.DROPFILE = "DOOR.SYS";
  WriteBackDropFile();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DOOR.SYS"));
  EXPECT_EQ(doortest::Row(1), "Could not find ( DOOR.SYS )! Nothing written back.");
  EXPECT_EQ(doortest::Attr(1, 1), 0x0C);
}

// A drop type and the file it writes back.
const std::pair<const char*, const char*> kWrittenBack[] = {
    {"DOORSYS", "DOOR.SYS"}, {"WILDCAT", "CALLINFO.BBS"}, {"RBBS", "DORINFO1.DEF"},
    {"PCB14", "PCBOARD.SYS"}, {"PCB121", "PCBOARD.SYS"}};

TEST_F(WriterTest, ReadOnlyDropFileStaysIntact) {
  for (const auto& [type, name] : kWrittenBack) {
    SCOPED_TRACE(type);
    TearDown();
    SetUp();
    std::string bytes = "COM1:\r\n 3 \r\n";
    for (int n = 3; n <= 40; ++n) bytes += "not what the door writes\r\n";
    doortest::Write(dir_ / name, bytes);
    chmod((dir_ / name).c_str(), 0444);
    S.DROPTYPE = type;
    S.DROPFILE = name;
    S.NODE = 1;
    WriteBackDropFile();
    EXPECT_EQ(File(name), bytes);
    EXPECT_EQ(doortest::Row(1).substr(0, 27 + std::string(name).size()),
              std::string("Could not write back ( ") + name + " )! ");
    EXPECT_NE(doortest::Row(1).find("read-only"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
  }
}

// A drop file that is a link of another user is not written back: the file
// it points to stays as it was, and the door says why.
TEST_F(WriterTest, DropFileThatIsALinkOfAnotherUserStaysIntact) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  for (const auto& [type, name] : kWrittenBack) {
    SCOPED_TRACE(type);
    TearDown();
    SetUp();
    std::string bytes = "COM1:\r\n 3 \r\n";
    for (int n = 3; n <= 40; ++n) bytes += "root only\r\n";
    doortest::Write(dir_ / "secret", bytes);
    doortest::PlantLinkOfAnotherUser(dir_ / "secret", dir_ / name);
    S.DROPTYPE = type;
    S.DROPFILE = name;
    S.NODE = 1;
    WriteBackDropFile();
    EXPECT_EQ(File("secret"), bytes);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / name));
    // The message, whichever rows it wraps over (a blank at the edge goes).
    std::string shown;
    for (int r = 1; r <= 3; ++r) shown += doortest::Row(r);
    std::erase(shown, ' ');
    EXPECT_EQ(shown, std::string("Couldnotwriteback(") + name + ")!" + name +
                         "isalinkofanotheruser(uid65534),notfollowed(error70)");
  }
}

}  // namespace
