// The sysop's keys on a real terminal (tmux) while a caller is online
// through the virtual modem exchange: chat from both sides, the shell and
// the screen that comes back after it, and the return to the BBS.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>

#include "tests/support/tmux.h"
#include "tests/support/remote_door.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ScreenLine;
using doortest::ReadFile;
using doortest::Tmux;

namespace {

// The text without its ANSI sequences (ESC "[" ... final letter) and NULs:
// what a terminal shows.
std::string Plain(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    if (s[i] != '\0') out += s[i];
  }
  return out;
}

class SysopKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("veridial-sysop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    doortest::WriteRemoteDoor(dir_, "115200");
    // The caller's own modem has no escape (S2 above 127), so that a "+++"
    // the caller types reaches the BBS.
    call_ = std::make_unique<doortest::CallUp<vmtest::Conn>>("115200", "5552000", "ATS0=1", "ATS2=255");
    caller_ = call_->caller.get();
    ASSERT_TRUE(call_->Dial("115200")) << caller_->buffer();
  }
  void TearDown() override {
    door_.reset();
    call_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void StartDoor() {
    door_ = std::make_unique<Tmux>(
        "cd " + dir_.string() + " && " + call_->Com1() + " COMSPEC=/bin/sh PS1=sh-prompt: exec " +
        VERIDIAL_BIN_DIR "/veridial DOOR.CFG 2>door.err");
    ASSERT_TRUE(door_->Started());
    ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << caller_->buffer();
    ASSERT_TRUE(door_->WaitForText("Press [ANY KEY] to continue:")) << door_->Capture();
  }
  // Waits until the caller has seen `text` (colour sequences left out).
  bool CallerSaw(const std::string& text, std::chrono::seconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Plain(caller_->buffer()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      caller_->Drain(100ms);
    }
    return true;
  }
  // What the caller received after `from`.
  std::string CallerSince(std::size_t from) { return caller_->buffer().substr(from); }

  fs::path dir_;
  std::unique_ptr<doortest::CallUp<vmtest::Conn>> call_;
  vmtest::Conn* caller_ = nullptr;
  std::unique_ptr<Tmux> door_;
};

