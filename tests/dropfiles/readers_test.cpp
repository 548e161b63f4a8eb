// The readers: each drop-file type's lines or record fields into the session.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/dropfiles/dropfile_fixture.h"

namespace {

using droptest::DropFileTest;
using droptest::Join;
using droptest::Record;
using droptest::With;
using Mock = com::testing::MockDevice;

// What a case looks at after its reader ran.
using Check = std::function<void(Mock& com1, Mock& com2)>;

// One row of a reader's table. `lines` is laid over the base file by With, whose keys count from
// 1; a key past the base's end makes the file longer, so {31, "57600"} on a 29-line base gives 31
// lines. A row with no changes runs the base file itself.
struct Case {
  const char* what;
  std::map<int, std::string> lines;  // changes to the base file
  Check check;
  std::function<void()> before = [] {};
};

// Adds a table runner to the fixture, so that each row of a table starts from a fresh session and
// fresh mock ports.
class ReaderTest : public DropFileTest {
 protected:
  // Runs each row through the same steps: rebuild the fixture, preset the session, write the
  // changed file, read it, then check S and the two mock devices. `name` becomes both the file's
  // name on disk and S.DROPFILE.
  void RunCases(droptest::Reader reader, const char* name, const std::vector<std::string>& base,
                const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The framework has already called SetUp once before the test body and calls TearDown once
      // after it, so tearing down first keeps the calls paired. New mock devices are made each
      // time, so an `opens` count of 1 belongs to this row alone.
      TearDown();
      SetUp();
      c.before();
      // Read returns true when the reader ended the program. The session is then incomplete, so
      // the assertion leaves RunCases before the row's check, and the rows after it do not run
      // either.
      ASSERT_FALSE(Read(reader, name, Join(With(base, c.lines))));
      c.check(*com_[1], *com_[2]);
    }
  }
};

const std::vector<std::string> kDoorSys = {
    "COM0:",           "2400",         "8",          "3",           "N",
    "Y",               "N",            "Y",          "N",           "JOHN DOE",
    "SPRINGFIELD, IL", "217-555-1234", "217-555-98", "SECRET",      "20",
    "5",               "01-02-1993",   "3600",       "60",          "GR",
    "23",              "Y",            "ABC",        "2",           "12-31-1999",
    "42",              "Z",            "3",          "4",           "12345",
    "100000"};

TEST_F(ReaderTest, DoorSys) {
  RunCases(ReadDoorSys, "DOOR.SYS", kDoorSys, {
      {"COM0: is a local call whatever line 2 says", {},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"COM1: opens the port at line 2's rate", {{1, "COM1:"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 2400);
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.opens, 1);
         EXPECT_EQ(c1.settings.rate, 2400);
         EXPECT_EQ(c1.settings.dataBits, 8);
       }},
      {"line 5 Y on a remote call means 19200", {{1, "COM1:"}, {5, "Y"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 19200);
         EXPECT_EQ(c1.settings.rate, 19200);
       }},
      {"line 5 Y on a local call is ignored", {{5, "Y"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"line 3 7 opens 7 data bits, even parity", {{1, "COM1:"}, {3, "7"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.DATABITS, 7);
         EXPECT_EQ(c1.settings.dataBits, 7);
         // Parity is not a line of the file: it follows from the data bits. In the mock's settings
         // 2 stands for even parity.
         EXPECT_EQ(c1.settings.parity, 2);
       }},
      {"JOHN DOE: both halves keep the blank", {},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.USERNAME, "JOHN DOE");
         // The blank between the names ends up in both halves. Code that compares or joins
         // FIRSTNAME and LASTNAME must allow for it; the PCBOARD.SYS and DORINFO readers leave it
         // out.
         EXPECT_EQ(S.FIRSTNAME, "JOHN ");
         EXPECT_EQ(S.LASTNAME, " DOE");
       }},
      {"a one-word name fills both halves", {{10, "JOHN"}},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.FIRSTNAME, "JOHN");
         EXPECT_EQ(S.LASTNAME, "JOHN");
       }},
      {"node 3 is read as 1; the common end", {},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.NODE, 1);
         EXPECT_EQ(S.FGCOLOR, 7);
         EXPECT_EQ(S.SYSOPNAME, "SAM SYSOP");
         EXPECT_EQ(S.TIMEALLOWED, 60);
         EXPECT_EQ(S.LOGOFFMINUTE, 12 * 60 + 60);
         EXPECT_EQ(S.TIMELEFT, 60);
         EXPECT_EQ(S.STARTTIME, "12:00");
       }},
      {"flags Y set -1 and N never clears", {},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.DISPLAY, -1);
         EXPECT_EQ(S.PRINTER, -1);  // set before, line 7 N
         EXPECT_EQ(S.PAGEBELL, -1);
         EXPECT_EQ(S.CALLERALARM, 0);
       },
       [] { S.PRINTER = -1; }},
      {"every other field, fixed widths padded", {},
       [](Mock&, Mock&) {
         // These fields have a fixed width and are filled with blanks on the right: "SPRINGFIELD,
         // IL" is 15 characters and gets 9 blanks to make 24. Comparing through str() makes the
         // padding part of the test.
         EXPECT_EQ(S.CITY.str(), "SPRINGFIELD, IL         ");  // read whole, comma kept
         EXPECT_EQ(S.HOMEPHONE.str(), "217-555-1234 ");
         EXPECT_EQ(S.DATAPHONE.str(), "217-555-98   ");
         EXPECT_EQ(S.PASSWORD.str(), "SECRET      ");
         EXPECT_EQ(S.SECURITY, 20);
         EXPECT_EQ(S.NUMTIMESON, 5);
         EXPECT_EQ(S.LASTDATEON.str(), "01-02-1993          ");
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.PAGELEN, 23);
         EXPECT_EQ(S.EXPERT.str(), "Y");
         EXPECT_EQ(S.CONFERENCES.str(), "ABC" + std::string(47, ' '));
         EXPECT_EQ(S.CONFERENCE, 2);
         EXPECT_EQ(S.EXPIRATION.str(), "12-31-1999");
         EXPECT_EQ(S.USERRECNO, 42);
         EXPECT_EQ(S.PROTOCOL.str(), "Z    ");
         EXPECT_EQ(S.UPFILES, 3);
         EXPECT_EQ(S.DLFILES, 4);
         EXPECT_EQ(S.DLBYTES, 12345);
         EXPECT_EQ(S.BYTELIMIT, 100000);
       }},
      {"line 20 other than GR is no graphics", {{20, "gr"}},
       [](Mock&, Mock&) { EXPECT_EQ(S.GRAPHICS, 0); }},
      {"non-digits where numbers stand give 0", {{16, "LOTS"}, {21, "x"}},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.NUMTIMESON, 0);
         EXPECT_EQ(S.PAGELEN, 0);
       }},
      {"plain and printed numbers, flags in any case", {{2, " 2400 "}, {1, "COM1:"}, {6, "y"}, {15, " 20 "}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(c1.settings.rate, 2400);
         EXPECT_EQ(S.SECURITY, 20);
         EXPECT_EQ(S.DISPLAY, 0);  // only "Y" sets it
       }},
      {"a name of 200 characters", {{10, std::string(120, 'A') + " " + std::string(79, 'B')}},
       [](Mock&, Mock&) {
         // 120 letters, a blank and 79 letters make 200. The halves are 121 and 80 long because
         // both keep the blank, and nothing is cut to a fixed width.
         EXPECT_EQ(S.USERNAME.size(), 200u);
         EXPECT_EQ(S.FIRSTNAME, std::string(120, 'A') + " ");
         EXPECT_EQ(S.LASTNAME, " " + std::string(79, 'B'));
       }},
  });
}

