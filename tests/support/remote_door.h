// A remote session for the real door: a DOOR.SYS caller on COM1, the door's
// configuration beside it, and a call up through the virtual modem exchange
// between the BBS's line (RFC 2217, auto-answer) and a caller's line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/doorsys.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/vmodem_harness.h"

namespace doortest {

// The remote tests' name for the shared reader.
inline std::string ReadFile(const std::filesystem::path& p) { return Read(p); }

// A DOOR.SYS of 31 lines for JOHN DOE on COM1 at `rate`, level 10, with ANSI
// ("GR") or without ("NG").
inline std::string DoorSys(const std::string& rate, const std::string& graphics = "GR") {
  return DoorSysText({{2, rate}, {20, graphics}});
}

// The lines of a DOOR.SYS text (CR LF ends).
inline std::vector<std::string> SplitDoorSys(const std::string& text) { return SplitCrLf(text); }

// Writes DOOR.CFG into `dir`: the drop file `dropFile` (in `dir`), BBS type
// `bbsType` with `dir` as its directory, local area 312, long-distance
// prefix 1, the in-area question (ASKLD) and long distance allowed
// (ALLOWLD) as given, and the levels (old 10, new 20; WC3X adds line 12 of
// USERINFO.DAT).
inline void WriteDoorConfig(const std::filesystem::path& dir, const std::string& dropFile = "DOOR.SYS",
                            const std::string& bbsType = "GAP", const std::string& askLd = "N",
                            const std::string& allowLd = "Y", const std::string& levels = "10,20") {
  std::ofstream(dir / "DOOR.CFG", std::ios::binary)
      << (dir / dropFile).string() << "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\n" << bbsType
      << "\r\n" << dir.string() << "\r\n312\r\n1\r\n" << askLd << "\r\n" << allowLd << "\r\nx\r\n" << levels
      << "\r\n";
}

// DOOR.CFG and DOOR.SYS for a GAP system whose door.sys is the drop file
// itself.
inline void WriteRemoteDoor(const std::filesystem::path& dir, const std::string& rate,
                            const std::string& askLd = "N", const std::string& allowLd = "Y") {
  WriteDoorConfig(dir, "DOOR.SYS", "GAP", askLd, allowLd);
  std::ofstream(dir / "DOOR.SYS", std::ios::binary) << DoorSys(rate);
}

// The exchange with BBS line 5551000 and the caller's line (5552000 unless
// said otherwise: the number the door must dial to call the caller back) at
// `rate`, the caller having dialled in. `Caller` is vmtest::Conn (a raw
// terminal) or vmtest::Rfc2217 (a terminal with modem lines).
template <class Caller>
struct CallUp {
  std::unique_ptr<vmtest::Exchange> exchange;
  std::unique_ptr<Caller> caller;

