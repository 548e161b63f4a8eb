/*
 * Collects console output in memory and writes it to a descriptor in large blocks, turning code
 * page 437 frame bytes into UTF-8 if asked. Text, cursor and colour calls all pass through Write,
 * so conversion and the size check happen in one place. Output leaves when the buffer reaches 64
 * KiB, on Flush or on destruction; text that must show sooner needs a Flush.
 */
#include "converter/console.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace conv {
namespace {

constexpr size_t kBufferSize = 1 << 16;

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) to
// the ANSI colour digit.
constexpr char kAnsiDigit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

bool NamesUtf8(const char* v) {
  std::string s = v;
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s.find("UTF-8") != std::string::npos || s.find("UTF8") != std::string::npos;
}

}  // namespace

std::string_view FrameCharUtf8(unsigned char c) {
  switch (c) {
    case 0xC9: return "\u2554";  // top left
    case 0xBB: return "\u2557";  // top right
    case 0xC8: return "\u255A";  // bottom left
    case 0xBC: return "\u255D";  // bottom right
    case 0xCD: return "\u2550";  // horizontal
    case 0xBA: return "\u2551";  // vertical
    default: return {};
  }
}

bool UseUnicodeFrame(int fd) {
  if (!isatty(fd)) return false;
  // The first variable that is set and not empty decides alone: LC_ALL=C gives false even when
  // LANG names UTF-8.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return NamesUtf8(v);
  }
  return false;
}

Console::Console(int fd, bool utf8Frame) : fd_(fd), utf8_(utf8Frame) { buf_.reserve(kBufferSize); }

Console::~Console() { Flush(); }

void Console::Write(std::string_view bytes) {
  if (!utf8_) {
    buf_.append(bytes);
  } else {
    for (char c : bytes) {
      std::string_view u = FrameCharUtf8(static_cast<unsigned char>(c));
      if (u.empty())
        buf_ += c;
      else
        buf_.append(u);
    }
  }
  if (buf_.size() >= kBufferSize) Flush();
}

void Console::Line(std::string_view text) {
  Write(text);
  Write("\r\n");
}

void Console::ClearScreen() { Write("\x1b[2J\x1b[H"); }

void Console::Locate(int row, int column) {
  Write("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void Console::Color(int foreground, int background) {
  background_ = background & 7;
  // The leading 0 clears earlier bold. Color(14, 1) gives "0;1;33;44": 14 has the bright bit, 14 &
  // 7 = 6 maps to 3, and 1 maps to 4.
  std::string sgr = "\x1b[0;";
  if (foreground & 8) sgr += "1;";
  sgr += '3';
  sgr += kAnsiDigit[foreground & 7];
  sgr += ";4";
  sgr += kAnsiDigit[background_];
  sgr += 'm';
  Write(sgr);
}

void Console::Flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the screen is gone; the files still matter more
    done += static_cast<size_t>(n);
  }
  // Cleared after a failed write too, so unwritten output is dropped and not retried.
  buf_.clear();
}

}  // namespace conv
