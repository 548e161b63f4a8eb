// A caller at 2400 bit/s behind a BBS port at 9600: the modem holds the
// door back with CTS (a buffer of a few hundred bytes), so what the door
// counts as sent has nearly reached the caller, and the closing credits
// arrive whole before the door hangs up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/process.h"
#include "tests/support/remote_door.h"
#include "tests/vmodem/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(SlowCaller, ReceivesTheClosingCreditsWhole) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-slow-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  doortest::WriteRemoteDoor(dir, "9600");
  // A number verified before: the door refuses it, shows the credits and
  // hangs up.
  std::ofstream(dir / "VERIDIAL.NUM", std::ios::binary) << "\"3125552000\",\"MARY ROE\"\r\n";
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:9600:ATS0=1", "--line", "5552000:rfc2217:0:2400",
                             "--ring-interval", "0.2"});
  vmtest::Rfc2217 caller(exchange.Port("5552000"));
  ASSERT_TRUE(caller.Negotiate());
  caller.SendData("ATDT555-1000\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 2400", 20s)) << caller.buffer();
  const pid_t pid = doortest::StartDetachedDoor(
      dir.string(), {"DOOR.CFG"}, {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port("5551000"))});
  ASSERT_GT(pid, 0);
  auto diagnosis = [&] {
    return "\n--- caller saw:\n" + caller.buffer() + "\n--- door's stderr:\n" + doortest::ReadFile(dir / "door.err") +
           "\n--- exchange log:\n" + exchange.Log();
  };
  for (int key = 0; key < 2; ++key) {
    ASSERT_TRUE(caller.WaitFor("Press [", 120s)) << diagnosis();
    caller.Clear();
    caller.SendData(" ");
  }
  for (const char* prompt : {"Area code : ", "Prefix (exchange) : ", "Suffix (last four Digits) : "}) {
    ASSERT_TRUE(caller.WaitFor(prompt, 60s)) << diagnosis();
    caller.Clear();
    caller.SendData(std::string(prompt[0] == 'A' ? "312" : prompt[0] == 'P' ? "555" : "2000") + "\r");
  }
  ASSERT_TRUE(caller.WaitFor("NO CARRIER", 120s)) << diagnosis();
  EXPECT_EQ(doortest::WaitForExit(pid, 60s), 0) << diagnosis();
  // What came before the hang-up, without its colour changes.
  const std::string seen = caller.buffer().substr(0, caller.buffer().find("NO CARRIER"));
  const std::string text = std::regex_replace(seen, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
  EXPECT_NE(text.find("Sorry, This number has already been verified"), std::string::npos) << diagnosis();
  EXPECT_NE(text.find("Copyright (C) 1993 Tolverane - All Rights Reserved\r\n"), std::string::npos) << diagnosis();
  // Nothing cut in the middle of an escape sequence either.
  EXPECT_EQ(seen.substr(seen.rfind('\x1b') + 1, 1), "[") << diagnosis();
  fs::remove_all(dir);
}

}  // namespace
