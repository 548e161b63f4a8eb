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

namespace {

using apptest::DoorMainTest;
using doortest::Read;
using doortest::Write;

// The BBS's user data as the start-up finds it: each fault ends the session
// before the welcome, logged with its code, or (PCBoard's refusals, before
// the log is opened) through the door's exit with its message.
TEST_F(DoorMainTest, FaultsOfTheBbsData) {
  const std::string items = "CALLERS.LOG\r\n%TYPE%\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20,30\r\n";
  auto pcbSys = [](int recno) {
    std::string r(128, ' ');
    r.replace(23, 2, std::string{static_cast<char>(recno & 0xFF), static_cast<char>((recno >> 8) & 0xFF)});
    r.replace(84, 8, "JOHN DOE");
    r[109] = 60;
    r[110] = 0;
    r[125] = '0';  // a local call: no port, no log-on questions
    return r;
  };
  struct Case {
    const char* name;
    const char* type;
    std::function<void(const std::filesystem::path&)> plant;
    const char* code;     // of the error line; nullptr: no log at all
    const char* screen;   // a message the start-up shows, or nullptr
    const char* options = "DOOR.CFG LOCAL";
    const char* dropFile = "C:\\GAP\\DOOR.SYS";
    const char* levels = "10,20,30";  // the old level 10 is not the caller's
  } cases[] = {
      {"door.sys of 20 lines", "GAP",
       [](const auto& d) {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "10\r\n";
         Write(d / "bbs" / "DOOR.SYS", s);
       },
       "62", nullptr},
      {"door.sys of 40 lines", "GAP",
       [](const auto& d) {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "10\r\n";
         Write(d / "bbs" / "DOOR.SYS", s);
       },
       "62", nullptr},
      {"USERINFO.DAT of 10 lines", "WC3X",
       [](const auto& d) { Write(d / "bbs" / "USERINFO.DAT", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n"); },
       "62", nullptr},
      {"a USERS file shorter than the record", "PCB14",
       [&](const auto& d) {
         Write(d / "PCBOARD.SYS", pcbSys(3));
         Write(d / "bbs" / "USERS", std::string(800, 'u'));
       },
       "62", nullptr, "DOOR.CFG", "PCBOARD.SYS"},
      {"record number 0", "PCB14",
       [&](const auto& d) {
         Write(d / "PCBOARD.SYS", pcbSys(0));
         Write(d / "bbs" / "USERS", std::string(800, 'u'));
       },
       "63", nullptr, "DOOR.CFG", "PCBOARD.SYS"},
      {"record number below 0", "PCB14",
       [&](const auto& d) {
         Write(d / "PCBOARD.SYS", pcbSys(-2));
         Write(d / "bbs" / "USERS", std::string(800, 'u'));
       },
       "63", nullptr, "DOOR.CFG", "PCBOARD.SYS"},
      {"no USERS file", "PCB14", [&](const auto& d) { Write(d / "PCBOARD.SYS", pcbSys(1)); }, nullptr,
       "Can't find users file!", "DOOR.CFG", "PCBOARD.SYS"},
      // The level check would let this caller (level 0, unread) through:
      // the refusal itself ends the door.
      {"no USERS file, the caller at the configured level", "PCB14",
       [&](const auto& d) { Write(d / "PCBOARD.SYS", pcbSys(1)); }, nullptr, "Can't find users file!", "DOOR.CFG",
       "PCBOARD.SYS", "0,20"},
      {"a PCBoard 12.x drop file", "PCB14",
       [&](const auto& d) {
         std::string r(128, ' ');
         r.replace(10, 5, "Local");
         const float seconds = 3600;  // an hour allowed
         r.replace(76, 4, std::string(reinterpret_cast<const char*>(&seconds), 4));
         Write(d / "PCBOARD.SYS", r);
         Write(d / "bbs" / "USERS", std::string(800, 'u'));
       },
       nullptr, "Not running PCBoard 14.x", "DOOR.CFG PCB121", "PCBOARD.SYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string cfg = items;
    cfg.replace(cfg.find("%TYPE%"), 6, c.type);
    cfg.replace(cfg.find("10,20,30"), 8, c.levels);
    Config(cfg, c.dropFile);
    c.plant(dir_);
    Run({}, " ", c.options);
    if (c.code) {
      EXPECT_EQ(Log(), std::string("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"
                                   "Error occured in Veridial Ver (1.9a1 Beta)-  ") +
                           c.code + "\r\n");
    } else {
      EXPECT_FALSE(Logged()) << Log();
    }
    if (c.screen) {
      bool shown = false;
      for (int r = 1; r <= 22; ++r) shown = shown || doortest::Row(r) == c.screen;
      EXPECT_TRUE(shown) << c.screen << "\n" << siotest::Screen(25);
    }
  }
}

}  // namespace

namespace {

using apptest::DoorMainTest;
using apptest::DoorSys;

// One configuration for every node: %NODE% in the caller log's path and
// the BBS directory becomes NODE='s digits, and the node is on the sysop's
// first status row.
TEST_F(DoorMainTest, NodeFromTheCommandLine) {
  std::filesystem::create_directories(dir_ / "node3");
  Config("CALLERS%NODE%.LOG\r\nGAP\r\nnode%NODE%\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n");
  Write(dir_ / "node3" / "DOOR.SYS", DoorSys("10"));
  std::string statusRow;
  Run([&] { statusRow = Row(23); }, " ", "DOOR.CFG LOCAL NODE=3");
  EXPECT_EQ(S.LOGFILE, "CALLERS3.LOG");
  EXPECT_EQ(S.BBSDIR, "node3");
  EXPECT_EQ(S.NODE, 3);
  EXPECT_EQ(statusRow.substr(0, 4), "3  (");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "CALLERS3.LOG"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "node3" / "DOOR.VDB"));
}

// A BBS type the door does not know is named on the sysop's top row while
// the welcome stays up; the caller's screen (the rows below) is unchanged.
TEST_F(DoorMainTest, UnknownBbsTypeIsNamedToTheSysop) {
  const std::pair<const char*, const char*> cases[] = {{"gapp", "GAPP: no user data will be raised"},
                                                       {"GAP", ""}};
  for (const auto& [type, note] : cases) {
    SCOPED_TRACE(type);
    TearDown();
    SetUp();
    // Level 0: a local caller's, which passes with any BBS type.
    Config(std::string("CALLERS.LOG\r\n") + type + "\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0,20\r\n");
    Write(dir_ / "bbs" / "DOOR.SYS", DoorSys("10"));
    std::string top, welcome;
    int attr = 0;
    Run([&] {
      top = Row(1);
      welcome = Row(3);
      attr = doortest::Attr(1, 1);
    }, " ", "DOOR.CFG LOCAL");
    EXPECT_EQ(top, note);
    if (*note) {
      EXPECT_EQ(attr, 0x0C);
    }
    EXPECT_NE(welcome.find("Welcome to the Veridial Verifier"), std::string::npos) << welcome;
  }
}

}  // namespace
