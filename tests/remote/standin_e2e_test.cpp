// The real door under a stand-in for ENiGMA (tests/support/standin_bbs.h),
// with the caller coming in through the modem gateway of the virtual modem
// exchange: each point observed of that BBS holds the door to what it must
// do there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/links.h"
#include "tests/support/process.h"
#include "tests/support/remote_door.h"
#include "tests/support/standin_bbs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ReadFile;
using doortest::StandInBbs;

namespace {

// The last of a terminal's bytes, escapes shown.
std::string Tail(const std::string& bytes) {
  std::string out;
  for (char c : bytes.substr(bytes.size() > 3000 ? bytes.size() - 3000 : 0))
    out += (c == '\n' || (c >= ' ' && c < 127)) ? std::string(1, c) : c == '\x1b' ? std::string("^[") : std::string(".");
  return out;
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-standin-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_ / "door");
    // ENiGMA's users hold the legacy level 30; the door raises nothing it
    // can write (the BBS type is none the door knows).
    doortest::WriteDoorConfig(dir_ / "door", "door32.sys", "ENIGMA", "N", "Y", "30,31");
    for (const char* f : {"WELCOME", "NOCALL", "goodbye"})
      fs::copy_file(fs::path(VERIDIAL_SOURCE_DIR) / "samples" / f, dir_ / "door" / f);
  }
  void TearDown() override {
    caller_.reset();
    bbs_.reset();
    exchange_.reset();
    fs::remove_all(dir_);
  }

  // The exchange (the gateway to the BBS, the dial-out modem, the caller's
  // line), the BBS with the door entry `words` after the program, and the
  // caller dialled in: the BBS starts the door at once.
  // "{dialOut}" among the words is the DIALOUT= of the exchange's dial-out
  // line.
  void CallIn(StandInBbs::Io io, std::vector<std::string> words, bool readTerminal = true,
              const std::string& rate = "9600") {
    StandInBbs::Door door;
    door.io = io;
    door.cwd = dir_ / "door";
    door.readTerminal = readTerminal;
    bbs_ = std::make_unique<StandInBbs>(door, dir_ / "bbs");
    exchange_ = std::make_unique<vmtest::Exchange>(
        std::vector<std::string>{"--line", "5551000:gateway:" + std::to_string(bbs_->port()) + ":" + rate, "--line",
                                 "5553000:rfc2217:0:" + rate, "--line", "5552000:raw:0:" + rate, "--ring-interval",
                                 "0.5"});
    std::vector<std::string> all{VERIDIAL_BIN_DIR "/veridial", "DOOR.CFG"};
    for (const std::string& w : words) all.push_back(w == "{dialOut}" ? DialOut() : w);
    bbs_->SetDoorWords(all);
    caller_ = std::make_unique<vmtest::Conn>(exchange_->Port("5552000"));
    caller_->Send("ATDT555-1000\r");
    ASSERT_TRUE(caller_->WaitFor("CONNECT " + rate, 20s)) << Diagnosis();
    caller_->Clear();
  }
  std::string DialOut() const { return "DIALOUT=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5553000")); }
  std::string Diagnosis() {
    return "\n--- caller saw:\n" + (caller_ ? caller_->buffer() : std::string()) + "\n--- caller log:\n" +
           ReadFile(dir_ / "door" / "CALLERS.LOG") + "\n--- the door's terminal (its end):\n" +
           (bbs_ ? Tail(bbs_->seen().fromDoorTerminal) : std::string()) + "\n--- exchange log:\n" +
           (exchange_ ? exchange_->Log() : std::string());
  }
  // The caller's modem back to command mode (a pause, +++, a pause) and ATH.
  void CallerHangsUp() {
    std::this_thread::sleep_for(1200ms);
    caller_->Send("+++");
    std::this_thread::sleep_for(1200ms);
    caller_->Send("ATH\r");
  }
  // Waits until the caller's screen, colour codes left out, shows `text`.
  bool WaitForPlain(const std::string& text, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string plain;
      const std::string& b = caller_->buffer();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != '\x1b') {
          plain += b[i];
          continue;
        }
        while (i + 1 < b.size() && !std::isalpha(static_cast<unsigned char>(b[i + 1]))) ++i;
        ++i;
      }
      if (plain.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      caller_->Drain(200ms);
    }
  }
  bool PassWelcome() {
    for (int key = 0; key < 2; ++key) {
      if (!caller_->WaitFor("Press [", 60s)) return false;
      caller_->Clear();
      caller_->Send(" ");
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<StandInBbs> bbs_;
  std::unique_ptr<vmtest::Exchange> exchange_;
  std::unique_ptr<vmtest::Conn> caller_;
  static inline int counter_ = 0;
};

// io socket: DOOR32.SYS gives the handle -1, so the door connects to the
// BBS's door socket ({srvPort}) and speaks raw there: a 255 of a display
// file goes out once. When the caller goes, the BBS deletes the drop file
// and kills the door with SIGHUP: the door ends as for a lost caller.
TEST_F(StandIn, SocketRoadIsRawAndACallerWhoGoesEndsTheDoor) {
  doortest::Write(dir_ / "door" / "WELCOME", "Line \xff of the welcome\r\n");
  CallIn(StandInBbs::Io::Socket, {"DROP={dropFilePath}", "NODE={node}", "PORT=tcp:127.0.0.1:{srvPort}", "{dialOut}"});
  ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorConnected; }, 30s)) << Diagnosis();
  ASSERT_TRUE(PassWelcome()) << Diagnosis();
  const std::string sent = bbs_->seen().fromDoorSocket;
  EXPECT_NE(sent.find("Line \xff of the welcome"), std::string::npos);
  EXPECT_EQ(sent.find("\xff\xff"), std::string::npos);
  EXPECT_EQ(sent.find("\xff\xfb"), std::string::npos);  // no telnet negotiation of the door's own either
  ASSERT_TRUE(caller_->WaitFor("Area code : ", 30s)) << Diagnosis();
  CallerHangsUp();
  ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << Diagnosis();
  const StandInBbs::Seen s = bbs_->seen();
  EXPECT_TRUE(s.callerClosed);
  EXPECT_GE(s.hangupsSent, 1);
  EXPECT_EQ(s.doorStatus, 0);
  EXPECT_FALSE(fs::exists(bbs_->dropFile()));
  EXPECT_NE(ReadFile(dir_ / "door" / "CALLERS.LOG").find("Carrier lost"), std::string::npos) << Diagnosis();
}

