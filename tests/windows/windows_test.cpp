// Window model: bytes in, screen text, attributes and cursor out.
#include "driver/windows/windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;

// The screen outside any window is filled with '.', so cells that a case
// blanks show as ' ' and cells it never touched as '.'.
void FillScreen(uint8_t ch = '.') {
  // Each cell gets attribute 0x07 as well as the character, so a case can tell a cell drawn in
  // another colour from one left alone.
  for (Cell& c : TheScreen().cells) c = {ch, 0x07};
}

// Screen text of a 1-based row between two 1-based columns.
std::string Text(int row, int from = 1, int to = kCols) {
  // Rows and columns count from 1 as in the Win calls, while Screen::at counts from 0. Bytes are
  // taken as they are, so a NUL or ESC on the screen ends up in the string and can be compared.
  // With from greater than to the result is empty.
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(TheScreen().at(row - 1, c - 1).ch);
  return s;
}

uint8_t AttrAt(int row, int col) { return TheScreen().at(row - 1, col - 1).attr; }

// A position in 1-based screen coordinates, not relative to the window. The column may be one past
// the window's right edge: {2, 13} for a window that ends at column 12 means the row is full and
// the next character has yet to wrap.
struct Cursor {
  int row, col;
  bool operator==(const Cursor&) const = default;
};

// Lets GoogleTest print a failed comparison as (row,col) instead of raw bytes. It has to stay in
// the namespace of Cursor to be found.
std::ostream& operator<<(std::ostream& o, const Cursor& c) {
  return o << "(" << c.row << "," << c.col << ")";
}

// The check is an EXPECT because an ASSERT can't be used in a function that returns a value. After
// a failure the case goes on with whatever row and col hold.
Cursor GetCursor(int w) {
  int row = 0, col = 0, err = 0;
  WinGetCursor(w, row, col, err);
  EXPECT_EQ(err, 0);
  return {row, col};
}

// The error variable starts at 1, so a WinWrite that forgot to set it would fail the check too.
// Most cases below start err the same way.
void Write(int w, std::string_view s) {
  int err = 1;
  WinWrite(w, s, err);
  EXPECT_EQ(err, 0);
}

class Windows : public ::testing::Test {
 protected:
  // Window settings, cursors and the screen are global, so a case would otherwise start with what
  // the one before it left behind. The reset afterwards does the same for tests outside this
  // fixture.
  void SetUp() override { WinResetAll(); }
  void TearDown() override { WinResetAll(); }
};

// A small window: rows 2-4, columns 3-12 (10 wide, 3 high).
constexpr int kTop = 2, kLeft = 3, kBottom = 4, kRight = 12;

// One row of the write table. Each string in rows must be exactly ten characters, the window's
// width, and cursor is the expected end position in screen coordinates.
struct WriteCase {
  const char* name;
  bool ansi;
  bool wordWrap;
  std::vector<std::string> writes;  // separate WinWrite calls
  std::vector<std::string> rows;    // window rows 2, 3, 4, columns 3-12
  Cursor cursor;
};