  // `bbsCommands`: the BBS modem's stored profile (auto-answer at least);
  // `callerCommands`: the caller's modem's.
  explicit CallUp(const std::string& rate, const std::string& callerNumber = "5552000",
                  const std::string& bbsCommands = "ATS0=1", const std::string& callerCommands = "") {
    const bool rfc = std::is_same_v<Caller, vmtest::Rfc2217>;
    std::string callerLine = callerNumber + ":" + (rfc ? "rfc2217" : "raw") + ":0:" + rate;
    if (!callerCommands.empty()) callerLine += ":" + callerCommands;
    exchange = std::make_unique<vmtest::Exchange>(std::vector<std::string>{
        "--line", "5551000:rfc2217:0:" + rate + ":" + bbsCommands, "--line", callerLine,
        "--ring-interval", "0.2"});
    caller = std::make_unique<Caller>(exchange->Port(callerNumber));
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

// The real door run as a BBS runs it, detached from any terminal, for a
// caller who has dialled in through the exchange. The caller's modem is an
// RFC 2217 line, so that a test can hang up by dropping DTR without sending
// the door a byte.
class RemoteDoorTest : public ::testing::Test {
 public:
  // 9600 bit/s: fast enough for the tests' screens (a slower caller is
  // the slow-caller test's).
  static constexpr const char* kRate = "9600";

 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veridial-remote-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    WriteRemoteDoor(dir_, rate_);
    call_ = std::make_unique<CallUp<vmtest::Rfc2217>>(rate_, callerNumber_, bbsCommands_);
    caller_ = call_->caller.get();
    exchange_ = call_->exchange.get();
    ASSERT_TRUE(call_->Dial(rate_)) << caller_->buffer();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    call_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the door in the test's directory; `env` holds settings of the
  // form NAME=VALUE.
  void StartDoor(std::vector<std::string> env = {}) {
    env.push_back(call_->Com1());
    pid_ = StartDetachedDoor(dir_.string(), {"DOOR.CFG"}, std::move(env));
    ASSERT_GE(pid_, 0);
  }
  // Waits for the door to end; its exit status, or -1 after the time-out.
  int WaitDoor(std::chrono::seconds timeout) {
    const int status = WaitForExit(pid_, timeout);
    if (status != -1) pid_ = -1;
    return status;
  }
  std::string Log() { return ReadFile(dir_ / "CALLERS.LOG"); }
  // What to read when something did not arrive.
  std::string Diagnosis() {
    return "\n--- caller saw:\n" + caller_->buffer() + "\n--- door's stderr:\n" +
           ReadFile(dir_ / "door.err") + "\n--- exchange log:\n" + exchange_->Log();
  }
  // The caller passes the welcome screen and the WELCOME file's prompt and
  // types the fields, each once its prompt has come (an empty one is not
  // typed, nor any after it).
  bool EnterNumber(const std::string& area, const std::string& prefix = {},
                   const std::string& suffix = {}) {
    using namespace std::chrono_literals;
    for (int key = 0; key < 2; ++key) {
      if (!caller_->WaitFor("Press [", patience_)) return false;
      caller_->Clear();
      caller_->SendData(" ");
    }
    const std::pair<const char*, const std::string*> fields[] = {
        {"Area code : ", &area}, {"Prefix (exchange) : ", &prefix}, {"Suffix (last four Digits) : ", &suffix}};
    for (const auto& [prompt, value] : fields) {
      if (value->empty()) break;
      if (!caller_->WaitFor(prompt, patience_)) return false;
      caller_->SendData(*value + "\r");
    }
    return true;
  }

  // After the door has hung up for the callback: the caller's modem rings,
  // the caller answers with ATA, the modems connect.
  bool AnswerCallback() {
    using namespace std::chrono_literals;
    if (!caller_->WaitFor("NO CARRIER", patience_) || !caller_->WaitFor("RING", patience_)) return false;
    caller_->Clear();
    caller_->SendData("ATA\r");
    return caller_->WaitFor(std::string("CONNECT ") + rate_, patience_);
  }
  // The caller types `password` once the password prompt has come.
  bool GivePassword(const std::string& password) {
    using namespace std::chrono_literals;
    if (!caller_->WaitFor("What is your password? :", patience_)) return false;
    caller_->Clear();
    caller_->SendData(password + "\r");
    return true;
  }
  // The commands the BBS's modem received, in order (from the exchange's log).
  std::vector<std::string> ModemCommands() {
    std::vector<std::string> commands;
    const std::string log = exchange_->Log(), mark = "vmodem 5551000: command \"";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const auto from = at + mark.size();
      commands.push_back(log.substr(from, log.find('"', from) - from));
    }
    return commands;
  }

  std::filesystem::path dir_;
  // The rate of both lines (and the door's), and how long a screen may take
  // to arrive at it; a test sets them in its constructor.
  std::string rate_ = kRate;
  std::chrono::seconds patience_{60};
  std::string callerNumber_ = "5552000";
  std::string bbsCommands_ = "ATS0=1";
  pid_t pid_ = -1;
  std::unique_ptr<CallUp<vmtest::Rfc2217>> call_;
  vmtest::Exchange* exchange_ = nullptr;
  vmtest::Rfc2217* caller_ = nullptr;
  static inline int counter_ = 0;
};

}  // namespace doortest
