// The local screen as vericonv writes to it: ANSI sequences on standard
// output, fully buffered (a conversion writes one display line per number).
//
// On a terminal whose locale is UTF-8 the code-page-437 frame characters are
// sent as their Unicode forms; anywhere else every byte goes out as written.
#pragma once

#include <string>
#include <string_view>

namespace conv {

class Console {
 public:
  // `utf8Frame`: translate the frame characters (see UseUnicodeFrame).
  Console(int fd, bool utf8Frame);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Write(std::string_view bytes);
  // Text, then CR LF.
  void Line(std::string_view text = {});
  void ClearScreen();
  void Locate(int row, int column);
  // PC text colours: foreground 0-15 (8-15 bright), background 0-7.
  void Color(int foreground, int background);
  void Foreground(int foreground) { Color(foreground, background_); }
  void Flush();

 private:
  int fd_;
  bool utf8_;
  int background_ = 0;
  std::string buf_;
};

// True when `fd` is a terminal and the locale (LC_ALL, else LC_CTYPE, else
// LANG) names UTF-8.
bool UseUnicodeFrame(int fd);

// The UTF-8 form of a code-page-437 frame character, or empty for any other
// byte.
std::string_view FrameCharUtf8(unsigned char c);

}  // namespace conv