// Expected text uses '.' for untouched cells and ' ' for cells blanked by a clear, an erase or a
// scroll. Take "LF at bottom scrolls the window": a lands at (2,3), b at (3,4) and c at (4,5),
// since LF keeps the column. The third LF moves everything up a row, a is lost, the new bottom row
// is blank, and d goes to (4,6), leaving the cursor at (4,7).
const WriteCase kWriteCases[] = {
    // Control characters.
    {"plain text", false, false, {"abc"}, {"abc.......", "..........", ".........."}, {2, 6}},
    {"CR to left edge", false, false, {"abc\rX"}, {"Xbc.......", "..........", ".........."}, {2, 4}},
    {"BS does not erase", false, false, {"abc\bX"}, {"abX.......", "..........", ".........."}, {2, 6}},
    {"BS stops at left edge", false, false, {"\b\bX"}, {"X.........", "..........", ".........."}, {2, 4}},
    {"BEL does not move", false, false, {"ab\x07"}, {"ab........", "..........", ".........."}, {2, 5}},
    {"LF keeps the column", false, false, {"ab\ncd"}, {"ab........", "..cd......", ".........."}, {3, 7}},
    {"FF clears the window", false, false, {"ab\fcd"}, {"cd        ", "          ", "          "}, {2, 5}},
    {"TAB past the edge takes a line", false, false, {"ab\tc"}, {"ab........", "c.........", ".........."}, {3, 4}},
    {"LF at bottom scrolls the window", false, false, {"a\nb\nc\nd"},
     {".b........", "..c.......", "   d      "}, {4, 7}},
    {"NUL, low controls and high bytes are characters", false, false,
     {std::string("\0\x01\x06\x0b\x0e\x1b\xff", 7)},
     {std::string("\0\x01\x06\x0b\x0e\x1b\xff...", 10), "..........", ".........."}, {2, 10}},
    // The right edge: the cursor waits past the last column.
    {"exactly to the edge", false, false, {"0123456789"}, {"0123456789", "..........", ".........."}, {2, 13}},
    {"next character starts the line", false, false, {"0123456789X"},
     {"0123456789", "X.........", ".........."}, {3, 4}},
    {"CR LF after a full row adds no empty line", false, false, {"0123456789\r\nX"},
     {"0123456789", "X.........", ".........."}, {3, 4}},
    {"BS from past the edge", false, false, {"0123456789\bX"}, {"012345678X", "..........", ".........."}, {2, 13}},
    {"LF past the edge, then a character", false, false, {"0123456789\nX"},
     {"0123456789", "..........", "X........."}, {4, 4}},
    {"full bottom row does not scroll yet", false, false, {"\n\n0123456789"},
     {"..........", "..........", "0123456789"}, {4, 13}},
    {"full bottom row scrolls at the next character", false, false, {"\n\n0123456789X"},
     {"..........", "0123456789", "X         "}, {4, 4}},
    // Word wrap.
    {"word wrap moves the last word", false, true, {"hello worl", "d"},
     {"hello     ", "world.....", ".........."}, {3, 8}},
    {"word wrap without a blank breaks the word", false, true, {"0123456789X"},
     {"0123456789", "X.........", ".........."}, {3, 4}},
    {"word wrap after a blank in the last column", false, true, {"012345678 X"},
     {"012345678 ", "X.........", ".........."}, {3, 4}},
    {"word wrap on the bottom row scrolls first", false, true, {"\n\nhello worl", "d"},
     {"..........", "hello     ", "world     "}, {4, 8}},
    {"word wrap on by ESC[7h", true, false, {"\x1b[7hhello world"},
     {"hello     ", "world.....", ".........."}, {3, 8}},
    {"ESC[7l switches word wrap off", true, true, {"\x1b[7lhello world"},
     {"hello worl", "d.........", ".........."}, {3, 4}},
    // Escape sequences.
    {"ESC[2J clears", true, false, {"abc\x1b[2J"}, {"          ", "          ", "          "}, {2, 3}},
    {"ESC[=2J: '=' is ignored", true, false, {"abc\x1b[=2J"}, {"          ", "          ", "          "}, {2, 3}},
    {"ESC[J without 2 writes J", true, false, {"ab\x1b[J"}, {"abJ.......", "..........", ".........."}, {2, 6}},
    {"ESC[1J writes J", true, false, {"ab\x1b[1J"}, {"abJ.......", "..........", ".........."}, {2, 6}},
    {"ESC and a letter shows the letter", true, false, {"ab\x1bxc"}, {"abxc......", "..........", ".........."}, {2, 7}},
    {"ESC ESC shows the second", true, false, {"\x1b\x1b"}, {"\x1b.........", "..........", ".........."}, {2, 4}},
    {"unknown final byte is shown", true, false, {"\x1b[5z"}, {"z.........", "..........", ".........."}, {2, 4}},
    {"private marker ends the sequence", true, false, {"\x1b[?7h"}, {"?7h.......", "..........", ".........."}, {2, 6}},
    {"sequence split across writes", true, false, {"abc\x1b", "[", "2", "Dx"},
     {"axc.......", "..........", ".........."}, {2, 5}},
    {"control characters inside a sequence act", true, false, {"ab\x1b[\r3CX"},
     {"ab.X......", "..........", ".........."}, {2, 7}},
    {"plain mode shows ESC as a character", false, false, {"\x1b[2J"}, {"\x1b[2J......", "..........", ".........."}, {2, 7}},
    {"CUB", true, false, {"abcdef\x1b[3DX"}, {"abcXef....", "..........", ".........."}, {2, 7}},
    {"CUF stops at the right edge", true, false, {"\x1b[20CX"}, {".........X", "..........", ".........."}, {2, 13}},
    {"CUF at the edge does nothing", true, false, {"0123456789\x1b[CX"},
     {"0123456789", "X.........", ".........."}, {3, 4}},
    {"CUD and CUU stop at the edges", true, false, {"\x1b[9BX\x1b[9AY"}, {".Y........", "..........", "X........."}, {2, 5}},
    {"zero count is one", true, false, {"\x1b[0BX"}, {"..........", "X.........", ".........."}, {3, 4}},
    {"CUP uses screen coordinates", true, false, {"\x1b[3;5HX"}, {"..........", "..X.......", ".........."}, {3, 6}},
    {"CUP without parameters clamps to the corner", true, false, {"abc\x1b[HX"},
     {"Xbc.......", "..........", ".........."}, {2, 4}},
    {"HVP clamps a far position", true, false, {"\x1b[99;99fX"}, {"..........", "..........", ".........X"}, {4, 13}},
    {"save and restore", true, false, {"ab\x1b[s\r\n\x1b[uX"}, {"abX.......", "..........", ".........."}, {2, 6}},
    {"restore without save clamps 0,0", true, false, {"\x1b[3;8H\x1b[uX"}, {"X.........", "..........", ".........."}, {2, 4}},
    {"K erases to the edge, cursor stays", true, false, {"abcdef\x1b[3D\x1b[KX"},
     {"abcX      ", "..........", ".........."}, {2, 7}},
    {"K past the edge erases nothing", true, false, {"0123456789\x1b[K"},
     {"0123456789", "..........", ".........."}, {2, 13}},
    // Parameters: at most ten, and only the low byte is multiplied.
    {"digits wrap through the low byte", true, false, {"\x1b[2560CX"}, {".X........", "..........", ".........."}, {2, 5}},
    {"huge count clamps", true, false, {"\x1b[99999BX"}, {"..........", "..........", "X........."}, {4, 4}},
};