// The lines past the end read as empty; the file is marked as not read
// whole (it is not written back).
// Read as the BBSes' own door kits read it; the shift that reaches the
// level stops the start-up.
TEST_F(ReaderTest, ACommaInsideAnItemShiftsTheLaterItems) {
  ASSERT_TRUE(Read(ReadDoorSys, "DOOR.SYS", Join(With(kDoorSys, {{12, "217,555"}}))));
  EXPECT_EQ(S.HOMEPHONE.str(), "217          ");
  EXPECT_EQ(S.DATAPHONE.str(), "555          ");
  EXPECT_EQ(S.PASSWORD.str(), "217-555-98  ");
  EXPECT_EQ(doortest::Row(1), "Drop file ( DOOR.SYS ) line 15 holds \"SECRET\", not a security level!");
}

TEST_F(ReaderTest, DoorSysThatEndsEarlyReadsEmptyLines) {
  std::vector<std::string> lines(kDoorSys.begin(), kDoorSys.begin() + 19);
  // Preset so that a missing line can be told from a skipped one: the field must come out as 50
  // blanks, not keep "OLD".
  S.CONFERENCES = "OLD";
  ASSERT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(lines, "\n")));
  EXPECT_EQ(S.USERNAME, "JOHN DOE");
  EXPECT_EQ(S.SECURITY, 20);
  EXPECT_EQ(S.TIMEALLOWED, 60);
  EXPECT_EQ(S.GRAPHICS, 0);
  EXPECT_EQ(S.CONFERENCES.str(), std::string(50, ' '));
  EXPECT_EQ(S.BYTELIMIT, 0);
  // Holds the number of the first missing line: 19 lines are there, so 20. A file read whole
  // leaves it at 0.
  EXPECT_EQ(S.DROPFILESHORT, 20);
}

const std::vector<std::string> kCallInfo = {
    "JOHN DOE",   "3",         "SPRINGFIELD, IL", "20",           "60",
    "COLOR",      "SECRET",    "42",              "15",           "ABCDE",
    "eleven",     "CONFS",     "7",               "1234.5",       "100000",
    "5000",       "217-555-1234", "01-02-1993",   "NOVICE",       "Z",
    "01-01-1993", "5",         "23",              "9",            "3",
    "4",          "8",         "REMOTE",          "COM1"};

