// The real door in local mode on a real terminal (tmux): the log-on
// questions, the welcome screen, the closing credits, and the last screen
// left readable after the program ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/tmux.h"
#include "tests/support/skip.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using doortest::ScreenLine;
using doortest::Tmux;

namespace {

// The colours in force where `text` first stands in a capture with escapes:
// tmux writes only the changes, so every SGR sequence before it counts.
struct Colours {
  int fg = 39, bg = 49;
  bool bold = false;
};
Colours ColoursAt(const std::string& screen, const std::string& text) {
  Colours c;
  const size_t end = screen.find(text);
  for (size_t pos = screen.find("\x1b["); pos < end; pos = screen.find("\x1b[", pos + 1)) {
    const size_t m = screen.find_first_not_of("0123456789;", pos + 2);
    if (m == std::string::npos || screen[m] != 'm') continue;
    std::string params = screen.substr(pos + 2, m - pos - 2);
    if (params.empty()) params = "0";
    size_t start = 0;
    while (start <= params.size()) {
      const size_t semi = std::min(params.find(';', start), params.size());
      const int v = std::atoi(params.substr(start, semi - start).c_str());
      if (v == 0) c = Colours{};
      else if (v == 1) c.bold = true;
      else if (v == 22) c.bold = false;
      else if ((v >= 30 && v <= 39) || (v >= 90 && v <= 97)) c.fg = v;
      else if ((v >= 40 && v <= 49) || (v >= 100 && v <= 107)) c.bg = v;
      start = semi + 1;
    }
  }
  return c;
}

class LocalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("veridial-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bbs");
    std::ofstream(dir_ / "DOOR.CFG", std::ios::binary)
        << "C:\\GAP\\DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\nbbs\r\n"
           "312\r\n1\r\nN\r\nY\r\nx\r\n"
        << level_ << ",20\r\n";
    std::ofstream door(dir_ / "bbs" / "DOOR.SYS", std::ios::binary);
    for (int i = 1; i <= 31; ++i) door << (i == 15 ? std::string("10") : "x") << "\r\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Command() {
    return "cd " + dir_.string() + " && exec " VERIDIAL_BIN_DIR "/veridial door.cfg local";
  }
  fs::path dir_;
  std::string level_ = "10";
};

TEST_F(LocalSession, LogsOnShowsTheWelcomeAndEnds) {
  Tmux t(Command());
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("Please enter your full complete name")) << t.Capture();
  t.Keys("'john doe' Enter");
  ASSERT_TRUE(t.WaitForText("Do you want ANSI graphics (Y/N)")) << t.Capture();
  t.Keys("y Enter");
  ASSERT_TRUE(t.WaitForText("Press [ANY KEY] to continue:")) << t.Capture();

  const std::string screen = t.Capture();
  const std::string welcome = "Welcome to the Veridial Verifier  (Version (1.9a1 Beta ))";
  EXPECT_EQ(ScreenLine(screen, 3), std::string((80 - welcome.size()) / 2 - 1, ' ') + welcome);
  EXPECT_NE(ScreenLine(screen, 8).find("Tolverane"), std::string::npos);
  EXPECT_EQ(ScreenLine(screen, 25).substr(0, 68),
            "   Callers Security (0)                      New Level for user (20)");
  // Light cyan on grey for the level line.
  const Colours level = ColoursAt(t.Capture(true), "Callers Security");
  EXPECT_EQ(level.bg, 47);
  EXPECT_TRUE(level.fg == 96 || (level.fg == 36 && level.bold)) << level.fg;

  // The sysop enters a number verified before: the session ends through its
  // normal ending, whose closing lines stay on the screen.
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << "\"3125550123\",\"MARY ROE\"\r\n";
  t.Keys("Space");
  ASSERT_TRUE(t.WaitForText("File not found - Please report to sysop!")) << t.Capture();
  t.Keys("Space");
  ASSERT_TRUE(t.WaitForText("Area code :")) << t.Capture();
  t.Keys("312 Enter 555 Enter 0123 Enter");
  ASSERT_TRUE(t.WaitDead(30)) << t.Capture();
  const std::string last = t.Capture();
  EXPECT_NE(last.find("Sorry, This number has already been verified - For (MARY ROE)"), std::string::npos)
      << last;
  EXPECT_NE(last.find("Veridial. (1.9a1 Beta ) (1-05-93 / 12:04am)"), std::string::npos) << last;
  std::string text = doortest::Read(dir_ / "CALLERS.LOG");
  EXPECT_NE(text.find("JOHN DOE is logging in at "), std::string::npos) << text;
}

// The ending's waits (2 and 3 seconds) do not read the keyboard: a key the
// sysop pressed meanwhile must not wake them over and over. F8 ends a local
// session through those waits; the shell that ran the door reports its CPU
// time (times: user and system of its children).
TEST_F(LocalSession, ClosingWaitsBlockWithAKeyPending) {
  Tmux t("cd " + dir_.string() + " && " VERIDIAL_BIN_DIR "/veridial door.cfg local; times >times.txt");
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("Please enter your full complete name")) << t.Capture();
  t.Keys("'john doe' Enter y Enter");
  ASSERT_TRUE(t.WaitForText("Press [ANY KEY] to continue:")) << t.Capture();
  t.Keys("F8 x");  // the x waits unread through the ending
  ASSERT_TRUE(t.WaitDead(60)) << t.Capture();
  EXPECT_NE(t.Capture().find("Veridial. (1.9a1 Beta )"), std::string::npos) << t.Capture();
  std::ifstream in(dir_ / "times.txt");
  std::string shell, children;
  std::getline(in, shell);
  std::getline(in, children);
  int um = 0, sm = 0;
  double us = 0, ss = 0;
  ASSERT_EQ(std::sscanf(children.c_str(), "%dm%lfs %dm%lfs", &um, &us, &sm, &ss), 4) << children;
  const double cpu = um * 60 + us + sm * 60 + ss;
  EXPECT_LT(cpu, 1.0) << "seconds of CPU for the whole run, 5 of them in the ending's waits";
}

