// The real door in a remote session: a caller dials the BBS line of the
// virtual modem exchange, the door talks to the caller through the RFC 2217
// port, hangs up by dropping DTR, and notices a lost carrier or the BBS's
// hang-up signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::DoorSys;
using doortest::ReadFile;

namespace {

constexpr const char* kRate = "9600";

class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-remote-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    // 9600 bit/s: the exchange buffers what the door hands it, so at slow
    // rates the closing lines can still be on their way when the door hangs
    // up (after its two seconds); at 9600 they arrive well within them.
    doortest::WriteRemoteDoor(dir_, kRate);
    // The caller's modem is an RFC 2217 line too, so that the test can hang
    // up by dropping DTR without sending the door a byte.
    call_ = std::make_unique<doortest::CallUp<vmtest::Rfc2217>>(kRate);
    caller_ = call_->caller.get();
    exchange_ = call_->exchange.get();
    ASSERT_TRUE(call_->Dial(kRate)) << caller_->buffer();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    call_.reset();
    fs::remove_all(dir_);
  }

  // Starts the door as a BBS would, detached from any terminal.
  void StartDoor() {
    const std::string com1 = call_->Com1();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      int err = ::open("door.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::putenv(const_cast<char*>(com1.c_str()));
      ::execl(VERIDIAL_BIN_DIR "/veridial", "veridial", "DOOR.CFG", nullptr);
      ::_exit(127);
    }
  }
  // Waits for the door to end; its exit status, or -1 after the time-out.
  int WaitDoor(std::chrono::seconds timeout) {
    const int status = doortest::WaitForExit(pid_, timeout);
    if (status != -1) pid_ = -1;
    return status;
  }
  std::string Log() { return ReadFile(dir_ / "CALLERS.LOG"); }
  // What to read when something did not arrive.
  std::string Diagnosis() {
    return "\n--- caller saw:\n" + caller_->buffer() + "\n--- door's stderr:\n" +
           ReadFile(dir_ / "door.err") + "\n--- exchange log:\n" + exchange_->Log();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::unique_ptr<doortest::CallUp<vmtest::Rfc2217>> call_;
  vmtest::Exchange* exchange_ = nullptr;
  vmtest::Rfc2217* caller_ = nullptr;
  static inline int counter_ = 0;
};

TEST_F(RemoteSession, CallerSeesTheWelcomeInColourAndIsHungUp) {
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  const std::string& seen = caller_->buffer();
  EXPECT_NE(seen.find('\f'), std::string::npos);  // the caller's screen was cleared
  // "@X0AWelcome": light green on black as an ANSI sequence, then the text.
  EXPECT_NE(seen.find("\x1b[1;32;40mWelcome to the Veridial Verifier "), std::string::npos)
      << seen;
  caller_->SendData(" ");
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
