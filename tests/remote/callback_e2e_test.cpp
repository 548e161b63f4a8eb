// The door's whole main job through the virtual modem: the caller dials in,
// gives a number and chooses the callback; the door hangs up, dials the
// number, the caller's modem answers, the caller gives the password; the
// door records the number, raises the level in the BBS's user data and
// hangs up. The files are compared byte for byte afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ReadFile;

namespace {

constexpr const char* kRate = doortest::RemoteDoorTest::kRate;

std::string Lines(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

// DOOR.SYS of 31 lines as the remote door's fixture writes it, as lines.
std::vector<std::string> DoorSysLines() { return doortest::SplitDoorSys(doortest::DoorSys(kRate)); }

// The same with 21 more lines (32 to 52), line 50 the caller's comment.
std::vector<std::string> DoorSys52() {
  std::vector<std::string> lines = DoorSysLines();
  for (int n = 32; n <= 52; ++n) lines.push_back(n == 50 ? "LIKES CATS" : "extra line " + std::to_string(n));
  return lines;
}

class Callback : public doortest::RemoteDoorTest {
 protected:
  // The caller asks for the callback of `area`-555-2000 (answering the
  // in-area long-distance question with `ldAnswer` when it comes).
  void AskForCallback(const std::string& area = "312", const std::string& ldAnswer = {},
                      std::vector<std::string> env = {}) {
    StartDoor(std::move(env));
    ASSERT_TRUE(EnterNumber(area, "555", "2000")) << Diagnosis();
    if (!ldAnswer.empty()) {
      ASSERT_TRUE(caller_->WaitFor("(Y/N) ", 30s)) << Diagnosis();
      caller_->SendData(ldAnswer + "\r");
    }
    ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", 30s)) << Diagnosis();
    caller_->SendData("c\r");
    ASSERT_TRUE(caller_->WaitFor("Simply type 'ATA' at the terminal mode to answer the call.", 30s))
        << Diagnosis();
  }
  // The same, then the caller answers the callback and types `passwords` in
  // turn at the password prompt.
  void RunCallback(const std::vector<std::string>& passwords = {"secret"}) {
    AskForCallback();
    ASSERT_TRUE(AnswerCallback()) << Diagnosis();
    for (const std::string& p : passwords) ASSERT_TRUE(GivePassword(p)) << Diagnosis();
  }
  // The caller's modem sees the door hang up at the end.
  void ExpectHungUpAndEnded() {
    EXPECT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
    EXPECT_EQ(WaitDoor(30s), 0) << Diagnosis();
  }
  // The caller log after the two lines of the log-in.
  std::string LogAfterLogin() {
    const std::string log = Log();
    const auto at = log.find(" is logging in at ");
    return at == std::string::npos ? "<no log-in>" : log.substr(log.find("\r\n", at) + 2);
  }
  static std::string CallbackLines() {
    return "Call back at \\d\\d:\\d\\d:\\d\\d - \\d\\d-\\d\\d-\\d{4}\r\nNumber I called 312-555-2000\r\n"
           "OLD LEVEL 10 NEW LEVEL 20\r\n";
  }
};

TEST_F(Callback, GapDoorSysOf52Lines) {
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52());
  RunCallback();
  ExpectHungUpAndEnded();
  EXPECT_EQ(caller_->buffer().find("Incorrect Password!"), std::string::npos) << "the first try was the caller's";
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
  std::vector<std::string> want = DoorSys52();
  want[12] = "(312)555-2000";
  want[14] = "20";
  want[49] = "(312)555-2000 VERIDIAL ";
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), Lines(want));
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
  EXPECT_EQ(ModemCommands(), (std::vector<std::string>{"ATZ", "ATDT555-2000"})) << exchange_->Log();
}

