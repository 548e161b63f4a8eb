// A stand-in for a Linux BBS that runs its doors as ENiGMA does (what was
// observed of it: ../shared/peers/enigma/README.md), so that the suite holds
// the door to each point:
//
// - The caller comes in over TCP (the modem gateway's connection); the BBS
//   writes DOOR32.SYS for node 1 with the handle -1 and starts the door in
//   a pseudo-terminal of its own (its own session, TERM=xterm), with the
//   door entry's words, {dropFile} {dropFilePath} {node} {srvPort} filled in.
// - io socket: a fresh port on every address ([::]), {srvPort}; the door
//   connects to it and the caller's bytes go over that connection as they
//   are; what the door writes on its terminal is read and thrown away (or,
//   `readTerminal` false, never read at all). When the door's connection
//   ends, the door is killed with SIGHUP.
// - io stdio: the door's standard input and output are the terminal, in the
//   cooked mode a new one has (icanon echo icrnl isig onlcr); the caller's
//   bytes are typed into it and what comes out goes to the caller.
// - When the caller's side closes, the door is killed with SIGHUP.
// - When the door process ends, the drop file is deleted; with `logoff` the
//   caller's connection is closed half a second later (ENiGMA's next:
//   logoff), else it stays open.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/listener.h"

namespace doortest {

class StandInBbs {
 public:
  enum class Io { Socket, Stdio };
  struct Door {
    Io io = Io::Socket;
    std::vector<std::string> words;  // the door entry's command line, placeholders kept
    std::filesystem::path cwd;
    std::vector<std::string> env;  // NAME=VALUE added
    bool readTerminal = true;      // io socket: read (and throw away) what the door prints
    bool logoff = true;
  };
  // What happened, for the tests to wait on.
  struct Seen {
    bool doorStarted = false;
    pid_t doorPid = -1;
    int srvPort = -1;
    bool doorConnected = false;
    bool doorConnectionEnded = false;
    bool callerClosed = false;
    int hangupsSent = 0;
    bool doorEnded = false;
    int doorStatus = -1;  // exit code, or 128 + signal
    std::chrono::steady_clock::time_point doorEndedAt, doorConnectionEndedAt;
    bool dropFileDeleted = false;
    bool loggedOff = false;
    std::string fromDoorSocket;    // every byte the door sent on its connection
    std::string fromDoorTerminal;  // every byte read from its terminal (io socket: thrown away)
    termios terminalAfter{};       // the terminal's settings when the door had ended
  };

  StandInBbs(Door door, std::filesystem::path bbsDir) : door_(std::move(door)), dir_(std::move(bbsDir)) {
    std::filesystem::create_directories(dir_ / "drop" / "node1");
    thread_ = std::thread([this] { Run(); });
  }
  ~StandInBbs() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    Poke();
    thread_.join();
    if (seen_.doorPid > 0 && !seen_.doorEnded) {
      kill(seen_.doorPid, SIGKILL);
      waitpid(seen_.doorPid, nullptr, 0);
    }
    for (int fd : {wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  StandInBbs(const StandInBbs&) = delete;
  StandInBbs& operator=(const StandInBbs&) = delete;

  // The port callers (the gateway) connect to.
  int port() const { return callers_.port(); }
  std::filesystem::path dropFile() const { return dir_ / "drop" / "node1" / "door32.sys"; }

  // Waits (generously) until `done` holds of what was seen; false after
  // `timeout`.
  bool WaitUntil(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return done(seen_); });
  }
  Seen seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // The door entry's words, when they can only be known once the BBS
  // listens (before the first caller comes in).
  void SetDoorWords(std::vector<std::string> words) {
    std::lock_guard<std::mutex> g(m_);
    door_.words = std::move(words);
  }
  // Keys typed at the door's terminal (the sysop's, on the socket road).
  void TypeAtTerminal(const std::string& keys) {
    std::lock_guard<std::mutex> g(m_);
    pendingKeys_ += keys;
    Poke();
  }

 private:
  void Poke() {
    const char c = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &c, 1);
  }

  std::string Expand(std::string w) const {
    const std::pair<std::string, std::string> values[] = {
        {"{dropFile}", "door32.sys"},
        {"{dropFilePath}", dropFile().string()},
        {"{node}", "1"},
        {"{srvPort}", std::to_string(srvPort_)}};
    for (const auto& [key, value] : values)
      for (std::size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, key.size(), value);
    return w;
  }

  void Note(const std::function<void(Seen&)>& change) {
    {
      std::lock_guard<std::mutex> g(m_);
      change(seen_);
    }
    cv_.notify_all();
  }

