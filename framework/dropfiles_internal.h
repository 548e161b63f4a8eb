// What the drop-file readers share, kept in dropfiles.cpp: for the readers
// of the framework (pcbsys.cpp, door32.cpp) only, not for the layers above.
#pragma once

#include <exception>

namespace dropfile_detail {

// Common start of every reader: data bits and the sysop's name.
void BeginRead();
// Whether the failure is of a drop file that is not there.
bool Missing(const std::exception& e);
// The end of the program when the drop file is not there or cannot be read.
[[noreturn]] void ReadFailed(const std::exception& e);
// A local session has no port, whatever the file's port field said.
void LocalHasNoPort();

}  // namespace dropfile_detail
