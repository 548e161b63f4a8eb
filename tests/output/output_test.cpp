// Session output and colour codes in a local session: the text grammar,
// ANSI sequences, the local window, centring, rainbow, status message and
// the timed wait.
#include <random>

#include "sessionio/colors.h"
#include "sessionio/output.h"
#include "sessionio/state.h"
#include "tests/support/doortest.h"

using doortest::Attr;
using doortest::DoorTest;
using doortest::Row;

namespace {

class Output : public DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    DefineWindows();  // as the start-up does
    S.BAUD = 1;
    S.FGCOLOR = 7;
    SIO.TIMECHECK = "N";  // no time limit in these tests unless one asks
    S.LOGOFFMINUTE = 24 * 60 * 2;
    S.USERNAME = "JOHN DOE";
  }
  int CursorCol() {
    int r = 0, c = 0, e = 0;
    win::WinGetCursor(1, r, c, e);
    return c;
  }
};

TEST(AnsiColor, Examples) {
  EXPECT_EQ(AnsiColor(12, 0), "\x1b[1;31;40m");
  EXPECT_EQ(AnsiColor(7, 1), "\x1b[0;37;44m");
  EXPECT_EQ(AnsiColor(14, 0), "\x1b[1;33;40m");
  EXPECT_EQ(AnsiColor(6, 15), "\x1b[0;33;25m");
  EXPECT_EQ(AnsiColorNumber(9), 9);
}

TEST(Rainbow, FollowingColours) {
  const int expected[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 14, 10, 13, 9, 12, 15};
  for (int c = 0; c < 16; ++c) EXPECT_EQ(RainbowNext(c), expected[c]) << c;
}

TEST_F(Output, VisibleTextFollowsTheGrammar) {
  const std::pair<const char*, const char*> cases[] = {
      {"@X0CAB", "AB"},
      {"12@@", "12"},
      {"A@B", "A"},                 // a last lone "@" takes one character along
      {"A@", "A"},
      {"x@NOTAMACRO@y", "xy"},      // not a macro: the whole piece is dropped
      {"@x0CAB", "0CAB"},           // "@x" is no colour code: a lone "@" and the "x"
      {"@XbB@Xi@XnC", "BC"},
      {"@X0CHi @USER@!", "Hi JOHN DOE!"},
      {"@X1", ""},
      {"@user@x", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VisibleText(in), out) << in;
}

// Any bytes at all: every piece covers at least one character and never
// runs past the end, so the walk of a text always ends exactly at its end.
TEST(TextGrammar, PiecesCoverAnyTextExactly) {
  std::mt19937 rng(1993);
  const std::string alphabet = "@@@@XXbin0123456789ABCDEFabcdefZz \x1b\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 12, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::size_t pos = 0;
    while (pos < text.size()) {
      const TextPiece p = NextPiece(text, pos);
      ASSERT_GE(p.length, 1u) << text;
      ASSERT_LE(pos + p.length, text.size()) << text;
      if (p.kind == TextPiece::Macro) {
        ASSERT_EQ(p.macro.front(), '@');
        ASSERT_EQ(p.macro.back(), '@');
      }
      pos += p.length;
    }
  }
}

TEST_F(Output, ColourCodeSetsLocalAttributeAndRecordsColours) {
  S.GRAPHICS = 1;
  ShowCodedText("@X0CAB");
  EXPECT_EQ(Row(1), "AB");
  EXPECT_EQ(Attr(1, 1), 0x0C);
  EXPECT_EQ(S.FGCOLOR, 12);
  EXPECT_EQ(S.BGCOLOR, 0);
  // Letters outside A-F count as 0: black on black.
  ShowCodedText("@XZZc");
  EXPECT_EQ(Attr(1, 3), 0x00);
}

TEST_F(Output, SetColorSequenceDependsOnGraphics) {
  S.GRAPHICS = 1;
  EXPECT_EQ(SetColor(12, 0), "\x1b[1;31;40m");
  S.GRAPHICS = 0;
  EXPECT_EQ(SetColor(14, 1), "");
  EXPECT_EQ(S.FGCOLOR, 14);
  EXPECT_EQ(S.BGCOLOR, 1);
  EXPECT_EQ(SetColor(-5, 3), "");
  EXPECT_EQ(S.FGCOLOR, 14);
  EXPECT_EQ(S.BGCOLOR, 1);
}

TEST_F(Output, AttributeCodesChangeOnlyTheLocalAttribute) {
  S.FGCOLOR = 14;
  S.BGCOLOR = 1;
  ShowCodedText("@XbA@XiB@XnC");
  EXPECT_EQ(Attr(1, 1), win::ColorAttr(14 + 16, 1));
  EXPECT_EQ(Attr(1, 2), win::ColorAttr(1, 14));
  EXPECT_EQ(Attr(1, 3), win::ColorAttr(14, 1));
  EXPECT_EQ(S.FGCOLOR, 14);
  EXPECT_EQ(S.BGCOLOR, 1);
}

