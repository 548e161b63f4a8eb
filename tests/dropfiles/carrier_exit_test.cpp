// The framework's own exit, in process: after a lost carrier the write-back
// sees the session as local; with the caller still there the closing texts
// reach them before the port is let go.
#include "driver/platform/errors.h"
#include "driver/serial/link.h"
#include "framework/door.h"
#include "sessionio/ending.h"
#include "sessionio/output.h"
#include "sessionio/state.h"
#include "tests/dropfiles/dropfile_fixture.h"

namespace {

using droptest::DropFileTest;
using droptest::Join;
using droptest::SplitCrLf;
using droptest::With;

const std::vector<std::string> kCallInfo = {
    "JOHN DOE", "4", "SPRINGFIELD", "20", "60", "COLOR", "SECRET", "42", "15", "ABCDE",
    "eleven", "CONFS", "7", "1234.5", "100000", "5000", "217-555-1234", "01-02-1993",
    "NOVICE", "Z", "01-01-1993", "5", "23", "9", "3", "4", "8", "REMOTE", "COM1"};

class CarrierExit : public DropFileTest {
 protected:
  // A remote Wildcat session whose caller then hangs up.
  void LoseCaller() {
    S.DROPTYPE = "WILDCAT";
    S.CLOSELINE1 = "\xff";
    S.CLOSELINE2 = "\xff";
    ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(kCallInfo)));
    ASSERT_EQ(S.BAUD, 19200);
    ASSERT_EQ(com_[1]->opens, 1);
    ASSERT_EQ(CheckCarrier(), 1);  // the caller was online
    com_[1]->SetLines(com::kCts | com::kDsr);
    ASSERT_TRUE(com::testing::Settle(1));
  }
};

TEST_F(CarrierExit, WildcatLineIsWrittenBackLocal) {
  LoseCaller();
  S.TRAPCARRIER = 0;
  bool ended = false;
  try {
    RunDoor([] { ShowText("still there?", 0, 1, 7); });
  } catch (const dos::ProgramEnd&) {
    ended = true;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(S.CARRIERLOST, 1);
  EXPECT_EQ(S.BAUD, 1);
  auto lines = SplitCrLf(File("CALLINFO.BBS"));
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[27], "LOCAL");
  EXPECT_EQ(lines[1], "4");
}

// Once the application has written its user data into the BBS's files, a
// lost caller only ends the door; the exit it asks for itself still writes
// back.
TEST_F(CarrierExit, LossAfterTheUserDataIsWrittenWritesNothing) {
  LoseCaller();
  S.TRAPCARRIER = 0;
  S.KEEPDROPFILE = 1;
  EXPECT_THROW(RunDoor([] { ShowText("still there?", 0, 1, 7); }), dos::ProgramEnd);
  EXPECT_EQ(S.CARRIERLOST, 1);
  EXPECT_EQ(File("CALLINFO.BBS"), Join(kCallInfo));
  EXPECT_EQ(doortest::Row(1).find("Could not"), std::string::npos);

  TearDown();
  SetUp();
  S.DROPTYPE = "WILDCAT";
  S.CLOSELINE1 = S.CLOSELINE2 = "\xff";
  ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(kCallInfo)));
  S.KEEPDROPFILE = 1;
  S.SECURITY = 30;
  EXPECT_THROW(CloseDoor(), dos::ProgramEnd);
  EXPECT_EQ(SplitCrLf(File("CALLINFO.BBS"))[3], "30");
}

TEST_F(CarrierExit, TrappedLossWritesNothing) {
  LoseCaller();
  S.TRAPCARRIER = 1;
  // The loss goes on to the application, past the framework's ending.
  bool toApplication = false;
  try {
    RunDoor([] { ShowText("still there?", 0, 1, 7); });
  } catch (const SessionEnd& e) {
    toApplication = e.ToApplication() && e.reason() == EndReason::CarrierLost;
  } catch (const dos::ProgramEnd&) {
  }
  EXPECT_TRUE(toApplication);
  EXPECT_EQ(S.CARRIERLOST, 0);
  EXPECT_EQ(File("CALLINFO.BBS"), Join(kCallInfo));
}

// Closing the port drops whatever still waits in the transmit ring, so the
// exit waits until a slow caller has the closing texts.
TEST_F(CarrierExit, ClosingTextsReachASlowCallerBeforeThePortIsClosed) {
  S.DROPTYPE = "WILDCAT";
  ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(kCallInfo)));
  ASSERT_EQ(com_[1]->opens, 1);
  S.GRAPHICS = 0;  // the texts alone, without colour sequences
  S.CLOSELINE1 = "Bye";
  S.CLOSELINE2 = "Now";
  // One byte every tick (1/18.2 s): half a second for the texts. The wait
  // needs the real clock, which the fake one would run through at once.
  com::testing::SetPacing(1, 1);
  dos::SetClock(nullptr);
  SIO.LOGONDAY = 0;
  S.LOGOFFMINUTE = static_cast<float>(dos::SecondsNow() / 60 + 60);  // an hour left
  EXPECT_THROW(CloseDoor(), dos::ProgramEnd);
  EXPECT_EQ(com_[1]->Output(), "Bye\r\nNow\r\n");
  EXPECT_EQ(com_[1]->closes, 1);
}

}  // namespace
