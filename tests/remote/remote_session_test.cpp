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
#include <thread>

#include "tests/vmodem/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A DOOR.SYS of 31 lines for a remote caller on COM1 at 2400 bit/s with ANSI.
std::string DoorSys() {
  const char* lines[31] = {"COM1:", "2400", "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE",
                           "CHICAGO, IL", "312 555-0123", "312 555-0124", "SECRET", "10", "5",
                           "01-01-93", "3600", "60", "GR", "23", "Y", "1,2,3", "1", "12/31/99",
                           "7", "Z", "0", "0", "0", "9999"};
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-remote-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "DOOR.CFG", std::ios::binary)
        << (dir_ / "DOOR.SYS").string()
        << "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n" << dir_.string()
        << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
    std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << DoorSys();
    exchange_ = std::make_unique<vmtest::Exchange>(std::vector<std::string>{
        "--line", "5551000:rfc2217:0:2400:ATS0=1", "--line", "5552000:rfc2217:0:2400",
        "--ring-interval", "0.2"});
    // The caller's modem is an RFC 2217 line too, so that the test can hang
    // up by dropping DTR without sending the door a byte.
    caller_ = std::make_unique<vmtest::Rfc2217>(exchange_->Port("5552000"));
    ASSERT_TRUE(caller_->Negotiate());
    caller_->SendData("ATDT555-1000\r");
    ASSERT_TRUE(caller_->WaitFor("CONNECT 2400", 20s)) << caller_->buffer();
    caller_->Clear();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    caller_.reset();
    exchange_.reset();
    fs::remove_all(dir_);
  }

  // Starts the door as a BBS would, detached from any terminal.
  void StartDoor() {
    const std::string com1 =
        "VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5551000"));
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
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Log() { return ReadFile(dir_ / "CALLERS.LOG"); }
  // What to read when something did not arrive.
  std::string Diagnosis() {
    return "\n--- caller saw:\n" + caller_->buffer() + "\n--- door's stderr:\n" +
           ReadFile(dir_ / "door.err") + "\n--- exchange log:\n" + exchange_->Log();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::unique_ptr<vmtest::Exchange> exchange_;
  std::unique_ptr<vmtest::Rfc2217> caller_;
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

TEST_F(RemoteSession, HangupSignalRestoresDoorSysAndEndsAtOnce) {
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  // The BBS lost its caller: it sends SIGHUP, then SIGTERM a few seconds later.
  std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << "changed by someone\r\n";
  ::kill(pid_, SIGHUP);
  EXPECT_EQ(WaitDoor(10s), 0);
  EXPECT_NE(Log().find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), DoorSys());  // back from door.vdb
  EXPECT_FALSE(fs::exists(dir_ / "DOOR.VDB"));
}

}  // namespace
