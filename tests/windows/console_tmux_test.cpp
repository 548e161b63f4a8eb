// The console on a real terminal: console_demo in a tmux pane. Keys go in
// with send-keys, the program reports each key through a FIFO, and the pane
// is read with capture-pane, also after the program has ended.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

bool Run(const std::vector<std::string>& args, std::string* out = nullptr) {
  return doortest::RunProgram(args, out);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// One console_demo in its own tmux server.
class Pane {
 public:
  Pane(int cols, int rows) {
    std::string tmpl = (fs::temp_directory_path() / "veridial-console-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fifo_ = (dir_ / "keys").string();
    mkfifo(fifo_.c_str(), 0600);
    fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    static int panes = 0;
    socket_ = "veridial-console-" + std::to_string(getpid()) + "-" + std::to_string(++panes);
    // After the program, the tty's settings as the shell finds them.
    const std::string command = "echo shell-before; LANG=C.UTF-8 '" CONSOLE_DEMO "' '" + fifo_ + "'; stty -a > '" +
                                (dir_ / "stty").string() + "'; tmux -L " + socket_ +
                                " wait-for -S demo-done; sleep 120";
    started_ = Run({"tmux", "-u", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols),
                    "-y", std::to_string(rows), command});
  }
  ~Pane() {
    Run({"tmux", "-L", socket_, "kill-server"});
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }

  // Waits for the program's first line and returns its process id (0 when
  // it did not come).
  int Ready() {
    const std::string line = NextLine();
    return line.rfind("ready ", 0) == 0 ? std::atoi(line.c_str() + 6) : 0;
  }
  // The words of `stty -a` run after the program ended.
  std::vector<std::string> TtyFlags() {
    std::ifstream in(dir_ / "stty");
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
    return words;
  }

  // The next line the program reported, or "" after `seconds` without one.
  std::string NextLine(double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // No writer (yet, or any more): wait for one without spinning.
        close(fd_);
        fd_ = open(fifo_.c_str(), O_RDONLY);
      }
    }
  }

  bool Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"tmux", "-L", socket_, "send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Run(args);
  }
  bool Resize(int cols, int rows) {
    return Run({"tmux", "-L", socket_, "resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }
  bool WaitEnded() { return Run({"timeout", "30", "tmux", "-L", socket_, "wait-for", "demo-done"}); }
  // The pane's text; with history, the lines scrolled off the top too.
  std::vector<std::string> Capture(bool history = false, bool escapes = false) {
    std::vector<std::string> args = {"tmux", "-u", "-L", socket_, "capture-pane", "-p"};
    if (history) args.insert(args.end(), {"-S", "-50"});
    if (escapes) args.push_back("-e");
    std::string out;
    Run(args, &out);
    return Lines(out);
  }

 private:
  fs::path dir_;
  std::string fifo_, socket_, pending_;
  int fd_ = -1;
  bool started_ = false;
};

bool HaveTmux() { return Run({"tmux", "-V"}); }

TEST(ConsoleOnTmux, KeysArriveAsPcKeysAndTheLastScreenStays) {
  if (!HaveTmux()) VERIDIAL_SKIP() << "tmux is not installed";
  Pane pane(80, 25);
  ASSERT_TRUE(pane.started());
  ASSERT_GT(pane.Ready(), 0);

  // Box drawing and control-byte glyphs as Unicode, the cursor's row, the
  // status rows at the bottom.
  std::vector<std::string> screen = pane.Capture();
  ASSERT_GE(screen.size(), 25u);
  EXPECT_EQ(screen[0], "╔════╗");
  EXPECT_EQ(screen[1], "║☺♥░█║");
  EXPECT_EQ(screen[2], "╚════╝");
  EXPECT_EQ(screen[3], "café blink");
  EXPECT_EQ(screen[5], "READY");
  EXPECT_EQ(screen[24], " status row");
  // Colours: bright yellow frame, blinking red, black on grey status rows.
  const std::vector<std::string> coloured = pane.Capture(false, true);
  ASSERT_GE(coloured.size(), 25u);
  EXPECT_NE(coloured[0].find("\x1b[93m"), std::string::npos) << coloured[0];
  EXPECT_NE(coloured[3].find("\x1b[5m"), std::string::npos) << coloured[3];
  EXPECT_NE(coloured[3].find("\x1b[31m"), std::string::npos) << coloured[3];
  EXPECT_NE(coloured[23].find("\x1b[30m\x1b[47m"), std::string::npos) << coloured[23];

  // One key at a time, so that a lone ESC is not taken for an Alt prefix.
  const struct {
    const char* key;
    const char* reported;
  } keys[] = {
      {"F3", "key 0 61"},   {"F4", "key 0 62"},  {"F5", "key 0 63"},   {"F7", "key 0 65"},  {"F8", "key 0 66"},
      {"F10", "key 0 68"},  {"F1", "key 0 59"},  {"M-x", "key 0 45"},  {"M-X", "key 0 45"}, {"M-n", "key 0 49"},
      {"Enter", "key 13"},  {"BSpace", "key 8"}, {"C-h", "key 8"},     {"Escape", "key 27"}, {"Up", "key 0 72"},
      {"Left", "key 0 75"}, {"DC", "key 0 83"},  {"a", "key 97"},      {"é", "key 130"},    {"Tab", "key 9"},
  };
  for (const auto& k : keys) {
    ASSERT_TRUE(pane.Keys({k.key}));
    EXPECT_EQ(pane.NextLine(), k.reported) << k.key;
  }
  // The sysop's shell: the terminal is handed over, then the screen is
  // drawn again in full.
  ASSERT_TRUE(pane.Keys({"!"}));
  EXPECT_EQ(pane.NextLine(), "key 33");
  EXPECT_EQ(pane.NextLine(), "resumed");
  screen = pane.Capture();
  ASSERT_GE(screen.size(), 25u);
  EXPECT_EQ(screen[0], "╔════╗");
  EXPECT_EQ(screen[24], " status row");
  EXPECT_EQ(std::find(screen.begin(), screen.end(), "shell-output"), screen.end());

  ASSERT_TRUE(pane.Keys({"q"}));
  EXPECT_EQ(pane.NextLine(), "key 113");
  ASSERT_TRUE(pane.WaitEnded()) << "console_demo did not end";
  const std::vector<std::string> flags = pane.TtyFlags();
  EXPECT_NE(std::find(flags.begin(), flags.end(), "icanon"), flags.end());

  // The door's last screen is still there after the end, the shell's next
  // line below it; the top row went up into the history by that newline.
  screen = pane.Capture();
  ASSERT_GE(screen.size(), 25u);
  EXPECT_EQ(screen[0], "║☺♥░█║");
  EXPECT_EQ(screen[4], "READY");
  EXPECT_EQ(screen[20], "key 113");
  EXPECT_EQ(screen[21], "bye");
  EXPECT_EQ(screen[23], " status row");
  EXPECT_EQ(screen[24], "");
  const std::vector<std::string> all = pane.Capture(true);
  EXPECT_NE(std::find(all.begin(), all.end(), "╔════╗"), all.end());
}

TEST(ConsoleOnTmux, SmallTerminalShowsTheNoteUntilEnlarged) {
  if (!HaveTmux()) VERIDIAL_SKIP() << "tmux is not installed";
  Pane pane(70, 20);
  ASSERT_TRUE(pane.started());
  ASSERT_GT(pane.Ready(), 0);
  const std::string note =
      "Terminal is 70x20; the door's screen is 80x25 - enlarge the window to see all of it.";
  std::vector<std::string> screen = pane.Capture();
  ASSERT_EQ(screen.size(), 20u);
  EXPECT_EQ(screen[0], "╔════╗");
  // capture-pane drops the blanks at the end of a row.
  EXPECT_EQ(screen[19], "Terminal is 70x20; the door's screen is 80x25 - enlarge the window to");
  // The program's own text got the note too.
  EXPECT_EQ(screen[5], ("READY " + note).substr(0, 70));

  // Enlarged: the redraw comes with the next key read.
  ASSERT_TRUE(pane.Resize(80, 26));
  ASSERT_TRUE(pane.Keys({"z"}));
  EXPECT_EQ(pane.NextLine(), "key 122");
  screen = pane.Capture();
  ASSERT_EQ(screen.size(), 26u);
  EXPECT_EQ(screen[0], "╔════╗");
  EXPECT_EQ(screen[24], " status row");
  EXPECT_EQ(screen[25], "");
  ASSERT_TRUE(pane.Keys({"q"}));
  EXPECT_EQ(pane.NextLine(), "key 113");
  EXPECT_TRUE(pane.WaitEnded());
}

// A hang-up signal that the program does not act on: the forced exit a
// second later still gives the shell its terminal settings back.
TEST(ConsoleOnTmux, ForcedExitRestoresTheTty) {
  if (!HaveTmux()) VERIDIAL_SKIP() << "tmux is not installed";
  Pane pane(80, 25);
  ASSERT_TRUE(pane.started());
  const int pid = pane.Ready();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(pane.Keys({"a"}));
  ASSERT_EQ(pane.NextLine(), "key 97");  // raw mode is on now
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(pane.WaitEnded()) << "console_demo did not end";
  const std::vector<std::string> flags = pane.TtyFlags();
  ASSERT_FALSE(flags.empty());
  for (const char* on : {"icanon", "echo", "isig", "icrnl"})
    EXPECT_NE(std::find(flags.begin(), flags.end(), on), flags.end()) << on;
  // The screen was not cleared on the way out.
  const std::vector<std::string> screen = pane.Capture(true);
  EXPECT_NE(std::find(screen.begin(), screen.end(), "║☺♥░█║"), screen.end());
}

}  // namespace
