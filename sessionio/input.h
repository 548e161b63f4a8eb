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

// Reads an answer into INPUTTEXT (limit -1: one key; > 0: at most that many
// characters; otherwise no limit).
void InputLine(const ShownText& prompt, int breaks, int limit, int colour);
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