// io stdio: the door's terminal starts cooked; the door sets it raw, so
// each key counts as it comes and shows once, Enter is CR, and Ctrl-C is
// a key, not the end of the door. Every ending gives the terminal back
// cooked (here the BBS's SIGHUP when the caller goes).
TEST_F(StandIn, StdioRoadOnACookedTerminal) {
  CallIn(StandInBbs::Io::Stdio, {"DROP={dropFilePath}", "NODE={node}", "PORT=stdio", "{dialOut}"});
  ASSERT_TRUE(PassWelcome()) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("Area code : ", 30s)) << Diagnosis();
  caller_->Clear();
  for (const char* key : {"3", "1", "\x03", "2", "\r"}) {
    caller_->Send(key);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(caller_->WaitFor("Prefix (exchange) : ", 30s)) << Diagnosis();
  const std::string typed = caller_->buffer().substr(0, caller_->buffer().find("Prefix"));
  EXPECT_EQ(typed.find("312"), typed.rfind("312")) << typed;  // shown once
  EXPECT_EQ(typed.find("^C"), std::string::npos) << typed;  // no echo of the terminal's own
  EXPECT_FALSE(bbs_->seen().doorEnded);
  caller_->Send("555\r");
  ASSERT_TRUE(caller_->WaitFor("Suffix (last four Digits) : ", 30s)) << Diagnosis();
  CallerHangsUp();
  ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << Diagnosis();
  const StandInBbs::Seen s = bbs_->seen();
  EXPECT_EQ(s.doorStatus, 0);
  EXPECT_TRUE(s.terminalAfter.c_lflag & ICANON);
  EXPECT_TRUE(s.terminalAfter.c_lflag & ECHO);
  EXPECT_TRUE(s.terminalAfter.c_lflag & ISIG);
  EXPECT_TRUE(s.terminalAfter.c_iflag & ICRNL);
  EXPECT_TRUE(s.terminalAfter.c_oflag & OPOST);
  EXPECT_NE(ReadFile(dir_ / "door" / "CALLERS.LOG").find("Carrier lost"), std::string::npos) << Diagnosis();
}

