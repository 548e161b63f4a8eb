// TCP addresses and connections for the links.
#include "driver/serial/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "driver/platform/places.h"

namespace com {

namespace {

// An address as the kernel's tables of TCP sockets hold it: the address's
// 32-bit words as the kernel holds them, in hex, and the port. An IPv4
// address is in both tables: as itself in /proc/net/tcp, IPv4-mapped in
// /proc/net/tcp6 (a socket of an IPv6 server on [::] that an IPv4
// connection reached); an IPv4-mapped IPv6 address likewise. Empty where a
// table cannot hold it.
struct TableForms {
  std::string v4, v6;
};
TableForms Forms(const sockaddr_storage& a) {
  char text[64];
  TableForms f;
  auto v4 = [&](std::uint32_t word, unsigned port) {
    std::snprintf(text, sizeof text, "%08X:%04X", word, port);
    f.v4 = text;
    std::snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", word, port);
    f.v6 = text;
  };
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    v4(in.sin_addr.s_addr, ntohs(in.sin_port));
  } else if (a.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
    std::uint32_t w[4];
    std::memcpy(w, &in.sin6_addr, sizeof w);
    if (IN6_IS_ADDR_V4MAPPED(&in.sin6_addr)) {
      v4(w[3], ntohs(in.sin6_port));
    } else {
      std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(in.sin6_port));
      f.v6 = text;
    }
  }
  return f;
}

// The owner (uid) of the socket of `table` whose ends are `local` and
// `remote`; -1 when there is none.
long TableOwner(const char* table, const std::string& local, const std::string& remote) {
  std::FILE* f = std::fopen(table, "re");
  if (!f) return -1;
  long owner = -1;
  char line[512];
  while (owner < 0 && std::fgets(line, sizeof line, f)) {
    char l[64], r[64];
    unsigned state;
    long uid;
    if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %ld", l, r, &state, &uid) == 4 && local == l &&
        remote == r)
      owner = uid;
  }
  std::fclose(f);
  return owner;
}

// The owner of the server's end of the connection `fd` when that end is a
// socket of this machine (the kernel's table of TCP sockets holds it, with
// the user that made the listening socket it came from), in whichever
// table: -1 when the peer is elsewhere or cannot be told.
long LocalServerOwner(int fd) {
  sockaddr_storage mine{}, peer{};
  socklen_t ml = sizeof mine, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || mine.ss_family != peer.ss_family)
    return -1;
  const TableForms server = Forms(peer), client = Forms(mine);
  long owner = -1;
  if (!server.v4.empty() && !client.v4.empty()) owner = TableOwner("/proc/net/tcp", server.v4, client.v4);
  if (owner < 0 && !server.v6.empty() && !client.v6.empty())
    owner = TableOwner("/proc/net/tcp6", server.v6, client.v6);
  return owner;
}

std::string UserName(long uid) {
  if (const passwd* pw = getpwuid(static_cast<uid_t>(uid))) return pw->pw_name;
  return std::to_string(uid);
}

}  // namespace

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
      // A server of this machine that another user opened (on a port its
      // own server left free) gets nothing from the door: it would read the
      // caller's session, or the numbers dialled, and answer for them.
      if (const long owner = LocalServerOwner(fd); owner >= 0 && !dos::TrustedOwner(static_cast<uid_t>(owner))) {
        why = "the server there belongs to another user (" + UserName(owner) + ", uid " + std::to_string(owner) +
              "), not used";
        continue;
      }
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
