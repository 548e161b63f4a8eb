// OpenComPort: the session's port settings become driver calls, and the two
// failures end the program with their messages on the local screen.
#include <cstdlib>

#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "framework/door.h"
#include "session/session.h"
#include "tests/support/doortest.h"

using doortest::Attr;
using doortest::Row;

namespace {

class OpenComPortTest : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    dos::SetClock(nullptr);
    dev_ = std::make_shared<com::testing::MockDevice>();
    com::testing::RegisterMock("line", dev_);
    ::setenv("VERIDIAL_COM2", "mock:line", 1);
    int err = 0;
    win::WinDefine(1, 0, 1, 1, 23, 80, err);
    S.CURWINDOW = 1;
    S.COMNUM = 2;
    S.DATABITS = 8;
  }
  void TearDown() override {
    int err = 0;
    com::ComClose(2, err);
    com::testing::RegisterMock("line", nullptr);
    ::unsetenv("VERIDIAL_COM2");
    DoorTest::TearDown();
  }
  std::shared_ptr<com::testing::MockDevice> dev_;
};

TEST_F(OpenComPortTest, LineSettings) {
  struct Case {
    int32_t baud, locked;
    float databits;
    long rate;
    int parity, dataBits;
  } cases[] = {
      {2400, 0, 8, 2400, 0, 8},
      {14400, 0, 7, 14400, 2, 7},     // 7 data bits: even parity
      {2400, 38400, 8, 38400, 0, 8},  // a locked rate replaces the drop file's
      {115200, 0, 8, 115200, 0, 8},
  };
  for (const Case& c : cases) {
    S.BAUD = c.baud;
    S.LOCKEDRATE = c.locked;
    S.DATABITS = c.databits;
    OpenComPort("", "");
    com::testing::Settle(2);
    EXPECT_EQ(S.BAUD, c.locked ? c.locked : c.baud);
    EXPECT_EQ(dev_->settings.rate, c.rate) << c.baud;
    EXPECT_EQ(dev_->settings.parity, c.parity) << c.baud;
    EXPECT_EQ(dev_->settings.dataBits, c.dataBits) << c.baud;
    EXPECT_EQ(dev_->settings.stopBits, 1);
    EXPECT_TRUE(dev_->ctsFlow);
    int err = 0;
    com::ComClose(2, err);
  }
}

TEST_F(OpenComPortTest, FailuresEndTheProgramWithTheirMessage) {
  struct Case {
    int32_t baud;
    float databits;
    const char* irq;
    const char* addr;
    const char* message;
  } cases[] = {
      {1234, 8, "", "", "Error -2 opening comm port"},
      {2400, 6, "", "", "Error -4 opening comm port"},
      {2400, 8, "IRQ=16", "ADDR=&H2E8", "Not able to set new IRQ and Address"},
  };
  for (const Case& c : cases) {
    win::WinResetAll();
    int err = 0;
    win::WinDefine(1, 0, 1, 1, 23, 80, err);
    S.BAUD = c.baud;
    S.DATABITS = c.databits;
    EXPECT_THROW(OpenComPort(c.irq, c.addr), dos::ProgramEnd) << c.message;
    EXPECT_EQ(Row(1), c.message);
    EXPECT_EQ(Attr(1, 1), 0x0C);
  }
}

TEST_F(OpenComPortTest, IrqWithoutAddressSetsNoPort) {
  S.BAUD = 2400;
  OpenComPort("IRQ=16", "");  // no address word: no ComSetPort, no failure
  EXPECT_EQ(Row(1), "");
}

TEST_F(OpenComPortTest, UnreachableDeviceIsExplained) {
  // Port 1 (the fixture's line is port 2; the driver has two channel records).
  ::setenv("VERIDIAL_COM1", "rfc2217://127.0.0.1:1", 1);
  S.COMNUM = 1;
  S.BAUD = 2400;
  EXPECT_THROW(OpenComPort("", ""), dos::ProgramEnd);
  ::unsetenv("VERIDIAL_COM1");
  EXPECT_EQ(Row(1), "Error -9 opening comm port");
  EXPECT_NE(Row(2), "");  // the driver's reason, in plain words
}

}  // namespace
