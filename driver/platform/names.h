// DOS file names on Linux.
//
// "\" and "/" both separate; a drive letter "C:" maps through the setting
// VERIDIAL_DRIVE_C (any letter), else it is dropped; trailing blanks of the
// name do not count; each path component that does not exist as written
// matches an existing entry ignoring case. Components that exist in neither
// form are kept as written, so a file created anew is named as written.
// Several entries matching ignoring case: the first in byte order. Without
// the drive setting, "C:\PCB\PCBOARD.SYS" becomes /PCB/PCBOARD.SYS and
// "C:FILE" FILE in the working directory. A name ending in "." ("WELCOMEG.")
// is the DOS name without an extension and stands for "WELCOMEG".
#pragma once

#include <string>
#include <string_view>

namespace dos {

// The host path for a DOS name. An empty name gives an empty path.
std::string HostPath(std::string_view dosName);

// Compares two DOS names ignoring case (ASCII letters only).
bool SameName(std::string_view a, std::string_view b);

}  // namespace dos
