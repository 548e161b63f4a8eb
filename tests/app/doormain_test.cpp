// The door's main line in a local session, run in-process with the fake
// clock and scripted keys: configuration items, the level check, the caller
// log, the welcome screen and the error handler.
#include <deque>
#include <filesystem>

#include "app/app.h"
#include "driver/platform/program.h"
#include "sessionio/colors.h"
#include "tests/app/app_fixture.h"

using doortest::Attr;
using doortest::Read;
using doortest::Row;
using doortest::Write;

namespace {

using apptest::DoorMainTest;
using apptest::DoorSys;

// Both BBS types whose user data the door rewrites: GAP (door.sys) and WC3X
// (USERINFO.DAT and door.sys, with a third level item).
TEST_F(DoorMainTest, ItemsAreTreatedAndTheSessionIsLogged) {
  struct Case {
    const char* item;  // the BBS type as the sysop wrote it
    const char* type;
    const char* levels;
    const char* wcLevel;
  } cases[] = {{"gap  ", "GAP", "10,20", ""}, {"wc3x", "WC3X", "10,20,30", "30"}};
  std::string userInfo;
  for (int i = 1; i <= 18; ++i) userInfo += "user line " + std::to_string(i) + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TearDown();
    SetUp();
    clock_.Set(12, 0, 0);  // the ending before waited its seconds
    Config(std::string("CALLERS.LOG\r\n") + c.item + "\r\nbbs\r\n312\r\n1\r\nyes\r\nno\r\nignored\r\n" +
           c.levels + "\r\n");
    Write(dir_ / "bbs" / "DOOR.SYS", DoorSys(" 10"));
    Write(dir_ / "bbs" / "USERINFO.DAT", userInfo);
    Run();
    EXPECT_EQ(S.BBSTYPE, c.type);
    EXPECT_EQ(S.BBSDIR, "bbs");
    EXPECT_EQ(S.LOCALAREA, "312");
    EXPECT_EQ(S.LDPREFIX, "1");
    EXPECT_EQ(S.ASKLD, "Y");
    EXPECT_EQ(S.ALLOWLD, "N");
    EXPECT_EQ(S.OLDLEVEL, "10");
    EXPECT_EQ(S.NEWLEVEL, "20");
    EXPECT_EQ(S.WCLEVEL, c.wcLevel);
    EXPECT_EQ(Log(), std::string(56, '*') + "\r\nJOHN DOE is logging in at 12:00:00 01-01-1993\r\n");
    // The backup of door.sys for the restore after a carrier loss.
    EXPECT_EQ(Read(dir_ / "bbs" / "DOOR.VDB"), DoorSys(" 10"));
    EXPECT_TRUE(A.SHORTDOORSYS);
  }
}

struct LevelCase {
  const char* bbstype;
  const char* levels;  // items 9 and 10
  bool passes;
};

class LevelCheck : public DoorMainTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelCheck, PassesOrLeavesNoTrace) {
  const LevelCase& c = GetParam();
  Config(std::string("CALLERS.LOG\r\n") + c.bbstype + "\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n" +
         c.levels);
  Write(dir_ / "bbs" / "DOOR.SYS", DoorSys("   10"));
  Run();
  EXPECT_EQ(Logged(), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelCheck,
    ::testing::Values(LevelCase{"GAP", "10\r\n20\r\n", true},  // door.sys line 15, blanks removed
                      LevelCase{"GAP", "010,20\r\n", false},     // texts, not numbers
                      LevelCase{"OTHER", "0,20\r\n", true},      // CURLEVEL: a local caller is 0
                      LevelCase{"OTHER", "\"\",20\r\n", true},   // empty OLDLEVEL, empty line 15
                      LevelCase{"OTHER", "10,20\r\n", false}));

TEST_F(DoorMainTest, WelcomeScreen) {
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
  std::vector<std::string> rows;
  std::vector<int> attrs;
  Run([&] {
    for (int r = 1; r <= 25; ++r) rows.push_back(Row(r));
    attrs = {Attr(3, 1), Attr(25, 1), Attr(25, 78)};
  });
  ASSERT_EQ(rows.size(), 25u);
  auto centred = [](const std::string& visible) {
    return std::string((80 - visible.size()) / 2 - 1, ' ') + visible;
  };
  EXPECT_EQ(rows[2], centred("Welcome to the Veridial Verifier  (Version (1.9a1 Beta ))"));
  EXPECT_EQ(rows[6], centred("Written  by"));
  EXPECT_EQ(rows[7], centred("Tolverane"));
  EXPECT_EQ(rows[11], centred("The Varnholt BBS"));
  EXPECT_EQ(rows[12], centred("Marrowfield, CA"));
  EXPECT_EQ(rows[14], centred("12/24/14.4"));
  EXPECT_EQ(rows[18], "                         Press [ANY KEY] to continue:");
  EXPECT_EQ(rows[24], "   Callers Security (0)                      New Level for user (20)");
  EXPECT_EQ(attrs[1], win::ColorAttr(11, 7));
  EXPECT_EQ(attrs[2], win::ColorAttr(11, 7));
}

TEST_F(DoorMainTest, ClosingCredits) {
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
  // A number verified before ends the session through its normal ending.
  Write(dir_ / "VERIDIAL.NUM", "\"3125550123\",\"SOMEONE ELSE\"\r\n");
  const long before = dos::SecondsNow();
  Run({}, " 312\r555\r0123\r");
  // EndSession waits 2 and 3 seconds around the hang-up.
  EXPECT_GE(dos::SecondsNow() - before, 5);
  bool found = false;
  for (int r = 1; r <= 22; ++r) {
    if (Row(r) == "Veridial. (1.9a1 Beta ) (1-05-93 / 12:04am)") found = true;
  }
  EXPECT_TRUE(found);
}

struct ErrorCase {
  const char* bbstype;
  const char* levels;
  bool doorSys;
  const char* code;
};

class ErrorBeforeRecord : public DoorMainTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorBeforeRecord, IsLoggedWithItsCode) {
  const ErrorCase& c = GetParam();
  Config(std::string("CALLERS.LOG\r\n") + c.bbstype + "\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n" +
         c.levels);
  if (c.doorSys) Write(dir_ / "bbs" / "DOOR.SYS", DoorSys("0"));
  Run();
  EXPECT_EQ(Log(), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"
                   "Error occured in Veridial Ver (1.9a1 Beta)-  " +
                       std::string(c.code) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBeforeRecord,
    ::testing::Values(ErrorCase{"OTHER", "", true, "62"},       // configuration ends before item 9
                      ErrorCase{"GAP", "0,20\r\n", false, "53"}));  // door.sys missing

}  // namespace
