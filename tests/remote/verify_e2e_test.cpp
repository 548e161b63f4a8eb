// The real door through the virtual modem: the caller types a number on
// the exchange and meets the search, the re-enter question, the refusal of
// a number verified before and of a long-distance call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using VerifyE2e = doortest::RemoteDoorTest;

TEST_F(VerifyE2e, CallerEntersANumberSeesTheSearchAndEntersItAgain) {
  std::ofstream(dir_ / "WELCOME", std::ios::binary) << "Callback verification ahead.\r\n";
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << "\"3125550199\",\"MARY ROE\"\r\n";
  StartDoor();
  ASSERT_TRUE(caller_->WaitFor("Press [", 60s)) << Diagnosis();
  caller_->SendData(" ");
  ASSERT_TRUE(caller_->WaitFor("Callback verification ahead.\r\n", 30s)) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("Press [", 30s)) << Diagnosis();
  caller_->SendData(" ");
  // A two-digit area code is asked again.
  ASSERT_TRUE(caller_->WaitFor("Area code : ", 30s)) << Diagnosis();
  caller_->Clear();
  caller_->SendData("31\r");
  ASSERT_TRUE(caller_->WaitFor("Area code : ", 30s)) << Diagnosis();
  caller_->SendData("312\r");
  ASSERT_TRUE(caller_->WaitFor("Prefix (exchange) : ", 30s)) << Diagnosis();
  caller_->SendData("555\r");
  ASSERT_TRUE(caller_->WaitFor("Suffix (last four Digits) : ", 30s)) << Diagnosis();
  caller_->SendData("0123\r");
  ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", 30s)) << Diagnosis();
  EXPECT_NE(caller_->buffer().find("Checking previous verification records for \x1b[0;32;40m(\x1b[0;35;40m312"),
            std::string::npos)
      << Diagnosis();
  EXPECT_NE(caller_->buffer().find("Looking for Number\x1b[1;33;40m\x1b[1;31;40m.\x1b[1;36;40m Not Found \a"),
            std::string::npos)
      << Diagnosis();
  caller_->Clear();
  caller_->SendData("r\r");
  ASSERT_TRUE(caller_->WaitFor("Please enter your number you are calling from.", 30s)) << Diagnosis();
  EXPECT_EQ(caller_->buffer().find("Callback verification ahead."), std::string::npos) << "WELCOME once per run";
  // The second number is the one verified before.
  for (const char* field : {"312", "555", "0199"}) {
    ASSERT_TRUE(caller_->WaitFor(" : ", 30s)) << Diagnosis();
    caller_->Clear();
    caller_->SendData(std::string(field) + "\r");
  }
  ASSERT_TRUE(caller_->WaitFor("Sorry, This number has already been verified - \x1b[1;35;40mFor ", 30s))
      << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 30s)) << Diagnosis();
  EXPECT_EQ(WaitDoor(30s), 0);
  EXPECT_NE(Log().find("Duplicate number  312-555-0199 attempted! (PHONE NUMBER IS  :MARY ROE NUMBER)\r\n"),
            std::string::npos)
      << Log();
}

TEST_F(VerifyE2e, LongDistanceIsRefusedAndTheCallerKeepsTheLine) {
  doortest::WriteRemoteDoor(dir_, kRate, "N", "N");
  // The caller's modem reported its carrier when the call came up.
  ASSERT_TRUE(caller_->WaitModemState([](uint8_t lines) { return (lines & 0x80) != 0; }));
  StartDoor();
  ASSERT_TRUE(EnterNumber("213")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor(" Area Code ", 30s)) << Diagnosis();
  EXPECT_NE(caller_->buffer().find("SORRY \x1b[0;32;40m(\x1b[0;35;40m213"), std::string::npos) << Diagnosis();
  // NOCALL is not there: its not-found line and the closing prompt.
  ASSERT_TRUE(caller_->WaitFor("Press [", 30s)) << Diagnosis();
  caller_->SendData(" ");
  EXPECT_EQ(WaitDoor(30s), 0) << Diagnosis();
  EXPECT_TRUE(caller_->WaitFor("Veridial.", 10s)) << Diagnosis();
  // The BBS gets its caller back on a line that is still up.
  EXPECT_FALSE(caller_->WaitModemState([](uint8_t lines) { return (lines & 0x80) == 0; }, 3s))
      << Diagnosis();
  EXPECT_EQ(caller_->buffer().find("NO CARRIER"), std::string::npos) << Diagnosis();
  EXPECT_EQ(Log().find("Carrier"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\r\n", Log().find("logging in at")) + 2, Log().size()) << "no line after the log-in";
}

}  // namespace
