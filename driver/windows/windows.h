// Local text windows over an 80 x 25 screen of cells, as the door draws the
// sysop's screen. Window 1 is the caller window, window 2 the status window.
// Every operation takes the window number first and reports through `err`:
// 0 success or a WinError. Coordinates are 1-based screen rows and columns.
// Write, GetCursor, SetCursor and Clear need a defined window (kNoWindow),
// on a page of 0 to 3 (kBadPage after a WinDefine with a bad page); the settings
// (colour, ANSI mode, word wrap, tab width, video segment) may be made
// before WinDefine and are kept by it. Page 0 is the visible screen; pages 1
// to 3 are memory that is never shown.
//
// The screen is plain memory (TheScreen()); the console renderer
// (console.h) draws it on the sysop's terminal when there is one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace win {

enum WinError : int {
  kWinOk = 0,
  kBadWindow = -1,  // window number other than 1 or 2
  kBadPage = -10,   // page above 3
  kNoWindow = -11,  // window not defined
};

constexpr int kRows = 25;
constexpr int kCols = 80;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

// The text screen: what video memory was. Row-major, 0-based.
struct Screen {
  std::array<Cell, kRows * kCols> cells{};
  int cursorRow = 0, cursorCol = 0;  // the hardware cursor, 0-based
  bool cursorVisible = true;
  Cell& at(int row, int col) { return cells[row * kCols + col]; }
  const Cell& at(int row, int col) const { return cells[row * kCols + col]; }
  // The 4000 bytes of video memory: character and attribute per cell.
  std::array<uint8_t, kRows * kCols * 2> Bytes() const;
  void SetBytes(const uint8_t* bytes, int length);
};

Screen& TheScreen();

// Attribute byte: foreground + 16 x background; a foreground above 15 blinks
// (foreground - 16 is used and 8 is added to the background).
int ColorAttr(int fg, int bg);

enum class BellMode { Speaker, Bios, Silent };

void WinDefine(int w, int page, int top, int left, int bottom, int right, int& err);
void WinAnsiOn(int w, int& err);
void WinAnsiOff(int w, int& err);
void WinSetVideoSegment(int w, int segment, int& err);
void WinWrite(int w, std::string_view text, int& err);
// After a character in the window's last column the cursor waits past it
// (column = right edge + 1) until the next character starts the next line;
// WinGetCursor reports that column as it is (81 in an 80-column window).
void WinGetCursor(int w, int& row, int& col, int& err);
void WinSetCursor(int w, int row, int col, int& err);
void WinClear(int w, int& err);
// Puts the hardware cursor at the window's cursor, which stays as it is (a
// cursor waiting past the last column keeps waiting).
void WinShowCursor(int w, int& err);
void WinSetColor(int w, int attr, int& err);
void WinWordWrap(int w, bool on, int& err);
void WinSetTabWidth(int w, int width, int& err);
void WinSetBellMode(BellMode m);

// Resets both windows to undefined and the screen to blanks (tests).
void WinResetAll();

// The number of bell sounds so far (the console rings the terminal bell).
int BellCount();

}  // namespace win