TEST_F(ReaderTest, CallInfo) {
  RunCases(ReadCallInfo, "CALLINFO.BBS", kCallInfo, {
      {"remote: rate code 3 and the port from line 29", {},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 9600);
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.opens, 1);
         EXPECT_EQ(c1.settings.rate, 9600);
       }},
      {"line 28 LOCAL wins over rate code 4 and line 29", {{2, "4"}, {28, "LOCAL"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"line 29's last character is the port", {{29, "COM2"}, {2, "5"}},
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.COMNUM, 2);
         EXPECT_EQ(c1.opens, 0);
         EXPECT_EQ(c2.opens, 1);
         EXPECT_EQ(c2.settings.rate, 38400);
       }},
      {"line 27 7: 7 data bits", {{27, "7"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.DATABITS, 7);
         EXPECT_EQ(c1.settings.dataBits, 7);
         EXPECT_EQ(c1.settings.parity, 2);
       }},
      {"a code beyond the table: the rate of line 31", {{2, "7"}, {30, "x"}, {31, "57600"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 57600);
         EXPECT_EQ(c1.settings.rate, 57600);
       },
       [] { S.BAUD = 1200; }},
      {"any other code as well", {{2, "-1"}, {31, "14400"}},
       [](Mock& c1, Mock&) { EXPECT_EQ(c1.settings.rate, 14400); }},
      {"fields, name split and the cleared bells", {},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.FIRSTNAME, "JOHN ");
         EXPECT_EQ(S.LASTNAME, " DOE");
         EXPECT_EQ(S.CITY.str(), "SPRINGFIELD, IL         ");
         EXPECT_EQ(S.SECURITY, 20);
         EXPECT_EQ(S.TIMEALLOWED, 60);
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.PASSWORD.str(), "SECRET      ");
         EXPECT_EQ(S.USERRECNO, 42);
         EXPECT_EQ(S.WCFIELD9, 15);
         EXPECT_EQ(S.WCFIELD10.str(), "ABCDE");
         EXPECT_EQ(S.CONFERENCES.str(), "CONFS" + std::string(45, ' '));
         EXPECT_EQ(S.WCFIELD13, 7);
         EXPECT_EQ(S.WCFIELD14, 1234.5);
         EXPECT_EQ(S.BYTELIMIT, 100000);
         EXPECT_EQ(S.DLBYTES, 5000);
         EXPECT_EQ(S.HOMEPHONE.str(), "217-555-1234 ");
         EXPECT_EQ(S.LASTDATEON.str(), "01-02-1993          ");
         EXPECT_EQ(S.EXPERT.str(), "N");
         EXPECT_EQ(S.PROTOCOL.str(), "Z    ");
         EXPECT_EQ(S.WCFIELD21.str(), "01-01-1993");
         EXPECT_EQ(S.NUMTIMESON, 5);
         EXPECT_EQ(S.PAGELEN, 23);
         EXPECT_EQ(S.WCFIELD24, 9);
         EXPECT_EQ(S.UPFILES, 3);
         EXPECT_EQ(S.DLFILES, 4);
         EXPECT_EQ(S.DATABITS, 8);
         // Both bells were preset to -1 and must be cleared, the opposite of the DOOR.SYS reader,
         // which leaves a set flag as it was.
         EXPECT_EQ(S.PAGEBELL, 0);
         EXPECT_EQ(S.CALLERALARM, 0);
         EXPECT_EQ(S.NODE, 1);
       },
       [] {
         S.PAGEBELL = -1;
         S.CALLERALARM = -1;
       }},
      {"MONO and EXPERT", {{6, "MONO"}, {19, "EXPERT"}},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.GRAPHICS, 0);
         EXPECT_EQ(S.EXPERT.str(), "Y");
       }},
  });
}

TEST_F(ReaderTest, CallInfoRateCodes) {
  // The codes do not rise with the rates: 0 is 2400 while 1 is 300, and both 5 and 6 give 38400.
  // The rate therefore cannot be worked out from the code, nor can the code be found again from
  // the rate alone.
  const std::pair<const char*, int32_t> codes[] = {
      {"0", 2400}, {"1", 300}, {"2", 1200}, {"3", 9600}, {"4", 19200}, {"5", 38400}, {"6", 38400}};
  for (const auto& [code, rate] : codes) {
    SCOPED_TRACE(code);
    TearDown();
    SetUp();
    ASSERT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(With(kCallInfo, {{2, code}}))));
    EXPECT_EQ(S.BAUD, rate);
  }
}

const std::vector<std::string> kDorInfo = {
    "VERIDIAL BBS", "SAM", "SYSOP", "COM1", "0 BAUD,N,8,1", "0",
    "JOHN",         "DOE", "SPRINGFIELD", "1", "20", "60"};

TEST_F(ReaderTest, DorInfo) {
  RunCases(ReadDorInfo, "DORINFO1.DEF", kDorInfo, {
      {"0 BAUD is a local call", {},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"19200 BAUD,E,7,1: rate and 7 data bits", {{5, "19200 BAUD,E,7,1"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 19200);
         EXPECT_EQ(S.DATABITS, 7);
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.settings.rate, 19200);
         EXPECT_EQ(c1.settings.dataBits, 7);
       }},
      {"port from the 4th character of line 4", {{4, "COM2"}, {5, "2400 BAUD,N,8,1"}},
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.COMNUM, 2);
         EXPECT_EQ(c1.opens, 0);
         EXPECT_EQ(c2.settings.rate, 2400);
         EXPECT_EQ(S.DATABITS, 8);
       }},
      {"57600 BAUD-R,N,8,1: the rate and the comma fields", {{5, "57600 BAUD-R,N,8,1"}},
       [](Mock& c1, Mock&) {
         // The rate is the text before the first blank. "BAUD-R" is two characters longer than
         // "BAUD", so the data bits have to be found by counting commas; a fixed distance from the
         // rate would hit the wrong character.
         EXPECT_EQ(S.BAUD, 57600);
         EXPECT_EQ(S.DATABITS, 8);
         EXPECT_EQ(c1.settings.rate, 57600);
         EXPECT_EQ(c1.settings.dataBits, 8);
       }},
      {"38400 BAUD-R,E,7,1", {{5, "38400 BAUD-R,E,7,1"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.DATABITS, 7);
         EXPECT_EQ(c1.settings.dataBits, 7);
         EXPECT_EQ(c1.settings.parity, 2);
       }},
      {"COM0 is local whatever line 5 says", {{4, "COM0"}, {5, "9600 BAUD,N,8,1"}},
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens + c2.opens, 0);
       }},
      {"no blank on line 5: the whole line is the rate", {{5, "2400"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 2400);
         EXPECT_EQ(S.DATABITS, 8);
         EXPECT_EQ(c1.settings.rate, 2400);
       }},
      {"the name from lines 7 and 8, the other fields", {},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.USERNAME, "JOHN DOE");
         // The two names come from lines of their own, so neither half carries a blank; USERNAME
         // is the two joined with one.
         EXPECT_EQ(S.FIRSTNAME, "JOHN");
         EXPECT_EQ(S.LASTNAME, "DOE");
         EXPECT_EQ(S.CITY.str(), "SPRINGFIELD             ");
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.SECURITY, 20);
         EXPECT_EQ(S.TIMEALLOWED, 60);
         EXPECT_EQ(S.LOGOFFMINUTE, 780);
         EXPECT_EQ(S.PAGEBELL, 0);
         EXPECT_EQ(S.CALLERALARM, 0);
         EXPECT_EQ(S.NODE, 1);
         EXPECT_EQ(S.FGCOLOR, 7);
       },
       [] { S.PAGEBELL = -1; }},
      {"graphics numbers beyond 1 are kept", {{10, "2"}},
       [](Mock&, Mock&) { EXPECT_EQ(S.GRAPHICS, 2); }},
  });
}

