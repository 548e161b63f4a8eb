// The real door ending at start-up: on the sysop's terminal (tmux) the
// failure stays on the screen after the program has ended and is said again
// on standard error once the terminal is given back; detached, it is on
// standard error. The exit code is 0 either way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/tmux.h"
#include "tests/support/files.h"
#include "tests/support/doorsys.h"

namespace fs = std::filesystem;
using doortest::ScreenLine;
using doortest::Tmux;

namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string env;                  // NAME=VALUE or empty
  std::vector<std::string> lines;   // the failure lines, in order
  // The door's screen ends with its status rows: it fills the terminal, and
  // the lines below it push its top away; the copy below stays readable.
  bool fullScreen = false;
  // Lines wider than the terminal wrap: the screen is not compared.
  bool wide = false;
};

class StartupFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-startfail-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bbs");
    const std::string bbs = (dir_ / "bbs").string();
    std::ofstream(dir_ / "NODROP.CFG", std::ios::binary)
        << bbs << "/NOSUCH.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n" << bbs
        << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
    std::ofstream(dir_ / "PORT.CFG", std::ios::binary)
        << bbs << "/DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n" << bbs
        << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
    // A caller on COM1 at 9600 bit/s, level 10.
    doortest::Write(dir_ / "bbs" / "DOOR.SYS", doortest::DoorSysText());
    // PCBoard 14.x, a local session (port digit 0), no USERS file beside it.
    std::ofstream(dir_ / "PCB.CFG", std::ios::binary)
        << bbs << "/PCBOARD.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nPCB14\r\n" << bbs
        << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
    std::string pcb(128, ' ');
    pcb.replace(0, 8, "-1 0 0 0");
    pcb.replace(18, 5, "LOCAL");
    pcb.replace(84, 8, "JOHN DOE");
    pcb[109] = 60;
    pcb[110] = 0;
    pcb[125] = '0';
    std::ofstream(dir_ / "bbs" / "PCBOARD.SYS", std::ios::binary) << pcb;
    fs::copy_file(dir_ / "PORT.CFG", dir_ / "OPEN.CFG");
    fs::permissions(dir_ / "OPEN.CFG", fs::perms::others_write, fs::perm_options::add);
    cases_ = {
        {"no configuration file", {}, "",
         {"No configuration file given!"}},
        {"no drop file", {"NODROP.CFG"}, "",
         {"Could not find ( " + (dir_ / "bbs").string() + "/NOSUCH.SYS )!"}},
        // The device's setting named after the cause: wider than the screen.
        {"no port", {"PORT.CFG"}, "VERIDIAL_COM1=/nonexistent-tty",
         {"Error -9 opening comm port",
          "COM1 (/nonexistent-tty): no such device: No such file or directory (the device of VERIDIAL_COM1)"},
         false,
         true},
        // Said in the door's own words, after the door's screen has been
        // cleared and its first line written.
        {"no users file", {"PCB.CFG"}, "", {"Can't find users file!"}, true},
        {"a configuration others may write",
         {"OPEN.CFG"},
         "",
         {"Configuration file ( OPEN.CFG ) refused: another user could have put it there.",
          "OPEN.CFG may be written by group or others: chmod go-w OPEN.CFG"},
         false,
         true},
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for the rc file the shell writes once the door has ended (the
  // pane stays open, so that the ending screen can be read).
  bool WaitEnded() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (doortest::Read(dir_ / "rc").find('\n') != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string CommandLine(const Case& c) {
    std::string line = "cd " + dir_.string() + " && " + (c.env.empty() ? "" : "env " + c.env + " ") +
                       VERIDIAL_BIN_DIR "/veridial";
    for (const std::string& a : c.args) line += " " + a;
    return line;
  }

  fs::path dir_;
  std::vector<Case> cases_;
};

// Standard error is the terminal itself: the lines come below the door's
// screen, after it ended, and the screen's own copy stays where it was drawn.
TEST_F(StartupFailure, StaysOnTheTerminalAndFollowsOnStandardError) {
  if (!Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
  for (const Case& c : cases_) {
    if (c.wide) continue;
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "rc");
    Tmux t(CommandLine(c) + "; echo $? >rc; exec sleep 600");
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(WaitEnded()) << t.Capture();
    const std::string screen = t.Capture();
    // The door's screen: the failure from row 1 on, in the door's rows.
    if (!c.fullScreen) {
      for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(ScreenLine(screen, static_cast<int>(i) + 1), c.lines[i]) << screen;
    }
    // Then standard error, after the terminal was given back: below the
    // door's last row.
    const size_t first = screen.find("veridial: " + c.lines[0]);
    ASSERT_NE(first, std::string::npos) << screen;
    if (c.fullScreen) {
      EXPECT_GT(first, screen.find("Timeleft")) << screen;
    } else {
      EXPECT_GT(first, screen.find(c.lines.back())) << screen;
    }
    size_t at = first;
    for (const std::string& l : c.lines) {
      at = screen.find("veridial: " + l + "\n", at);
      EXPECT_NE(at, std::string::npos) << l << "\n" << screen;
    }
    EXPECT_EQ(doortest::Read(dir_ / "rc"), "0\n");
  }
}

// Standard error is a file while the screen is on the terminal.
TEST_F(StartupFailure, ReachesStandardErrorWithATerminal) {
  if (!Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "rc");
    Tmux t(CommandLine(c) + " 2>err; echo $? >rc; exec sleep 600");
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(WaitEnded()) << t.Capture();
    if (!c.fullScreen && !c.wide) {
      EXPECT_EQ(ScreenLine(t.Capture(), 1), c.lines[0]) << t.Capture();
    }
    std::string want;
    for (const std::string& l : c.lines) want += "veridial: " + l + "\n";
    EXPECT_EQ(doortest::Read(dir_ / "err"), want);
    EXPECT_EQ(doortest::Read(dir_ / "rc"), "0\n");
  }
}

// A BBS that runs its doors detached: standard error only, exit code 0.
TEST_F(StartupFailure, ReachesStandardErrorDetached) {
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    const pid_t pid = doortest::StartDetachedDoor(dir_.string(), c.args, env);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(doortest::WaitForExit(pid, std::chrono::seconds(30)), 0);
    std::string want;
    for (const std::string& l : c.lines) want += "veridial: " + l + "\n";
    EXPECT_EQ(doortest::Read(dir_ / "door.err"), want);
  }
}

}  // namespace
