// Colour codes ("@X0C"), text macros ("@USER@") and ANSI colour sequences.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/platform/strings.h"

// One piece of a shown text, as the text grammar cuts it.
struct TextPiece {
  enum Kind {
    Plain,      // one character, shown unchanged
    Blink,      // "@Xb"
    Inverse,    // "@Xi"
    Normal,     // "@Xn"
    Color,      // "@X" + background digit + foreground digit
    Nothing,    // "@@", or a last "@" with the character after it
    Macro,      // "@NAME@", both "@" included, in `macro`
  };
  Kind kind = Plain;
  std::size_t length = 1;  // characters of the text it covers
  char ch = 0;             // Plain
  int fg = 0, bg = 0;      // Color
  std::string_view macro;  // Macro
};

// The piece that starts at `pos` (pos < text.size()).
TextPiece NextPiece(std::string_view text, std::size_t pos);

// A text to show: the door's own words, read by the grammar, and stretches
// of data (a name, a city, a record read back) whose every character
// stands for itself, "@" included. The grammar has no escape for an "@"
// ("@@" shows nothing), so data is kept apart from it instead. Texts and
// stretches join with +, like strings.
class ShownText {
 public:
  ShownText() = default;
  ShownText(const char* coded) : text_(coded) {}
  ShownText(std::string_view coded) : text_(coded) {}
  ShownText(const std::string& coded) : text_(coded) {}
  ShownText(std::string&& coded) : text_(std::move(coded)) {}

  // `data` as plain characters only, control bytes as their stand-in.
  static ShownText Literal(std::string_view data);

  ShownText& operator+=(const ShownText& more);
  friend ShownText operator+(ShownText a, const ShownText& b) { return a += b; }

  // Every piece in order, as NextPiece cuts the coded stretches; each
  // character of a literal stretch is a Plain piece. A macro's closing "@"
  // is looked for only up to the end of its own stretch.
  template <class F>
  void ForEachPiece(F&& f) const;

 private:
  void AddLiteral(std::size_t begin, std::size_t end);

  std::string text_;
  // [begin, end) of the literal stretches, in order, none touching another.
  std::vector<std::pair<std::size_t, std::size_t>> literal_;
};

// Data shown as it stands, inside a text with codes.
inline ShownText Literal(std::string_view data) { return ShownText::Literal(data); }

// The stand-in that data shows for a control byte (below 32, and 127): a
// name or a stored record never moves a cursor, clears a screen or retitles
// a terminal, on either screen or in the caller log. Bytes of 128 and above
// are CP437 characters and stay.
inline constexpr char kControlStandIn = dos::kControlStandIn;

// `data` with every control byte replaced by the stand-in.
std::string VisibleData(std::string_view data);

template <class F>
void ShownText::ForEachPiece(F&& f) const {
  const std::string_view all = text_;
  auto coded = [&](std::size_t from, std::size_t to) {
    const std::string_view stretch = all.substr(0, to);
    for (std::size_t pos = from; pos < to;) {
      const TextPiece p = NextPiece(stretch, pos);
      pos += p.length;
      f(p);
    }
  };
  std::size_t at = 0;
  for (const auto& [begin, end] : literal_) {
    coded(at, begin);
    for (std::size_t pos = begin; pos < end; ++pos) {
      TextPiece p;
      p.ch = all[pos];
      f(p);
    }
    at = end;
  }
  coded(at, all.size());
}

// The PC's sixteen text colours by their numbers (the "@X" codes' digits
// and the attribute's nibbles). kKeepColour as a foreground changes nothing.
enum Colour : int {
  kKeepColour = -5,
  kBlack = 0,
  kBlue = 1,
  kGreen = 2,
  kCyan = 3,
  kRed = 4,
  kMagenta = 5,
  kBrown = 6,
  kLightGray = 7,
  kDarkGray = 8,
  kLightBlue = 9,
  kLightGreen = 10,
  kLightCyan = 11,
  kLightRed = 12,
  kLightMagenta = 13,
  kYellow = 14,
  kWhite = 15,
};

// Sets the caller's colour sequence (returned), the local attribute and
// FGCOLOR/BGCOLOR. Foreground kKeepColour changes nothing and returns "".
std::string SetColor(int fg, int bg);
std::string AnsiColor(int fg, int bg);
int AnsiColorNumber(int colour);
void LocalColor(int fg, int bg);
// The text as the caller will see it (macros expanded, codes dropped).
std::string VisibleText(const ShownText& text);
void CenterNext(const ShownText& text);
int SpacesToCenter();
// The blanks a pending centring puts before the next text shown; the
// centring is used up.
std::string CentringBlanks();
void ShowNoColor(const ShownText& text, int breaks);
void ShowRainbow(std::string_view text, int beep, int breaks, int startColour);
// The colour that follows c in the rainbow cycle.
int RainbowNext(int c);
