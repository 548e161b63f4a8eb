// A remote session for the real door: a DOOR.SYS caller on COM1, the door's
// configuration beside it, and a call up through the virtual modem exchange
// between the BBS's line (RFC 2217, auto-answer) and a caller's line.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/vmodem/harness.h"

namespace doortest {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A DOOR.SYS of 31 lines for JOHN DOE on COM1 at `rate` with ANSI, level 10.
inline std::string DoorSys(const std::string& rate) {
  const std::string lines[31] = {"COM1:", rate, "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE",
                                 "CHICAGO, IL", "312 555-0123", "312 555-0124", "SECRET", "10",
                                 "5", "01-01-93", "3600", "60", "GR", "23", "Y", "1,2,3", "1",
                                 "12/31/99", "7", "Z", "0", "0", "0", "9999"};
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Writes DOOR.CFG and DOOR.SYS into `dir` for a GAP system whose door.sys
// is the drop file itself; old level 10, new level 20.
inline void WriteRemoteDoor(const std::filesystem::path& dir, const std::string& rate) {
  std::ofstream(dir / "DOOR.CFG", std::ios::binary)
      << (dir / "DOOR.SYS").string() << "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n"
      << dir.string() << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
  std::ofstream(dir / "DOOR.SYS", std::ios::binary) << DoorSys(rate);
}

// The exchange with BBS line 5551000 and caller line 5552000 at `rate`, the
// caller having dialled in. `Caller` is vmtest::Conn (a raw terminal) or
// vmtest::Rfc2217 (a terminal with modem lines).
template <class Caller>
struct CallUp {
  std::unique_ptr<vmtest::Exchange> exchange;
  std::unique_ptr<Caller> caller;

  explicit CallUp(const std::string& rate) {
    const bool rfc = std::is_same_v<Caller, vmtest::Rfc2217>;
    exchange = std::make_unique<vmtest::Exchange>(std::vector<std::string>{
        "--line", "5551000:rfc2217:0:" + rate + ":ATS0=1", "--line",
        std::string("5552000:") + (rfc ? "rfc2217" : "raw") + ":0:" + rate, "--ring-interval",
        "0.2"});
    caller = std::make_unique<Caller>(exchange->Port("5552000"));
  }
  // Dials the BBS; false when no CONNECT came.
  bool Dial(const std::string& rate) {
    if constexpr (std::is_same_v<Caller, vmtest::Rfc2217>) {
      if (!caller->Negotiate()) return false;
      caller->SendData("ATDT555-1000\r");
    } else {
      caller->Send("ATDT555-1000\r");
    }
    const bool ok = caller->WaitFor("CONNECT " + rate, std::chrono::seconds(20));
    caller->Clear();
    return ok;
  }
  // The door's setting for its COM1.
  std::string Com1() const {
    return "VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange->Port("5551000"));
  }
};

}  // namespace doortest