  static void WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void StartDoor() {
    // DOOR32.SYS as ENiGMA writes it: telnet, handle -1, 115200, ... level 30.
    Write(dropFile(), "2\r\n-1\r\n115200\r\nStand-in BBS 0.5\r\n7\r\nJohn Doe\r\nJohnDoe\r\n30\r\n60\r\n1\r\n1\r\n");
    if (door_.io == Io::Socket) {
      doorListen_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0;
      setsockopt(doorListen_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      bind(doorListen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(doorListen_, 4);
      socklen_t len = sizeof a;
      getsockname(doorListen_, reinterpret_cast<sockaddr*>(&a), &len);
      srvPort_ = ntohs(a.sin6_port);
    }
    std::vector<std::string> args;
    {
      std::lock_guard<std::mutex> g(m_);
      for (const std::string& w : door_.words) args.push_back(Expand(w));
    }
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    const pid_t pid = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid == 0) {
      if (chdir(door_.cwd.c_str()) != 0) _exit(126);
      setenv("TERM", "xterm", 1);
      for (std::string& e : door_.env) putenv(e.data());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // A copy of the door's terminal, to see its settings after the door.
    slaveCopy_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    Note([&](Seen& s) {
      s.doorStarted = true;
      s.doorPid = pid;
      s.srvPort = srvPort_;
    });
  }

  void KillDoor() {
    Seen s = seen();
    if (s.doorPid > 0 && !s.doorEnded) {
      kill(s.doorPid, SIGHUP);
      Note([](Seen& x) { ++x.hangupsSent; });
    }
  }

  void DoorEnded() {
    int status = 0;
    waitpid(seen().doorPid, &status, 0);
    termios after{};
    if (slaveCopy_ >= 0) tcgetattr(slaveCopy_, &after);
    std::error_code ec;
    std::filesystem::remove(dropFile(), ec);
    Note([&](Seen& s) {
      s.dropFileDeleted = true;
      s.doorEnded = true;
      s.doorEndedAt = std::chrono::steady_clock::now();
      s.doorStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      s.terminalAfter = after;
    });
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    // The door's I/O goes away with it.
    for (int* fd : {&master_, &slaveCopy_, &doorConn_, &doorListen_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }

    if (door_.logoff) logoffAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  }

  void Run() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    char buf[4096];
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (stop_) break;
        if (!pendingKeys_.empty() && master_ >= 0) {
          WriteAll(master_, pendingKeys_.data(), pendingKeys_.size());
          pendingKeys_.clear();
        }
      }
      std::vector<pollfd> p;
      p.push_back({wake_[0], POLLIN, 0});
      const auto add = [&](int fd) {
        p.push_back({fd, POLLIN, 0});
        return p.size() - 1;
      };
      const std::size_t callerListen = caller_ < 0 && !seen().doorStarted ? add(callers_.fd()) : 0;
      const std::size_t caller = caller_ >= 0 ? add(caller_) : 0;
      const std::size_t listen = doorListen_ >= 0 && doorConn_ < 0 ? add(doorListen_) : 0;
      const std::size_t conn = doorConn_ >= 0 ? add(doorConn_) : 0;
      const bool readTerminal = door_.io == Io::Stdio || door_.readTerminal;
      const std::size_t term = master_ >= 0 && readTerminal ? add(master_) : 0;
      const std::size_t exited = pidfd_ >= 0 ? add(pidfd_) : 0;
      int timeout = -1;
      if (logoffAt_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*logoffAt_ -
                                                                                 std::chrono::steady_clock::now());
        timeout = std::max<int>(0, static_cast<int>(left.count()));
      }
      if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN)
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      if (callerListen && (p[callerListen].revents & POLLIN)) {
        caller_ = accept4(callers_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (caller_ >= 0) StartDoor();
        continue;
      }
      if (listen && (p[listen].revents & POLLIN)) {
        doorConn_ = accept4(doorListen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (doorConn_ >= 0) {
          Note([](Seen& s) { s.doorConnected = true; });
          if (!early_.empty()) WriteAll(doorConn_, early_.data(), early_.size());
          early_.clear();
        }
      }
      if (caller && (p[caller].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(caller_, buf, sizeof buf);
        if (n <= 0) {
          close(caller_);
          caller_ = -1;
          Note([](Seen& s) { s.callerClosed = true; });
          KillDoor();  // the user has disconnected
        } else if (door_.io == Io::Stdio && master_ >= 0) {
          WriteAll(master_, buf, static_cast<std::size_t>(n));
        } else if (doorConn_ >= 0) {
          WriteAll(doorConn_, buf, static_cast<std::size_t>(n));
        } else {
          early_.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (conn && doorConn_ >= 0 && (p[conn].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(doorConn_, buf, sizeof buf);
        if (n <= 0) {
          close(doorConn_);
          doorConn_ = -1;
          Note([](Seen& s) {
            s.doorConnectionEnded = true;
            s.doorConnectionEndedAt = std::chrono::steady_clock::now();
          });
          KillDoor();  // restoreIo
        } else {
          Note([&](Seen& s) { s.fromDoorSocket.append(buf, static_cast<std::size_t>(n)); });
          if (caller_ >= 0) WriteAll(caller_, buf, static_cast<std::size_t>(n));
        }
      }
      if (term && master_ >= 0 && (p[term].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) Note([&](Seen& s) { s.fromDoorTerminal.append(buf, static_cast<std::size_t>(n)); });
        if (n > 0 && door_.io == Io::Stdio && caller_ >= 0) WriteAll(caller_, buf, static_cast<std::size_t>(n));
      }
      if (exited && pidfd_ >= 0 && (p[exited].revents & POLLIN)) DoorEnded();
      if (logoffAt_ && std::chrono::steady_clock::now() >= *logoffAt_) {
        logoffAt_.reset();
        // Noted before the close: a test that sees the gateway hang up
        // must find the log-off already said.
        Note([](Seen& s) { s.loggedOff = true; });
        if (caller_ >= 0) close(caller_);
        caller_ = -1;
      }
    }
    for (int fd : {caller_, doorConn_, doorListen_, master_, slaveCopy_, pidfd_})
      if (fd >= 0) close(fd);
  }

  Door door_;
  std::filesystem::path dir_;
  Listener callers_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  Seen seen_;
  bool stop_ = false;
  std::string pendingKeys_;
  int wake_[2] = {-1, -1};
  int caller_ = -1, doorListen_ = -1, doorConn_ = -1, master_ = -1, slaveCopy_ = -1, pidfd_ = -1;
  int srvPort_ = -1;
  std::string early_;  // the caller's bytes before the door has connected
  std::optional<std::chrono::steady_clock::time_point> logoffAt_;
};

}  // namespace doortest
