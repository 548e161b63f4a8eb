// The sysop's terminal: the renderer of the cell screen and the local
// keyboard.
//
// With a terminal on standard input and output the screen is drawn through
// ncurses (code page 437 shown as Unicode, 16 colours, blink) without the
// alternate screen, so the last screen stays readable after the program ends.
// Without one the screen lives in memory only and no local key arrives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace win {

// Takes the terminal (when there is one). Safe to call twice.
void ConsoleStart();
// From now on ConsoleStart leaves the terminal alone (standard input and
// output carry the caller): the screen lives in memory only.
void ConsoleKeepOff();
// Gives the terminal back (for the sysop's shell, and at the end).
void ConsoleSuspend();
// Takes it again after ConsoleSuspend and redraws everything.
void ConsoleResume();
// Draws what changed since the last call. Cheap when nothing changed.
void ConsoleRefresh();
// Ends: the last screen stays on the terminal, the cursor below it, then
// the lines StderrLine kept go to standard error.
void ConsoleStop();
// In a process that no longer has the terminal (a child that goes on after
// the door's process the BBS started has ended): the screen lives in memory
// from now on and nothing, not even the end, touches the terminal.
void ConsoleForget();
// A line for standard error (a newline is added): written at once without
// the screen, after ConsoleStop (or the forced exit) while the screen owns
// the terminal, so that it is neither drawn over nor lost.
void StderrLine(std::string_view line);
bool ConsoleActive();
// A note for the sysop when the terminal is smaller than 80 x 25 (empty
// when it is big enough); shown once by ConsoleStart on the terminal itself.
std::string ConsoleSizeNote();

// One key from the local keyboard without waiting: "" when none, a one-byte
// string for a plain key (CR for Enter, BS for Backspace and DEL, ESC), or
// "\0" + scan code for an extended key (the sysop's hot keys are
// keys::HotKey; Alt arrives as ESC then the letter).
// The screen is brought up to date (ConsoleRefresh) before the terminal is
// read. A lone ESC costs a 25 ms wait for a possible Alt letter.
std::string LocalKey();
// A descriptor that is readable when a local key may be waiting; -1 without
// a terminal and while the terminal is handed over (ConsoleSuspend).
int KeyboardFd();

// Test hooks. Pushed keys come before the terminal's: each byte is one key,
// except that a NUL byte and the byte after it form one extended key.
void PushLocalKeys(const std::string& keys);
void ClearLocalKeys();
// A key source that replaces the keyboard while set (tests that script keys
// against the fake clock); it returns what LocalKey would.
void SetLocalKeySource(std::function<std::string()> source);

}  // namespace win
