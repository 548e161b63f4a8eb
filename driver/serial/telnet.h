// Telnet's command bytes and the options the door's links speak of: the
// RFC 2217 client and the connection link share them.
#pragma once

#include <cstdint>

namespace com::telnet {

enum : uint8_t {
  SE = 240,
  SB = 250,
  WILL = 251,
  WONT = 252,
  DO = 253,
  DONT = 254,
  IAC = 255,
  kBinary = 0,
  kEcho = 1,
  kSga = 3,
  kComPort = 44,
};

}  // namespace com::telnet