// A 14.x record of a remote caller on COM1.
Record Pcb14() {
  // Starts from 128 blanks and writes fields over them at offsets counted from 0, so text shorter
  // than its field is already padded. The result is returned by value, and each row then changes
  // its own copy, as in Pcb14().Text(125, "2").
  Record r;
  r.Text(0, "-1").Text(2, " 0").Text(4, "-1").Text(6, " 0").Text(8, " ").Text(11, "Y");
  r.Text(13, " 9600").Text(18, "14400").Int16(23, 77).Text(40, "SECRET      ");
  r.Int16(54, 20).Int16(63, 1000).Char(65, 5).Int16(78, 30);
  r.Text(84, "JOHN Q PUBLIC").Int16(109, 45).Char(111, 3).Int32(121, 0x12345678).Text(125, "1");
  return r;
}

struct PcbCase {
  const char* what;
  // Held by value on purpose: the setters return a reference into the temporary that Pcb14() or
  // Pcb12() made, and that temporary is gone once the table is built.
  Record rec;
  Check check;
  std::function<void()> before = [] {};
};

// The record has two places for a rate, offsets 13 and 18, and the port digit at 125. The first
// rows settle their order: "Local" at 18 or a port digit of 0 or blank makes the call local;
// otherwise 13 is used unless it is zero, and then 18.
TEST_F(ReaderTest, PcbSys14) {
  const std::vector<PcbCase> cases = {
      {"offset 13 \" 9600\" wins over 18 \"14400\"", Pcb14(),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 9600);
         EXPECT_EQ(S.COMPORT, "COM1:");
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.settings.rate, 9600);
       }},
      {"offset 13 \"    0\" takes 18 \"14400\"", Pcb14().Text(13, "    0"),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 14400);
         EXPECT_EQ(c1.settings.rate, 14400);
       }},
      {"offset 18 \"Local\" is local whatever 13 says", Pcb14().Text(18, "Local"),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"port digit 0 is local", Pcb14().Text(125, "0"),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(S.COMPORT, "COM0:");
         EXPECT_EQ(c1.opens, 0);
       }},
      {"port digit blank is local", Pcb14().Text(125, " "),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         // COMPORT is built around the digit exactly as the record has it, so a blank gives "COM
         // :" and a 0 gives "COM0:", although both mean a local session.
         EXPECT_EQ(S.COMPORT, "COM :");
         EXPECT_EQ(c1.opens, 0);
       }},
      {"port digit 2", Pcb14().Text(125, "2"),
       [](Mock&, Mock& c2) {
         EXPECT_EQ(S.COMNUM, 2);
         EXPECT_EQ(c2.opens, 1);
       }},
      {"JOHN Q PUBLIC splits at the first blank", Pcb14(),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.USERNAME, "JOHN Q PUBLIC");
         EXPECT_EQ(S.FIRSTNAME, "JOHN");
         // Only the first blank splits the name, and it is dropped, so the middle initial goes
         // into LASTNAME.
         EXPECT_EQ(S.LASTNAME, "Q PUBLIC");
       }},
      {"a one-word name leaves LASTNAME", Pcb14().Text(84, std::string(25, ' ')).Text(84, "SYSOP"),
       [](Mock&, Mock&) {
         // The row blanks all 25 characters before it writes the new name. Writing "SYSOP"
         // straight over "JOHN Q PUBLIC" would give "SYSOPQ PUBLIC".
         EXPECT_EQ(S.USERNAME, "SYSOP");
         EXPECT_EQ(S.FIRSTNAME, "SYSOP");
         EXPECT_EQ(S.LASTNAME, "KEPT");
       },
       [] { S.LASTNAME = "KEPT"; }},
      {"offset 54 holding 20 gives WCFIELD9 60; the binary fields", Pcb14(),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.WCFIELD9, 60);
         EXPECT_EQ(S.USERRECNO, 77);
         EXPECT_EQ(S.BYTELIMIT, 1000);
         EXPECT_EQ(S.CONFERENCE, 5);
         EXPECT_EQ(S.NODE, 3);
         // The four bytes all differ, so a wrong width or byte order would show. LOGOFFMINUTE
         // below is noon plus the 45 minutes at offset 109: 720 + 45 = 765.
         EXPECT_EQ(S.PCBCARRY, 0x12345678);
         EXPECT_EQ(S.PASSWORD.str(), "SECRET      ");
         EXPECT_EQ(S.TIMEALLOWED, 45);
         EXPECT_EQ(S.LOGOFFMINUTE, 765);
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.DATABITS, 8);
         EXPECT_EQ(S.FGCOLOR, 7);
       }},
      {"negative int16 fields", Pcb14().Int16(23, -2).Int16(63, -1),
       [](Mock&, Mock&) {
         // The 16-bit fields are signed: read as unsigned, the bytes of -2 would come out as
         // 65534.
         EXPECT_EQ(S.USERRECNO, -2);
         EXPECT_EQ(S.BYTELIMIT, -1);
       }},
      {"offset 11 \"7\": no graphics, 7 data bits, even parity", Pcb14().Text(11, "7"),
       [](Mock& c1, Mock&) {
         // One character at offset 11 settles both graphics and data bits: "Y" gives graphics with
         // 8 bits, "7" gives 7 bits without graphics, and "N" gives 8 bits without graphics.
         EXPECT_EQ(S.GRAPHICS, 0);
         EXPECT_EQ(S.DATABITS, 7);
         EXPECT_EQ(c1.settings.dataBits, 7);
         EXPECT_EQ(c1.settings.parity, 2);
       }},
      {"offset 11 other: no graphics, 8 bits", Pcb14().Text(11, "N"),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.GRAPHICS, 0);
         EXPECT_EQ(S.DATABITS, 8);
       }},
      {"flags from the number texts", Pcb14(),
       [](Mock&, Mock&) {
         // A flag is a two-character number here, not Y or N: offsets 0 and 4 hold "-1", offsets 2
         // and 6 hold " 0".
         EXPECT_EQ(S.DISPLAY, -1);
         EXPECT_EQ(S.PRINTER, 0);
         EXPECT_EQ(S.PAGEBELL, -1);
         EXPECT_EQ(S.CALLERALARM, 0);
         EXPECT_EQ(S.SYSOPNEXT, 0);
         EXPECT_EQ(S.EXITAFTER, 0);
       }},
      {"N at 8: sysop next", Pcb14().Text(8, "N"),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.SYSOPNEXT, -1);
         EXPECT_EQ(S.EXITAFTER, 0);
       }},
      {"X at 8: exit after; a blank leaves set flags", Pcb14().Text(8, "X"),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.EXITAFTER, -1);
         EXPECT_EQ(S.SYSOPNEXT, -1);
       },
       [] { S.SYSOPNEXT = -1; }},
      // Past the end of a short file text reads as blanks, numbers as zero.
      {"100 bytes: no port digit, so local; no node, carry or time", Pcb14().Cut(100),
       [](Mock& c1, Mock&) {
         // The cut removes offsets 100 and up, which takes the minutes at 109, the node at 111,
         // the carry at 121 and the port digit at 125. The name starts at 84 and is 13 characters
         // long, so it ends at 96 and survives.
         EXPECT_EQ(S.COMPORT, "COM :");
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(c1.opens, 0);
         EXPECT_EQ(S.USERNAME, "JOHN Q PUBLIC");
         EXPECT_EQ(S.USERRECNO, 77);
         EXPECT_EQ(S.TIMEALLOWED, 0);
         EXPECT_EQ(S.LOGOFFMINUTE, 720);
         EXPECT_EQ(S.NODE, 0);
         EXPECT_EQ(S.PCBCARRY, 0);
       }},
      {"110 bytes: the time field's low byte only", Pcb14().Int16(109, 0x012D).Cut(110),
       [](Mock&, Mock&) {
         // 0x012D is 301, stored low byte first. Only offset 109 with 0x2D is left in the file,
         // and the missing high byte counts as zero, which gives 45.
         EXPECT_EQ(S.TIMEALLOWED, 45);
         EXPECT_EQ(S.NODE, 0);
       }},
      {"24 bytes: half a record number, no password or name", Pcb14().Int16(23, 0x0163).Cut(24),
       [](Mock&, Mock&) {
         // Works like the time field above: 0x0163 is 355, but only its low byte 0x63 at offset 23
         // is inside the 24 bytes, so 99 is read.
         EXPECT_EQ(S.USERRECNO, 99);
         EXPECT_EQ(S.BYTELIMIT, 0);
         EXPECT_EQ(S.WCFIELD9, 0);
         EXPECT_EQ(S.CONFERENCE, 0);
         EXPECT_EQ(S.PASSWORD.str(), std::string(12, ' '));
         EXPECT_EQ(S.USERNAME, "");
         EXPECT_EQ(S.BAUD, 1);
       }},
  };
  for (const PcbCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    S.DROPTYPE = "PCB14";
    c.before();
    // The record goes to the file as raw bytes, without Join or With, so these rows need a loop of
    // their own in place of RunCases.
    ASSERT_FALSE(Read(ReadPcbSys14, "PCBOARD.SYS", c.rec.bytes));
    c.check(*com_[1], *com_[2]);
  }
}