// GoogleTest calls this to describe the parameter of a failed case. Without it the output would be
// a dump of the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Joins the reset fixture with the parameter interface, so each table row runs as its own test on
// freshly reset windows.
class WriteTable : public Windows, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTable, RowsAndCursor) {
  const WriteCase& c = GetParam();
  FillScreen();
  int err = 1;
  // The arguments are window, page, top, left, bottom and right. Page 0 is the one these cases see
  // on the screen.
  WinDefine(1, 0, kTop, kLeft, kBottom, kRight, err);
  ASSERT_EQ(err, 0);
  // ANSI mode is switched on just for the cases that ask for it. Without it ESC is an ordinary
  // character, which "plain mode shows ESC as a character" depends on.
  if (c.ansi) WinAnsiOn(1, err);
  WinWordWrap(1, c.wordWrap, err);
  // Each string is its own call, so the state between calls counts: "sequence split across writes"
  // needs an unfinished escape to survive three call boundaries, and the word wrap cases need the
  // word begun in the call before.
  for (const std::string& w : c.writes) Write(1, w);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(Text(kTop + r, kLeft, kRight), c.rows[r]) << "row " << kTop + r;
  EXPECT_EQ(GetCursor(1), c.cursor);
  // Nothing outside the rectangle changes.
  EXPECT_EQ(Text(1), std::string(kCols, '.'));
  // Row 5 lies directly below the window, so a scroll or a line feed that ran one row too far
  // would show here.
  EXPECT_EQ(Text(5), std::string(kCols, '.'));
  // Beside the window the dots must remain in columns 1-2 on the left and 13-80 on the right,
  // which catches a write that runs past the edge instead of wrapping.
  for (int r = kTop; r <= kBottom; ++r) {
    EXPECT_EQ(Text(r, 1, kLeft - 1), "..");
    EXPECT_EQ(Text(r, kRight + 1), std::string(kCols - kRight, '.'));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTable, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) {
                           // GoogleTest accepts just letters, digits and underscores in a test
                           // name, so "CR to left edge" becomes CR_to_left_edge. Two case names
                           // that differ in punctuation alone would collide and stop the suite
                           // from registering.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

struct SgrCase {
  std::string in;
  uint8_t attr;
};

// SGR onto the attribute byte, seen on the character written after it.
TEST_F(Windows, SgrTable) {
  // The attribute byte holds the foreground in bits 0-2, intensity in 0x08, the background in bits
  // 4-6 and blink in 0x80. SGR numbers colours in another order: 31 is red, which is 4 here, and
  // 34 is blue, which is 1. So 1;5;32;44 gives 0x80 + 0x10 + 0x08 + 0x02 = 0x9A, and 7 then swaps
  // colours 2 and 1 to reach 0xA9.
  const SgrCase cases[] = {
      {"\x1b[1;33m", 0x0E},                 // yellow: intensity plus brown
      {"\x1b[1;33m\x1b[0m", 0x07},          // back to light grey on black
      {"\x1b[1;33;44m\x1b[m", 0x07},        // no parameter is 0
      {"\x1b[7m", 0x70},                    // swap
      {"\x1b[1;5;32;44m\x1b[7m", 0xA9},     // swap keeps intensity and blink
      {"\x1b[1;33m\x1b[4m", 0x09},          // 4: blue, keeping intensity
      {"\x1b[5m", 0x87},
      {"\x1b[8m", 0x00},
      {"\x1b[1m\x1b[2m", 0x07},
      {"\x1b[31;41m", 0x44},
      {"\x1b[30;47m", 0x70},
      {"\x1b[34;46m", 0x31},
      {"\x1b[35;42m", 0x25},
      {"\x1b[36;45m", 0x53},
      {"\x1b[32;40m\x1b[37m", 0x07},
      {"\x1b[3;6;9;29;38;39;48;99m", 0x07},  // ignored values
      {"\x1b[44m\x1b[;1m", 0x0F},            // an empty first parameter is 0
      {"\x1b[2591m", 0x04},                  // 259 keeps its low byte 3: 31
      // Twelve parameters: the tenth collects the rest ("0", "3", "1" -> 31).
      {"\x1b[0;0;0;0;0;0;0;0;0;0;3;1m", 0x04},
  };
  // The reset in each round brings the attribute back to 0x07. Without it a case such as the
  // ignored values would inherit the colour of the one before.
  for (const SgrCase& c : cases) {
    WinResetAll();
    int err = 1;
    WinDefine(1, 0, 1, 1, 3, 80, err);
    WinAnsiOn(1, err);
    Write(1, c.in + "x");
    // Finding x in column 1 also proves that the sequence itself left nothing on the screen. The
    // message drops the leading ESC, so a terminal showing the failure doesn't act on the
    // sequence.
    EXPECT_EQ(Text(1, 1, 1), "x") << c.in.substr(1);
    EXPECT_EQ(AttrAt(1, 1), c.attr) << c.in.substr(1);
  }
}

TEST_F(Windows, TabMovesWidthPlusOne) {
  // The target is the start column plus the width plus one. From 71 with width 8 that is 80, the
  // last column, and still fits. From 72 it would be 81, so the cursor goes to column 1 of the
  // next row. Width 0 still moves one column.
  struct Case {
    int startCol;  // 1-based column before the TAB
    int width;
    Cursor after;
  } cases[] = {
      {1, 8, {1, 10}}, {3, 8, {1, 12}}, {71, 8, {1, 80}}, {72, 8, {2, 1}},
      {75, 8, {2, 1}},  // the documented case: column 75 of 80
      {1, 3, {1, 5}},  {1, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    WinResetAll();
    int err = 1;
    WinDefine(1, 0, 1, 1, 3, 80, err);
    WinSetTabWidth(1, c.width, err);
    WinSetCursor(1, 1, c.startCol, err);
    Write(1, "\t");
    EXPECT_EQ(GetCursor(1), c.after) << "from column " << c.startCol << " width " << c.width;
  }
}

// The framework's layout: caller window rows 1-23, status window 24-25.
class TwoWindows : public Windows {
 protected:
  void SetUp() override {
    // The base class resets first, since a reset after the definitions would undo them. The dots
    // can go in before WinDefine because defining a window doesn't clear it.
    Windows::SetUp();
    FillScreen();
    int err = 1;
    WinDefine(1, 0, 1, 1, 23, 80, err);
    // A fatal failure in SetUp keeps the test body from running, so no case works on a window that
    // was not defined.
    ASSERT_EQ(err, 0);
    WinDefine(2, 0, 24, 1, 25, 80, err);
    ASSERT_EQ(err, 0);
    WinAnsiOn(1, err);
    WinAnsiOn(2, err);
  }
};

TEST_F(TwoWindows, CupInStatusWindowLandsOnItsTopRow) {
  // Row 10 lies above window 2, so it is clamped to row 24, while column 5 is inside and stays.
  Write(2, "\x1b[10;5H");
  EXPECT_EQ(GetCursor(2), (Cursor{24, 5}));
  Write(2, "X");
  EXPECT_EQ(Text(24, 5, 5), "X");
}

TEST_F(TwoWindows, ClearOnlyTouchesTheWindow) {
  Write(2, "\x1b[2J");
  // All 23 rows of the other window must keep their dots, as the clear may blank rows 24 and 25
  // alone.
  for (int r = 1; r <= 23; ++r) EXPECT_EQ(Text(r), std::string(kCols, '.')) << r;
  EXPECT_EQ(Text(24), std::string(kCols, ' '));
  EXPECT_EQ(Text(25), std::string(kCols, ' '));
  EXPECT_EQ(GetCursor(2), (Cursor{24, 1}));
}

TEST_F(TwoWindows, LfOnBottomRowScrollsOnlyTheWindow) {
  // The LF comes when the cursor is at (23,7), just after "bottom". The window scrolls by one row,
  // which carries the word to row 22, and the cursor stays in row 23 with its column kept.
  Write(1, "\x1b[1;1Htop\x1b[23;1Hbottom\n");
  EXPECT_EQ(Text(22, 1, 6), "bottom");
  EXPECT_EQ(Text(23), std::string(kCols, ' '));
  EXPECT_EQ(Text(1, 1, 3), "...");  // "top" scrolled away
  EXPECT_EQ(Text(24), std::string(kCols, '.'));
  EXPECT_EQ(Text(25), std::string(kCols, '.'));
  EXPECT_EQ(GetCursor(1), (Cursor{23, 7}));
}

// The status rows are written to column 80 of the bottom row: that must not
// scroll the status window.
TEST_F(TwoWindows, FullBottomRowKeepsTheRowAbove) {
  // After 80 characters the cursor waits at column 81 without wrapping. The cursor sequence takes
  // it from there to row 25, so the pending wrap is dropped, and the 80 b's leave it waiting
  // again.
  Write(2, "\x1b[24;1H" + std::string(80, 'a') + "\x1b[25;1H" + std::string(80, 'b'));
  EXPECT_EQ(Text(24), std::string(80, 'a'));
  EXPECT_EQ(Text(25), std::string(80, 'b'));
  EXPECT_EQ(GetCursor(2), (Cursor{25, 81}));
  // The hardware cursor shows on the last column meanwhile.
  EXPECT_EQ(TheScreen().cursorRow, 24);
  // The hardware position counts from 0 and is held inside the window: the waiting column 81 shows
  // as index 79, which is column 80.
  EXPECT_EQ(TheScreen().cursorCol, 79);
}

// Interleaves two writers to show that escape state, colour and cursor belong to the window. If
// the parser were shared, the "[2J" sent to window 2 would complete the ESC of window 1 and clear
// a window.
TEST_F(TwoWindows, WindowsKeepTheirOwnState) {
  Write(1, "\x1b[1;31mab\x1b");  // window 1 is left inside an escape
  Write(2, "[2Jc");             // window 2 sees plain characters
  // Completes the ESC left open in window 1. The cursor goes from column 3 back two to column 1,
  // and z replaces a, giving "zb".
  Write(1, "[2Dz");
  EXPECT_EQ(Text(24, 1, 4), "[2Jc");
  EXPECT_EQ(AttrAt(24, 1), 0x07);
  EXPECT_EQ(Text(1, 1, 2), "zb");
  // Bright red is 0x08 + 0x04, and it still applies after the write to window 2 in between.
  EXPECT_EQ(AttrAt(1, 1), 0x0C);
}

TEST_F(Windows, SetCursorClampsAndHardwareCursorFollows) {
  // Row and column are clamped separately to rows 2-4 and columns 3-12. From (-7,99) the row rises
  // to 2 and the column falls to 12.
  struct Case {
    int row, col;
    Cursor want;
  } cases[] = {
      {3, 5, {3, 5}}, {1, 1, {2, 3}}, {-7, 99, {2, 12}}, {30, 0, {4, 3}}, {4, 12, {4, 12}},
  };
  int err = 1;
  WinDefine(1, 0, kTop, kLeft, kBottom, kRight, err);
  for (const Case& c : cases) {
    WinSetCursor(1, c.row, c.col, err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(GetCursor(1), c.want) << c.row << "," << c.col;
    EXPECT_EQ(TheScreen().cursorRow, c.want.row - 1);
    EXPECT_EQ(TheScreen().cursorCol, c.want.col - 1);
  }
}

TEST_F(Windows, DefineClearAndColor) {
  FillScreen();
  int err = 1;
  WinDefine(1, 0, kTop, kLeft, kBottom, kRight, err);
  EXPECT_EQ(GetCursor(1), (Cursor{kTop, kLeft}));
  EXPECT_EQ(Text(kTop, kLeft, kRight), ".........."); // not cleared
  WinSetColor(1, 0x1234, err);                          // low 8 bits
  WinClear(1, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Text(kBottom, kLeft, kRight), "          ");
  // Cleared cells take the window's colour, here the low byte of 0x1234. The neighbour in column
  // 13 keeps the 0x07 from FillScreen, so the colour stops at the edge.
  EXPECT_EQ(AttrAt(kBottom, kRight), 0x34);
  EXPECT_EQ(AttrAt(kBottom, kRight + 1), 0x07);
  EXPECT_EQ(GetCursor(1), (Cursor{kTop, kLeft}));
}

TEST_F(Windows, ColorAttr) {
  // Foregrounds from 16 up stand for colour minus 16 with blink: 23 on 0 is 0x80 + 7 = 0x87, and
  // 31 on 1 is 0x80 + 0x10 + 0x0F = 0x9F.
  struct Case {
    int fg, bg, attr;
  } cases[] = {{7, 0, 0x07}, {14, 4, 0x4E}, {0, 7, 0x70}, {23, 0, 0x87}, {31, 1, 0x9F}, {16, 7, 0xF0}};
  for (const Case& c : cases) EXPECT_EQ(ColorAttr(c.fg, c.bg), c.attr) << c.fg << " on " << c.bg;
}

TEST_F(Windows, Bell) {
  struct Case {
    BellMode mode;
    int rings;
  } cases[] = {{BellMode::Speaker, 2}, {BellMode::Bios, 2}, {BellMode::Silent, 0}};
  for (const Case& c : cases) {
    // The expected counts are per round, so the reset must also bring the bell count back to zero.
    WinResetAll();
    int err = 1;
    WinDefine(1, 0, 1, 1, 3, 80, err);
    WinSetBellMode(c.mode);
    // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
    // "\x07b" would be read as a single character.
    Write(1, "a\x07" "b\x07");
    EXPECT_EQ(BellCount(), c.rings);
    // BEL leaves no character and takes no column in any of the three modes, the silent one
    // included.
    EXPECT_EQ(Text(1, 1, 3), "ab ");
  }
}

TEST_F(Windows, ErrorCodes) {
  // Here err starts at 0, so the negative codes must come from the calls themselves.
  int err = 0, row = 0, col = 0;
  // Bad window numbers.
  for (int w : {0, 3, -1}) {
    WinWrite(w, "x", err);
    EXPECT_EQ(err, -1);
    WinDefine(w, 0, 1, 1, 2, 2, err);
    EXPECT_EQ(err, -1);
    WinSetColor(w, 7, err);
    EXPECT_EQ(err, -1);
    WinGetCursor(w, row, col, err);
    EXPECT_EQ(err, -1);
  }
  // Undefined window: dropped with -11, even an empty text.
  FillScreen();
  WinWrite(2, "x", err);
  EXPECT_EQ(err, -11);
  WinWrite(2, "", err);
  EXPECT_EQ(err, -11);
  WinGetCursor(2, row, col, err);
  EXPECT_EQ(err, -11);
  WinSetCursor(2, 1, 1, err);
  EXPECT_EQ(err, -11);
  WinClear(2, err);
  EXPECT_EQ(err, -11);
  // The rejected write must not have reached the screen by way of some default rectangle.
  EXPECT_EQ(Text(1), std::string(kCols, '.'));
  // Settings may be made before the window is defined and take effect after.
  WinSetColor(2, 0x1E, err);
  EXPECT_EQ(err, 0);
  // Page above 3: the window must not be used.
  WinDefine(2, 4, 1, 1, 2, 10, err);
  EXPECT_EQ(err, -10);
  WinWrite(2, "x", err);
  // After the refused definition a write reports -10 and no longer -11, so a caller can tell a bad
  // page from a window that was not defined at all.
  EXPECT_EQ(err, -10);
  EXPECT_EQ(Text(1), std::string(kCols, '.'));
  // Defined again properly, it works, with the colour set earlier.
  WinDefine(2, 0, 1, 1, 2, 10, err);
  EXPECT_EQ(err, 0);
  WinWrite(2, "x", err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Text(1, 1, 2), "x.");
  EXPECT_EQ(AttrAt(1, 1), 0x1E);
  // The same empty write gave -11 before the definition, so the window is checked even when there
  // is nothing to write.
  WinWrite(2, "", err);
  EXPECT_EQ(err, 0);
  WinSetVideoSegment(2, 0xB000, err);
  EXPECT_EQ(err, 0);
}

TEST_F(Windows, HiddenPageDoesNotTouchTheScreen) {
  FillScreen();
  int err = 1;
  WinDefine(1, 2, 1, 1, 25, 80, err);
  EXPECT_EQ(err, 0);
  // Row 10 is a marker that no action on this window would produce by chance, so any move of the
  // hardware cursor shows.
  TheScreen().cursorRow = 10;
  Write(1, "\fhidden");
  EXPECT_EQ(Text(1), std::string(kCols, '.'));
  EXPECT_EQ(TheScreen().cursorRow, 10);
  // The window's own cursor still works on a hidden page: the form feed sends it home and six
  // letters take it to column 7.
  EXPECT_EQ(GetCursor(1), (Cursor{1, 7}));
}

TEST_F(Windows, DefineClampsOffScreenRectangle) {
  int err = 1;
  // The rectangle is cut to rows 1-25 and columns 70-80 and not refused. The corners are then
  // probed by setting the cursor far outside and reading where it was clamped.
  WinDefine(1, 0, 0, 70, 40, 200, err);
  EXPECT_EQ(err, 0);
  WinSetCursor(1, 99, 99, err);
  EXPECT_EQ(GetCursor(1), (Cursor{25, 80}));
  WinSetCursor(1, 1, 1, err);
  EXPECT_EQ(GetCursor(1), (Cursor{1, 70}));
}

TEST_F(Windows, ScreenBytesRoundTrip) {
  Screen s;
  s.at(0, 0) = {'A', 0x1F};
  s.at(24, 79) = {0xDB, 0x8E};
  // Bytes run row by row, character before attribute. Cell (24,79) is number 24 * 80 + 79 = 1999,
  // so its attribute is byte 3999, the last of 4000.
  const auto bytes = s.Bytes();
  EXPECT_EQ(bytes[0], 'A');
  EXPECT_EQ(bytes[1], 0x1F);
  EXPECT_EQ(bytes[3999], 0x8E);
  Screen t;
  t.SetBytes(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(t.Bytes(), bytes);
  // A short buffer changes only the cells it covers; a null one nothing.
  const uint8_t part[3] = {'x', 0x70, 'y'};
  // Three bytes cover cell (0,0) and just the character of cell (0,1), whose attribute must keep
  // its old 0x07.
  t.SetBytes(part, 3);
  EXPECT_EQ(t.at(0, 0).ch, 'x');
  EXPECT_EQ(t.at(0, 0).attr, 0x70);
  EXPECT_EQ(t.at(0, 1).ch, 'y');
  EXPECT_EQ(t.at(0, 1).attr, 0x07);
  // The length is that of a full screen, so the null pointer itself has to be what stops the copy.
  t.SetBytes(nullptr, 4000);
  EXPECT_EQ(t.at(24, 79).ch, 0xDB);
}

}  // namespace
