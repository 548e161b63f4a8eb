// Text macros, the small command runner behind the prompts, display files.
#pragma once

#include <string>
#include <string_view>

// The replacement of a macro ("@USER@", both "@" included); empty for
// names that are not macros. The acting macros perform their action.
std::string ExpandMacro(std::string_view macro);
// Runs CMDNAME ("NAME", "MORE", "PRES") with CMDARG into CMDRESULT.
void RunCommand();
// Shows a display file by base name.
void ShowFile(std::string_view baseName, int graphics, int page, int prompt);
