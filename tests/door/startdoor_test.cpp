// The door's start-up: command line, configuration file, drop-file type,
// failure messages and the local log-on.
#include <cstdlib>
#include <filesystem>

#include "driver/platform/program.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"
#include "tests/support/doorsys.h"
#include "tests/support/doortest.h"
#include "tests/support/env.h"

using doortest::Attr;
using doortest::DoorTest;
using doortest::Row;

namespace {

struct LineCase {
  const char* line;
  const char* configWord;  // upper-cased, with its blank: the messages' form
  const char* configName;  // as typed, without the blank: the file looked for
  const char* irq;
  const char* addr;
  int32_t locked;
  const char* dropType;
  bool ps2, network;
};

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, Parses) {
  const LineCase& c = GetParam();
  const DoorOptions o = ParseCommandLine(c.line);
  EXPECT_EQ(o.configWord, c.configWord);
  EXPECT_EQ(o.configName, c.configName);
  EXPECT_EQ(o.irq, c.irq);
  EXPECT_EQ(o.addr, c.addr);
  EXPECT_EQ(o.lockedRate, c.locked);
  EXPECT_EQ(o.dropType, c.dropType);
  EXPECT_EQ(o.ps2, c.ps2);
  EXPECT_EQ(o.network, c.network);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        LineCase{"DOOR.CFG LOCAL", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "LOCAL", false, false},
        LineCase{"LOCAL", "LOCAL", "LOCAL", "", "", 0, "", false, false},
        // The first word keeps its blank, and the rest holds no option.
        LineCase{"LOCAL DOOR.CFG", "LOCAL ", "LOCAL", "", "", 0, "", false, false},
        LineCase{"  door.cfg irq=5 addr=&h2e8", "DOOR.CFG ", "door.cfg", "IRQ=5", "ADDR=&H2E8", 0,
                 "", false, false},
        // The name keeps its spelling for finding the file; the options are
        // found in the upper-cased line.
        LineCase{"/srv/a/Door.Cfg local", "/SRV/A/DOOR.CFG ", "/srv/a/Door.Cfg", "", "", 0, "LOCAL",
                 false, false},
        LineCase{"DOOR.CFG ADDR=&H2E8", "DOOR.CFG ", "DOOR.CFG", "", "ADDR=&H2E8", 0, "", false, false},
        LineCase{"DOOR.CFG LOCKED:38400", "DOOR.CFG ", "DOOR.CFG", "", "", 38400, "", false, false},
        LineCase{"DOOR.CFG LOCKED:", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "", false, false},
        // Options are plain substrings, found inside other words.
        LineCase{"DOOR.CFG XLOCALY", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "LOCAL", false, false},
        LineCase{"DOOR.CFG LOCAL WILDCAT", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "WILDCAT", false,
                 false},
        LineCase{"DOOR.CFG WILDCAT LOCAL", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "WILDCAT", false,
                 false},
        LineCase{"DOOR.CFG RBBS PCB121", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "RBBS", false, false},
        LineCase{"DOOR.CFG PCB122 DOORSYS", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "DOORSYS", false,
                 false},
        LineCase{"DOOR.CFG ps2 network", "DOOR.CFG ", "DOOR.CFG", "", "", 0, "", true, true},
        LineCase{"DOOR.CFG LOCKED:19200 IRQ=4 LOCAL", "DOOR.CFG ", "DOOR.CFG", "IRQ=4", "", 19200,
                 "LOCAL", false, false},
        LineCase{"", "", "", "", "", 0, "", false, false}));

