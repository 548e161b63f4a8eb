// Terminal keys as the PC keyboard gave them: a one-byte string for a plain
// key, or NUL and the key's scan code for an extended key. Used by the
// console; separate so that the translation can be tested without a
// terminal.
#pragma once

#include <string>

namespace win::keys {

// A character from the terminal, already decoded from UTF-8: CR for Enter
// (CR or LF), BS for Backspace (BS or DEL), ASCII as itself, other
// characters as their code page 437 byte; "" when it has no key.
std::string FromChar(char32_t c);
// An ncurses function-key code (KEY_F(3), KEY_UP ...) as the PC's extended
// key (F3 is NUL + 61); "" for codes without a PC key.
std::string FromKeyCode(int code);
// ESC followed quickly by c: Alt + c as an extended key (Alt-X is NUL + 45);
// "" when c makes no Alt key.
std::string AltKey(char32_t c);

// The sysop's hot keys: their scan codes as the console gives them and the
// input code acts on them.
enum class HotKey : unsigned char {
  kAltX = 45,  // exit after the caller
  kAltN = 49,  // sysop next
  kF3 = 61,    // printer
  kF4 = 62,    // page bell
  kF5 = 63,    // shell
  kF7 = 65,    // caller alarm
  kF8 = 66,    // back to the BBS
  kF10 = 68,   // chat
};
inline constexpr HotKey kHotKeys[] = {HotKey::kAltX, HotKey::kAltN, HotKey::kF3, HotKey::kF4,
                                      HotKey::kF5,   HotKey::kF7,   HotKey::kF8, HotKey::kF10};
// The key as the console returns it: NUL and the scan code.
inline std::string KeyOf(HotKey k) { return std::string(1, '\0') + static_cast<char>(k); }

}  // namespace win::keys
