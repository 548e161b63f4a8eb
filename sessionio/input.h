// Line input with the sysop's hot keys, chat and shell.
//
// InputLine ends the session (SessionEnd, sessionio/ending.h) on a lost
// carrier, the sysop's F8, the keyboard time-out and the time limit;
// GetRemoteKey, KeysWaiting, ReadRemoteKey and SysopKey on a lost carrier
// (SysopKey on F8 too).
#pragma once

#include <string>
#include <string_view>

#include "sessionio/colors.h"

// How one prompt takes its answer: the characters it accepts ("" for
// ALLCHARS), what is shown for each typed one ("" for the character
// itself) and whether the answer comes back in capitals.
struct InputOptions {
  std::string chars{};
  std::string echo{};
  bool upcase = false;
};

// Sets INPUTCHARS, ECHOCHAR and UPCASEINPUT from `options` and puts back
// what they were on every exit from the scope, an exception's included.
class ScopedInputOptions {
 public:
  explicit ScopedInputOptions(const InputOptions& options);
  ~ScopedInputOptions();
  ScopedInputOptions(const ScopedInputOptions&) = delete;
  ScopedInputOptions& operator=(const ScopedInputOptions&) = delete;

 private:
  std::string chars_, echo_;
  float upcase_;
};

// Reads an answer into INPUTTEXT (limit -1: one key; > 0: at most that many
// characters; otherwise no limit), with INPUTCHARS, ECHOCHAR and
// UPCASEINPUT as they stand.
void InputLine(const ShownText& prompt, int breaks, int limit, int colour);
// The same with this prompt's own options; the fields are as they were
// afterwards.
void InputLine(const ShownText& prompt, int breaks, int limit, int colour, const InputOptions& options);
std::string GetRemoteKey();
int KeysWaiting();
void ReadRemoteKey(std::string& key);
bool LocalKeyCheck(std::string& key);
void Backspace(std::string& text);
void EchoKey(std::string_view key);
// One sysop hot key; `deadline` is the inactivity deadline (seconds of day).
void SysopKey(std::string_view key, double& deadline);
void ChatWordWrap();
void SaveScreen();
void RestoreScreen();
// What a door killed while saving the screen left of its new file.
void RemoveStaleScreenTemporaries();
