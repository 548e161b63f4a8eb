// Shared pieces of the drop-file tests: a session in a temporary directory
// with the fake clock at noon, the door's windows, and two in-memory serial
// devices behind COM1 and COM2, so that a remote session really opens its
// port and the line settings it got can be looked at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "tests/support/doortest.h"

namespace droptest {

using Reader = void (*)(std::string_view, std::string_view);

class DropFileTest : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    DefineWindows();  // as the start-up does
    S.SYSOPFIRST = "SAM";
    S.SYSOPLAST = "SYSOP";
    com::testing::SetLockDir(dir_.string());
    // Every other port is a device that is not there: no test reaches the
    // host's own serial ports.
    for (int p = 1; p <= 16; ++p) {
      std::string name = "droptest" + std::to_string(p);
      if (p <= 2) {
        com_[p] = std::make_shared<com::testing::MockDevice>();
        com::testing::RegisterMock(name, com_[p]);
      }
      setenv(("VERIDIAL_COM" + std::to_string(p)).c_str(), ("mock:" + name).c_str(), 1);
    }
  }
  void TearDown() override {
    for (int p = 1; p <= 16; ++p) {
      int err = 0;
      com::ComClose(p, err);
      if (p <= 2) com::testing::RegisterMock("droptest" + std::to_string(p), nullptr);
      unsetenv(("VERIDIAL_COM" + std::to_string(p)).c_str());
    }
    DoorTest::TearDown();
  }

  // Runs a reader on `name` holding `bytes`; true when it ended the program.
  bool Read(Reader reader, const std::string& name, const std::string& bytes) {
    doortest::Write(dir_ / name, bytes);
    S.DROPFILE = name;
    return Run(reader);
  }
  bool Run(Reader reader) {
    try {
      reader("", "");
    } catch (const dos::ProgramEnd&) {
      return true;
    }
    return false;
  }
  std::string File(const std::string& name) { return doortest::Read(dir_ / name); }

  std::shared_ptr<com::testing::MockDevice> com_[3];
};

// Text file contents from lines; `eol` ends every line.
inline std::string Join(const std::vector<std::string>& lines, const std::string& eol = "\r\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

// Lines with some of them replaced (1-based line numbers).
inline std::vector<std::string> With(std::vector<std::string> lines,
                                     const std::map<int, std::string>& changes) {
  for (const auto& [n, text] : changes) {
    if (n > static_cast<int>(lines.size())) lines.resize(n);
    lines[n - 1] = text;
  }
  return lines;
}

inline std::vector<std::string> SplitCrLf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = s.find("\r\n", i);
    if (e == std::string::npos) {
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

// A PCBOARD.SYS record built byte by byte.
struct Record {
  std::string bytes = std::string(128, ' ');
  Record& Text(int offset, const std::string& t) {
    bytes.replace(offset, t.size(), t);
    return *this;
  }
  Record& Int16(int offset, int16_t v) { return Raw(offset, &v, 2); }
  Record& Int32(int offset, int32_t v) { return Raw(offset, &v, 4); }
  Record& Float32(int offset, float v) { return Raw(offset, &v, 4); }
  Record& Char(int offset, int code) {
    bytes[offset] = static_cast<char>(code);
    return *this;
  }
  // The first `n` bytes only: a file that ends inside the record.
  Record& Cut(std::size_t n) {
    bytes.resize(n);
    return *this;
  }
  // Little-endian host (x86, ARM): the record's byte order.
  Record& Raw(int offset, const void* v, int n) {
    std::memcpy(&bytes[offset], v, n);
    return *this;
  }
};

inline int16_t Int16At(const std::string& b, int offset) {
  int16_t v;
  std::memcpy(&v, &b[offset], 2);
  return v;
}
inline int32_t Int32At(const std::string& b, int offset) {
  int32_t v;
  std::memcpy(&v, &b[offset], 4);
  return v;
}
inline float Float32At(const std::string& b, int offset) {
  float v;
  std::memcpy(&v, &b[offset], 4);
  return v;
}

}  // namespace droptest
