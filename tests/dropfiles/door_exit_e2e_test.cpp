// End to end: the real door under each drop-file type, given no time at
// all, ends through the framework's own exit ("Sorry, but your time is up!",
// the closing texts, the write-back) and leaves the drop file as the BBS
// expects it. One DOOR.SYS session is remote through the virtual modem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/dropfiles/dropfile_fixture.h"
#include "tests/support/process.h"
#include "tests/support/vmodem_harness.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using droptest::Join;
using droptest::Record;
using droptest::With;

namespace {

const std::string kPad50 = "ABC" + std::string(47, ' ');

// Each file grants 0 minutes, in the form the write-back writes (numbers as
// plain digits).
const std::vector<std::string> kDoorSys = With(droptest::WrittenDoorSys(), {{18, "0"}, {19, "0"}});

const std::vector<std::string> kCallInfo = {
    "JOHN DOE", "3", "SPRINGFIELD, IL         ", "20", "0", "COLOR", "SECRET      ",
    "42", "15", "ABCDE", "eleven", kPad50, "7", "1234.5", "100000", "5000",
    "217-555-1234 ", "01-02-1993          ", "NOVICE", "Z    ", "01-01-1993", "5", "23",
    "9", "3", "4", "8", "LOCAL", "COM1", "line 30", "line 31"};

const std::vector<std::string> kDorInfo = {
    "THE TEST BBS", "PAT", "SYSOP", "COM1", "0 BAUD,N,8,1", "0", "JOHN", "DOE",
    "SPRINGFIELD             ", "1", "20", "0"};

class DoorExit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("veridial-exit-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The configuration: drop file, BBS, sysop, then the application's items
  // for a BBS type whose user data the door leaves alone, with the caller's
  // level as the old level.
  void Config(const std::string& dropFile, const std::string& level) {
    std::ofstream(dir_ / "DOOR.CFG", std::ios::binary)
        << dropFile << "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nNONE\r\n" << dir_.string()
        << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n" << level << ",30\r\n";
  }

  // Starts the door as a BBS would, detached from any terminal.
  void Start(const std::string& option, const std::string& env = {}) {
    std::vector<std::string> args{"DOOR.CFG"};
    if (!option.empty()) args.push_back(option);
    pid_ = doortest::StartDetachedDoor(dir_.string(), args, env.empty() ? std::vector<std::string>{}
                                                                          : std::vector<std::string>{env});
    ASSERT_GE(pid_, 0);
  }

  // Waits for the door to end; its exit status, or -1 after the time-out.
  int Wait(std::chrono::seconds timeout) {
    const int status = doortest::WaitForExit(pid_, timeout);
    if (status != -1) pid_ = -1;
    return status;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  static inline int counter_ = 0;
};

TEST_F(DoorExit, EveryTextDropFileIsWrittenBackAtTheTimeUp) {
  struct Case {
    const char* name;
    const char* option;
    const char* level;
    std::string before;
    std::string after;
  } cases[] = {
      // 40 lines, node 3: node 1, lines 32 to 40 as they were.
      {"DOOR.SYS", "DOORSYS", "20",
       Join(With(kDoorSys, {{2, " 2400 "}, {4, "3"}, {18, "3600"}, {40, "line 40"}})),
       Join(With(kDoorSys, {{40, "line 40"}}))},
      // A BBS set to lower-case names: the name gives the type.
      {"door.sys", "", "20", Join(With(kDoorSys, {{15, " 20 "}})), Join(kDoorSys)},
      {"CALLINFO.BBS", "WILDCAT", "20", Join(With(kCallInfo, {{2, "3"}, {27, "8"}})), Join(kCallInfo)},
      {"DORINFO1.DEF", "RBBS", "20", Join(With(kDorInfo, {{6, "0"}, {12, "0"}})), Join(kDorInfo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Config(c.name, c.level);
    std::ofstream(dir_ / c.name, std::ios::binary) << c.before;
    Start(c.option);
    ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
    EXPECT_EQ(doortest::Read(dir_ / c.name), c.after);
  }
}

TEST_F(DoorExit, PcboardSysRecordsAreUpdatedInPlaceAtTheTimeUp) {
  Record r14;  // local on port digit 0, no minutes
  r14.Text(0, "-1").Text(2, " 0").Text(4, "-1").Text(6, " 0").Text(8, "N").Text(11, "Y");
  r14.Text(13, " 2400").Text(18, "14400").Text(40, "SECRET      ").Int16(54, 20);
  r14.Int16(78, 30).Text(84, "JOHN Q PUBLIC").Int16(109, 0).Int32(121, 77).Text(125, "0");
  Record want14 = r14;
  want14.Text(2, "0 ").Text(6, "0 ");

  Record r12;
  r12.Text(0, " 0").Text(2, "-1").Text(4, " 0").Text(6, "-1").Text(8, "X ").Text(10, "Locl");
  r12.Text(14, "JOHN Q PUBLIC").Float32(76, 0.0F);
  Record want12 = r12;
  want12.Text(0, "0 ").Text(4, "0 ");

  const std::string tail = "not part of the record\r\n";
  struct {
    const char* option;
    std::string before, after;
  } cases[] = {{"", r14.bytes + tail, want14.bytes + tail}, {"PCB121", r12.bytes, want12.bytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TearDown();
    SetUp();
    Config("PCBOARD.SYS", "0");
    std::ofstream(dir_ / "PCBOARD.SYS", std::ios::binary) << c.before;
    Start(c.option);
    ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
    EXPECT_EQ(doortest::Read(dir_ / "PCBOARD.SYS"), c.after);
  }
}

TEST_F(DoorExit, RemoteDoorSysSession) {
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:2400:ATS0=1", "--line",
                             "5552000:raw:0:2400", "--ring-interval", "0.2"});
  vmtest::Conn caller(exchange.Port("5552000"));
  caller.Send("ATDT555-1000\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 2400", 20s)) << caller.buffer();
  caller.Clear();

  auto before = With(kDoorSys, {{1, "COM1:"}, {2, "2400"}, {3, "7"}, {20, "NG"}, {45, "line 45"}});
  auto after = With(kDoorSys, {{1, "COM1:"}, {3, "7"}, {20, "7E"}, {45, "line 45"}});
  Config("DOOR.SYS", "20");
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Join(before);
  Start("", "VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port("5551000")));
  ASSERT_TRUE(caller.WaitFor("Sorry, but your time is up!", 60s)) << caller.buffer();
  ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
  EXPECT_EQ(doortest::Read(dir_ / "DOOR.SYS"), Join(after));
}

std::string PeerFile(const std::string& name) {
  return doortest::Read(fs::path(VERIDIAL_SOURCE_DIR) / "tests/dropfiles/peer" / name);
}

// Drop files as other BBS packages write them, through the real door. The
// local ones grant no time: the session starts and ends through the exit's
// write-back. The remote ones start their session on a call at the rate
// the file gives (the exchange logs the rate the door sets), and the BBS
// ends them with SIGHUP. A file with a line left out stops the door before
// any session, saying why on standard error.
TEST_F(DoorExit, PeerFilesThroughTheRealDoor) {
  struct Case {
    const char* fixture;
    const char* dropFile;
    int port;             // 0: a local session
    std::string written;  // local: the file afterwards; remote: the DTE rate; else the message
  } cases[] = {
      {"door.sys-lower-case", "door.sys", 0, ""},
      {"DORINFO1.DEF-COM0", "DORINFO1.DEF", 0,
       Join({"THE PEER BBS", "PAT", "SYSOP", "COM0", "9600 BAUD,N,8,1", "0", "JANE", "CALLER",
             "PORTLAND, OR            ", "1", "10", "0"})},
      {"CALLINFO.BBS-rate-code-6", "CALLINFO.BBS", 2, "DTE rate 38400"},
      {"CALLINFO.BBS-rate-code-7", "CALLINFO.BBS", 2, "DTE rate 57600"},
      {"DORINFO1.DEF-BAUD-R", "DORINFO1.DEF", 2, "DTE rate 57600"},
      {"DOOR.SYS-52-lines-multinode", "DOOR.SYS", 1, "DTE rate 9600"},
      {"DOOR.SYS-without-line-5", "DOOR.SYS", -1,
       "veridial: Drop file ( DOOR.SYS ) line 9 holds \"JANE Q CALLER\", not a flag (Y or N)!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TearDown();
    SetUp();
    const std::string before = PeerFile(c.fixture);
    ASSERT_FALSE(before.empty());
    Config(c.dropFile, "10");
    std::ofstream(dir_ / c.dropFile, std::ios::binary) << before;
    if (c.port <= 0) {
      Start("");
      ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
      if (c.port < 0) {
        EXPECT_EQ(doortest::Read(dir_ / "door.err"), c.written);
        EXPECT_EQ(doortest::Read(dir_ / c.dropFile), before);
        EXPECT_FALSE(fs::exists(dir_ / "CALLERS.LOG"));
      } else if (!c.written.empty()) {
        EXPECT_EQ(doortest::Read(dir_ / c.dropFile), c.written);
      } else {
        // door.sys read as DOOR.SYS: its own layout written back, level 10.
        const auto lines = droptest::SplitCrLf(doortest::Read(dir_ / c.dropFile));
        ASSERT_EQ(lines.size(), 31u);
        EXPECT_EQ(lines[9], "JANE Q CALLER");
        EXPECT_EQ(lines[10], "PORTLAND, OR            ");  // the fixed width of its city
        EXPECT_EQ(lines[14], "10");
      }
      continue;
    }
    vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:9600:ATS0=1", "--line", "5552000:raw:0:9600",
                               "--ring-interval", "0.2"});
    vmtest::Conn caller(exchange.Port("5552000"));
    caller.Send("ATDT555-1000\r");
    ASSERT_TRUE(caller.WaitFor("CONNECT 9600", 20s)) << caller.buffer();
    Start("", "VERIDIAL_COM" + std::to_string(c.port) + "=rfc2217://127.0.0.1:" +
                  std::to_string(exchange.Port("5551000")));
    ASSERT_TRUE(caller.WaitFor("Press [", 60s)) << caller.buffer() << doortest::Read(dir_ / "door.err");
    EXPECT_NE(caller.buffer().find("Welcome to the Veridial Verifier"), std::string::npos);
    ::kill(pid_, SIGHUP);
    ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
    EXPECT_NE(exchange.Log().find(c.written), std::string::npos) << exchange.Log();
    EXPECT_NE(doortest::Read(dir_ / "CALLERS.LOG").find("JANE"), std::string::npos);
  }
}

// The caller is gone when the BBS starts the door (DCD low from the start):
// nobody called, so nothing of the session changed the drop file, and the
// BBS's 52 lines stay byte for byte as it wrote them (the write-back's own
// forms are the writers' tests).
TEST_F(DoorExit, CallerGoneAtStartKeepsA52LineDoorSys) {
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:9600"});
  const std::string before =
      doortest::Read(fs::path(VERIDIAL_SOURCE_DIR) / "tests/dropfiles/peer/DOOR.SYS-52-lines-multinode");
  ASSERT_EQ(droptest::SplitCrLf(before).size(), 52u);
  Config("DOOR.SYS", "10");
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << before;
  Start("", "VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port("5551000")));
  ASSERT_EQ(Wait(60s), 0) << doortest::Read(dir_ / "door.err");
  EXPECT_EQ(doortest::Read(dir_ / "DOOR.SYS"), before);
  EXPECT_NE(doortest::Read(dir_ / "door.err").find("No caller"), std::string::npos) << doortest::Read(dir_ / "door.err");
}

}  // namespace