class OtherLevel : public LocalSession {
 protected:
  void SetUp() override {
    level_ = "99";
    LocalSession::SetUp();
  }
};

TEST_F(OtherLevel, LeavesNoTrace) {
  Tmux t(Command());
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("Please enter your full complete name")) << t.Capture();
  t.Keys("'ann other' Enter y Enter");
  ASSERT_TRUE(t.WaitDead(30)) << t.Capture();
  EXPECT_FALSE(fs::exists(dir_ / "CALLERS.LOG"));
}

}  // namespace

namespace {

// A BBS that runs the door detached still learns why it ended at once.
TEST(Detached, StartupFailuresGoToStandardError) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-detached-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* args;
    const char* line;
  } cases[] = {
      {"", "veridial: No configuration file given!\n"},
      {"NOSUCH.CFG", "veridial: Configuration file ( NOSUCH.CFG ) not found!\n"},
  };
  for (const Case& c : cases) {
    const std::string cmd = "cd " + dir.string() + " && " VERIDIAL_BIN_DIR "/veridial " + c.args +
                            " </dev/null >out 2>err";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.args;
    const std::string text = doortest::Read(dir / "err");
    EXPECT_EQ(text, c.line);
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The conventions a Linux user tries first: --help and --version print and
// do nothing else; a configuration file named --help is still reached.
TEST(Detached, HelpAndVersionDoNothingElse) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-help-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "VERIDIAL.NUM", std::ios::binary) << "5551234567\r\n";
  struct Case {
    const char* command;
    const char* starts;
  } cases[] = {
      {VERIDIAL_BIN_DIR "/veridial --help", "Usage: veridial DOOR.CFG [options]\n"},
      {VERIDIAL_BIN_DIR "/veridial --version", "veridial " VERIDIAL_VERSION "\n"},
      {VERIDIAL_BIN_DIR "/vericonv --help", "Usage: vericonv\n"},
      {VERIDIAL_BIN_DIR "/vericonv --version", "vericonv " VERIDIAL_VERSION "\n"},
      {VERIDIAL_BIN_DIR "/vmodem --version", "vmodem " VERIDIAL_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string cmd = "cd " + dir.string() + " && " + c.command + " </dev/null >out 2>err";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = doortest::Read(dir / "out");
    EXPECT_EQ(text.substr(0, std::strlen(c.starts)), c.starts);
    EXPECT_EQ(doortest::Read(dir / "err"), "");
    // Nothing converted, nothing created.
    EXPECT_EQ(doortest::Read(dir / "VERIDIAL.NUM"), "5551234567\r\n");
    EXPECT_FALSE(fs::exists(dir / "VERIDIAL.BAK"));
  }
  // A configuration file really named --help: the door's own start-up.
  std::ofstream(dir / "--help", std::ios::binary) << "NOSUCH.SYS\r\nBBS\r\nA\r\nB\r\n";
  const std::string cmd = "cd " + dir.string() + " && " VERIDIAL_BIN_DIR "/veridial ./--help </dev/null >out 2>err";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(doortest::Read(dir / "err"), "veridial: Could not find ( NOSUCH.SYS )!\n");
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The sysop's Ctrl-C interrupts the door as it does any program: taken for a
// lost caller, the session ends at once through the door's own ending (the
// log line, door.sys back from its backup), and the terminal is given back.
TEST_F(LocalSession, CtrlCEndsTheSessionAsALostCaller) {
  // After the door, the shell says whether the terminal is back in its
  // line mode (icanon) or left raw (-icanon).
  Tmux t("cd " + dir_.string() + " && " VERIDIAL_BIN_DIR "/veridial door.cfg local; stty -a | grep -o -- -*icanon; sleep 30");
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("Please enter your full complete name")) << t.Capture();
  t.Keys("'john doe' Enter y Enter");
  ASSERT_TRUE(t.WaitForText("Press [ANY KEY] to continue:")) << t.Capture();
  std::ofstream(dir_ / "bbs" / "DOOR.SYS", std::ios::binary) << "changed\r\n";
  const auto pressed = std::chrono::steady_clock::now();
  t.Keys("C-c");
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("icanon") != std::string::npos; }, 30))
      << t.Capture();  // the shell's stty ran: the door is gone
  EXPECT_EQ(t.Capture().find("-icanon"), std::string::npos) << "the terminal is given back";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_LT(took, 4.0) << "the ending's waits were skipped";
  const std::string text = doortest::Read(dir_ / "CALLERS.LOG");
  EXPECT_NE(text.find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << text;
  EXPECT_EQ(doortest::Read(dir_ / "bbs" / "DOOR.SYS").substr(0, 4), "x\r\nx") << "restored";
}

}  // namespace
