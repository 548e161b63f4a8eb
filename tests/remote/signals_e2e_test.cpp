// The real door ended by a signal at each road's key state: SIGTERM, SIGHUP,
// SIGINT and SIGQUIT mid-session on a tty port (a pseudo-terminal given
// modem lines), on PORT=stdio with a terminal it set raw, on a tcp:
// connection, and during the callback's dial on the exchange. Each ends as
// a lost caller through the door's own ending (exit status 0, its log line,
// door.sys back from its backup, no forced exit) with the port's termios
// and modem lines, or the terminal's modes, as they were before the door.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/listener.h"
#include "tests/support/remote_door.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ReadFile;

enum class Road { kTty, kStdio, kTcp, kDial };

struct Case {
  Road road;
  int signal;
};

std::string RoadName(Road r) {
  switch (r) {
    case Road::kTty: return "TtyMidSession";
    case Road::kStdio: return "StdioTerminalMidSession";
    case Road::kTcp: return "TcpMidSession";
    default: return "DuringTheCallbacksDial";
  }
}

std::vector<Case> Cases() {
  std::vector<Case> all;
  for (Road r : {Road::kTty, Road::kStdio, Road::kTcp, Road::kDial})
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) all.push_back({r, s});
  return all;
}

// Reads `fd` until `text` has come (true) or the time is up; what came is
// kept in `seen`.
bool ReadUntil(int fd, const std::string& text, std::string& seen, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `fd` until its far end closes (true) or the time is up.
bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  std::string rest;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class SignalEnding : public doortest::RemoteDoorTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    for (int fd : {master_, slave_, conn_})
      if (fd >= 0) ::close(fd);
    RemoteDoorTest::TearDown();
  }
  void OpenPty() {
    char name[64];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    pts_ = name;
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  std::string LinesLeft() { return ReadFile(dir_ / "lines"); }
  bool LogSays(const std::string& text, std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(100ms)) {
      if (exchange_->Log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  int master_ = -1, slave_ = -1, conn_ = -1;
  std::string pts_;
  termios before_{};
};

TEST_P(SignalEnding, RestoresThePortAndTheTerminalAndEndsAsALostCaller) {
  const Case c = GetParam();
  std::string seen;
  doortest::Listener bbs;
  // DTR off and RTS on before the door: the lines it must leave.
  const int linesBefore = TIOCM_RTS;
  switch (c.road) {
    case Road::kTty: {
      if (::access("/var/lock", W_OK) != 0) VERIDIAL_SKIP() << "the port's lock file needs /var/lock";
      OpenPty();
      pid_ = doortest::StartDetachedDoor(
          dir_.string(), {"DOOR.CFG"},
          {"VERIDIAL_COM1=" + pts_, std::string("LD_PRELOAD=") + VERIDIAL_LINES_SHIM,
           "VERIDIAL_LINES_START=" + std::to_string(linesBefore), "VERIDIAL_LINES_FILE=" + (dir_ / "lines").string()});
      ASSERT_TRUE(ReadUntil(master_, "Press [", seen)) << seen << ReadFile(dir_ / "door.err");
      termios during{};
      ASSERT_EQ(::tcgetattr(slave_, &during), 0);
      EXPECT_FALSE(during.c_lflag & ICANON);  // the door has the port
      EXPECT_EQ(std::stoi(LinesLeft()) & TIOCM_DTR, TIOCM_DTR);
      break;
    }
    case Road::kStdio:
      OpenPty();
      pid_ = doortest::StartDetachedDoor(dir_.string(), {"DOOR.CFG", "PORT=stdio"}, {}, slave_);
      ASSERT_TRUE(ReadUntil(master_, "Press [", seen)) << seen << ReadFile(dir_ / "door.err");
      termios during;
      ASSERT_EQ(::tcgetattr(slave_, &during), 0);
      EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
      break;
    case Road::kTcp:
      pid_ = doortest::StartDetachedDoor(dir_.string(),
                                         {"DOOR.CFG", "PORT=tcp:127.0.0.1:" + std::to_string(bbs.port())});
      conn_ = bbs.Accept(60s);
      ASSERT_GE(conn_, 0) << ReadFile(dir_ / "door.err");
      ASSERT_TRUE(ReadUntil(conn_, "Press [", seen)) << seen << ReadFile(dir_ / "door.err");
      break;
    case Road::kDial:
      StartDoor();
      ASSERT_TRUE(EnterNumber("312", "555", "2000")) << Diagnosis();
      ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", 60s)) << Diagnosis();
      caller_->SendData("c\r");
      ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
      // The door's dial rings the caller's line.
      ASSERT_TRUE(caller_->WaitFor("RING", 60s)) << Diagnosis();
      break;
  }
  ASSERT_EQ(::kill(pid_, c.signal), 0);
  EXPECT_EQ(WaitDoor(30s), 0) << strsignal(c.signal) << ReadFile(dir_ / "door.err");
  EXPECT_EQ(ReadFile(dir_ / "door.err").find("forced exit"), std::string::npos) << ReadFile(dir_ / "door.err");
  EXPECT_NE(Log().find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), doortest::DoorSys(kRate));  // back from door.vdb
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
  termios after{};
  switch (c.road) {
    case Road::kTty:
      ASSERT_EQ(::tcgetattr(slave_, &after), 0);
      EXPECT_TRUE(SameModes(after, before_)) << "the port's termios were not put back";
      EXPECT_EQ(std::stoi(LinesLeft()), linesBefore) << "the modem lines were not put back";
      EXPECT_FALSE(fs::exists("/var/lock/LCK.." + pts_.substr(5).replace(3, 1, "_")));
      break;
    case Road::kStdio:
      ASSERT_EQ(::tcgetattr(slave_, &after), 0);
      EXPECT_TRUE(SameModes(after, before_)) << "the terminal's modes were not put back";
      break;
    case Road::kTcp:
      // The connection is let go: the BBS reads its end.
      EXPECT_TRUE(WaitClosed(conn_, 30s)) << "the door's connection is still open";
      break;
    case Road::kDial:
      // The door's line hangs up: its dial ends, the caller's line stops
      // ringing and has no call to answer.
      // (The exchange's log is written as it goes: waited for.)
      EXPECT_TRUE(LogSays("ringing stopped", 30s)) << Diagnosis() << "\n--- caller log:\n" << Log();
      caller_->Clear();
      caller_->SendData("ATA\r");
      EXPECT_TRUE(caller_->WaitFor("NO CARRIER", 30s)) << Diagnosis();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SignalEnding, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return RoadName(info.param.road) + "_" + sigabbrev_np(info.param.signal);
});

}  // namespace
