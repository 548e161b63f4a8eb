// A call through the virtual modem exchange for the door benchmarks: the
// BBS's line 5551000 (RFC 2217, auto-answer) and a caller's raw line that has
// dialled it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until `want` has arrived; false after `ms` milliseconds or at the end.
inline bool ReadUntil(int fd, const std::string& want, int ms) {
  using Clock = std::chrono::steady_clock;
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[4096];
    const ssize_t r = read(fd, b, sizeof b);
    if (r <= 0) return false;
    got.append(b, static_cast<size_t>(r));
  }
  return true;
}

struct Call {
  pid_t exchange = -1;
  int bbsPort = 0;
  int caller = -1;

  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (caller >= 0) close(caller);
    if (exchange > 0) {
      kill(exchange, SIGTERM);
      waitpid(exchange, nullptr, 0);
    }
  }

  // Starts the exchange at `rate` and dials; false when no CONNECT came.
  bool Start(const char* vmodem, const std::string& rate) {
    int out[2];
    if (pipe(out) != 0) return false;
    exchange = fork();
    if (exchange == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);  // its log
      const std::string a = "5551000:rfc2217:0:" + rate + ":ATS0=1", b = "5552000:raw:0:" + rate;
      execl(vmodem, "vmodem", "--line", a.c_str(), "--line", b.c_str(), "--ring-interval", "0.2",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* ready = fdopen(out[0], "r");
    int callerPort = 0;
    for (int i = 0; i < 2; ++i) {
      char number[32], kind[16], addr[64];
      if (std::fscanf(ready, "%31s %15s %63s", number, kind, addr) != 3) return false;
      const int port = std::atoi(std::strrchr(addr, ':') + 1);
      (std::string(number) == "5551000" ? bbsPort : callerPort) = port;
    }
    caller = Connect(callerPort);
    const std::string dial = "ATDT5551000\r";
    return caller >= 0 && write(caller, dial.data(), dial.size()) > 0 &&
           ReadUntil(caller, "CONNECT", 20000);
  }
  // The door's setting for its COM1.
  std::string Com1() const { return "rfc2217://127.0.0.1:" + std::to_string(bbsPort); }
};

}  // namespace bench
