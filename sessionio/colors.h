// Colour codes ("@X0C"), text macros ("@USER@") and ANSI colour sequences.
#pragma once

#include <string>
#include <string_view>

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

// Sets the caller's colour sequence (returned), the local attribute and
// FGCOLOR/BGCOLOR. Foreground -5 changes nothing and returns "".
std::string SetColor(int fg, int bg);
std::string AnsiColor(int fg, int bg);
int AnsiColorNumber(int colour);
void LocalColor(int fg, int bg);
// The text as the caller will see it (macros expanded, codes dropped).
std::string VisibleText(std::string_view text);
void CenterNext(std::string_view text);
int SpacesToCenter();
void ShowNoColor(std::string_view text, int breaks);
void ShowRainbow(std::string_view text, int beep, int breaks, int startColour);
// The colour that follows c in the rainbow cycle.
int RainbowNext(int c);
std::string Trim(std::string_view text);
