// The screen writer: frame characters on a UTF-8 terminal, bytes as they are
// anywhere else.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "converter/console.h"

namespace {

std::string WrittenThrough(bool utf8Frame, std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    conv::Console screen(fds[1], utf8Frame);
    screen.Write(bytes);
  }  // flushed here
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// Each frame character with its Unicode form, and bytes that must pass.
TEST(Console, TranslatesOnlyTheFrameCharacters) {
  const std::string cp437 = "\xC9\xCD\xBB|\xBA|\xC8\xBC \x1b[32m5551234567\x82\xB0";
  EXPECT_EQ(WrittenThrough(true, cp437), "╔═╗|║|╚╝ \x1b[32m5551234567\x82\xB0");
  EXPECT_EQ(WrittenThrough(false, cp437), cp437);
}

TEST(Console, PipeIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(conv::UseUnicodeFrame(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