// The lines the door writes for the sysop on standard error (here: a
// never-call list's line it leaves out). On io stdio standard error is the
// caller's own terminal, so they are not written there: the caller's
// screen shows nothing of them. On io socket standard error is the door's
// terminal, not the caller's: the lines come out there as always.
TEST_F(StandIn, FailureLinesStayOffTheCallersTerminal) {
  const std::string line = "veridial: VERIDIAL.NEV line 1 \"not a number\" is no number";
  for (const StandInBbs::Io io : {StandInBbs::Io::Stdio, StandInBbs::Io::Socket}) {
    const bool stdio = io == StandInBbs::Io::Stdio;
    SCOPED_TRACE(stdio ? "stdio" : "socket");
    TearDown();
    SetUp();
    doortest::Write(dir_ / "door" / "VERIDIAL.NEV", "not a number\r\n");
    CallIn(io, {"DROP={dropFilePath}", "NODE={node}", stdio ? "PORT=stdio" : "PORT=tcp:127.0.0.1:{srvPort}",
                "{dialOut}"});
    ASSERT_TRUE(PassWelcome()) << Diagnosis();
    for (const auto& [prompt, keys] : {std::pair<const char*, const char*>{"Area code : ", "312\r"},
                                       {"Prefix (exchange) : ", "555\r"},
                                       {"Suffix (last four Digits) : ", "2000\r"}}) {
      ASSERT_TRUE(caller_->WaitFor(prompt, 30s)) << Diagnosis();
      caller_->Send(keys);
    }
    ASSERT_TRUE(caller_->WaitFor("(C)ontinue with callback? ", 60s)) << Diagnosis();
    CallerHangsUp();
    ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << Diagnosis();
    caller_->Drain(1s);
    EXPECT_EQ(caller_->buffer().find("left out"), std::string::npos) << Diagnosis();
    if (!stdio) {
      EXPECT_NE(bbs_->seen().fromDoorTerminal.find(line), std::string::npos) << Diagnosis();
    }
  }
}

// io socket with a launcher that never reads the door's terminal: the
// sysop's screen fills it after a few kilobytes, and a long session (pages
// of a display file, the sysop's chat, the search's dots) must still go
// on for the caller at its own pace.
TEST_F(StandIn, ATerminalNobodyReadsHoldsNobodyUp) {
  std::string welcome;
  for (int i = 0; i < 60; ++i)
    welcome += "@X0" + std::string(1, "9ABCDE"[i % 6]) + "Line " + std::to_string(i) +
               " of a long welcome, coloured to make the sysop's screen work@X07\r\n";
  doortest::Write(dir_ / "door" / "WELCOME", welcome);
  std::string numbers;
  for (int i = 0; i < 7000; ++i) numbers += "\"312" + std::to_string(5000000 + i) + "\",\"CALLER " + std::to_string(i) + "\"\r\n";
  doortest::Write(dir_ / "door" / "VERIDIAL.NUM", numbers);
  CallIn(StandInBbs::Io::Socket, {"DROP={dropFilePath}", "NODE={node}", "PORT=tcp:127.0.0.1:{srvPort}", "{dialOut}"},
         false, "38400");
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  caller_->Send(" ");
  // The welcome file's pages, all at once after the first More prompt.
  ASSERT_TRUE(caller_->WaitFor("More [", 60s)) << Diagnosis();
  caller_->Clear();
  caller_->Send("C");
  ASSERT_TRUE(caller_->WaitFor("Press [", 120s)) << Diagnosis();
  caller_->Clear();
  caller_->Send(" ");
  ASSERT_TRUE(caller_->WaitFor("Area code : ", 60s)) << Diagnosis();
  // The sysop's chat: F10, a long line of typing, ESC.
  bbs_->TypeAtTerminal("\x1b[21~");
  ASSERT_TRUE(caller_->WaitFor("Sysop", 30s)) << Diagnosis();
  std::string typing;
  for (int i = 0; i < 20; ++i) typing += "the sysop types a line " + std::to_string(i) + "\r";
  bbs_->TypeAtTerminal(typing);
  ASSERT_TRUE(WaitForPlain("the sysop types a line 19", 60s)) << Diagnosis();
  bbs_->TypeAtTerminal("\x1b");
  std::this_thread::sleep_for(500ms);
  for (const char* field : {"312\r", "555\r", "2000\r"}) {
    caller_->Send(field);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(caller_->WaitFor("Not Found", 120s)) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("(C)ontinue with callback? ", 60s)) << Diagnosis();
  CallerHangsUp();
  EXPECT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << Diagnosis();
}

