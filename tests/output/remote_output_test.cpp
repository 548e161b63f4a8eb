// Session output in a remote session, over the serial driver's in-memory
// device: colour sequences reach the caller, long texts arrive whole, the
// carrier is watched, DTR follows SetDTR.
#include <thread>

#include "driver/platform/errors.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "sessionio/colors.h"
#include "sessionio/output.h"
#include "tests/support/doortest.h"

using doortest::Row;

namespace {

class RemoteOutput : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    dos::SetClock(nullptr);  // the driver's thread runs in real time
    dev_ = std::make_shared<com::testing::MockDevice>();
    com::testing::RegisterMock("caller", dev_);
    ::setenv("VERIDIAL_COM1", "mock:caller", 1);
    DefineWindows();  // as the start-up does
    S.BAUD = 2400;
    S.COMNUM = 1;
    S.DATABITS = 8;
    S.LOGOFFMINUTE = 24 * 60 * 2;
    OpenComPort("", "");
  }
  void TearDown() override {
    int err = 0;
    com::ComClose(1, err);
    com::testing::RegisterMock("caller", nullptr);
    ::unsetenv("VERIDIAL_COM1");
    DoorTest::TearDown();
  }
  // What the caller has received once everything queued was sent.
  std::string Sent() {
    WaitSent();
    com::testing::Settle(1);
    return dev_->Output();
  }
  std::shared_ptr<com::testing::MockDevice> dev_;
};

TEST_F(RemoteOutput, ColourCodeSequenceDependsOnGraphics) {
  S.GRAPHICS = 1;
  S.TIMECHECK = "N";
  ShowText("@X0CAB", 0, 0, -5);
  EXPECT_EQ(Sent(), "\x1b[1;31;40mAB");
  S.GRAPHICS = 0;
  S.TIMECHECK = "N";
  ShowText("@X0ECD", 0, 1, -5);
  EXPECT_EQ(Sent(), "\x1b[1;31;40mABCD\r\n");
  EXPECT_EQ(Row(1), "ABCD");
}

TEST_F(RemoteOutput, TextLongerThanTheRingArrivesWhole) {
  // The line holds its output for a while, as a slow modem would.
  com::testing::SetTxHold(1, true);
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    com::testing::SetTxHold(1, false);
  });
  const std::string text(3 * com::kRingSize, 'x');
  ShowCodedText(text);
  release.join();
  EXPECT_EQ(Sent(), text);
}

TEST_F(RemoteOutput, LostCarrierEndsTheTextThenTheSession) {
  S.TRAPCARRIER = 1;
  S.TIMECHECK = "N";
  dev_->SetLines(0x10 | 0x20);  // DCD gone
  com::testing::Settle(1);
  EXPECT_EQ(CheckCarrier(), 0);
  try {
    ShowCodedText("still sent");
    FAIL() << "the carrier loss was not noticed";
  } catch (const dos::DosError& e) {
    EXPECT_EQ(e.code(), 255);
  }
  EXPECT_EQ(S.BAUD, 1);
  com::testing::Settle(1);
  EXPECT_EQ(dev_->Output(), "still sent");  // the whole text, then the loss
  EXPECT_EQ(Row(1), "still sent");
  EXPECT_EQ(Row(2), "Carrier Dropped...");
  EXPECT_EQ(doortest::Attr(2, 1), 0x0C);
}

TEST_F(RemoteOutput, DtrFollowsSetDtr) {
  com::testing::Settle(1);
  EXPECT_TRUE(dev_->dtr);
  SetDTR(0);
  com::testing::Settle(1);
  EXPECT_FALSE(dev_->dtr);
  SetDTR(1);
  com::testing::Settle(1);
  EXPECT_TRUE(dev_->dtr);
}

}  // namespace
