// vericonv's numbers tool: the verified numbers listed, found, removed and
// the file's layout checked, in the current directory's VERIDIAL.NUM.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace conv {

// Runs one command ("list", "find", "remove", "check" and its arguments);
// what it prints goes to `out`, failures and warnings to `err`. The exit
// status: 0 done (found, removed, a sound layout), 1 not found / not
// removed / a layout with faults, 2 a wrong command line or a file that
// cannot be read or written.
int RunNumbersTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace conv