// ---- the callback, out of the BBS's way ----

// What /proc says of process `pid`: its session, process group and
// controlling terminal (0: none), and where its descriptors lead.
struct ProcessView {
  int session = -1, group = -1, tty = -1;
  std::vector<std::string> fds;
};
ProcessView View(pid_t pid) {
  ProcessView v;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  const auto close = stat.rfind(')');
  if (close != std::string::npos)
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %d %d %d", &v.group, &v.session, &v.tty);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    v.fds.push_back(fs::read_symlink(e.path(), ec).string());
  return v;
}

class StandInCallback : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    // The sysop's raise: a script that notes its words.
    doortest::Write(dir_ / "raise.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "raised.txt").string() +
                                           "'\necho raised \"$3\"\n");
    fs::permissions(dir_ / "raise.sh", fs::perms(0755));
  }
  std::string Hook() const { return "ONVERIFY=" + (dir_ / "raise.sh").string() + " user group %HANDLE% +verified"; }
  // The caller's number entry up to the callback's announcement; the
  // one-time code shown.
  std::string AskForTheCallback() {
    EXPECT_TRUE(PassWelcome()) << Diagnosis();
    for (const auto& [prompt, keys] : {std::pair<const char*, const char*>{"Area code : ", "312\r"},
                                       {"Prefix (exchange) : ", "555\r"},
                                       {"Suffix (last four Digits) : ", "2000\r"},
                                       {"(C)ontinue with callback? ", "c\r"}}) {
      if (!caller_->WaitFor(prompt, 30s)) return {};
      caller_->Send(keys);
    }
    if (!caller_->WaitFor("Disconnecting you, ", 30s)) return {};
    std::smatch m;
    const std::string shown = caller_->buffer();
    if (!std::regex_search(shown, m, std::regex("Your one-time code is (?:\x1b\\[[0-9;]*m)*([0-9]{6})"))) return {};
    return m[1];
  }
  // From the hand-off to the verification: the BBS's door process ends
  // before the dial, the BBS logs the caller off (the gateway hangs up),
  // the dial-out line rings, the caller answers and gives the code; the
  // callback's own process is out of the BBS's session and terminal while
  // it runs, and gone with its whole group at the end.
  void CalledBackAndVerified(const std::string& code) {
    ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << Diagnosis();
    const StandInBbs::Seen ended = bbs_->seen();
    EXPECT_EQ(ended.doorStatus, 0);
    EXPECT_EQ(exchange_->Log().find("vmodem 5553000: dialling"), std::string::npos) << exchange_->Log();
    ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
    EXPECT_TRUE(bbs_->seen().loggedOff);
    const pid_t callback = doortest::HandedOffTo(ReadFile(dir_ / "door" / "CALLERS.LOG"));
    ASSERT_GT(callback, 0) << Diagnosis();
    ASSERT_TRUE(caller_->WaitFor("RING", 60s)) << Diagnosis();
    caller_->Clear();
    caller_->Send("ATA\r");
    ASSERT_TRUE(caller_->WaitFor("CONNECT 9600", 30s)) << Diagnosis();
    ASSERT_TRUE(caller_->WaitFor("What is your code?     :", 60s)) << Diagnosis();
    const ProcessView v = View(callback);
    EXPECT_EQ(v.session, callback);
    EXPECT_EQ(v.group, callback);
    EXPECT_EQ(v.tty, 0);
    EXPECT_NE(v.session, ended.doorPid);
    for (const std::string& fd : v.fds) EXPECT_EQ(fd.find("/dev/pts/"), std::string::npos) << fd;
    // The BBS's hang-up signal is no concern of the callback's now.
    kill(callback, SIGHUP);
    caller_->Clear();
    caller_->Send(code + "\r");
    EXPECT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
    EXPECT_TRUE(doortest::WaitGone(callback, 60s));
    EXPECT_EQ(doortest::LiveInGroup(callback), 0);
    const std::string log = ReadFile(dir_ / "door" / "CALLERS.LOG");
    EXPECT_TRUE(std::regex_search(log, std::regex("Number I called 312-555-2000\r\nOLD LEVEL 30 NEW LEVEL 31\r\n")))
        << log;
    EXPECT_NE(log.find("ONVERIFY " + (dir_ / "raise.sh").string() + " user group JohnDoe +verified\r\nONVERIFY said: "
                       "raised JohnDoe\r\nONVERIFY ended with exit status 0\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(dir_ / "raised.txt"), "user\ngroup\nJohnDoe\n+verified\n");
    EXPECT_NE(ReadFile(dir_ / "door" / "VERIDIAL.NUM").find("3125552000"), std::string::npos);
    EXPECT_FALSE(fs::exists(bbs_->dropFile()));
  }
};

// The README's door entry for ENiGMA's io: socket: the door's connection
// to the BBS is its caller's; the BBS kills the door as soon as it ends, so
// the callback is in a process of its own by then.
TEST_F(StandInCallback, SocketRoadVerifiesAfterTheBbsHasLetGo) {
  CallIn(StandInBbs::Io::Socket,
         {"DROP={dropFilePath}", "NODE={node}", "PORT=tcp:127.0.0.1:{srvPort}", "{dialOut}", Hook()});
  const std::string code = AskForTheCallback();
  ASSERT_EQ(code.size(), 6u) << Diagnosis();
  ASSERT_TRUE(bbs_->WaitUntil([](const StandInBbs::Seen& s) { return s.doorConnectionEnded; }, 60s)) << Diagnosis();
  CalledBackAndVerified(code);
}

// The same for io: stdio: the BBS keeps its caller as long as the door's
// process runs, so that process returns at once.
TEST_F(StandInCallback, StdioRoadVerifiesAfterTheBbsHasLetGo) {
  CallIn(StandInBbs::Io::Stdio, {"DROP={dropFilePath}", "NODE={node}", "PORT=stdio", "{dialOut}", Hook()});
  const std::string code = AskForTheCallback();
  ASSERT_EQ(code.size(), 6u) << Diagnosis();
  CalledBackAndVerified(code);
  EXPECT_TRUE(bbs_->seen().terminalAfter.c_lflag & ICANON);
}

// In a door directory shared with other users (sticky, as the directory rule
// allows), another user's VERIDIAL.CBK with node 1's byte locked holds no
// callback back: it is never opened, a lock file of the door's takes its name.
TEST_F(StandInCallback, ANodeLockPlantedByAnotherUserHoldsNoCallback) {
  ASSERT_EQ(chmod((dir_ / "door").c_str(), 01777), 0);
  const fs::path planted = dir_ / "door" / "VERIDIAL.CBK";
  doortest::AnotherUsersProcess attacker([&] {
    const int fd = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;  // held while the process lives
  });
  ASSERT_TRUE(attacker.ok());
  CallIn(StandInBbs::Io::Socket,
         {"DROP={dropFilePath}", "NODE={node}", "PORT=tcp:127.0.0.1:{srvPort}", "{dialOut}", Hook()});
  const std::string code = AskForTheCallback();
  ASSERT_EQ(code.size(), 6u) << Diagnosis();
  CalledBackAndVerified(code);
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two callbacks of one node never overlap: while the first one's process
// runs, a second caller of the node asking for one is told so and goes back
// to the BBS; the node's lock goes with the first one's process.
TEST_F(StandInCallback, OneNodesCallbacksNeverOverlap) {
  StandInBbs::Door door;
  door.io = StandInBbs::Io::Socket;
  door.cwd = dir_ / "door";
  bbs_ = std::make_unique<StandInBbs>(door, dir_ / "bbs");
  StandInBbs second(door, dir_ / "bbs2");
  exchange_ = std::make_unique<vmtest::Exchange>(std::vector<std::string>{
      "--line", "5551000:gateway:" + std::to_string(bbs_->port()) + ":9600", "--line",
      "5551001:gateway:" + std::to_string(second.port()) + ":9600", "--line", "5553000:rfc2217:0:9600", "--line",
      "5552000:raw:0:9600", "--line", "5552001:raw:0:9600", "--ring-interval", "0.5"});
  const std::vector<std::string> words{VERIDIAL_BIN_DIR "/veridial", "DOOR.CFG", "DROP={dropFilePath}", "NODE=1",
                                       "PORT=tcp:127.0.0.1:{srvPort}", DialOut()};
  bbs_->SetDoorWords(words);
  second.SetDoorWords(words);
  caller_ = std::make_unique<vmtest::Conn>(exchange_->Port("5552000"));
  caller_->Send("ATDT555-1000\r");
  ASSERT_TRUE(caller_->WaitFor("CONNECT 9600", 20s)) << Diagnosis();
  const std::string code = AskForTheCallback();
  ASSERT_EQ(code.size(), 6u) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("RING", 60s)) << Diagnosis();
  caller_->Send("ATA\r");
  ASSERT_TRUE(caller_->WaitFor("What is your code?     :", 60s)) << Diagnosis();
  const pid_t first = doortest::HandedOffTo(ReadFile(dir_ / "door" / "CALLERS.LOG"));
  ASSERT_GT(first, 0);

  vmtest::Conn other(exchange_->Port("5552001"));
  other.Send("ATDT555-1001\r");
  ASSERT_TRUE(other.WaitFor("CONNECT 9600", 20s)) << other.buffer();
  for (const auto& [prompt, keys] : {std::pair<const char*, const char*>{"Press [", " "}, {"Press [", " "},
                                     {"Area code : ", "312\r"}, {"Prefix (exchange) : ", "555\r"},
                                     {"Suffix (last four Digits) : ", "2001\r"},
                                     {"(C)ontinue with callback? ", "c\r"}}) {
    ASSERT_TRUE(other.WaitFor(prompt, 60s)) << other.buffer();
    other.Clear();
    other.Send(keys);
  }
  EXPECT_TRUE(other.WaitFor("Sorry, a callback of this node is still under way.", 30s)) << other.buffer();
  ASSERT_TRUE(second.WaitUntil([](const StandInBbs::Seen& s) { return s.doorEnded; }, 60s)) << other.buffer();
  EXPECT_EQ(other.buffer().find("Your one-time code is"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "door" / "CALLERS.LOG").find("No callback: another callback of node 1 is under way\r\n"),
            std::string::npos);

  caller_->Clear();
  caller_->Send(code + "\r");
  EXPECT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
  EXPECT_TRUE(doortest::WaitGone(first, 60s));
  // The lock went with it.
  const int fd = open((dir_ / "door" / "VERIDIAL.CBK").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
  EXPECT_EQ(lock.l_type, F_UNLCK);
  close(fd);
}

}  // namespace
