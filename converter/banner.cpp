#include "converter/banner.h"

#include <string>

namespace conv {
namespace {

constexpr int kInner = 67;  // columns between the two frame characters

// Code page 437 double-line frame.
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB';
constexpr char kBottomLeft = '\xC8', kBottomRight = '\xBC';
constexpr char kHorizontal = '\xCD', kVertical = '\xBA';

// The rows inside the frame: blanks before the text, then the text in white.
// A row without text is 67 blanks and keeps the frame's green.
struct Row {
  int lead;
  const char* text;
};
constexpr Row kRows[] = {
    {18, "Veridial Converter 1.0"},
    {0, nullptr},
    {9, "Veridial BBS support line (000) 000-0000 - 14.4k"},
    {6, "Written by the Veridial developers - Copyright (c) 1993"},
};

std::string Esc(const char* seq) { return std::string("\x1b") + seq; }

std::string Build() {
  const std::string crlf = "\r\n";
  std::string b;
  // Seven lines: the black background on a line of its own (written at
  // row 3, column 3, where it shows nothing), the frame below it from the
  // left edge, so that every frame line starts in the same column.
  b += Esc("[40m") + crlf;
  b += Esc("[39m") + Esc("[3C") + Esc("[0;1;32;46m");
  b += kTopLeft + std::string(kInner, kHorizontal) + kTopRight;
  b += Esc("[40m") + crlf;
  for (const Row& r : kRows) {
    b += Esc("[46m") + Esc("[3C") + kVertical;
    if (r.text) {
      std::string text = r.text;
      text.resize(kInner - r.lead, ' ');
      b += std::string(r.lead, ' ') + Esc("[37m") + text + Esc("[32m");
    } else {
      b += std::string(kInner, ' ');
    }
    b += kVertical + Esc("[40m") + crlf;
  }
  b += Esc("[46m") + Esc("[3C");
  b += kBottomLeft + std::string(kInner, kHorizontal) + kBottomRight;
  b += Esc("[40m") + crlf;
  return b;
}

}  // namespace

std::string_view Banner() {
  static const std::string banner = Build();
  return banner;
}

}  // namespace conv