TEST_F(ReaderTest, PcbSysOfNulBytesAsksForPortZero) {
  // A NUL port digit is neither "0" nor a blank, and no rate is given: the
  // record asks for a remote call on no port, which the port set-up refuses.
  EXPECT_TRUE(Read(ReadPcbSys14, "PCBOARD.SYS", std::string(128, '\0')));
  // BAUD is 0 here and not 1: the session was not taken for a local one, which is why the port
  // set-up is reached and fails.
  EXPECT_EQ(S.BAUD, 0);
  EXPECT_EQ(S.COMNUM, 0);
  EXPECT_EQ(doortest::Row(1), "Error -1 opening comm port");
}

// The older layout puts the same kind of data at other offsets: the rate at 10, the name at 14,
// the record number at 70, and the time as a 4-byte float of seconds at 76. No port is stored in
// it.
Record Pcb12() {
  Record r;
  r.Text(0, " 0").Text(2, " 0").Text(4, "-1").Text(6, "-1").Text(8, "  ").Text(10, "2400");
  r.Text(14, "JOHN Q PUBLIC").Text(56, "N ").Int16(70, 99).Float32(76, 2730.0F);
  return r;
}

TEST_F(ReaderTest, PcbSys12) {
  // In the row with four 0xFF bytes at offset 76, the bytes form a NaN. Converting a NaN to an
  // integer is undefined in C++, so the reader has to catch it first and give 0 minutes.
  const std::vector<PcbCase> cases = {
      {"PCB121: rate at 10 on COM1", Pcb12(),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 2400);
         EXPECT_EQ(S.COMPORT, "COM1:");
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.settings.rate, 2400);
       }},
      {"a rate beginning L is local", Pcb12().Text(10, "Locl"),
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens, 0);
       }},
      {"fields; seconds become whole minutes", Pcb12(),
       [](Mock&, Mock&) {
         EXPECT_EQ(S.USERNAME, "JOHN Q PUBLIC");
         EXPECT_EQ(S.FIRSTNAME, "JOHN");
         EXPECT_EQ(S.LASTNAME, "Q PUBLIC");
         EXPECT_EQ(S.USERRECNO, 99);
         EXPECT_EQ(S.TIMEALLOWED, 45);  // 2730 s = 45.5 min
         EXPECT_EQ(S.GRAPHICS, 0);
         EXPECT_EQ(S.PAGEBELL, -1);
         EXPECT_EQ(S.DISPLAY, 0);
         // Not in the 12.x record: left as they were.
         EXPECT_EQ(S.PASSWORD.str(), "KEEP        ");
         // The row presets these three fields, and the reader must not touch them. "KEEP" comes
         // back with 8 blanks because PASSWORD pads to 12 on assignment.
         EXPECT_EQ(S.WCFIELD9, 9);
         EXPECT_EQ(S.NODE, 4);
       },
       [] {
         S.PASSWORD = "KEEP";
         S.WCFIELD9 = 9;
         S.NODE = 4;
       }},
      {"graphics field starting Y", Pcb12().Text(56, "YE"),
       [](Mock&, Mock&) { EXPECT_EQ(S.GRAPHICS, 1); }},
      {"X at 8", Pcb12().Text(8, "X "),
       [](Mock&, Mock&) { EXPECT_EQ(S.EXITAFTER, -1); }},
      {"a time field that is not a number counts as none", Pcb12().Text(76, "\xff\xff\xff\xff"),
       [](Mock&, Mock&) { EXPECT_EQ(S.TIMEALLOWED, 0); }},
      {"71 bytes: half a record number, no time", Pcb12().Int16(70, 0x0163).Cut(71),
       [](Mock&, Mock&) {
         // 71 bytes end with offset 70, the low byte 0x63 of the record number, so 99 is read; the
         // float at 76 is missing altogether and counts as 0.
         EXPECT_EQ(S.USERRECNO, 99);
         EXPECT_EQ(S.TIMEALLOWED, 0);
         EXPECT_EQ(S.USERNAME, "JOHN Q PUBLIC");
       }},
  };
  for (const PcbCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    S.DROPTYPE = "PCB121";
    c.before();
    ASSERT_FALSE(Read(ReadPcbSys12, "PCBOARD.SYS", c.rec.bytes));
    c.check(*com_[1], *com_[2]);
  }
  TearDown();
  SetUp();
  // The record names no port, so the type does: PCB121 means COM1 and PCB122 means COM2. The
  // fixture is rebuilt first so that the count of opens on COM2 starts anew.
  S.DROPTYPE = "PCB122";
  ASSERT_FALSE(Read(ReadPcbSys12, "PCBOARD.SYS", Pcb12().bytes));
  EXPECT_EQ(S.COMPORT, "COM2:");
  EXPECT_EQ(S.COMNUM, 2);
  EXPECT_EQ(com_[2]->opens, 1);
}

