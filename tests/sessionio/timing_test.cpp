// Time left, across midnight; chat time given back; the warnings as the
// next text shows them; the status rows cell by cell.
#include <functional>

#include "fixture.h"
#include "sessionio/output.h"

namespace siotest {
namespace {

using Timing = SessionTest;

TEST_F(Timing, TimeLeftSameDayAndAcrossMidnight) {
  struct Case {
    const char* name;
    int startH, startM;  // log-on (StartTimeLimit), or -1: LOGOFFMINUTE given
    float allowed;       // TIMEALLOWED, or the LOGOFFMINUTE given
    int nowH, nowM, nowS;
    int days;  // days after the log-on day
    int left;
  } cases[] = {
      {"limit 600 at 09:55:30", -1, 0, 600, 9, 55, 30, 0, 5},
      {"limit 600 at 10:00", -1, 0, 600, 10, 0, 0, 0, 0},
      {"limit 10 at 23:50 is tomorrow's", -1, 0, 10, 23, 50, 0, 0, 20},
      {"limit 10 at 00:05", -1, 0, 10, 0, 5, 0, 0, 5},
      {"same day", 9, 0, 60, 9, 30, 0, 0, 30},
      {"30 left at 23:50, at midnight", 23, 50, 30, 0, 0, 0, 1, 20},
      {"30 left at 23:50, at 00:19:59", 23, 50, 30, 0, 19, 59, 1, 1},
      {"30 left at 23:50, at 00:20", 23, 50, 30, 0, 20, 0, 1, 0},
      {"500 from 23:50, next morning", 23, 50, 500, 8, 0, 0, 1, 10},
      {"past the limit reads as tomorrow's", -1, 0, 600, 10, 1, 0, 0, 1439},
      {"a log-on's time over is over", 10, 0, 0, 10, 1, 0, 0, -1},
      {"over after midnight too", 23, 50, 30, 0, 25, 0, 1, -5},
      {"a garbage limit stays within an int", -1, 0, 1e30f, 10, 0, 0, 0, 1000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetDate({1999, 12, 31});
    if (c.startH >= 0) {
      clock_.Set(c.startH, c.startM, 0);
      S.TIMEALLOWED = c.allowed;
      StartTimeLimit();
    } else {
      SIO.LOGONDAY = 0;
      S.LOGOFFMINUTE = c.allowed;
    }
    clock_.Set(c.nowH, c.nowM, c.nowS);
    if (c.days > 0) clock_.SetDate({2000, 1, 1});
    EXPECT_EQ(TimeLeft(), c.left);
  }
}

TEST_F(Timing, StartTimeLimitSetsTheFields) {
  clock_.Set(9, 5, 42);
  S.TIMEALLOWED = 45;
  StartTimeLimit();
  EXPECT_EQ(S.LOGOFFMINUTE, 9 * 60 + 5 + 45);
  EXPECT_EQ(S.TIMELEFT, 45);
  EXPECT_EQ(S.STARTTIME, "09:05");
}

TEST_F(Timing, CreditTimeGivesBackWholeMinutes) {
  struct Case {
    double from, to;
    int minutes;
  } cases[] = {
      {At(23, 58, 30), At(0, 3, 40), 5},
      {At(12, 0, 0), At(12, 0, 59), 0},
      {At(12, 0, 0), At(12, 1, 0), 1},
  };
  for (const auto& c : cases) {
    S.LOGOFFMINUTE = 100;
    S.TIMEADDED = 2;
    clock_.Set(0, 0, c.to);
    CreditTime(static_cast<long>(c.from));
    EXPECT_EQ(S.LOGOFFMINUTE, 100 + c.minutes);
    EXPECT_EQ(S.TIMEADDED, 2 + c.minutes);
  }
}

TEST_F(Timing, WarningComesBeforeTheNextTextInItsColour) {
  SIO.LOGONDAY = 0;
  S.LOGOFFMINUTE = 600;
  clock_.Set(9, 55, 30);
  ShowText("Hello", 0, 0, 10);
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(Row(2), "You have 5 minutes remaining.");
  EXPECT_EQ(Row(3), "Hello");
  EXPECT_EQ(Attr(3, 1), 0x0C);
  EXPECT_EQ(SIO.TIMEWARNED, 5);
  EXPECT_EQ(SIO.TIMECHECK, "Y");
  // The same minute again: no second warning.
  ShowText("!", 0, 0, 10);
  EXPECT_EQ(Row(3), "Hello!");
  // Given time back, the warning can come again.
  SIO.TIMEWARNED = 3;
  TimeWarnings(5);
  EXPECT_EQ(Row(4), "You have 5 minutes remaining.");
}

TEST_F(Timing, TimeUpEndsOnce) {
  SIO.LOGONDAY = 0;
  S.LOGOFFMINUTE = 600;
  clock_.Set(10, 0, 0);
  EXPECT_EQ(Outcome([] { ShowText("x", 0, 0, 7); }), Ending::ProgramEnd);
  EXPECT_EQ(SIO.TIMEWARNED, 99);
  EXPECT_NE(Screen().find("Sorry, but your time is up!"), std::string::npos);
  EXPECT_EQ(Outcome([] { TimeWarnings(0); }), Ending::Returned);
}

// Golden status rows: the text, and one letter per cell for its colour:
// g black on grey, b blue on grey, r yellow on red, k blinking grey on black.
struct Golden {
  const char* name;
  std::function<void()> set;
  bool big;
  const char* row1;
  const char* attr1;
  const char* row2;
  const char* attr2;
};

int Code(char c) {
  switch (c) {
    case 'g': return 0x70;
    case 'b': return 0x71;
    case 'r': return 0x4E;
    case 'k': return 0x87;
  }
  return -1;
}

std::string Pad(std::string s) {
  s.resize(80, ' ');
  return s;
}

TEST_F(Timing, StatusRowsCellByCell) {
  const std::string grey(80, 'g');
  const Golden cases[] = {
      {"local, one status layout",
       [] {
         S.GRAPHICS = 1;
         S.PRINTER = -1;
         S.PAGEBELL = -1;
         S.TIMELEFT = 45;
       },
       true,
       "   (Local) JOHN DOE                    (PB)  (GR)            Timeleft :  45",
       nullptr,
       " Wendrake 4.0B                  Veridial 1.0                       11:58 12:00",
       "bbbbbbbbbbbbbb"},
      {"node, remote, both marks, small layout",
       [] {
         S.NETWORK = 1;
         S.NODE = 3;
         S.BAUD = 2400;
         S.GRAPHICS = 0;
         S.CALLERALARM = -1;
         S.EXITAFTER = -1;
         S.SYSOPNEXT = -1;
         S.TIMELEFT = 120;
       },
       false,
       "3  (2400) JOHN DOE                     (A)   (NGR)           Timeleft :  120",
       "rr",
       " Wendrake 4.0B                  Veridial 1.0                       11:58XN12:00",
       "bbbbbbbbbbbbbb" "gggggggggggggggggggggggggggggggggggggggggggggggggggggggggg" "kk"},
      {"long texts push later items right",
       [] {
         S.NETWORK = 1;
         S.NODE = 12;
         S.GRAPHICS = 2;
         S.USERNAME = "ALEXANDRA MARGARETHE VON UND ZU LIECHTENBERG";
         S.TIMELEFT = -3;
         S.PROGNAME = std::string(50, 'P');
       },
       true,
       "12 (Local) ALEXANDRA MARGARETHE VON UND ZU LIECHTENBERG()(AVT)Timeleft : -3",
       "rr",
       " Wendrake 4.0BPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP 1.011:58 12:00",
       "bbbbbbbbbbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.set();
    S.BIGSTATUS = c.big ? 1 : 0;
    Windows(c.big);
    DrawStatusLine();
    const int first = c.big ? 23 : 24;
    const std::pair<int, std::pair<const char*, const char*>> rows[] = {
        {first, {c.row1, c.attr1}}, {first + 1, {c.row2, c.attr2}}};
    for (const auto& [row, golden] : rows) {
      const std::string text = Pad(golden.first);
      std::string attrs = grey;
      if (golden.second) attrs.replace(0, std::string(golden.second).size(), golden.second);
      for (int col = 1; col <= 80; ++col) {
        SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(col));
        EXPECT_EQ(static_cast<char>(win::TheScreen().at(row - 1, col - 1).ch), text[col - 1]);
        EXPECT_EQ(Attr(row, col), Code(attrs[col - 1]));
      }
    }
    EXPECT_EQ(S.CURWINDOW, 1);
    EXPECT_TRUE(win::TheScreen().cursorVisible);
    TearDown();
  }
}

// The rows are drawn again only when something on them would change; what
// else touched them or the clock's minute counts as a change.
TEST_F(Timing, StatusRowsRedrawnWhenTheyWouldDiffer) {
  S.BIGSTATUS = 1;
  Windows(true);
  DrawStatusLine();
  const std::string first = Row(23), second = Row(24);
  ASSERT_NE(second.find("12:00"), std::string::npos) << second;
  struct {
    const char* name;
    std::function<void()> change;
    std::function<std::string()> expected23, expected24;
  } cases[] = {
      {"other output on the rows",
       [] {
         S.CURWINDOW = 2;
         LocateCursor(23, 5);
         LocalPrint("garbage", 0);
         LocateCursor(24, 70);
         LocalPrint("xx", 0);
         S.CURWINDOW = 1;
       },
       [&] { return first; }, [&] { return second; }},
      {"the next minute", [this] { clock_.Advance(60); }, [&] { return first; },
       [&] {
         std::string r = second;
         return r.replace(r.find("12:00"), 5, "12:01");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    DrawStatusLine();
    EXPECT_EQ(Row(23), c.expected23());
    EXPECT_EQ(Row(24), c.expected24());
  }
}

TEST_F(Timing, StatusRedrawKeepsTheCallerWindowsCursor) {
  // A row filled to column 80: the next character starts the next row, also
  // when the status rows were drawn in between.
  LocalPrint(std::string(80, '-'), 0);
  DrawStatusLine();
  LocalPrint("x", 0);
  EXPECT_EQ(Row(1), std::string(80, '-'));
  EXPECT_EQ(Row(2), "x");
  // Elsewhere the cursor stays where it was, and later local output keeps
  // the window's attribute of the status window separate.
  LocateCursor(5, 10);
  DrawStatusLine();
  EXPECT_EQ(CursorRow(), 5);
  EXPECT_EQ(CursorCol(), 10);
  EXPECT_EQ(win::TheScreen().cursorRow, 4);
  EXPECT_EQ(win::TheScreen().cursorCol, 9);
}

// Session I/O keeps its own part of the session beside the record; a new
// session (ResetSession) starts both empty.
TEST_F(Timing, OwnStateEmptiesWithTheRecord) {
  StartTimeLimit();
  SIO.ATTRPENDING = SIO.ESCAPERUN = 1;
  SIO.TIMECHECK = "N";
  SIO.TIMEWARNED = 5;
  ASSERT_NE(SIO.LOGONDAY, 0);
  ResetSession();
  EXPECT_EQ(SIO.LOGONDAY, 0);
  EXPECT_EQ(SIO.ATTRPENDING + SIO.ESCAPERUN, 0);
  EXPECT_EQ(SIO.TIMECHECK, "");
  EXPECT_EQ(SIO.TIMEWARNED, 0);
}

}  // namespace
}  // namespace siotest