// DOS names: the case does not count (a BBS set to lower-case names writes
// door.sys).
TEST(DropTypeFromName, EndingsIgnoringCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\PCB\\PCBOARD.SYS", "PCB14"},  {"c:\\pcb\\pcboard.sys", "PCB14"},
      {"C:\\GAP\\DOOR.SYS", "DOORSYS"},   {"c:\\gap\\door.sys", "DOORSYS"},
      {"C:\\WC\\CALLINFO.BBS", "WILDCAT"}, {"C:\\RBBS\\DORINFO1.DEF", "RBBS"},
      {"/srv/DORINFO3.DEF", "RBBS"},      {"", "PCB14"},
      {"/srv/bbs/Callinfo.bbs", "WILDCAT"}, {"/srv/dorinfo1.def", "RBBS"},
      {"C:\\WC\\CALLINFO.BBS.OLD", "PCB14"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(DropTypeFromName(name), type) << name;
}

// The device options keep their case and hold no option of their own.
TEST(CommandLineDevices, PortAndDialOutAsTyped) {
  struct Case {
    const char* line;
    const char* port;
    const char* dialOut;
    const char* dropType;
    const char* rest;
  };
  const Case cases[] = {
      {"door.cfg port=/dev/ttyUSB0", "/dev/ttyUSB0", "", "", ""},
      {"door.cfg PORT=stdio door32", "stdio", "", "DOOR32", ""},
      {"DOOR.CFG Port=fd:5 DialOut=rfc2217://Modems.lan:7001", "fd:5", "rfc2217://Modems.lan:7001", "", ""},
      // A device name that spells an option selects nothing.
      {"DOOR.CFG DIALOUT=/dev/ttyLOCAL1 PORT=/srv/wildcat/pty", "/srv/wildcat/pty", "/dev/ttyLOCAL1", "", ""},
      {"DOOR.CFG LOCAL PORT=", "", "", "LOCAL", ""},
      {"DOOR.CFG PORT=fd:3 extra", "fd:3", "", "", "EXTRA"},
      {"DOOR.CFG DOORSYS DOOR32", "", "", "DOOR32", ""},
      {"DOOR.CFG PORT=STDIO", "stdio", "", "", ""},
      {"DOOR.CFG port=FD:7", "fd:7", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const DoorOptions o = ParseCommandLine(c.line);
    EXPECT_EQ(o.configWord, "DOOR.CFG ");
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.dialOut, c.dialOut);
    EXPECT_EQ(o.dropType, c.dropType);
    EXPECT_EQ(o.rest, c.rest);
  }
}

TEST(DropTypeFromName, Door32InAnyCase) {
  for (const char* name : {"/bbs/node1/door32.sys", "C:\\MYSTIC\\DOOR32.SYS", "/t/Door32.Sys"})
    EXPECT_EQ(DropTypeFromName(name), "DOOR32") << name;
  EXPECT_EQ(DropTypeFromName("/bbs/door32.sys.old"), "PCB14");
}

TEST(CutText, RemovesTheRange) {
  EXPECT_EQ(CutText("ABCDEF", 2, 3), "ADEF");
  EXPECT_EQ(CutText("ABCDEF", 1, 2), "CDEF");
  EXPECT_EQ(CutText("ABCDEF", 5, 99), "ABCD");
  EXPECT_EQ(CutText("ABCDEF", 1, 6), "");
  EXPECT_EQ(CutText("", 1, 3), "");
}

class StartDoorTest : public DoorTest {
 protected:
  // Runs StartDoor and expects it to end the program.
  void ExpectEnds() { EXPECT_THROW(StartDoor(), dos::ProgramEnd); }
  void WriteConfig(const std::string& text) { doortest::Write(dir_ / "DOOR.CFG", text); }
};

TEST_F(StartDoorTest, FailureMessages) {
  struct Case {
    const char* line;
    const char* message;
    bool usage;
  } cases[] = {
      {"", "No configuration file given!", true},
      {"local", "Must still include a configuration file for local mode use!", true},
      {"LOCAL DOOR.CFG", "Configuration file ( LOCAL  ) not found!", false},
      {"NOSUCH.CFG", "Configuration file ( NOSUCH.CFG ) not found!", false},
      // Looked for as typed, shown upper-cased.
      {"nosuch.cfg local", "Configuration file ( NOSUCH.CFG  ) not found!", false},
  };
  for (const Case& c : cases) {
    win::WinResetAll();
    SetCommandLine(c.line);
    ExpectEnds();
    EXPECT_EQ(Row(1), c.message) << c.line;
    EXPECT_EQ(Attr(1, 1), 0x0C) << c.line;
    if (c.usage) {
      EXPECT_EQ(Row(2), "Example: DOOR DOORCONF.CFG        (for local or remote use)");
      EXPECT_EQ(Row(3), "         DOOR DOORCONF.CFG LOCAL  (for local mode use)");
      EXPECT_EQ(Row(4), "veridial --help lists every option and setting.");
      EXPECT_EQ(Attr(2, 1), 0x0E);
    } else {
      EXPECT_EQ(Row(2), "");
    }
  }
}

// Of two files whose names differ only in case the one typed is read; a
// name that exists in no spelling as typed is matched ignoring case.
TEST_F(StartDoorTest, ConfigurationFileIsFoundAsTypedFirst) {
  for (const char* d : {"a", "A", "B"}) {
    std::filesystem::create_directories(dir_ / d);
    doortest::Write(dir_ / d / "DOOR.CFG",
                    std::string("X\\DOOR.SYS\r\nBoard ") + d + "\r\nPat\r\nSysop\r\n");
  }
  const std::pair<std::string, const char*> cases[] = {
      {"a/DOOR.CFG LOCAL", "Board a"},
      {"A/door.cfg LOCAL", "Board A"},
      {(dir_ / "a" / "DOOR.CFG").string() + " LOCAL", "Board a"},
      {"b/door.cfg LOCAL", "Board B"},
  };
  for (const auto& [line, board] : cases) {
    SCOPED_TRACE(line);
    ResetSession();
    win::WinResetAll();
    win::PushLocalKeys("Ann\rn\r");
    SetCommandLine(line);
    StartDoor();
    EXPECT_EQ(S.BBSNAME, board);
    EXPECT_EQ(S.DROPTYPE, "LOCAL");
  }
}

TEST_F(StartDoorTest, LocalLogonAsksTheSysop) {
  WriteConfig("C:\\GAP\\DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nrest\r\n");
  {
    doortest::ScopedEnv password("VERIDIAL_LOCAL_PASSWORD", "SECRET-LONGER-THAN-12");
    win::PushLocalKeys("john doe\r" "y\r");
    SetCommandLine("door.cfg LOCAL");
    StartDoor();
  }

  EXPECT_EQ(S.DROPTYPE, "LOCAL");  // the option wins over the drop-file name
  EXPECT_EQ(S.DROPFILE, "C:\\GAP\\DOOR.SYS");
  EXPECT_EQ(S.BBSNAME, "The Test BBS");
  EXPECT_EQ(S.SYSOPNAME, "Pat Sysop");
  EXPECT_EQ(S.USERNAME, "JOHN DOE");
  EXPECT_EQ(S.FIRSTNAME, "JOHN");
  EXPECT_EQ(S.LASTNAME, "DOE");
  EXPECT_EQ(S.GRAPHICS, 1);
  EXPECT_EQ(S.BAUD, 1);
  EXPECT_EQ(S.COMNUM, 0);
  EXPECT_EQ(S.PASSWORD.str(), "SECRET-LONGE");
  EXPECT_EQ(S.TIMEALLOWED, 500);
  EXPECT_EQ(S.PAGEBELL, -1);
  EXPECT_EQ(S.CALLERALARM, -1);
  EXPECT_EQ(S.NODE, 1);
  EXPECT_EQ(S.FGCOLOR, 7);
  EXPECT_EQ(S.NETWORK, 1);
  EXPECT_EQ(S.INPUTCOLOR, 11);
  EXPECT_EQ(S.KEYTIMEOUT, 300);
  EXPECT_EQ(S.ALLCHARS.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(S.ALLCHARS.front()), 1);
  EXPECT_EQ(static_cast<unsigned char>(S.ALLCHARS.back()), 255);
  EXPECT_EQ(S.INPUTCHARS, S.ALLCHARS);
  EXPECT_EQ(S.FILENOTFOUND, "File not found - Please report to sysop!");
  EXPECT_EQ(S.TIMEADDED, 0);
  // The configuration file stays open after its fourth line.
  EXPECT_EQ(ConfigFile().ReadLine(), "rest");
  EXPECT_EQ(Row(1), "Please enter your full complete name");
  EXPECT_EQ(Attr(1, 1), 0x0E);
  EXPECT_EQ(Row(2), "? john doe");
  EXPECT_EQ(Row(3), "Do you want ANSI graphics (Y/N)");
  EXPECT_EQ(Attr(3, 1), 0x0A);
}

// The drop file as the start-up read it is what the door left there: in the
// callback's own process the exit's write-back goes over it while it still
// holds that, and leaves one the BBS wrote again for its next caller, the
// caller log saying whom to raise.
TEST_F(StartDoorTest, TheDropFileReadIsWhatTheExitsWriteBackGoesOver) {
  static std::string logged;
  SetLogSink([](std::string_view line) { logged += std::string(line) + "\n"; });
  const std::string next = doortest::DoorSysText({{1, "COM0:"}, {10, "MARY ROE"}});
  for (const bool writtenAgain : {false, true}) {
    SCOPED_TRACE(writtenAgain);
    TearDown();
    SetUp();
    logged.clear();
    WriteConfig("DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
    doortest::Write(dir_ / "DOOR.SYS", doortest::DoorSysText({{1, "COM0:"}}));
    SetCommandLine("DOOR.CFG");
    StartDoor();
    ASSERT_EQ(S.DROPTYPE, "DOORSYS");
    SetHandedOff(true);
    S.SECURITY = 20;
    if (writtenAgain) doortest::Write(dir_ / "DOOR.SYS", next);
    WriteBackDropFile();
    const std::string now = doortest::Read(dir_ / "DOOR.SYS");
    if (writtenAgain) {
      EXPECT_EQ(now, next);
      EXPECT_EQ(logged,
                "DOOR.SYS was written again meanwhile (the BBS's next caller), not written: raise JOHN DOE to level 20 "
                "by hand\n");
    } else {
      EXPECT_EQ(doortest::SplitCrLf(now).at(14), "20");
      EXPECT_EQ(logged, "");
    }
  }
  SetLogSink(nullptr);
}

TEST_F(StartDoorTest, ShortConfigurationCountsMissingLinesAsEmpty) {
  WriteConfig("C:\\X\\DOOR.SYS\n");  // LF only, one line
  win::PushLocalKeys("Ann\rn\r");
  SetCommandLine("DOOR.CFG LOCAL");
  StartDoor();
  EXPECT_EQ(S.DROPFILE, "C:\\X\\DOOR.SYS");
  EXPECT_EQ(S.BBSNAME, "");
  EXPECT_EQ(S.SYSOPNAME, " ");
  EXPECT_EQ(S.FIRSTNAME, "ANN");
  EXPECT_EQ(S.LASTNAME, "");  // one word: the last name keeps its value
  EXPECT_EQ(S.GRAPHICS, 0);
  EXPECT_EQ(S.PASSWORD.str(), std::string(12, ' '));
}

TEST_F(StartDoorTest, LocalModeWithoutKeysEndsWithAMessage) {
  WriteConfig("X\r\nB\r\nF\r\nL\r\n");
  SetCommandLine("DOOR.CFG LOCAL");
  ExpectEnds();
  EXPECT_EQ(Row(3), "Local mode needs the sysop's terminal for the log-on; none is attached.");
}

}  // namespace

namespace {

// DROP= and NODE=: their values keep the case they were typed in, and what
// they hold is no option (a path with LOCAL in it selects no local mode).
TEST(CommandLineToday, DropAndNodeKeepTheirCase) {
  struct Case {
    const char* line;
    bool hasDrop;
    const char* drop;
    bool hasNode;
    const char* node;
    const char* dropType;
    const char* irq;
    const char* rest;
  } cases[] = {
      {"DOOR.CFG drop=/srv/Local/Node1/door.sys node=1", true, "/srv/Local/Node1/door.sys", true, "1", "", "", ""},
      {"DOOR.CFG NODE=12 DOORSYS DROP=/bbs/x/DOOR.SYS irq=4", true, "/bbs/x/DOOR.SYS", true, "12", "DOORSYS",
       "IRQ=4", ""},
      {"DOOR.CFG Drop=", true, "", false, "", "", "", ""},
      {"DOOR.CFG NODE=x7", false, "", true, "x7", "", "", ""},
      // Without the new options the line reads as it always has.
      {"DOOR.CFG LOCAL FOO", false, "", false, "", "LOCAL", "", "FOO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const DoorOptions o = ParseCommandLine(c.line);
    EXPECT_EQ(o.hasDropFile, c.hasDrop);
    EXPECT_EQ(o.dropFile, c.drop);
    EXPECT_EQ(o.hasNode, c.hasNode);
    EXPECT_EQ(o.node, c.node);
    EXPECT_EQ(o.dropType, c.dropType);
    EXPECT_EQ(o.irq, c.irq);
    EXPECT_EQ(o.rest, c.rest);
  }
}

TEST(NodeWord, OneToFourDigits) {
  for (const char* good : {"1", "07", "9999"}) EXPECT_TRUE(NodeWordValid(good)) << good;
  for (const char* bad : {"", "12345", "1a", "../x", "-1"}) EXPECT_FALSE(NodeWordValid(bad)) << bad;
}

class StartDoorToday : public DoorTest {};

// DROP= stands for line 1 (the name still gives the type), %NODE% in it
// becomes NODE='s digits, and NODE= is the session's node over the reader's.
TEST_F(StartDoorToday, DropFileAndNode) {
  std::filesystem::create_directories(dir_ / "node07");
  doortest::Write(dir_ / "node07" / "DORINFO1.DEF",
                  "BBS\r\nPAT\r\nSYSOP\r\nCOM0\r\n0 BAUD,N,8,1\r\n0\r\nANN\r\nLEE\r\nCITY\r\n1\r\n10\r\n60\r\n");
  doortest::Write(dir_ / "DOOR.CFG", "/nowhere/DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  struct Case {
    const char* line;
    const char* dropFile;
    const char* type;
    float node;
  } cases[] = {
      {"DOOR.CFG DROP=node%NODE%/DORINFO1.DEF NODE=07", "node07/DORINFO1.DEF", "RBBS", 7},
      {"DOOR.CFG NODE=07 DROP=node07/DORINFO1.DEF", "node07/DORINFO1.DEF", "RBBS", 7},
      // The reader's node without NODE=.
      {"DOOR.CFG DROP=node07/DORINFO1.DEF", "node07/DORINFO1.DEF", "RBBS", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ResetSession();
    SetCommandLine(c.line);
    StartDoor();
    EXPECT_EQ(S.DROPFILE, c.dropFile);
    EXPECT_EQ(S.DROPTYPE, c.type);
    EXPECT_EQ(S.USERNAME, "ANN LEE");
    EXPECT_EQ(S.BAUD, 1);
    EXPECT_EQ(S.NODE, c.node);
  }
  // Line 1 takes %NODE% too; without NODE= it stays as written.
  doortest::Write(dir_ / "DOOR.CFG", "node%node%/DORINFO1.DEF\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  ResetSession();
  SetCommandLine("DOOR.CFG NODE=07");
  StartDoor();
  EXPECT_EQ(S.DROPFILE, "node07/DORINFO1.DEF");
  EXPECT_EQ(WithNode("/srv/NODE%NODE%/x/%Node%"), "/srv/NODE07/x/07");
  ResetSession();
  win::WinResetAll();
  SetCommandLine("DOOR.CFG");
  EXPECT_THROW(StartDoor(), dos::ProgramEnd);
  EXPECT_EQ(Row(1), "Could not find ( node%node%/DORINFO1.DEF )!");
  EXPECT_EQ(WithNode("/srv/NODE%NODE%"), "/srv/NODE%NODE%");
}

TEST_F(StartDoorToday, RefusedOptions) {
  doortest::Write(dir_ / "DOOR.CFG", "DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  const std::pair<const char*, const char*> cases[] = {
      {"DOOR.CFG NODE=../1", "NODE=../1 is no node number: give one to four digits (NODE=1)"},
      {"DOOR.CFG DROP= LOCAL", "DROP= needs the drop file's path"},
  };
  for (const auto& [line, message] : cases) {
    win::WinResetAll();
    SetCommandLine(line);
    EXPECT_THROW(StartDoor(), dos::ProgramEnd) << line;
    EXPECT_EQ(Row(1), message);
    EXPECT_EQ(Attr(1, 1), 0x0C);
  }
}

}  // namespace