// A door.sys that ends after line 31: rewritten, then the framework's own
// exit writes the drop file back from the session and the caller goes back
// to the BBS on a line that stays up.
TEST_F(Callback, GapDoorSysOf31LinesEndsThroughTheDoorExit) {
  const std::vector<std::string> lines = {
      "COM1:", kRate, "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL", "312 555-0123",
      "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "GR", "23", "Y", "ABC", "1",
      "12/31/99", "7", "Z", "0", "0", "0", "9999"};
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(lines);
  RunCallback();
  // Carrier came with the first call and with the callback (the hang-up
  // between them passed over); it must not go when the door ends.
  ASSERT_TRUE(caller_->WaitModemState([](uint8_t l) { return (l & 0x80) != 0; }));
  ASSERT_TRUE(caller_->WaitModemState([](uint8_t l) { return (l & 0x80) != 0; }));
  EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis();
  EXPECT_FALSE(caller_->WaitModemState([](uint8_t l) { return (l & 0x80) == 0; }, 3s)) << Diagnosis();
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
  // The exit's write-back: every line from the session record, the new
  // level and number among them; the minutes left are those of the moment.
  auto expected = [&](int left) {
    return Lines({"COM1:", kRate, "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE",
                  "CHICAGO, IL             ", "312 555-0123 ", "(312)555-2000", "SECRET      ", "20", "5",
                  "01-01-93            ", std::to_string(left * 60), std::to_string(left),
                  "GR", "23", "Y", "ABC" + std::string(47, ' '), "1", "12/31/99  ", "7", "Z    ", "0",
                  "0", "0", "9999"});
  };
  const std::string got = ReadFile(dir_ / "DOOR.SYS");
  EXPECT_TRUE(got == expected(60) || got == expected(59)) << got;
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
}

TEST_F(Callback, Wc3xUserinfoAndDoorSys) {
  doortest::WriteDoorConfig(dir_, "DOOR.SYS", "WC3X", "N", "Y", "10,20,SEC 30");
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52());
  std::vector<std::string> userinfo;
  for (int n = 1; n <= 20; ++n) userinfo.push_back("userinfo line " + std::to_string(n));
  std::ofstream(dir_ / "USERINFO.DAT", std::ios::binary) << Lines(userinfo);
  RunCallback();
  ExpectHungUpAndEnded();
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  std::vector<std::string> want = userinfo;
  want.resize(18);  // only the first 18 lines are the user's
  want[11] = "SEC 30";
  EXPECT_EQ(ReadFile(dir_ / "USERINFO.DAT"), Lines(want));
  std::vector<std::string> door = DoorSys52();
  door[12] = "312 555-0124 ";  // as read: the door sets no number for this type
  door[14] = "20";
  door[49] = "(312)555-2000 VERIDIAL ";
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), Lines(door));
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
}

// The BBS's files come back with the line ends they had, each its own:
// door.sys and USERINFO.DAT with LF alone, or one of them so, through a
// whole verification by the real door.
struct LineEndCase {
  const char* name;
  const char* type;
  const char* doorEol;
  const char* userinfoEol;  // nullptr: no USERINFO.DAT
};

class LineEnds : public Callback, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(LineEnds, OfTheBbsFilesAreKept) {
  const LineEndCase& c = GetParam();
  doortest::WriteDoorConfig(dir_, "DOOR.SYS", c.type, "N", "Y", "10,20,SEC 30");
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52(), c.doorEol);
  std::vector<std::string> userinfo;
  for (int n = 1; n <= 18; ++n) userinfo.push_back("userinfo line " + std::to_string(n));
  if (c.userinfoEol) std::ofstream(dir_ / "USERINFO.DAT", std::ios::binary) << Lines(userinfo, c.userinfoEol);
  RunCallback();
  ExpectHungUpAndEnded();
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  std::vector<std::string> door = DoorSys52();
  door[12] = std::string(c.type) == "GAP" ? "(312)555-2000" : "312 555-0124 ";
  door[14] = "20";
  door[49] = "(312)555-2000 VERIDIAL ";
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), Lines(door, c.doorEol));
  if (c.userinfoEol) {
    userinfo[11] = "SEC 30";
    EXPECT_EQ(ReadFile(dir_ / "USERINFO.DAT"), Lines(userinfo, c.userinfoEol));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callback, LineEnds,
    ::testing::Values(LineEndCase{"GapDoorSysLf", "GAP", "\n", nullptr},
                      LineEndCase{"Wc3xBothLf", "WC3X", "\n", "\n"},
                      LineEndCase{"Wc3xUserinfoLfDoorSysCrLf", "WC3X", "\r\n", "\n"}),
    [](const ::testing::TestParamInfo<LineEndCase>& i) { return std::string(i.param.name); });

