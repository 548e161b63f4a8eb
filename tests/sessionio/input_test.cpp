// InputLine from the local keyboard: filters, limits, echo, erase, the
// inactivity deadline and the time warnings while it waits.
#include "fixture.h"
#include <optional>

#include "sessionio/ending.h"
#include "sessionio/output.h"

namespace siotest {
namespace {

using Input = SessionTest;

// One prompt and its expected outcome. A limit above 0 caps the answer but does not end it: with
// limit 3 the keys 1A234 and CR give 123, as A fails the filter, 4 is over the limit and CR still
// ends the line. A limit of -1 ends at the first accepted key without a CR; 0 and -7 set no limit.
struct AnswerCase {
  const char* name;
  const char* chars;  // INPUTCHARS; nullptr = all
  int limit;
  // Changes the stored answer only: a typed n is echoed as n while INPUTTEXT gets N.
  int upcase;
  const char* echo;
  std::vector<std::string> keys;
  const char* answer;
  const char* shown;  // row 1 after the prompt "? "
};

TEST_F(Input, AnswersFollowTheFiltersAndLimits) {
  const AnswerCase cases[] = {
      {"limit 3, digits", "0123456789", 3, 0, "", Chars("1A234\r"), "123", "? 123"},
      {"one key ends", "YNyn", -1, 0, "", Chars("xy"), "y", "? y"},
      {"one key upper-cased", "YNyn", -1, 1, "", Chars("n"), "N", "? n"},
      {"CR first", "YNyn", -1, 1, "", Chars("\r"), "", "?"},
      {"echo character", nullptr, 0, 0, "*", Chars("abcd\r"), "abcd", "? ****"},
      {"backspace", nullptr, 0, 0, "", Chars("ab\b\r"), "a", "? a"},
      {"backspace on empty", nullptr, 0, 0, "", Chars("\b\bq\r"), "q", "? q"},
      {"DEL erases as BS", nullptr, 0, 0, "", Chars("ab\x7f\r"), "a", "? a"},
      {"control and high keys ignored", nullptr, 0, 0, "",
       Chars("\x01\x1b\x80\xff\x07z\t\r"), "z", "? z"},
      {"no limit", nullptr, 0, 0, "", Chars("hello world\r"), "hello world", "? hello world"},
      {"negative limit is none", nullptr, -7, 0, "", Chars("abcd\r"), "abcd", "? abcd"},
      {"upcase only letters", nullptr, 0, 1, "", Chars("a1b-\r"), "A1B-", "? a1b-"},
      {"other extended keys do nothing", nullptr, 0, 0, "",
       {"a", Ext(59), Ext(72), "b", "\r"}, "ab", "? ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    win::WinClear(1, err);
    S.INPUTCHARS = c.chars ? c.chars : S.ALLCHARS;
    S.UPCASEINPUT = static_cast<float>(c.upcase);
    S.ECHOCHAR = c.echo;
    Type(c.keys);
    // A case whose keys ran out before the answer ended would wait for the keyboard time-out and
    // come back as ProgramEnd.
    ASSERT_EQ(Outcome([&] { InputLine("? ", 0, c.limit, 14); }), Ending::Returned);
    EXPECT_EQ(S.INPUTTEXT, c.answer);
    EXPECT_EQ(Row(1), c.shown);
    EXPECT_EQ(CursorRow(), 2) << "the answer ends with a line break";
    // Surplus keys, such as the 4 after limit 3, must have been read and dropped, not left for the
    // next prompt.
    EXPECT_TRUE(AllKeysUsed());
  }
}

// A prompt's own options hold for it alone: the fields are as they were
// after it, whether it returned or the session ended inside it.
TEST_F(Input, OwnOptionsArePutBackOnEveryExit) {
  const struct {
    const char* name;
    std::vector<std::string> keys;  // none: the keyboard time-out ends it
    Ending ending;
  } cases[] = {
      {"answered", Chars("ab1\r"), Ending::Returned},
      {"keyboard time-out", {}, Ending::ProgramEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S.KEYTIMEOUT = 3;
    // These values differ from the options passed below, so a field that is not put back shows up
    // in the checks.
    S.INPUTCHARS = "xyz";
    S.ECHOCHAR = "";
    S.UPCASEINPUT = 0;
    int err = 0;
    win::WinClear(1, err);
    Type(c.keys);
    // With xyz in force a and b would be refused. The options let them in, refuse the 1, echo two
    // stars and store AB.
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14, {.chars = "ab", .echo = "*", .upcase = true}); }),
              c.ending);
    if (c.ending == Ending::Returned) {
      EXPECT_EQ(S.INPUTTEXT, "AB");
      EXPECT_EQ(Row(1), "? **");
    }
    // Checked for both endings: the time-out leaves InputLine by an exception, so the fields have
    // to be put back during unwinding too.
    EXPECT_EQ(S.INPUTCHARS, "xyz");
    EXPECT_EQ(S.ECHOCHAR, "");
    EXPECT_EQ(S.UPCASEINPUT, 0);
  }
}

