// The real door in a remote session: a caller dials the BBS line of the
// virtual modem exchange, the door talks to the caller through the RFC 2217
// port, hangs up by dropping DTR, and notices a lost carrier or the BBS's
// hang-up signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

// A caller at 300 bit/s whose time is up: the door exit writes the drop
// file back, then waits for the closing lines to go out, and the BBS's
// hang-up signal comes in that last send. The loss reaches the error
// handler: its log line, door.sys back from door.vdb, and nothing escapes
// to standard error.
TEST(HangupSignal, DuringTheDoorExitsLastSendReachesTheErrorHandler) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-exit-signal-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  doortest::WriteDoorConfig(dir);
  // No time left: the time is up at the welcome's first prompt, whose
  // screen still fills the transmit ring (some 30 s at 300 bit/s).
  const std::string doorSys = doortest::DoorSysText({{2, "300"}, {18, "0"}, {19, "0"}});
  std::ofstream(dir / "DOOR.SYS", std::ios::binary) << doorSys;
  struct stat before {};
  ASSERT_EQ(::stat((dir / "DOOR.SYS").c_str(), &before), 0);
  doortest::CallUp<vmtest::Rfc2217> call("300");
  ASSERT_TRUE(call.Dial("300")) << call.caller->buffer();
  const pid_t pid = doortest::StartDetachedDoor(dir.string(), {"DOOR.CFG"}, {call.Com1()});
  ASSERT_GE(pid, 0);
  // The exit's write-back replaces DOOR.SYS (a new file renamed over it);
  // its last send follows.
  bool writtenBack = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !writtenBack && std::chrono::steady_clock::now() < deadline;) {
    struct stat now {};
    writtenBack = ::stat((dir / "DOOR.SYS").c_str(), &now) == 0 && now.st_ino != before.st_ino;
    if (!writtenBack) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(writtenBack) << ReadFile(dir / "door.err");
  ::kill(pid, SIGHUP);
  int status = doortest::WaitForExit(pid, 30s);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
  // The log-in, then the loss.
  const std::string log = ReadFile(dir / "CALLERS.LOG");
  const auto login = log.find(" is logging in at ");
  ASSERT_NE(login, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find("\r\n", login) + 2), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n");
  EXPECT_EQ(ReadFile(dir / "DOOR.SYS"), doorSys);  // back from door.vdb
  EXPECT_FALSE(fs::exists(dir / "DOOR.VDB"));
  EXPECT_EQ(ReadFile(dir / "door.err"), "");
  fs::remove_all(dir);
}

}  // namespace
