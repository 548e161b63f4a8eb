// Whole-file services: the file test, the DOS commands the programs used
// ("copy", "DEL"), carried out natively and never through a shell, and the
// atomic rewrite of a file that the BBS owns.
#pragma once

#include <string>
#include <string_view>

namespace dos {

// -1 when a file of that DOS name can be opened for reading, else 0. The name
// is cut to 79 characters; an empty name gives 0. Never prompts, never throws.
int FileExists(std::string_view dosName);

// "copy SRC DST": copies a file. Like the DOS command its success is not
// checked by the callers; the result tells it anyway (true = copied).
bool CopyFile(std::string_view srcDos, std::string_view dstDos);

// What opening a file for appending and closing it again does: creates an
// empty file when there is none and leaves an existing one as it is. Fails
// (DosError) as that open would: a directory, no write permission.
void TouchForAppend(std::string_view dosName);

// "DEL NAME": deletes a file; true when it was deleted.
bool DeleteFile(std::string_view dosName);

// A file of the BBS's that the sysop or the BBS marked read-only (no write
// permission bit, or none for us) is not replaced: an atomic rename would
// otherwise go past the mark, as DOS's read-only attribute never let a
// program do. Throws DosError 70; a missing file passes (its rewrite
// creates it).
void RequireWritable(std::string_view dosName);

// Replaces the whole contents of a file atomically: written to a temporary
// file in the same directory, synced, then renamed over the original, whose
// permissions are kept. A crash or a full disk leaves the original intact.
// Throws DosError (61 disk full, 70 permission denied, 76 path not found ...).
void RewriteFile(std::string_view dosName, std::string_view contents);

}  // namespace dos