TEST_F(Input, PromptAndAnswerColours) {
  Type(Chars("ok\r"));
  InputLine("Name? ", 0, 0, 14);
  // The prompt has the colour 14 it was given. Its six characters end in column 6, so column 7 is
  // the first cell of the answer.
  EXPECT_EQ(Attr(1, 1), 0x0E);
  EXPECT_EQ(Attr(1, 7), 0x0B);  // INPUTCOLOR on BGCOLOR
  EXPECT_EQ(S.FGCOLOR, 11);
}

TEST_F(Input, NoInputBreakEndsOnTheSameRowOnce) {
  S.NOINPUTBREAK = 1;
  Type(Chars("y"));
  InputLine("? ", 0, -1, 14);
  EXPECT_EQ(CursorRow(), 1);
  // The prompt fills columns 1 and 2 and the y column 3, which leaves the cursor in 4.
  EXPECT_EQ(CursorCol(), 4);
  // InputLine clears the flag itself, so the second answer, still on row 1, ends with the normal
  // break and moves to row 2.
  EXPECT_EQ(S.NOINPUTBREAK, 0);
  Type(Chars("y"));
  InputLine("", 0, -1, 14);
  EXPECT_EQ(CursorRow(), 2);
}

TEST_F(Input, BreaksAfterThePrompt) {
  Type(Chars("a\r"));
  InputLine("Q", 2, 0, 14);
  EXPECT_EQ(Row(1), "Q");
  EXPECT_EQ(Row(3), "a");
}

