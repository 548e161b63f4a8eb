// The real door in a remote session: a caller dials the BBS line of the
// virtual modem exchange, the door talks to the caller through the RFC 2217
// port, hangs up by dropping DTR, and notices a lost carrier or the BBS's
// hang-up signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::DoorSys;
using doortest::ReadFile;

namespace {

constexpr const char* kRate = doortest::RemoteDoorTest::kRate;

using RemoteSession = doortest::RemoteDoorTest;

TEST_F(RemoteSession, CallerSeesTheWelcomeInColourAndIsHungUp) {
  // A number verified before: the session ends through its normal ending.
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << "\"3125550123\",\"MARY ROE\"\r\n";
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  const std::string& seen = caller_->buffer();
  EXPECT_NE(seen.find('\f'), std::string::npos);  // the caller's screen was cleared
  // "@X0AWelcome": light green on black as an ANSI sequence, then the text.
  EXPECT_NE(seen.find("\x1b[1;32;40mWelcome to the Veridial Verifier "), std::string::npos)
      << seen;
  ASSERT_TRUE(EnterNumber("312", "555", "0123")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("Veridial.", 30s)) << Diagnosis();
  // EndSession drops DTR: the exchange hangs up and the caller hears it.
  ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 30s)) << Diagnosis();
  EXPECT_EQ(WaitDoor(30s), 0);
  EXPECT_NE(Log().find("JOHN DOE is logging in at "), std::string::npos) << Log();
}

TEST_F(RemoteSession, LostCarrierIsNoticedAndLogged) {
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  // The caller's terminal drops DTR: its modem hangs up.
  const auto hungUp = std::chrono::steady_clock::now();
  caller_->SendCommand(5, "\x09");
  EXPECT_EQ(WaitDoor(30s), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - hungUp).count();
  std::printf("door ended %.2f s after the caller hung up\n", took);
  EXPECT_NE(Log().find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Error occured"), std::string::npos) << Log();
}

// The BBS lost its caller: it sends SIGHUP, then SIGTERM and SIGKILL a few
// seconds later. The door ends through its own ending at once, skipping the
// five seconds that the ending waits around a hang-up, and well before the
// forced exit a second after the signal would cut it short.
TEST_F(RemoteSession, HangupSignalRestoresDoorSysAndEndsAtOnce) {
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << "changed by someone\r\n";
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(pid_, SIGHUP);
  EXPECT_EQ(WaitDoor(30s), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  // Within the second, with room for a loaded machine; the ending's waits
  // would take at least four.
  EXPECT_LT(took, 3.0) << Diagnosis();
  EXPECT_EQ(ReadFile(dir_ / "door.err").find("forced exit"), std::string::npos) << Diagnosis();
  EXPECT_NE(Log().find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), DoorSys(kRate));  // back from door.vdb
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
}

}  // namespace