TEST_F(ReaderTest, MissingDropFileEndsWithAMessage) {
  const std::pair<const char*, droptest::Reader> readers[] = {
      {"DOOR.SYS", ReadDoorSys},      {"CALLINFO.BBS", ReadCallInfo}, {"DORINFO1.DEF", ReadDorInfo},
      {"PCBOARD.SYS", ReadPcbSys14},  {"PCBOARD.SYS", ReadPcbSys12}};
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    // Uses a DOS path into a directory that does not exist, and Run in place of Read, because Read
    // would create the file. The last check makes sure the reader did not create the directory
    // while looking.
    S.DROPFILE = std::string("GONE\\") + name;
    EXPECT_TRUE(Run(reader));
    EXPECT_EQ(doortest::Row(1), std::string("Could not find ( GONE\\") + name + " )!");
    // In a DOS text attribute 0x0C is light red on black, the colour of a message that stops the
    // start-up.
    EXPECT_EQ(doortest::Attr(1, 1), 0x0C);
    EXPECT_EQ(com_[1]->opens + com_[2]->opens, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "GONE"));
  }
}

TEST_F(ReaderTest, DropFileNameMatchesIgnoringCase) {
  // Writes the file itself and calls Run, since Read would use one spelling both for the file on
  // disk and for S.DROPFILE.
  doortest::Write(dir_ / "door.sys", Join(kDoorSys));
  S.DROPFILE = "DOOR.SYS";
  ASSERT_FALSE(Run(ReadDoorSys));
  EXPECT_EQ(S.USERNAME, "JOHN DOE");
}

