// The framework's own exit after a lost carrier, in process: the write-back
// sees the session as local by then.
#include "driver/platform/errors.h"
#include "driver/serial/link.h"
#include "sessionio/output.h"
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
    com_[1]->SetLines(com::kCts | com::kDsr);
    ASSERT_TRUE(com::testing::Settle(1));
  }
};

TEST_F(CarrierExit, WildcatLineIsWrittenBackLocal) {
  LoseCaller();
  S.TRAPCARRIER = 0;
  bool ended = false;
  try {
    ShowText("still there?", 0, 1, 7);
  } catch (const dos::ProgramEnd&) {
    ended = true;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(S.CARRIERLOST, 1);
  EXPECT_EQ(S.BAUD, 1);
  auto lines = SplitCrLf(File("CALLINFO.BBS"));
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[27], "LOCAL");
  EXPECT_EQ(lines[1], " 4 ");
}

TEST_F(CarrierExit, TrappedLossWritesNothing) {
  LoseCaller();
  S.TRAPCARRIER = 1;
  int code = 0;
  try {
    ShowText("still there?", 0, 1, 7);
  } catch (const dos::DosError& e) {
    code = e.code();
  } catch (const dos::ProgramEnd&) {
  }
  EXPECT_EQ(code, 255);
  EXPECT_EQ(File("CALLINFO.BBS"), Join(kCallInfo));
}

}  // namespace
