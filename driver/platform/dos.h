// The platform layer: what the door and the converter took from DOS and the PC,
// mapped onto Linux. Nothing here knows of BBSes or of the door.
//
//   errors    DOS-style error numbers, raised as DosError
//   names     DOS file names resolved onto the host file system
//   files     FileExists, copy, delete, atomic rewrite
//   text      text files: whole lines, items, number text, quoted lines
//   records   fixed-length record files with byte-range locks
//   clock     the settable clock and the one blocking wait
//   program   program end, exit handlers and signals
#pragma once

#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
