// vericonv: turns a verified-numbers file of the older layout (one bare
// number per line) into the current one (a quoted line per number: the
// number and a name of one blank), with the two copies VERIDIAL.BAK (as
// found) and VERIDIAL.TMP (the saved old file, also the conversion's input).
#pragma once

#include "converter/console.h"

namespace conv {

// One whole run in the current directory, reporting on `screen`. Never
// throws for a file problem: every failure ends in a message.
void RunConverter(Console& screen);

}  // namespace conv
