// A BBS's listening socket on loopback, for tests of doors on a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace doortest {

class Listener {
 public:
  // On 127.0.0.1, or on ::1 with `v6`; with `owner` >= 0 the socket is that
  // user's (made under that file-system uid), as another user's server is.
  // `everyAddress`: on every address of the family instead (:: takes IPv4
  // connections too, as a BBS listening on [::] does).
  explicit Listener(bool v6 = false, long owner = -1, bool everyAddress = false) {
    const int was = owner >= 0 ? setfsuid(static_cast<uid_t>(owner)) : -1;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (was >= 0) setfsuid(static_cast<uid_t>(was));
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(s);
      a.sin6_family = AF_INET6;
      a.sin6_addr = everyAddress ? in6addr_any : in6addr_loopback;
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
      len = sizeof a;
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&s), len);
    listen(fd_, 4);
    len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(s).sin6_port : reinterpret_cast<sockaddr_in&>(s).sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, -1 when none came in time. An inheritable one is
  // for a door started as a child, as a BBS hands it the caller's socket.
  int Accept(std::chrono::milliseconds timeout, bool inheritable = false) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, inheritable ? 0 : SOCK_CLOEXEC);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace doortest
