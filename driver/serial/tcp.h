// TCP for the links that reach a server: an address written as host:port
// (an IPv6 host in brackets) and a connection made within a bound.
#pragma once

#include <string>

#include "driver/platform/unique_fd.h"

namespace com {

// "host:port" or "[v6]:port"; false with `error` for anything else (no
// port, a port outside 1 to 65535). `form` names the whole form in the
// message ("rfc2217://host:port").
bool SplitHostPort(const std::string& text, const std::string& form, std::string& host, std::string& port,
                   std::string& error);

// A non-blocking, close-on-exec connection to host:port, tried on each of
// its addresses within `ms` in all (TCP_NODELAY on); none and `error`
// ("cannot connect to 127.0.0.1:7000: Connection refused").
dos::UniqueFd ConnectTcp(const std::string& host, const std::string& port, int ms, std::string& error);

}  // namespace com