// PCBoard 14.x: PCBOARD.SYS for the session, the caller's USERS record for
// the level.
TEST_F(Callback, Pcb14UsersRecord) {
  auto put = [](std::string& rec, int at, const std::string& bytes) { rec.replace(at, bytes.size(), bytes); };
  auto int16 = [](int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
  std::string pcb(128, ' ');
  put(pcb, 0, "-1 0 0 0");
  put(pcb, 11, "Y");
  put(pcb, 13, std::string(" ") + kRate);
  put(pcb, 23, int16(2));  // record 2 of USERS
  put(pcb, 40, "SECRET      ");
  put(pcb, 54, int16(7));  // 21 minutes used
  put(pcb, 63, int16(1024));
  put(pcb, 65, std::string(1, '\x03'));  // conference 3
  put(pcb, 78, int16(0));
  put(pcb, 84, "JOHN DOE                 ");
  put(pcb, 109, int16(60));
  put(pcb, 111, std::string(1, '\x01'));
  put(pcb, 121, "\x01\x02\x03\x04");
  put(pcb, 125, "1");
  std::ofstream(dir_ / "PCBOARD.SYS", std::ios::binary) << pcb;
  // Three records of distinct bytes; whole byte counts in the MBF fields;
  // the caller's record at level 10 with another password and minutes.
  std::string users;
  for (int r = 0; r < 3; ++r) {
    std::string rec(400, ' ');
    for (int i = 0; i < 400; ++i) rec[i] = static_cast<char>((i * 7 + r * 31 + 1) % 251 + 1);
    for (int at : {115, 208, 216}) put(rec, at, std::string("\0\0\0\0\0\0\x20\x84", 8));  // 10
    put(rec, 107, std::string(1, '\x0A'));
    users += rec;
  }
  std::ofstream(dir_ / "USERS", std::ios::binary) << users;
  doortest::WriteDoorConfig(dir_, "PCBOARD.SYS", "PCB14");
  RunCallback();
  ExpectHungUpAndEnded();
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  std::string want = users;
  const int rec = 400;  // record 2
  put(want, rec + 107, std::string(1, '\x14'));                    // level 20
  put(want, rec + 61, "312-555-2000 ");                             // the data phone
  put(want, rec + 153, "(312)555-2000 VERIDIAL        ");          // the note, 30 wide
  // What the session refreshed from PCBOARD.SYS on the new call (the
  // password, the minutes used in the drop file's own count, the
  // conference) is not the door's to write: the record keeps the BBS's.
  EXPECT_EQ(ReadFile(dir_ / "USERS"), want);
  EXPECT_EQ(ReadFile(dir_ / "PCBOARD.SYS"), pcb);
}

// The numbers file as the door finds it, and another node's record that
// comes while the door calls the caller back: the caller's own record
// (a verification whose write-back never ended) refuses nobody and is not
// written again; another account's record of the number, from before or
// since the search, refuses the caller, and nothing is written back.
TEST_F(Callback, TheNumbersFileOfOtherNodes) {
  const std::string mine = "\"3125552000\",\"JOHN DOE\"\r\n";
  const std::string other = "\"3125552000\",\"MARY ROE\"\r\n";
  const std::string older = "\"3125559999\",\"AN OLDER CALLER\"\r\n";
  struct {
    const char* name;
    std::string before, meanwhile;
    bool verified;
  } cases[] = {
      {"the caller's own record from before", older + mine, "", true},
      {"another account's record since the search", older, other, false},
      {"the caller's own, then another account's since the search", mine, other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52());
    std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << c.before;
    AskForCallback();
    std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary | std::ios::app) << c.meanwhile;
    ASSERT_TRUE(AnswerCallback()) << Diagnosis();
    ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
    ExpectHungUpAndEnded();
    EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), c.before + c.meanwhile);
    std::vector<std::string> door = DoorSys52();
    if (c.verified) {
      EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
      door[12] = "(312)555-2000";
      door[14] = "20";
      door[49] = "(312)555-2000 VERIDIAL ";
      EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
    } else {
      EXPECT_TRUE(std::regex_match(LogAfterLogin(),
                                   std::regex(CallbackLines() +
                                              "Duplicate number  312-555-2000 attempted! \\(PHONE NUMBER IS  "
                                              ":MARY ROE NUMBER\\)\r\n")))
          << LogAfterLogin();
      EXPECT_NE(caller_->buffer().find("Sorry, This number has already been verified - "), std::string::npos)
          << Diagnosis();
      EXPECT_NE(caller_->buffer().find("MARY ROE"), std::string::npos) << Diagnosis();
    }
    EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), Lines(door));
  }
}

