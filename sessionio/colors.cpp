// Colour codes, ANSI colour sequences, visible length and centring.
#include "sessionio/colors.h"

#include <array>
#include <cmath>

#include "driver/platform/strings.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"
#include "sessionio/state.h"

namespace {

// One hexadecimal digit of a colour code; anything else counts as 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int Round(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Tests run from the most specific form to the least, so "@X" wins over a macro: "@XYZ@" gives a
// four-character colour piece with both digits 0, and its last "@" starts a new piece.
TextPiece NextPiece(std::string_view text, std::size_t pos) {
  TextPiece p;
  const std::size_t left = text.size() - pos;
  if (text[pos] != '@') {
    p.ch = text[pos];
    return p;
  }
  if (left >= 2 && text[pos + 1] == 'X') {
    if (left >= 3) {
      const char c = text[pos + 2];
      const TextPiece::Kind k = c == 'b'   ? TextPiece::Blink
                                : c == 'i' ? TextPiece::Inverse
                                : c == 'n' ? TextPiece::Normal
                                           : TextPiece::Color;
      if (k != TextPiece::Color) {
        p.kind = k;
        p.length = 3;
        return p;
      }
    }
    // Missing digits at the end of the text count as 0.
    p.kind = TextPiece::Color;
    // "@X1" at the end of the text gives length 3, background 1 and foreground 0; the cap keeps
    // the caller's position inside the text.
    p.length = std::min<std::size_t>(4, left);
    p.bg = left >= 3 ? HexDigit(text[pos + 2]) : 0;
    p.fg = left >= 4 ? HexDigit(text[pos + 3]) : 0;
    return p;
  }
  if (left >= 2 && text[pos + 1] == '@') {
    p.kind = TextPiece::Nothing;
    p.length = 2;
    return p;
  }
  const std::size_t close = text.find('@', pos + 1);
  if (close != std::string_view::npos) {
    p.kind = TextPiece::Macro;
    p.length = close - pos + 1;
    p.macro = text.substr(pos, p.length);
    return p;
  }
  // A last lone "@" takes the character after it along.
  p.kind = TextPiece::Nothing;
  p.length = std::min<std::size_t>(2, left);
  return p;
}

int AnsiColorNumber(int colour) {
  // Indexed by the PC colour number, whose red and blue are swapped against ANSI: 1 (blue) gives
  // 34, 4 (red) gives 31.
  static constexpr int kAnsi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
  return colour >= 0 && colour <= 7 ? kAnsi[colour] : colour;
}

namespace {

std::string MakeAnsiColor(int fg, int bg) {
  int intensity = 0;
  // The bright half is sent as intensity plus the base colour: foreground 14 on background 1
  // becomes "1;33;44".
  if (fg > 7) {
    intensity = 1;
    fg -= 8;
  }
  fg = AnsiColorNumber(fg);
  bg = AnsiColorNumber(bg) + 10;
  return "\x1b[" + std::to_string(intensity) + ";" + std::to_string(fg) + ";" +
         std::to_string(bg) + "m";
}

}  // namespace

std::string AnsiColor(int fg, int bg) {
  // Every text shown asks for its colour: the 256 usual pairs are made once.
  static const auto kTable = [] {
    std::array<std::string, 256> t;
    for (int f = 0; f < 16; ++f)
      for (int b = 0; b < 16; ++b) t[f * 16 + b] = MakeAnsiColor(f, b);
    return t;
  }();
  if (fg >= 0 && fg < 16 && bg >= 0 && bg < 16) return kTable[fg * 16 + bg];
  return MakeAnsiColor(fg, bg);
}

void LocalColor(int fg, int bg) {
  int err = 0;
  win::WinSetColor(S.CURWINDOW, win::ColorAttr(Round(fg), Round(bg)), err);
}

std::string SetColor(int fg, int bg) {
  if (fg == kKeepColour) return {};
  std::string seq = AnsiColor(fg, bg);
  LocalColor(fg, bg);
  // A caller without graphics gets no sequence, yet the local window and the recorded colours
  // still change.
  if (S.GRAPHICS == 0) seq.clear();
  S.FGCOLOR = static_cast<float>(fg);
  S.BGCOLOR = static_cast<float>(bg);
  return seq;
}

// One rule with the tools that show data without the door (vericonv).
std::string VisibleData(std::string_view data) { return dos::Printable(data); }

ShownText ShownText::Literal(std::string_view data) {
  ShownText t;
  t.text_ = VisibleData(data);
  // The range is measured on the original data, which holds because each control byte is replaced
  // by exactly one character.
  t.AddLiteral(0, data.size());
  return t;
}

ShownText& ShownText::operator+=(const ShownText& more) {
  // Taken before the append: the added ranges count from the start of their own text and must be
  // shifted by the old length.
  const std::size_t base = text_.size();
  text_ += more.text_;
  for (const auto& [begin, end] : more.literal_) AddLiteral(base + begin, base + end);
  return *this;
}

void ShownText::AddLiteral(std::size_t begin, std::size_t end) {
  if (begin == end) return;
  // Touching ranges are merged, [0,5) and [5,9) into [0,9), to keep the list as ForEachPiece walks
  // it.
  if (!literal_.empty() && literal_.back().second == begin) literal_.back().second = end;
  else literal_.emplace_back(begin, end);
}

std::string VisibleText(const ShownText& text) {
  std::string out;
  text.ForEachPiece([&](const TextPiece& p) {
    if (p.kind == TextPiece::Plain) out += p.ch;
    else if (p.kind == TextPiece::Macro) out += VisibleData(ExpandMacro(p.macro));
  });
  return out;
}

void CenterNext(const ShownText& text) {
  const double len = static_cast<double>(VisibleText(text).size());
  // On an 80-column row, 11 visible characters give column 34. A text of exactly 80 gives 0, which
  // CentringBlanks takes as no centring pending.
  SIO.CENTERCOL = static_cast<float>(std::floor((80.0 - len) / 2.0));
}

int SpacesToCenter() {
  int row = 0, col = 0, err = 0;
  win::WinGetCursor(S.CURWINDOW, row, col, err);
  const int n = static_cast<int>(SIO.CENTERCOL) - col;
  // A cursor already past the target column, or a text wider than the row, gives no blanks.
  return n < 0 ? 0 : n;
}

std::string CentringBlanks() {
  if (SIO.CENTERCOL == 0) return {};
  std::string blanks(static_cast<std::size_t>(SpacesToCenter()), ' ');
  // Cleared only after SpacesToCenter has read it, so the centring applies to one text.
  SIO.CENTERCOL = 0;
  return blanks;
}

void ShowNoColor(const ShownText& text, int breaks) {
  ShowCodedText(CentringBlanks() + text);
  if (breaks > 0) NewLines(breaks);
}

int RainbowNext(int c) {
  // Each letter's distance from "A" is the next colour: 9, 11, 10, 14, 12, 13 and back to 9.
  // Colours 0 to 8 and 15 follow themselves, so starting there gives a single colour.
  static constexpr char kTable[] = "ABCDEFGHILOKNJMP";
  return c >= 0 && c <= 15 ? kTable[c] - 'A' : c;
}

void ShowRainbow(std::string_view text, int beep, int breaks, int startColour) {
  int c = startColour;
  for (char ch : text) {
    // Advances before showing, so a start colour of 9 shows the first character in 11.
    c = RainbowNext(c);
    ShowText(std::string_view(&ch, 1), {.colour = c});
  }
  if (breaks > 0) NewLines(breaks);
  if (beep == 1) Beep();
}