TEST_F(Output, ShowTextColourBreaksAndNoChange) {
  ShowText("Hello", 0, 0, 10);
  EXPECT_EQ(Row(1), "Hello");
  EXPECT_EQ(Attr(1, 1), 0x0A);
  EXPECT_EQ(CursorCol(), 6);  // no break: the cursor stays after the text
  ShowText("!", 0, 2, -5);    // -5: the colour stays
  EXPECT_EQ(Attr(1, 6), 0x0A);
  int r = 0, c = 0, e = 0;
  win::WinGetCursor(1, r, c, e);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(c, 1);
  NewLines(0);
  win::WinGetCursor(1, r, c, e);
  EXPECT_EQ(r, 3);
}

TEST_F(Output, TimeCheckSkippedOnceWhenAsked) {
  SIO.TIMECHECK = "N";
  S.TIMELEFT = 77;
  ShowText("x", 0, 0, 7);
  EXPECT_EQ(SIO.TIMECHECK, "Y");
  EXPECT_EQ(S.TIMELEFT, 77);  // not recomputed
}

TEST_F(Output, CentringCountsVisibleCharacters) {
  const std::string twenty = "@X0E" + std::string(20, 'x');
  CenterNext(twenty);
  EXPECT_EQ(SIO.CENTERCOL, 30);
  ShowNoColor(twenty, 0);
  EXPECT_EQ(Row(1), std::string(29, ' ') + std::string(20, 'x'));
  EXPECT_EQ(SIO.CENTERCOL, 0);
  NewLines(1);
  ShowNoColor(std::string(39, '-'), 0);  // cursor now at column 40
  CenterNext(twenty);
  ShowNoColor("y", 0);
  EXPECT_EQ(Row(2), std::string(39, '-') + "y");
}

TEST_F(Output, RainbowColours) {
  ShowRainbow("abc", 0, 0, 3);
  for (int col = 1; col <= 3; ++col) EXPECT_EQ(Attr(1, col), 3);
  NewLines(1);
  ShowRainbow("abcdefg", 0, 0, 10);
  const int expected[] = {14, 12, 13, 9, 11, 10, 14};
  for (int col = 1; col <= 7; ++col) EXPECT_EQ(Attr(2, col), expected[col - 1]) << col;
}

TEST_F(Output, StatusMessageOnTheBottomRow) {
  ShowText("abc", 0, 0, 7);
  const std::string msg78 = std::string("level") + std::string(73, ' ');
  ShowStatusMessage(msg78, 0, 11, 7);
  EXPECT_EQ(Row(25), "level");
  EXPECT_EQ(Attr(25, 1), win::ColorAttr(11, 7));
  EXPECT_EQ(Attr(25, 78), win::ColorAttr(11, 7));
  EXPECT_EQ(S.CURWINDOW, 1);
  EXPECT_EQ(CursorCol(), 4);  // the caller window's cursor is back
  ShowStatusMessage(std::string(79, 'Z'), 0, 11, 7);
  EXPECT_EQ(Row(25), "level");  // too long: not shown at all
  ShowText("d", 0, 0, 7);
  EXPECT_EQ(Row(1), "abcd");
}

TEST_F(Output, StatusMessageKeepsAWrapThatIsPending) {
  ShowText(std::string(80, 'a'), 0, 0, 7);  // the cursor waits past column 80
  ShowStatusMessage("status", 0, 11, 7);
  ShowText("b", 0, 0, 7);
  EXPECT_EQ(Row(1), std::string(80, 'a'));
  EXPECT_EQ(Row(2), "b");
}

TEST_F(Output, EraseToColumn) {
  ShowText("abcdef", 0, 0, 7);
  EraseToColumn(10);  // cursor at 7, left of 10: nothing erased
  EXPECT_EQ(Row(1), "abcdef");
  EraseToColumn(4);
  EXPECT_EQ(Row(1), "abc");
  EXPECT_EQ(CursorCol(), 4);
  EraseLine();
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(CursorCol(), 1);
}

TEST_F(Output, WaitSecondsCrossesMidnight) {
  clock_.Set(23, 59, 58);
  WaitSeconds(5);
  EXPECT_EQ(dos::SecondsNow(), 3);
  clock_.Set(10, 0, 0.5);
  WaitSeconds(0);
  EXPECT_EQ(dos::SecondsNow(), 36000);
}

TEST_F(Output, LocalSessionSendsNothingAndHasCarrier) {
  EXPECT_EQ(CheckCarrier(), 1);
  SendText("ignored");
  WaitSent();
  SetDTR(0);
  EXPECT_EQ(Row(1), "");
}

}  // namespace
