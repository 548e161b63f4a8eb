// The whole callback at the rates callers really have, through the real
// door and a virtual modem as strict as a real one: a byte that reaches the
// modem while it dials (the LF of a CR LF, paced into a later batch at a low
// rate) aborts the call. Each rate runs several times, each run a test of
// its own so that they run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "tests/support/remote_door.h"

using namespace std::chrono_literals;
using doortest::ReadFile;

namespace {

class CallbackAtRate : public doortest::RemoteDoorTest,
                       public ::testing::WithParamInterface<std::tuple<int, int>> {
 public:
  CallbackAtRate() {
    const int bps = std::get<0>(GetParam());
    rate_ = std::to_string(bps);
    // A screen of the door takes about a minute at 300 bit/s.
    patience_ = bps >= 2400 ? 60s : bps >= 1200 ? 120s : 240s;
  }

 protected:
  // The caller answers the callback on its second ring, as a person does:
  // what the door sends after its dial command reaches the modem while it
  // dials, not after a connection made in the same instant.
  bool AnswerOnTheSecondRing() {
    if (!caller_->WaitFor("NO CARRIER", patience_) || !caller_->WaitFor("RING", patience_)) return false;
    caller_->Clear();
    if (!caller_->WaitFor("RING", patience_)) return false;
    caller_->Clear();
    caller_->SendData("ATA\r");
    return caller_->WaitFor("CONNECT " + rate_, patience_);
  }
};

TEST_P(CallbackAtRate, TheDialReachesTheCallerAndTheCallbackEnds) {
  StartDoor();
  ASSERT_TRUE(EnterNumber("312", "555", "2000")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", patience_)) << Diagnosis();
  caller_->SendData("c\r");
  ASSERT_TRUE(AnswerOnTheSecondRing()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  EXPECT_EQ(WaitDoor(patience_ + 60s), 0) << Diagnosis();
  EXPECT_EQ(exchange_->Log().find("dialling aborted"), std::string::npos) << Diagnosis();
  EXPECT_EQ(ModemCommands(), (std::vector<std::string>{"ATZ", "ATDT555-2000"})) << Diagnosis();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
  EXPECT_NE(Log().find("Number I called 312-555-2000\r\nOLD LEVEL 10 NEW LEVEL 20\r\n"), std::string::npos)
      << Log();
}

INSTANTIATE_TEST_SUITE_P(Rates, CallbackAtRate,
                         ::testing::Combine(::testing::Values(300, 1200, 2400, 9600), ::testing::Range(1, 4)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "_bps_run" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
