// What the drop-file readers share, kept in dropfiles.cpp: for the readers
// of the framework (pcbsys.cpp, door32.cpp) only, not for the layers above.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace dropfile_detail {

// Common start of every reader: data bits and the sysop's name.
void BeginRead();
// Whether the failure is of a drop file that is not there.
bool Missing(const std::exception& e);
// The end of the program when the drop file is not there or cannot be read.
[[noreturn]] void ReadFailed(const std::exception& e);
// A local session has no port, whatever the file's port field said.
void LocalHasNoPort();

// A drop file is read whole, up to this many bytes (far beyond what any BBS
// writes; a reader takes a few dozen lines of it), then taken apart.
inline constexpr std::size_t kDropFileLimit = 4 << 20;
// The drop file's bytes for the reader that runs now: the copy StartDoor
// handed over (ReadFrom), or DROPFILE read whole by the link rule, a regular
// file only. Throws DosError as opening the file does. What it gives is this
// start-up's read (LastRead).
std::string TakeDropFile();
// Hands `bytes` to the readers in place of the file until ReadFrom(nullptr).
void ReadFrom(const std::string* bytes);
const std::string& LastRead();
// A descriptor that reads `bytes` from their start (a file in memory), for a
// TextFile to take.
int MemoryFile(std::string_view bytes);

}  // namespace dropfile_detail
