// Terminal keys to PC key strings, and the console without a terminal.
#define NCURSES_WIDECHAR 1
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ncursesw/curses.h>
#include <unistd.h>

#include <string>

#include "driver/windows/console.h"
#include "driver/windows/keys.h"

namespace {

// The NUL is built by count because a plain literal would end at it. Ext(61) is the two bytes 0
// and '=', and a code above 127 such as 133 becomes the byte 0x85.
std::string Ext(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }

TEST(Keys, FunctionKeysAreExtended) {
  const struct {
    int code;
    std::string key;
  } cases[] = {
      {KEY_F(1), Ext(59)},  {KEY_F(3), Ext(61)},  {KEY_F(4), Ext(62)},    {KEY_F(5), Ext(63)},
      {KEY_F(7), Ext(65)},  {KEY_F(8), Ext(66)},  {KEY_F(10), Ext(68)},   {KEY_F(11), Ext(133)},
      {KEY_F(12), Ext(134)}, {KEY_F(13), Ext(84)}, {KEY_UP, Ext(72)},     {KEY_DOWN, Ext(80)},
      {KEY_LEFT, Ext(75)},  {KEY_RIGHT, Ext(77)}, {KEY_HOME, Ext(71)},    {KEY_END, Ext(79)},
      {KEY_PPAGE, Ext(73)}, {KEY_NPAGE, Ext(81)}, {KEY_DC, Ext(83)},      {KEY_IC, Ext(82)},
      {KEY_BACKSPACE, "\b"}, {KEY_ENTER, "\r"},   {KEY_MOUSE, ""},        {KEY_F(30), ""},
  };
  // F1 to F10 run from 59 to 68, but F11 and F12 jump to 133 and 134, so one offset cannot serve
  // them all. Codes with no PC key, here the mouse and F30, give an empty string.
  for (const auto& c : cases) EXPECT_EQ(win::keys::FromKeyCode(c.code), c.key) << c.code;
}

TEST(Keys, Characters) {
  const struct {
    char32_t ch;
    std::string key;
  } cases[] = {
      {U'\r', "\r"}, {U'\n', "\r"},  {127, "\b"},      {8, "\b"},      {27, "\x1b"},
      {U'a', "a"},   {U'~', "~"},    {3, "\x03"},      {U'é', "\x82"}, {U'─', "\xc4"},
      {U'█', "\xdb"}, {U'☺', ""},    {U'€', ""},       {0, ""},
  };
  // CR and LF both count as Enter, 127 and 8 both as backspace. The smiley has a glyph at byte 1
  // yet gives no key, since that byte would read as Ctrl-A. Zero gives nothing either, as a NUL
  // begins an extended key.
  for (const auto& c : cases) EXPECT_EQ(win::keys::FromChar(c.ch), c.key) << static_cast<int>(c.ch);
}

TEST(Keys, AltLetters) {
  const struct {
    char32_t ch;
    std::string key;
  } cases[] = {
      {U'x', Ext(45)}, {U'X', Ext(45)}, {U'n', Ext(49)}, {U'N', Ext(49)}, {U'q', Ext(16)},
      {U'p', Ext(25)}, {U'a', Ext(30)}, {U'l', Ext(38)}, {U'z', Ext(44)}, {U'm', Ext(50)},
      {U'1', Ext(120)}, {U'0', Ext(129)}, {U'[', ""},    {U'é', ""},     {27, ""},
  };
  // The codes follow key positions, not the alphabet: q is 16 and p, nine keys to its right, is
  // 25. Case makes no difference, and the digits run from 120 for 1 to 129 for 0.
  for (const auto& c : cases) EXPECT_EQ(win::keys::AltKey(c.ch), c.key) << static_cast<int>(c.ch);
}

// Every hot key the input code acts on is one the console gives.
TEST(Keys, HotKeysComeFromTheKeyboard) {
  using win::keys::HotKey;
  const struct {
    HotKey key;
    std::string typed;
  } cases[] = {
      {HotKey::kAltX, win::keys::AltKey(U'x')},     {HotKey::kAltN, win::keys::AltKey(U'n')},
      {HotKey::kF3, win::keys::FromKeyCode(KEY_F(3))}, {HotKey::kF4, win::keys::FromKeyCode(KEY_F(4))},
      {HotKey::kF5, win::keys::FromKeyCode(KEY_F(5))}, {HotKey::kF7, win::keys::FromKeyCode(KEY_F(7))},
      {HotKey::kF8, win::keys::FromKeyCode(KEY_F(8))}, {HotKey::kF10, win::keys::FromKeyCode(KEY_F(10))},
  };
  // A hot key added to kHotKeys without a case here fails at this count.
  ASSERT_EQ(std::size(cases), std::size(win::keys::kHotKeys));
  for (const auto& c : cases) EXPECT_EQ(win::keys::KeyOf(c.key), c.typed) << static_cast<int>(c.key);
}

// Standard input replaced by /dev/null for the test's length.
class NoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dup(STDIN_FILENO);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    // Descriptor 0 now refers to /dev/null by itself, so the extra descriptor can be closed;
    // `saved_` keeps the real input for TearDown.
    dup2(null, STDIN_FILENO);
    close(null);
  }
  void TearDown() override {
    win::ClearLocalKeys();
    // The key queue and the source outlive a test, and a source may capture the test's locals by
    // reference, so both are reset even when a test stops early.
    win::SetLocalKeySource(nullptr);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  int saved_ = -1;
};

TEST_F(NoTerminal, ScreenInMemoryAndNoKeys) {
  win::ConsoleStart();
  EXPECT_FALSE(win::ConsoleActive());
  EXPECT_EQ(win::KeyboardFd(), -1);
  EXPECT_EQ(win::ConsoleSizeNote(), "");
  EXPECT_EQ(win::LocalKey(), "");
  win::ConsoleRefresh();  // nothing to draw on; must not fail
  win::ConsoleSuspend();
  win::ConsoleResume();
  win::ConsoleStop();
  EXPECT_FALSE(win::ConsoleActive());
}

TEST_F(NoTerminal, PushedKeysThenSource) {
  // Six bytes make four keys: a NUL takes the byte after it as its scan code, so 0 and '=' are F3
  // (61), and 0 and 'D' are F10 (68). The explicit lengths keep the NULs in the strings.
  win::PushLocalKeys(std::string("a\0=", 3) + std::string("\0D", 2) + "\r");
  int calls = 0;
  // The source is asked only when the pushed keys are used up, so its "s" comes fifth; its second
  // call returns an empty string, meaning no key.
  win::SetLocalKeySource([&] { return ++calls == 1 ? std::string("s") : std::string(); });
  const std::string want[] = {"a", Ext(61), Ext(68), "\r", "s", ""};
  for (const std::string& w : want) EXPECT_EQ(win::LocalKey(), w);
  win::SetLocalKeySource(nullptr);
  // A NUL at the very end has no scan code after it: it is one key.
  win::PushLocalKeys(std::string("\0", 1));
  EXPECT_EQ(win::LocalKey(), std::string("\0", 1));
  win::PushLocalKeys("xy");
  win::ClearLocalKeys();
  EXPECT_EQ(win::LocalKey(), "");
}

}  // namespace
