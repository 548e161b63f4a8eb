// The two text windows over the cell screen. Pure memory: no terminal here;
// console.cpp draws TheScreen() when there is a terminal.
#include "driver/windows/windows.h"

#include <algorithm>
#include <cstring>

#include "driver/windows/ansi.h"

namespace win {

namespace {

constexpr int kPages = 4;
constexpr int kDefaultSegment = 0xB800;  // a colour adapter, as every Linux console is
constexpr uint8_t kBlank = ' ';

struct Window {
  bool defined = false;  // the rectangle has been set
  bool usable = false;   // defined on a valid page
  int page = 0;
  int top = 0, left = 0, bottom = 0, right = 0;  // 0-based, inclusive
  // 0-based screen position. The column is right + 1 after a character was
  // written in the last column: the wrap waits for the next character.
  int row = 0, col = 0;
  int segment = kDefaultSegment;
  uint8_t attr = 0x07;
  bool wordWrap = false;
  uint8_t tabWidth = 8;
  bool ansiMode = false;
  ansi::Parser parser;
  int savedRow = 0, savedCol = 0;
};

struct Driver {
  Window windows[2];
  int defaultSegment = kDefaultSegment;
  BellMode bellMode = BellMode::Speaker;
  int bells = 0;
  // Pages 1 to 3 exist only as memory; page 0 is the visible screen.
  Screen hiddenPages[kPages - 1];
};

Driver& D() {
  static Driver d;
  return d;
}

Screen& PageScreen(int page) { return page == 0 ? TheScreen() : D().hiddenPages[page - 1]; }

Cell& At(Window& w, int row, int col) { return PageScreen(w.page).at(row, col); }

// Window lookup with the error rules shared by every operation: kBadWindow
// for a bad number; with needUsable, kNoWindow when undefined and kBadPage
// when defined on a bad page.
Window* Find(int w, int& err, bool needUsable) {
  if (w != 1 && w != 2) {
    err = kBadWindow;
    return nullptr;
  }
  Window& win = D().windows[w - 1];
  if (needUsable && !win.defined) {
    err = kNoWindow;
    return nullptr;
  }
  if (needUsable && !win.usable) {
    err = kBadPage;
    return nullptr;
  }
  err = 0;
  return &win;
}

// The BIOS cursor follows the window's cursor on the visible page. A cursor
// waiting past the last column shows on that column.
void SyncHardwareCursor(const Window& w) {
  if (w.page != 0) return;
  Screen& s = TheScreen();
  s.cursorRow = w.row;
  s.cursorCol = std::min(w.col, kCols - 1);
}

void MoveTo(Window& w, int row, int col) {
  w.row = std::clamp(row, w.top, w.bottom);
  w.col = std::clamp(col, w.left, w.right);
}

void FillRow(Window& w, int row, int from, int to) {
  for (int c = from; c <= to; ++c) At(w, row, c) = {kBlank, w.attr};
}

void ClearWindow(Window& w) {
  for (int r = w.top; r <= w.bottom; ++r) FillRow(w, r, w.left, w.right);
  w.row = w.top;
  w.col = w.left;
}

// Scrolls the window's rectangle (only it) up one line.
void ScrollUp(Window& w) {
  for (int r = w.top; r < w.bottom; ++r)
    for (int c = w.left; c <= w.right; ++c) At(w, r, c) = At(w, r + 1, c);
  FillRow(w, w.bottom, w.left, w.right);
}

void LineFeed(Window& w) {
  if (w.row < w.bottom)
    ++w.row;
  else
    ScrollUp(w);
}

void NewLine(Window& w) {
  w.col = w.left;
  LineFeed(w);
}

// The cursor waits past the last column; the next character needs a line.
// With word wrap on and a non-blank last character, the last word moves
// down with it.
void WrapPending(Window& w) {
  const uint8_t last = At(w, w.row, w.right).ch;
  int blank = w.right - 1;
  if (w.wordWrap && last != kBlank) {
    while (blank >= w.left && At(w, w.row, blank).ch != kBlank) --blank;
  }
  if (!w.wordWrap || last == kBlank || blank < w.left) {
    NewLine(w);
    return;
  }
  Cell word[kCols];
  const int n = w.right - blank;
  for (int i = 0; i < n; ++i) {
    word[i] = At(w, w.row, blank + 1 + i);
    At(w, w.row, blank + 1 + i) = {kBlank, w.attr};
  }
  NewLine(w);
  for (int i = 0; i < n; ++i) At(w, w.row, w.left + i) = word[i];
  w.col = w.left + n;
}

void PutChar(Window& w, uint8_t ch) {
  if (w.col > w.right) WrapPending(w);
  At(w, w.row, w.col) = {ch, w.attr};
  ++w.col;
}

void Bell() {
  if (D().bellMode != BellMode::Silent) ++D().bells;
}

// SGR: the subset ANSI.SYS knew, onto the PC attribute byte.
void ApplySgr(Window& w, int p) {
  // ANSI colour order (black red green yellow blue magenta cyan white) to PC.
  static constexpr uint8_t kPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  uint8_t& a = w.attr;
  switch (p) {
    case 0: a = 0x07; break;
    case 1: a |= 0x08; break;
    case 2: a &= ~0x08; break;
    case 4: a = (a & 0xF8) | 0x01; break;  // underline shows as blue on colour cards
    case 5: a |= 0x80; break;
    case 7: a = (a & 0x88) | ((a & 0x07) << 4) | ((a >> 4) & 0x07); break;
    case 8: a = 0x00; break;
    default:
      if (p >= 30 && p <= 37) a = (a & 0xF8) | kPc[p - 30];
      else if (p >= 40 && p <= 47) a = (a & 0x8F) | (kPc[p - 40] << 4);
      break;  // everything else is ignored
  }
}

int Count(const ansi::Parser& p, int i) {
  const int v = p.Param(i);
  return v == 0 ? 1 : v;
}

// One handler per final byte; a final byte without one is shown as a
// character. Handlers return false to have the final byte shown after all.
using Handler = bool (*)(Window&, const ansi::Parser&);

constexpr struct {
  uint8_t final;
  Handler run;
} kCommands[] = {
    // CUU, CUD, CUF, CUB: stop at the window's edges.
    {'A', [](Window& w, const ansi::Parser& p) { MoveTo(w, w.row - Count(p, 0), w.col); return true; }},
    {'B', [](Window& w, const ansi::Parser& p) { MoveTo(w, w.row + Count(p, 0), w.col); return true; }},
    {'C',
     [](Window& w, const ansi::Parser& p) {
       if (w.col < w.right) MoveTo(w, w.row, w.col + Count(p, 0));
       return true;
     }},
    {'D', [](Window& w, const ansi::Parser& p) { MoveTo(w, w.row, w.col - Count(p, 0)); return true; }},
    // CUP and HVP take screen coordinates, not window-relative ones.
    {'H', [](Window& w, const ansi::Parser& p) { MoveTo(w, Count(p, 0) - 1, Count(p, 1) - 1); return true; }},
    {'f', [](Window& w, const ansi::Parser& p) { MoveTo(w, Count(p, 0) - 1, Count(p, 1) - 1); return true; }},
    {'s',
     [](Window& w, const ansi::Parser&) {
       w.savedRow = w.row;
       w.savedCol = w.col;
       return true;
     }},
    {'u', [](Window& w, const ansi::Parser&) { MoveTo(w, w.savedRow, w.savedCol); return true; }},
    // ED: only the whole-window form is known; others show the letter.
    {'J',
     [](Window& w, const ansi::Parser& p) {
       if (p.Param(0) != 2) return false;
       ClearWindow(w);
       return true;
     }},
    // EL from the cursor to the right edge; the cursor stays.
    {'K',
     [](Window& w, const ansi::Parser&) {
       FillRow(w, w.row, w.col, w.right);
       return true;
     }},
    {'h',
     [](Window& w, const ansi::Parser& p) {
       if (p.Param(0) == 7) w.wordWrap = true;
       return true;
     }},
    {'l',
     [](Window& w, const ansi::Parser&) {
       w.wordWrap = false;
       return true;
     }},
    {'m',
     [](Window& w, const ansi::Parser& p) {
       for (int i = 0; i <= p.LastParam(); ++i) ApplySgr(w, p.Param(i));
       return true;
     }},
};

void RunCommand(Window& w, uint8_t final) {
  for (const auto& c : kCommands) {
    if (c.final == final) {
      if (!c.run(w, w.parser)) PutChar(w, final);
      return;
    }
  }
  PutChar(w, final);
}

void WriteByte(Window& w, uint8_t b) {
  switch (b) {
    case 13: w.col = w.left; return;
    case 7: Bell(); return;
    case 8:
      if (w.col > w.left) --w.col;
      return;
    case 9: {
      const int next = w.col + w.tabWidth + 1;
      if (next > w.right)
        NewLine(w);
      else
        w.col = next;
      return;
    }
    case 10: LineFeed(w); return;
    case 12: ClearWindow(w); return;
    default: break;
  }
  if (!w.ansiMode) {
    PutChar(w, b);
    return;
  }
  const ansi::Action a = w.parser.Feed(b);
  if (a.kind == ansi::Action::Char)
    PutChar(w, a.byte);
  else if (a.kind == ansi::Action::Command)
    RunCommand(w, a.byte);
}

}  // namespace

std::array<uint8_t, kRows * kCols * 2> Screen::Bytes() const {
  std::array<uint8_t, kRows * kCols * 2> out{};
  for (size_t i = 0; i < cells.size(); ++i) {
    out[2 * i] = cells[i].ch;
    out[2 * i + 1] = cells[i].attr;
  }
  return out;
}

void Screen::SetBytes(const uint8_t* bytes, int length) {
  if (bytes == nullptr || length <= 0) return;
  const int n = std::min<int>(length, kRows * kCols * 2);
  for (int i = 0; i + 1 < n; i += 2) cells[i / 2] = {bytes[i], bytes[i + 1]};
  if (n % 2) cells[n / 2].ch = bytes[n - 1];
}

Screen& TheScreen() {
  static Screen s;
  return s;
}

int ColorAttr(int fg, int bg) {
  if (fg > 15) {
    fg -= 16;
    bg += 8;
  }
  return fg + 16 * bg;
}

void WinDefine(int w, int page, int top, int left, int bottom, int right, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  // Coordinates are clamped onto the screen; a reversed rectangle shrinks to
  // one row or column rather than being refused.
  win->top = std::clamp(top - 1, 0, kRows - 1);
  win->left = std::clamp(left - 1, 0, kCols - 1);
  win->bottom = std::clamp(bottom - 1, win->top, kRows - 1);
  win->right = std::clamp(right - 1, win->left, kCols - 1);
  win->defined = true;
  win->segment = D().defaultSegment;
  if (page < 0 || page > kPages - 1) {
    win->usable = false;
    err = kBadPage;
    return;
  }
  win->usable = true;
  win->page = page;
  win->row = win->top;
  win->col = win->left;
  SyncHardwareCursor(*win);
}

void WinAnsiOn(int w, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  win->ansiMode = true;
  win->parser.Reset();
}

void WinAnsiOff(int w, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  win->ansiMode = false;
  win->parser.Reset();
}

void WinSetVideoSegment(int w, int segment, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  // Kept for the record only: the cell screen is the one video memory.
  win->segment = segment & 0xFFFF;
  D().defaultSegment = segment & 0xFFFF;
}

void WinWrite(int w, std::string_view text, int& err) {
  Window* win = Find(w, err, true);
  if (!win || text.empty()) return;
  for (char c : text) WriteByte(*win, static_cast<uint8_t>(c));
  SyncHardwareCursor(*win);
}

void WinGetCursor(int w, int& row, int& col, int& err) {
  Window* win = Find(w, err, true);
  if (!win) return;
  // A cursor waiting past the last column reads as right edge + 1, so that
  // callers measuring columns see that the row is full.
  row = win->row + 1;
  col = win->col + 1;
}

void WinSetCursor(int w, int row, int col, int& err) {
  Window* win = Find(w, err, true);
  if (!win) return;
  MoveTo(*win, row - 1, col - 1);
  SyncHardwareCursor(*win);
}

void WinShowCursor(int w, int& err) {
  Window* win = Find(w, err, true);
  if (!win) return;
  SyncHardwareCursor(*win);
}

void WinClear(int w, int& err) {
  Window* win = Find(w, err, true);
  if (!win) return;
  ClearWindow(*win);
  SyncHardwareCursor(*win);
}

void WinSetColor(int w, int attr, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  win->attr = static_cast<uint8_t>(attr & 0xFF);
}

void WinWordWrap(int w, bool on, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  win->wordWrap = on;
}

void WinSetTabWidth(int w, int width, int& err) {
  Window* win = Find(w, err, false);
  if (!win) return;
  win->tabWidth = static_cast<uint8_t>(width & 0xFF);
}

void WinSetBellMode(BellMode m) { D().bellMode = m; }

int BellCount() { return D().bells; }

void WinResetAll() {
  Driver& d = D();
  for (Window& w : d.windows) w = Window{};
  d.defaultSegment = kDefaultSegment;
  d.bellMode = BellMode::Speaker;
  d.bells = 0;
  for (Screen& s : d.hiddenPages) s = Screen{};
  TheScreen() = Screen{};
}

}  // namespace win