// The inactivity limit: only accepted keys move the deadline.
TEST_F(Input, KeyboardTimeoutAcrossMidnight) {
  // From 23:58 an untouched prompt ends five minutes later, at 00:03. A key accepted at 00:01
  // moves the end to 00:06. The Ctrl-A, the BS and the 9, which is not in abc, leave it at 00:03.
  struct Case {
    const char* name;
    std::vector<Step> keys;
    double ends;
  } cases[] = {
      {"no key", {}, At(0, 3)},
      {"accepted key moves it", {{At(0, 1), "a"}}, At(0, 6)},
      {"ignored keys and BS do not", {{At(0, 1), "\x01"}, {At(0, 2), "\b"}, {At(0, 2, 30), "9"}}, At(0, 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass before ended after midnight, so the clock is put back before the time limit is
    // started again.
    clock_.Set(23, 58, 0);
    StartTimeLimit();
    int err = 0;
    win::WinClear(1, err);
    S.INPUTCHARS = "abc";
    Keys(c.keys);
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::ProgramEnd);
    EXPECT_EQ(clock_.Now(), c.ends);
    EXPECT_NE(Screen().find("Sorry, but your keyboard time has expired!"), std::string::npos);
  }
}

// Each ending leaves InputLine by name, after its words: a lost caller's
// and F8's go on to the application while it traps them, the time-outs
// never do.
TEST_F(Input, EndingsAreRaisedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    EndReason reason;
    const char* words;
  } cases[] = {
      {"F8", [this] { Type({"a", kF8}); }, EndReason::SysopReturn, "Sysop requested you return to Test BBS..."},
      {"keyboard time-out", [] { S.KEYTIMEOUT = 2; }, EndReason::KeyboardTimeout,
       "Sorry, but your keyboard time has expired!"},
      {"time up", [] { S.LOGOFFMINUTE = 12 * 60; }, EndReason::TimeUp, "Sorry, but your time is up!"},
  };
  for (const Case& c : cases) {
    for (float trap : {0.0f, 1.0f}) {
      SCOPED_TRACE(std::string(c.name) + (trap == 1 ? ", trapped" : ""));
      // A new fixture for each pass, because the cases change fields such as KEYTIMEOUT and
      // LOGOFFMINUTE that would otherwise end the next one early.
      SetUp();
      S.TRAPCARRIER = trap;
      S.CARRIERLOST = 0;
      c.arrange();
      // Caught here and not through Outcome, since the reason and ToApplication are read from the
      // exception. It stays empty if InputLine returns normally.
      std::optional<SessionEnd> end;
      try {
        InputLine("? ", 0, 0, 14);
      } catch (const SessionEnd& e) {
        end = e;
      }
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->reason(), c.reason);
      // Of the three cases only F8 counts as a lost caller. Trapped, its end goes to the
      // application and CARRIERLOST stays 0; untrapped, it does not and CARRIERLOST becomes 1.
      const bool lost = c.reason == EndReason::SysopReturn;
      EXPECT_EQ(end->ToApplication(), lost && trap == 1);
      // The exit's write-back still knows that the caller was lost.
      EXPECT_EQ(S.CARRIERLOST, lost && trap != 1 ? 1 : 0);
      EXPECT_NE(Screen().find(c.words), std::string::npos) << Screen();
      TearDown();
    }
  }
  // The loop has taken its last fixture down; this one is for the TearDown that the test framework
  // runs after the body.
  SetUp();
}

TEST_F(Input, TimeWarningsWhileWaitingThenTimeUp) {
  // Long enough that the keyboard time-out cannot come before the time limit at 12:06.
  S.KEYTIMEOUT = 3000;
  S.LOGOFFMINUTE = 12 * 60 + 6;  // six minutes from noon
  EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::ProgramEnd);
  EXPECT_EQ(clock_.Now(), At(12, 6));
  EXPECT_EQ(SIO.TIMEWARNED, 99);
  const std::string screen = Screen();
  const auto five = screen.find("You have 5 minutes remaining.");
  const auto three = screen.find("You have 3 minutes remaining.");
  const auto one = screen.find("You have 1 minute remaining.");
  const auto up = screen.find("Sorry, but your time is up!");
  ASSERT_NE(five, std::string::npos);
  ASSERT_NE(three, std::string::npos);
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(up, std::string::npos);
  EXPECT_LT(five, three);
  EXPECT_LT(three, one);
  EXPECT_LT(one, up);
  // Each warning once, though the loop looked many times in each minute.
  EXPECT_EQ(screen.find("You have 5 minutes", five + 1), std::string::npos);
}

TEST_F(Input, StatusRowsFollowTheClockWhileWaiting) {
  // The empty key types nothing: the step lets the clock reach 12:02:05 and looks at the row while
  // InputLine still waits. The CR then ends the prompt.
  Keys({{At(12, 2, 5), "", [] { EXPECT_EQ(Row(24).substr(73, 5), "12:02"); }},
        {0, "\r"}});
  InputLine("? ", 0, 0, 14);
  EXPECT_TRUE(AllKeysUsed());
}

TEST_F(Input, LocalSessionHasNoRemoteKeys) {
  EXPECT_EQ(GetRemoteKey(), "");
  EXPECT_EQ(KeysWaiting(), 0);
  std::string key = "k";
  // With no remote key to fetch, the argument has to keep what it held.
  ReadRemoteKey(key);
  EXPECT_EQ(key, "k");
}

}  // namespace
}  // namespace siotest