TEST_F(SysopKeys, ChatShellAndReturnToTheBbs) {
  StartDoor();

  // F10: both sides type into the chat; ESC brings the prompt back.
  door_->Keys("F10");
  ASSERT_TRUE(caller_->WaitFor("Sysop started chat at ")) << caller_->buffer();
  ASSERT_TRUE(caller_->WaitFor("Hello, JOHN DOE. This is Pat Sysop. ")) << caller_->buffer();
  caller_->Send("hi sysop");
  ASSERT_TRUE(door_->WaitForText("This is Pat Sysop. hi sysop")) << door_->Capture();
  door_->Keys("' hello caller'");
  ASSERT_TRUE(CallerSaw("hi sysop hello caller")) << caller_->buffer();
  ASSERT_TRUE(door_->WaitForText("hi sysop hello caller")) << door_->Capture();
  std::size_t mark = caller_->buffer().size();
  door_->Keys("Escape");
  ASSERT_TRUE(caller_->WaitFor("Sysop ended chat at ")) << caller_->buffer();
  ASSERT_TRUE(door_->WaitForText("Sysop ended chat at ")) << door_->Capture();
  // The interrupted input goes on: the press-any-key prompt's InputLine has
  // an empty prompt of its own and nothing typed, so nothing more is shown,
  // and the sysop's keys still work (F5 below).
  EXPECT_EQ(CallerSince(mark).find("Press ["), std::string::npos);

  // F5: the shell gets the terminal; the door's screen comes back as it was.
  ASSERT_TRUE(door_->WaitFor([](const std::string& s) { return ScreenLine(s, 24).find("Wendrake") != std::string::npos; }));
  const std::string before = door_->Capture();
  mark = caller_->buffer().size();
  door_->Keys("F5");
  ASSERT_TRUE(caller_->WaitFor("Sysop has exited to DOS, please wait...")) << caller_->buffer();
  ASSERT_TRUE(door_->WaitForText("sh-prompt:")) << door_->Capture();
  door_->Keys("'ls; echo shell-ran-here' Enter");
  ASSERT_TRUE(door_->WaitForText("WK40.BSV")) << door_->Capture();  // saved while the shell runs
  ASSERT_TRUE(door_->WaitForText("shell-ran-here")) << door_->Capture();
  door_->Keys("exit Enter");
  ASSERT_TRUE(caller_->WaitFor("Thank you for waiting!")) << caller_->buffer();
  ASSERT_TRUE(door_->WaitForText("Thank you for waiting!")) << door_->Capture();
  const std::string after = door_->Capture();
  EXPECT_EQ(after.find("shell-ran-here"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(dir_ / "WK40.BSV"));
  // The rows above the shell messages are the rows of before, moved up by
  // as many rows as the messages took when the window scrolled.
  const auto left = after.find("Sysop has exited to DOS, please wait...");
  ASSERT_NE(left, std::string::npos) << after;
  std::vector<std::string> rowsBefore, rowsAfter;
  for (int r = 1; r <= 22; ++r) rowsBefore.push_back(ScreenLine(before, r));
  for (int r = 1; r <= 22; ++r) rowsAfter.push_back(ScreenLine(after, r));
  int promptBefore = -1;
  for (int r = 0; r < 22; ++r) {
    if (rowsBefore[r].find("Press [ANY KEY]") != std::string::npos) promptBefore = r;
  }
  int promptAfter = -1;
  for (int r = 0; r < 22; ++r) {
    if (rowsAfter[r].find("Press [ANY KEY]") != std::string::npos) promptAfter = r;
  }
  ASSERT_GE(promptBefore, 0) << before;
  ASSERT_GE(promptAfter, 0) << after;
  const int shift = promptBefore - promptAfter;
  for (int r = promptAfter; r >= 0 && r + shift >= 0; --r) {
    EXPECT_EQ(rowsAfter[r], rowsBefore[r + shift]) << "row " << r + 1;
  }
  // The status rows are the same (but for the clock).
  EXPECT_EQ(ScreenLine(after, 23).substr(0, 70), ScreenLine(before, 23).substr(0, 70));
  EXPECT_EQ(ScreenLine(after, 24).substr(0, 72), ScreenLine(before, 24).substr(0, 72));

  // F8: back to the BBS, ending as after a lost carrier.
  mark = caller_->buffer().size();
  door_->Keys("F8");
  ASSERT_TRUE(caller_->WaitFor("Sysop requested you return to The Test BBS..."))
      << caller_->buffer() << "\n--- door screen:\n" << door_->Capture();
  ASSERT_TRUE(door_->WaitDead(60)) << door_->Capture();
  EXPECT_NE(ReadFile(dir_ / "CALLERS.LOG").find("Carrier lost in "), std::string::npos);
  // The caller is handed back, not hung up: the call stays up.
  caller_->Drain(std::chrono::milliseconds(1500));
  EXPECT_EQ(caller_->buffer().find("NO CARRIER", mark), std::string::npos) << caller_->buffer();
  EXPECT_EQ(ReadFile(dir_ / "door.err"), "");
}

// The caller types "+++" in the chat with more than the guard time of quiet
// before and after, with graphics off (the echo is the keys alone) and on:
// the door's echo must not be the BBS modem's escape. The modem stays in data
// mode (no escape in its log, no "OK" for anyone, the chat's end reaches the
// caller), the door does not spin on the modem's echo, and both screens show
// the three pluses.
TEST_F(SysopKeys, ModemEscapeTypedInChatIsOnlyEchoed) {
  for (const char* graphics : {"NG", "GR"}) {
    SCOPED_TRACE(graphics);
    std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << doortest::DoorSys("115200", graphics);
    caller_->Clear();
    StartDoor();
    door_->Keys("F10");
    ASSERT_TRUE(CallerSaw("Hello, JOHN DOE. This is Pat Sysop. ")) << caller_->buffer();
    const pid_t pid = door_->PanePid();
    caller_->Drain(1500ms);
    const std::size_t mark = caller_->buffer().size();
    const double cpuBefore = doortest::CpuSeconds(pid);
    caller_->Send("+++");
    ASSERT_TRUE(CallerSaw("Pat Sysop. +++")) << caller_->buffer();
    caller_->Drain(4000ms);
    const double cpu = doortest::CpuSeconds(pid) - cpuBefore;
    const std::string log = call_->exchange->Log();
    EXPECT_EQ(log.find("escape"), std::string::npos) << log;
    EXPECT_EQ(Plain(CallerSince(mark)), "+++");
    EXPECT_GE(cpuBefore, 0);
    EXPECT_LT(cpu, 1.0) << "the door's CPU seconds in the 4 s after the keys";
    ASSERT_TRUE(door_->WaitForText("This is Pat Sysop. +++")) << door_->Capture();

    door_->Keys("Escape");
    ASSERT_TRUE(CallerSaw("Sysop ended chat at ")) << caller_->buffer();
    door_->Keys("F8");
    ASSERT_TRUE(CallerSaw("Sysop requested you return to The Test BBS...")) << caller_->buffer();
    ASSERT_TRUE(door_->WaitDead(60)) << door_->Capture();
    EXPECT_EQ(caller_->buffer().find("OK", mark), std::string::npos) << caller_->buffer();
  }
}

}  // namespace