TEST_F(ReaderTest, GarbageAndHugeFilesGiveASession) {
  std::string garbage;
  // 7919 is odd, so the low byte passes through all 256 values once in every 256 steps: 0, 239,
  // 222 and so on. The bytes look random but are the same on each run, so a failure can be
  // repeated.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  std::vector<std::string> many(10000, "9");
  many[0] = "COM0:";
  const std::pair<const char*, std::string> files[] = {
      {"binary garbage", garbage},
      {"NUL bytes", std::string(300, '\0')},
      {"10 000 lines", Join(many)},
  };
  const std::pair<const char*, droptest::Reader> readers[] = {
      {"DOOR.SYS", ReadDoorSys},     {"CALLINFO.BBS", ReadCallInfo}, {"DORINFO1.DEF", ReadDorInfo},
      {"PCBOARD.SYS", ReadPcbSys14}, {"PCBOARD.SYS", ReadPcbSys12}};
  for (const auto& [what, bytes] : files) {
    for (const auto& [name, reader] : readers) {
      SCOPED_TRACE(std::string(what) + " as " + name);
      TearDown();
      SetUp();
      // A port that cannot be had ends the start-up with the port's message;
      // either way the reader ends normally.
      com::testing::RegisterMock("droptest1", nullptr);
      // With no device behind the names, a file that happens to ask for COM1 or COM2 takes the
      // failing path. SetUp registers both again for the next round.
      com::testing::RegisterMock("droptest2", nullptr);
      if (Read(reader, name, bytes)) {
        EXPECT_NE(doortest::Row(1), "");
      } else {
        // The colour is set in the part all readers share at their end, so a 7 shows that the
        // reader got through the whole file. If it ended the program instead, there must be a
        // message on the first row.
        EXPECT_EQ(S.FGCOLOR, 7);
      }
    }
  }
}

TEST_F(ReaderTest, WholeFilesAreMarkedSo) {
  const struct {
    droptest::Reader reader;
    const char* name;
    // CALLINFO.BBS is changed to LOCAL because its last line is the port: for a local call that
    // line does not count, so leaving it out must not matter to the session.
    std::vector<std::string> lines;
  } files[] = {{ReadDoorSys, "DOOR.SYS", kDoorSys}, {ReadCallInfo, "CALLINFO.BBS", With(kCallInfo, {{28, "LOCAL"}})},
               {ReadDorInfo, "DORINFO1.DEF", kDorInfo}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(Read(f.reader, f.name, Join(f.lines)));
    EXPECT_EQ(S.DROPFILESHORT, 0);
    TearDown();
    SetUp();
    // DORINFOn.DEF's last line, the minutes, is checked: without it the
    // start-up stops (FieldsThatDoNotFitStopTheStartUp).
    std::vector<std::string> less(f.lines.begin(), f.lines.end() - 1);
    // The expected result depends on the reader: true only for ReadDorInfo, false for the other
    // two, which treat the missing last line as empty.
    EXPECT_EQ(Read(f.reader, f.name, Join(less)), f.reader == ReadDorInfo);
    // With the last of n lines gone, the first missing line is number n, so 31, 29 and 12 are
    // expected. The mark is set even when the reader goes on to end the program.
    EXPECT_EQ(S.DROPFILESHORT, static_cast<int>(f.lines.size()));
  }
}

