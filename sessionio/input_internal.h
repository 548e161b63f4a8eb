// Pieces of line input shared inside session I/O (and with its tests).
#pragma once

#include <string>
#include <string_view>

// The saved-screen file of the sysop's shell, in the current directory.
inline constexpr char kSavedScreenFile[] = "WK40.BSV";

// Shows typed text on both screens exactly as typed (no codes, no macros),
// after ShowText's colour change and time check with `colour`.
void ShowTyped(std::string_view text, int colour);

// Runs the sysop's command interpreter ($COMSPEC, else $SHELL, else /bin/sh)
// on the terminal and waits for it. Returns "" when it ran, otherwise a
// message for the sysop saying why it could not be started.
std::string RunSysopShell();

// The local screen to and from a file in the memory-image layout: FDh, the
// words segment VIDEOSEG, offset 0 and length 4000 (little-endian), then the
// 4000 bytes of the screen. Restoring deletes the file; a short file
// restores what it holds; a file that is gone, or is not the door's own
// image file any more (a link, a device, a FIFO, another user's), gives the
// screen as it was saved.
void SaveScreenTo(std::string_view dosName);
void RestoreScreenFrom(std::string_view dosName);
