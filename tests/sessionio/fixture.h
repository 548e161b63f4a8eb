// A door session for the session I/O tests: the two windows, a caller, the
// fake clock, scripted keys for the sysop's side, and (for remote sessions)
// an in-memory serial line for the caller's side.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/ending.h"
#include "sessionio/input.h"
#include "sessionio/state.h"
#include "sessionio/timing.h"
#include "tests/support/doortest.h"

namespace siotest {

using doortest::Attr;
using doortest::Row;

// An extended key: NUL and the scan code.
inline std::string Ext(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }
inline const std::string kF3 = Ext(61), kF4 = Ext(62), kF5 = Ext(63), kF7 = Ext(65),
                         kF8 = Ext(66), kF10 = Ext(68), kAltX = Ext(45), kAltN = Ext(49);

// The whole caller window as text, one row per line, trailing blanks cut.
inline std::string Screen(int rows = 22) {
  std::string s;
  for (int r = 1; r <= rows; ++r) s += Row(r) + "\n";
  return s;
}

// True when the caller window shows `line` from the start of a row on, as
// the window wraps it at 80 columns.
inline bool ShownFromARow(const std::string& line) {
  std::string expected = "\n";
  for (std::size_t at = 0; at < line.size(); at += 80) {
    std::string piece = line.substr(at, 80);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    expected += piece + "\n";
  }
  return ("\n" + Screen()).find(expected) != std::string::npos;
}

// True when the caller window shows `line` from the start of a row on, as
// the door breaks a line wider than the caller's 79 columns: at a blank, the
// rest on the next row (read back with a blank between the rows).
inline bool ShownFromARowWrapped(const std::string& line, int rows = 22) {
  for (int r = 1; r <= rows; ++r) {
    std::string joined = Row(r);
    for (int k = r + 1; joined.size() < line.size() && k <= rows; ++k) joined += " " + Row(k);
    if (joined.rfind(line, 0) == 0) return true;
  }
  return false;
}

// `sent` with the line breaks the door put for the caller's 79 columns taken
// back out (each stands where a blank was).
inline std::string Unwrapped(std::string sent) {
  for (std::size_t at = sent.find("\r\n"); at != std::string::npos; at = sent.find("\r\n", at + 1))
    sent.replace(at, 2, " ");
  return sent;
}

inline int CursorCol(int w = 1) {
  int r = 0, c = 0, e = 0;
  win::WinGetCursor(w, r, c, e);
  return c;
}
inline int CursorRow(int w = 1) {
  int r = 0, c = 0, e = 0;
  win::WinGetCursor(w, r, c, e);
  return r;
}

// How a call that should end the session ended.
enum class Ending { Returned, ProgramEnd, CarrierError, OtherError };

// The body runs with the framework's ending in place, as the door runs: an
// ending of the session is the door exit, or a lost caller that goes on to
// the application (CarrierError).
inline Ending Outcome(const std::function<void()>& body) {
  try {
    RunDoor(body);
  } catch (const dos::ProgramEnd&) {
    return Ending::ProgramEnd;
  } catch (const SessionEnd&) {
    return Ending::CarrierError;  // only the application's own get past RunDoor
  } catch (const dos::DosError& e) {
    return e.code() == 255 ? Ending::CarrierError : Ending::OtherError;
  }
  return Ending::Returned;
}

// The sysop's keys, each given when the fake clock has reached its time.
// A step may run a piece of the test first (to look at the screen, or to
// make the caller type); a step with an empty key gives no key that pass.
struct Step {
  double at = 0;  // seconds of the day; 0 = at once
  std::string key;
  std::function<void()> before;
};

class SessionTest : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    Windows(true);
    S.BIGSTATUS = 1;
    S.BAUD = 1;
    S.DROPTYPE = "LOCAL";
    S.CLOSELINE1 = "Bye";  // no timed closing dots: the clock stays where the ending was
    S.CLOSELINE2 = "";
    S.FGCOLOR = 7;
    S.INPUTCOLOR = 11;
    S.KEYTIMEOUT = 300;
    SIO.TIMECHECK = "Y";
    for (int c = 1; c <= 255; ++c) S.ALLCHARS += static_cast<char>(c);
    S.INPUTCHARS = S.ALLCHARS;
    S.USERNAME = "JOHN DOE";
    S.FIRSTNAME = "JOHN";
    S.SYSOPNAME = "SAM SYSOP";
    S.BBSNAME = "Test BBS";
    S.PROGNAME = "Veridial";
    S.PROGVERSION = "1.0";
    S.STARTTIME = "11:58";
    S.FILENOTFOUND = "File not found - Please report to sysop!";
    S.TIMEALLOWED = 120;
    StartTimeLimit();
    S.STARTTIME = "11:58";
  }
  void TearDown() override {
    win::SetLocalKeySource(nullptr);
    DoorTest::TearDown();
  }

  static void Windows(bool big) {
    int err = 0;
    win::WinDefine(1, 0, 1, 1, big ? 22 : 23, 80, err);
    win::WinDefine(2, 0, big ? 23 : 24, 1, 25, 80, err);
    win::WinAnsiOn(1, err);
    win::WinAnsiOn(2, err);
    S.CURWINDOW = 1;
  }

  static double At(int h, int m, int s = 0) { return h * 3600.0 + m * 60.0 + s; }

  // Installs the steps as the local keyboard. When they are used up no key
  // comes (the clock then runs on while InputLine waits).
  void Keys(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    win::SetLocalKeySource([this]() -> std::string {
      if (next_ >= steps_.size()) return {};
      Step& s = steps_[next_];
      // Reached: the clock is at most half a day past the step's time.
      if (s.at != 0 && std::fmod(clock_.Now() - s.at + 86400.0, 86400.0) >= 43200.0) return {};
      ++next_;
      if (s.before) s.before();
      return s.key;
    });
  }
  // The same with every key at once.
  void Type(const std::vector<std::string>& keys) {
    std::vector<Step> steps;
    for (const auto& k : keys) steps.push_back({0, k, {}});
    Keys(std::move(steps));
  }
  static std::vector<std::string> Chars(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  bool AllKeysUsed() const { return next_ >= steps_.size(); }

  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

// A remote session on COM1 at 115200 bit/s over an in-memory line.
// The fixture's fake clock with the port settled before each wait: what the
// driver's thread sends while the door waits is sent before the fake time
// passes, however late a loaded machine runs that thread (the fake clock
// passes a wait at once, and ten seconds of waits would otherwise be a
// stalled line).
class SettledClock : public dos::Clock {
 public:
  explicit SettledClock(dos::FakeClock& clock) : clock_(clock) {}
  double Now() override { return clock_.Now(); }
  dos::Date Today() override { return clock_.Today(); }
  int Wait(std::span<pollfd> fds, double seconds) override {
    com::testing::Settle(1);
    return clock_.Wait(fds, seconds);
  }

 private:
  dos::FakeClock& clock_;
};

class RemoteTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    dev_ = std::make_shared<com::testing::MockDevice>();
    dev_->connection = connection_;
    com::testing::RegisterMock("sessionio", dev_);
    setenv("VERIDIAL_COM1", "mock:sessionio", 1);
    int err = 99;
    com::ComOpen(1, -1152, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    S.BAUD = 115200;
    S.COMNUM = 1;
    S.GRAPHICS = 0;
    dos::SetClock(&settled_);
  }
  void TearDown() override {
    dos::SetClock(&clock_);
    com::ComShutdown();
    com::testing::RegisterMock("sessionio", nullptr);
    unsetenv("VERIDIAL_COM1");
    SessionTest::TearDown();
  }
  // The caller types: the bytes are in the receive ring when this returns.
  void Caller(const std::string& bytes) {
    dev_->Feed(bytes);
    ASSERT_TRUE(com::testing::Settle(1));
    ASSERT_TRUE(com::testing::Settle(1));
  }
  int RxWaiting() {
    int n = 0, err = 0;
    com::ComRxCount(1, n, err);
    return n;
  }
  // Everything sent to the caller so far, once the transmit ring is empty.
  std::string Sent() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int sent = 0, waiting = 0, err = 0;
      com::ComTxStatus(1, sent, waiting, err);
      com::testing::Settle(1);
      if (waiting == 0 || err != 0 || std::chrono::steady_clock::now() > end) break;
    }
    com::testing::Settle(1);
    return dev_->Output();
  }

  std::shared_ptr<com::testing::MockDevice> dev_;
  SettledClock settled_{clock_};
  // Set before SetUp: the caller's line is a connection (a BBS's socket),
  // which the door's own thread writes.
  bool connection_ = false;
};

// The same session tests on a serial line and on a connection.
class RemoteOnEither : public RemoteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    connection_ = GetParam();
    RemoteTest::SetUp();
  }
};

inline std::string LineName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Connection" : "SerialLine";
}

}  // namespace siotest