// A file of another form, or one with a line left out, stops the start-up
// before the port opens, naming the file, the line and what it holds.
TEST_F(ReaderTest, FieldsThatDoNotFitStopTheStartUp) {
  const struct {
    droptest::Reader reader;
    const char* name;
    const std::vector<std::string>* base;
    std::map<int, std::string> lines;
    const char* message;  // after "Drop file ( NAME ) line "
  } cases[] = {
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{1, "9600"}}, "1 holds \"9600\", not a port (COM1: or COM0:)!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{1, "COMX:"}}, "1 holds \"COMX:\", not a port (COM1: or COM0:)!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{1, "COM1X"}}, "1 holds \"COM1X\", not a port (COM1: or COM0:)!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{1, "COM1:5"}}, "1 holds \"COM1:5\", not a port (COM1: or COM0:)!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{1, "COM1:"}, {2, "Y"}}, "2 holds \"Y\", not a rate!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{8, "YES"}}, "8 holds \"YES\", not a flag (Y or N)!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{15, "LOTS"}}, "15 holds \"LOTS\", not a security level!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{19, "GR"}}, "19 holds \"GR\", not the minutes left!"},
      {ReadDoorSys, "DOOR.SYS", &kDoorSys, {{15, "\x1b[2J"}}, "15 holds \"?[2J\", not a security level!"},
      {ReadCallInfo, "CALLINFO.BBS", &kCallInfo, {{2, "FAST"}}, "2 holds \"FAST\", not a rate code!"},
      {ReadCallInfo, "CALLINFO.BBS", &kCallInfo, {{4, "SPRINGFIELD"}}, "4 holds \"SPRINGFIELD\", not a security level!"},
      {ReadCallInfo, "CALLINFO.BBS", &kCallInfo, {{5, "COLOR"}}, "5 holds \"COLOR\", not the minutes left!"},
      {ReadCallInfo, "CALLINFO.BBS", &kCallInfo, {{2, "7"}, {31, "fast"}}, "31 holds \"fast\", not a rate!"},
      {ReadDorInfo, "DORINFO1.DEF", &kDorInfo, {{4, "0 BAUD,N,8,1"}}, "4 holds \"0 BAUD,N,8,1\", not a port (COM1 or COM0)!"},
      {ReadDorInfo, "DORINFO1.DEF", &kDorInfo, {{4, "COM1X"}}, "4 holds \"COM1X\", not a port (COM1 or COM0)!"},
      {ReadDorInfo, "DORINFO1.DEF", &kDorInfo, {{5, "BAUD,N,8,1"}}, "5 holds \"BAUD,N,8,1\", not a rate!"},
      {ReadDorInfo, "DORINFO1.DEF", &kDorInfo, {{11, "DOE"}}, "11 holds \"DOE\", not a security level!"},
      {ReadDorInfo, "DORINFO1.DEF", &kDorInfo, {{12, ""}}, "12 holds \"\", not the minutes left!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TearDown();
    SetUp();
    EXPECT_TRUE(Read(c.reader, c.name, Join(With(*c.base, c.lines))));
    EXPECT_EQ(doortest::Row(2).empty() ? doortest::Row(1) : doortest::Row(1) + " " + doortest::Row(2),
              std::string("Drop file ( ") + c.name + " ) line " + c.message);
    EXPECT_EQ(doortest::Attr(1, 1), 0x0C);
    EXPECT_EQ(com_[1]->opens + com_[2]->opens, 0);
  }
  // A file that ends before a field it must hold says so.
  const struct {
    droptest::Reader reader;
    const char* name;
    std::vector<std::string> lines;
    const char* message;
  } ending[] = {
      {ReadDoorSys, "DOOR.SYS", {kDoorSys.begin(), kDoorSys.begin() + 5},
       "Drop file ( DOOR.SYS ) ends before line 6, which should hold a flag (Y or N)!"},
      {ReadCallInfo, "CALLINFO.BBS", With(kCallInfo, {{2, "7"}}),
       "Drop file ( CALLINFO.BBS ) ends before line 31, which should hold a rate!"},
  };
  for (const auto& c : ending) {
    SCOPED_TRACE(c.message);
    TearDown();
    SetUp();
    EXPECT_TRUE(Read(c.reader, c.name, Join(c.lines)));
    EXPECT_EQ(doortest::Row(2).empty() ? doortest::Row(1) : doortest::Row(1) + " " + doortest::Row(2), c.message);
    EXPECT_EQ(com_[1]->opens + com_[2]->opens, 0);
  }
  // Where a field does not count it is not checked: a local call's rate.
  EXPECT_FALSE(Read(ReadDoorSys, "DOOR.SYS", Join(With(kDoorSys, {{2, "LOCAL"}}))));
  EXPECT_FALSE(Read(ReadCallInfo, "CALLINFO.BBS", Join(With(kCallInfo, {{2, "9"}, {28, "LOCAL"}}))));
  EXPECT_FALSE(Read(ReadDorInfo, "DORINFO1.DEF", Join(With(kDorInfo, {{4, "COM0"}, {5, "LOCAL"}}))));
}

// 11 lines, beginning with the comm type, the handle and the rate. Type 0 makes the base local
// even though a handle and a rate are given.
const std::vector<std::string> kDoor32 = {"0",        "1",  "38400", "Some BBS 1.0", "7", "John Doe",
                                          "JD",       "10", "45",    "1",            "3"};

// DOOR32.SYS: the comm type chooses the line (none, a COM port by number, the
// socket the BBS hands over), and no password is there to check.
TEST_F(ReaderTest, Door32) {
  // Static, because the row checks are lambdas without captures and can still name a static
  // variable. The pair must exist before the table is built, since one row writes pair[0] into the
  // file as its handle.
  static int pair[2] = {-1, -1};
  // Gives the reader a real connected socket without any network. The test holds the other end
  // open, so the session's end does not look hung up.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  RunCases(ReadDoor32, "door32.sys", kDoor32, {
      {"comm type 0 is a local session",
       {},
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens + c2.opens, 0);
         EXPECT_EQ(S.USERRECNO, 7);
         EXPECT_EQ(S.USERNAME, "John Doe");
         EXPECT_EQ(S.FIRSTNAME, "John ");
         EXPECT_EQ(S.USERHANDLE, "JD");
         EXPECT_EQ(S.SECURITY, 10);
         EXPECT_EQ(S.TIMEALLOWED, 45);
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.NODE, 3);
         EXPECT_EQ(S.PASSWORD.str(), std::string(12, ' '));
         EXPECT_FALSE(StreamSession());
       }},
      {"comm type 1: the handle is the COM port number",
       {{1, "1"}, {2, "2"}, {3, "19200"}},
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.COMNUM, 2);
         EXPECT_EQ(c1.opens, 0);
         EXPECT_EQ(c2.opens, 1);
         EXPECT_EQ(c2.settings.rate, 19200);
         EXPECT_FALSE(StreamSession());
       }},
      {"comm type 2: the handle is the socket, opened on COM1",
       {{1, "2"}, {2, std::to_string(pair[0])}, {3, "0"}},
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.COMNUM, 1);
         EXPECT_EQ(c1.opens, 0);  // not the COM1 setting's device
         // The session's line is now the descriptor itself, named "fd:" and its number, which is
         // why the mock behind COM1 is never opened although COMNUM is 1.
         EXPECT_EQ(SessionDevice(), "fd:" + std::to_string(pair[0]));
         EXPECT_TRUE(StreamSession());
         EXPECT_EQ(S.BAUD, 38400);  // a rate of 0 is no local session
         EXPECT_EQ(com::ComLastError(1), "");
       }},
      {"ASCII and node 0", {{10, "0"}, {11, "0"}},
       [](Mock&, Mock&) {
         EXPECT_EQ(S.GRAPHICS, 0);
         // Node 0 is raised to 1, while the base's node 3 is kept as it is, unlike the DOOR.SYS
         // reader, which turned a 3 into 1.
         EXPECT_EQ(S.NODE, 1);
       }},
  });
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