struct DialCase {
  const char* name;
  const char* area;
  const char* askLd;
  const char* ldAnswer;
  std::vector<std::string> env;
  const char* callerLine;  // what the dial text must come to
  const char* command;
};

// Named in test listings by its name.
inline void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class Dialling : public Callback, public ::testing::WithParamInterface<DialCase> {
 protected:
  void SetUp() override {
    callerNumber_ = GetParam().callerLine;
    Callback::SetUp();
  }
};

TEST_P(Dialling, DialsTheNumberAndCallsTheCallerBack) {
  const DialCase& c = GetParam();
  doortest::WriteDoorConfig(dir_, "DOOR.SYS", "GAP", c.askLd);
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52());
  AskForCallback(c.area, c.ldAnswer, c.env);
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("SeCrEt  ")) << Diagnosis();  // neither case nor trailing blanks count
  ExpectHungUpAndEnded();
  EXPECT_EQ(ModemCommands(), (std::vector<std::string>{"ATZ", c.command})) << exchange_->Log();
  EXPECT_NE(Log().find("Number I called " + std::string(c.area) + "-555-2000\r\n"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dialling,
    ::testing::Values(
        DialCase{"local", "312", "N", "", {}, "5552000", "ATDT555-2000"},
        DialCase{"long_distance", "213", "N", "", {}, "12135552000", "ATDT1-213-555_2000"},
        DialCase{"in_area_said_to_be_long_distance", "312", "Y", "y", {}, "13125552000", "ATDT1-312-555_2000"},
        DialCase{"outside_line_and_ten_digits", "312", "N", "",
                 {"VERIDIAL_DIAL_PREFIX=9,", "VERIDIAL_LOCAL_DIGITS=10"}, "93125552000", "ATDT9,312-555-2000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody answers: the door dials twice, then gives up without a trace. The
// BBS's modem gives up ringing before the door's forty seconds, as a modem
// set up for callbacks should (S7), so the second ATZ is a command.
class NoAnswer : public Callback {
 protected:
  void SetUp() override {
    bbsCommands_ = "ATS0=1S7=30";
    Callback::SetUp();
  }
};

TEST_F(NoAnswer, OnBothTries) {
  AskForCallback();
  // The caller lets it ring.
  EXPECT_EQ(WaitDoor(200s), 0) << Diagnosis();
  EXPECT_EQ(ModemCommands(), (std::vector<std::string>{"ATZ", "ATDT555-2000", "ATZ", "ATDT555-2000"}))
      << exchange_->Log();
  EXPECT_EQ(LogAfterLogin(), "");
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "");
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), doortest::DoorSys(kRate));
}

TEST_F(Callback, ThreeWrongPasswordsThenTheRightOne) {
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << Lines(DoorSys52());
  AskForCallback();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  // Typed before the door has the new call: never taken for a password.
  caller_->SendData("early\r");
  for (const char* p : {"guess1", "guess2", "guess3", "secret"}) ASSERT_TRUE(GivePassword(p)) << Diagnosis();
  ExpectHungUpAndEnded();
  EXPECT_TRUE(std::regex_match(LogAfterLogin(), std::regex(CallbackLines()))) << LogAfterLogin();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
}

TEST_F(Callback, FourWrongPasswords) {
  RunCallback({"guess1", "guess2", "guess3", "guess4"});
  ExpectHungUpAndEnded();
  EXPECT_EQ(LogAfterLogin(), "User failed password check \r\n");
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "");
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), doortest::DoorSys(kRate));
}

