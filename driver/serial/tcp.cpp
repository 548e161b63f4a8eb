// TCP addresses and connections for the links.
#include "driver/serial/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace com {

bool SplitHostPort(const std::string& text, const std::string& form, std::string& host, std::string& port,
                   std::string& error) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "bad address, expected " + form;
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "no TCP port, expected " + form;
      return false;
    }
    host = text.substr(0, colon);
  }
  port = text.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) < 1 || std::stol(port) > 65535) {
    error = "bad address, expected " + form;
    return false;
  }
  return true;
}

dos::UniqueFd ConnectTcp(const std::string& host, const std::string& port, int ms, std::string& error) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  const auto left = [&] {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return d <= 0 ? 0 : static_cast<int>(d);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    error = "cannot find " + host + ": " + gai_strerror(gai);
    return {};
  }
  dos::UniqueFd connected;
  std::string why = "no address";
  for (addrinfo* a = res; a && !connected; a = a->ai_next) {
    dos::UniqueFd owned(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!owned) continue;
    const int fd = owned.get();
    int e = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      while ((pr = poll(&p, 1, left())) < 0 && errno == EINTR) {
      }
      if (pr == 0) {
        e = ETIMEDOUT;
      } else {
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
      }
    }
    if (e == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = std::move(owned);
    } else {
      why = std::strerror(e);
    }
  }
  freeaddrinfo(res);
  if (!connected) error = "cannot connect to " + host + ":" + port + ": " + why;
  return connected;
}

}  // namespace com
