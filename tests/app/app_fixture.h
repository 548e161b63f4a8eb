// The verification's pieces run in-process: a local or remote session as
// the session I/O tests have it, with the application's own state set as the
// main line leaves it after the welcome screen.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "app/app.h"
#include "driver/platform/text.h"
#include "driver/platform/program.h"
#include "tests/sessionio/fixture.h"
#include "tests/support/doortest.h"

namespace apptest {

// The application state after the level check of a caller at level 10.
inline void PrepareApp() {
  A = AppState{};
  A.CURLEVEL = "10";
  A.VERSIONTEXT = VersionText(VERIDIAL_VERSION);
  A.VERSIONLINE = A.VERSIONTEXT + "@X0D (1-05-93 / 12:04am)";
  S.PROGVERSION = "(" VERIDIAL_VERSION ")";
  S.LOGFILE = "CALLERS.LOG";
  S.LOCALAREA = "312";
  S.LDPREFIX = "1";
  S.ASKLD = "N";
  S.ALLOWLD = "Y";
  S.OLDLEVEL = "10";
  S.NEWLEVEL = "20";
  S.TRAPCARRIER = 1;
  S.CLOSELINE1 = "\xFF";
  S.CLOSELINE2 = "\xFF";
  A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
}

inline std::string LogText() { return doortest::Read("CALLERS.LOG"); }

class LocalApp : public siotest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    PrepareApp();
  }
  void TearDown() override {
    A.LOG.Close();
    SessionTest::TearDown();
  }
};

class RemoteApp : public siotest::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    PrepareApp();
  }
  void TearDown() override {
    A.LOG.Close();
    RemoteTest::TearDown();
  }
};

using doortest::Read;
using doortest::Write;

// The fake clock with the test's own steps at the door's waits (`onWait`,
// the caller's modem, say) and at every reading of the time (`onRead`: each
// text shown reads it, for a step that must come between two texts).
class ScriptedClock : public dos::FakeClock {
 public:
  using FakeClock::FakeClock;
  std::function<void()> onWait, onRead;
  int Wait(std::span<pollfd> fds, double seconds) override {
    if (onWait) onWait();
    return FakeClock::Wait(fds, seconds);
  }
  double Now() override {
    if (onRead) onRead();
    return FakeClock::Now();
  }
};

// A door.sys of 31 lines with `level15` as its line 15.
inline std::string DoorSys(const std::string& level15) {
  std::string s;
  for (int i = 1; i <= 31; ++i) s += (i == 15 ? level15 : "line" + std::to_string(i)) + "\r\n";
  return s;
}

// The whole door in local mode, from its command line, with scripted keys.
class DoorMainTest : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    A = AppState{};
    std::filesystem::create_directories(dir_ / "bbs");
  }
  // The configuration: the four framework lines, then `items`.
  void Config(const std::string& items, const std::string& dropFile = "C:\\GAP\\DOOR.SYS") {
    Write(dir_ / "DOOR.CFG", dropFile + "\r\nThe Test BBS\r\nPat\r\nSysop\r\n" + items);
  }
  // Runs the door to its end; `onWait` sees the screen at the first key
  // that the log-on has not scripted (the welcome's press-any-key prompt).
  // A key goes on from there, then `after` (by default the key for the
  // missing WELCOME file's prompt); then `then` gives the keys (none by
  // default), and a prompt waiting for one ends with the keyboard time-out.
  void Run(std::function<void()> onWait = {}, const std::string& after = " ",
           const char* commandLine = "DOOR.CFG LOCAL", std::function<std::string()> then = {}) {
    std::deque<std::string> keys;
    for (char c : std::string("john doe\ry\r")) keys.push_back(std::string(1, c));
    bool waited = false;
    win::SetLocalKeySource([&keys, &waited, onWait, after, then]() -> std::string {
      if (!keys.empty()) {
        std::string k = keys.front();
        keys.pop_front();
        return k;
      }
      if (!waited) {
        waited = true;
        if (onWait) onWait();
        for (char c : after) keys.push_back(std::string(1, c));
        return " ";
      }
      return then ? then() : std::string();
    });
    SetCommandLine(commandLine);
    EXPECT_THROW(DoorMain(), dos::ProgramEnd);
  }
  std::string Log() { return Read(dir_ / "CALLERS.LOG"); }
  bool Logged() { return std::filesystem::exists(dir_ / "CALLERS.LOG"); }
};

}  // namespace apptest