// A BBS that sends SIGHUP as the line drops at the end: once the verified
// door.sys is written, the signal only ends the door. The door.sys is one as
// a long-lived multi-node BBS writes it (52 lines).
TEST_F(Callback, HangupSignalAfterTheWriteBackKeepsTheVerifiedDoorSys) {
  std::ifstream peer(fs::path(VERIDIAL_SOURCE_DIR) / "tests/dropfiles/peer/DOOR.SYS-52-lines-multinode",
                     std::ios::binary);
  const std::string before(std::istreambuf_iterator<char>(peer), {});
  ASSERT_FALSE(before.empty());
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << before;
  RunCallback();
  // The write-back is done when the backup goes; the ending then waits
  // seconds around the hang-up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(dir_ / "DOOR.VDB") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fs::exists(dir_ / "DOOR.VDB")) << Diagnosis();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_EQ(WaitDoor(30s), 0) << Diagnosis();
  std::vector<std::string> want = doortest::SplitDoorSys(before);
  ASSERT_EQ(want.size(), 52u);
  want[12] = "(312)555-2000";
  want[14] = "20";
  want[49] = "(312)555-2000 VERIDIAL ";
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), Lines(want));
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JANE Q CALLER\"\r\n");
}

TEST_F(Callback, CarrierLostWhileThePasswordIsTyped) {
  AskForCallback();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("What is your password? :", 60s)) << Diagnosis();
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << "changed meanwhile\r\n";
  caller_->SendData("sec");
  caller_->SendCommand(5, "\x09");  // the caller's DTR drops: its modem hangs up
  EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis();
  EXPECT_EQ(LogAfterLogin(), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n");
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), doortest::DoorSys(kRate));  // back from door.vdb
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "");
}

// The BBS's door.sys is missing (the drop file itself stands elsewhere):
// error 53 before anything is recorded.
TEST_F(Callback, Error53BeforeTheNumberIsRecorded) {
  fs::create_directories(dir_ / "drop");
  fs::rename(dir_ / "DOOR.SYS", dir_ / "drop" / "DOOR.SYS");
  doortest::WriteDoorConfig(dir_, "drop/DOOR.SYS");
  StartDoor();
  ExpectHungUpAndEnded();
  // Before the level check: the log-in lines are not written yet.
  EXPECT_EQ(Log(), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"
                   "Error occured in Veridial Ver (1.9a1 Beta)-  53\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "VERIDIAL.NUM"));
}

// A device without modem lines (a pseudo-terminal joined to the caller's
// line, as socat makes one) as COM1: it reports no carrier, so the door
// ends at once; no modem command or password prompt reaches the other end,
// and nothing is recorded.
TEST(CallbackOnAPseudoTerminal, EndsAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-pty-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  doortest::WriteRemoteDoor(dir, kRate);
  int master = -1, slave = -1;
  char name[64];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  const pid_t pid = doortest::StartDetachedDoor(dir.string(), {"DOOR.CFG"}, {std::string("VERIDIAL_COM1=") + name});
  ASSERT_GE(pid, 0);
  const int status = doortest::WaitForExit(pid, 60s);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(status, 0) << "the door waits for a caller it cannot see";
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(seen.find("ATZ"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("What is your password?"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(dir / "VERIDIAL.NUM") && !ReadFile(dir / "VERIDIAL.NUM").empty());
  EXPECT_EQ(ReadFile(dir / "CALLERS.LOG").find("Call back at"), std::string::npos);
  ::close(master);
  ::close(slave);
  fs::remove_all(dir);
}

}  // namespace
