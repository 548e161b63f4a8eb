// The code page 437 table against the C library's own converter.
#include "driver/windows/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "tests/support/skip.h"

namespace {

TEST(Cp437, MatchesIconvForPrintableBytes) {
  // Naming the byte order keeps iconv from putting a byte order mark first, which would use up the
  // four bytes of `out` before the character itself.
  iconv_t cd = iconv_open("UTF-32LE", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) VERIDIAL_SKIP() << "no CP437 converter in this C library";
  for (int b = 0x20; b < 0x100; ++b) {
    if (b == 0x7F) continue;  // DEL: a control code for iconv, a house glyph on screen
    char in = static_cast<char>(b);
    char32_t out = 0;
    // iconv moves both pointers on and counts both sizes down, so all four are set afresh for each
    // byte.
    char* ip = &in;
    char* op = reinterpret_cast<char*>(&out);
    size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
    EXPECT_EQ(static_cast<uint32_t>(win::kCp437[b]), static_cast<uint32_t>(out)) << "byte " << b;
  }
  iconv_close(cd);
}

// The loop above starts at 0x20 and skips 0x7F, so a sample of those glyphs is checked by hand
// here.
TEST(Cp437, ControlBytesShowAsGlyphs) {
  EXPECT_EQ(win::kCp437[0x00], U' ');
  EXPECT_EQ(win::kCp437[0x01], U'☺');
  EXPECT_EQ(win::kCp437[0x07], U'•');
  EXPECT_EQ(win::kCp437[0x0D], U'♪');
  EXPECT_EQ(win::kCp437[0x1B], U'←');
  EXPECT_EQ(win::kCp437[0x1F], U'▼');
  EXPECT_EQ(win::kCp437[0x7F], U'⌂');
}

TEST(Cp437, UpperHalfMapsBack) {
  for (int b = 0x80; b < 0x100; ++b) EXPECT_EQ(win::Cp437FromUnicode(win::kCp437[b]), b);
  EXPECT_EQ(win::Cp437FromUnicode(U'A'), 'A');
  // The euro sign is not in the code page; -1 lies outside the byte values 0 to 255.
  EXPECT_EQ(win::Cp437FromUnicode(U'€'), -1);
}

}  // namespace
