// Runs a program in a private tmux server of 80 x 25 so that tests see the
// sysop's screen as a person would (send-keys to type, capture-pane to read).
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace doortest {

class Tmux {
 public:
  // Starts `command` (a shell command line written by the test itself).
  explicit Tmux(const std::string& command, int cols = 80, int rows = 25)
      : socket_("veridial-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    ok_ = Run("tmux -L " + socket_ + " -f /dev/null new-session -d -x " + std::to_string(cols) +
              " -y " + std::to_string(rows) + " -s t '" + command + "'") == 0;
    Run("tmux -L " + socket_ + " set-option -g remain-on-exit on");
  }
  ~Tmux() { Run("tmux -L " + socket_ + " kill-server 2>/dev/null"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool Started() const { return ok_; }
  static bool Available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  // Keys in tmux's send-keys notation ("john doe", "Enter", "F10", "Escape").
  void Keys(const std::string& keys) {
    Run("tmux -L " + socket_ + " send-keys -t t " + keys);
  }
  // The visible screen as text lines; with escapes = true, with colours.
  std::string Capture(bool escapes = false) {
    return Output("tmux -L " + socket_ + " capture-pane -p -t t" + (escapes ? " -e" : ""));
  }
  // The screen with the lines scrolled off its top before it, wrapped lines
  // joined.
  std::string CaptureWithHistory() { return Output("tmux -L " + socket_ + " capture-pane -p -J -S - -t t"); }
  // Waits until the screen satisfies `pred` (generous time-out for loaded machines).
  bool WaitFor(const std::function<bool(const std::string&)>& pred, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Capture())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool WaitForText(const std::string& text, double seconds = 30) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; },
                   seconds);
  }
  // The process of the pane (the program itself once its shell exec'd it).
  pid_t PanePid() {
    return static_cast<pid_t>(std::atol(Output("tmux -L " + socket_ + " display -p -t t '#{pane_pid}'").c_str()));
  }
  // True once the program in the pane has ended.
  bool Dead() { return Output("tmux -L " + socket_ + " display -p -t t '#{pane_dead}'") == "1\n"; }
  bool WaitDead(double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Dead()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  static int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  static std::string Output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf;
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    return out;
  }
  std::string socket_;
  bool ok_ = false;
  static inline int next_ = 0;
};

// Line `row` (1-based) of a captured screen.
inline std::string ScreenLine(const std::string& screen, int row) {
  size_t pos = 0;
  for (int r = 1; r < row; ++r) {
    pos = screen.find('\n', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  const size_t end = screen.find('\n', pos);
  return screen.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace doortest
