// Whole-file services: the file test, the DOS commands the programs used
// ("copy", "DEL"), carried out natively and never through a shell, the
// atomic rewrite of a file that the BBS owns, and the program's own files.
//
// Every file written here is reached by the link rule of places.h: a link
// of another user is never followed (error 70, or false where the command's
// success is not checked).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dos {

// -1 when a file of that DOS name can be opened for reading, else 0. The name
// is cut to 79 characters; an empty name gives 0. Never prompts, never throws.
int FileExists(std::string_view dosName);

// "copy SRC DST": copies a regular file. The copy is a new file with the
// source's mode, written under a temporary name and renamed over whatever
// stood at DST (a file or link planted there is replaced, never written
// through); a link of the sysop's at DST is followed, a directory receives
// the copy under the source's name, and a device or FIFO that the sysop put
// there or linked to (a full disk's stand-in, NUL) is written into, never
// replaced. Like the DOS command its success is
// not checked by the callers; the result tells it anyway (true = copied).
bool CopyFile(std::string_view srcDos, std::string_view dstDos);

// What opening a file for appending and closing it again does: creates an
// empty file when there is none and leaves an existing one as it is. Fails
// (DosError) as that open would: a directory, no write permission.
void TouchForAppend(std::string_view dosName);

// "DEL NAME": deletes a file (a link at the name is deleted itself); true
// when it was deleted.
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
// A link of the sysop's stays a link: the file it points to is rewritten.
// A device or FIFO is never replaced. Throws DosError (61 disk full, 70
// permission denied or a link of another user, 75 a directory, device or
// FIFO, 76 path not found ...).
void RewriteFile(std::string_view dosName, std::string_view contents);
// The same with the new contents written by `fill` into the new file's
// descriptor (false with errno set on a failure): a rewrite that streams.
void RewriteFileWith(std::string_view dosName, const std::function<bool(int fd)>& fill);

// Writes a new file of the program's own (a backup, a saved screen): created
// exclusively under a temporary name with `mode`, synced, then renamed over
// whatever stood at the name, a planted file or link included. Throws
// DosError.
void WriteOwnFile(std::string_view dosName, std::string_view bytes, mode_t mode);

// Reads back a file of the program's own while it still is one: a regular
// file of the program's user at that very name (not a link), opened without
// waiting, so that a FIFO planted there never blocks. At most `limit` bytes.
// Nothing for any other file, for none at all, or for one that cannot be
// read. Never throws.
std::optional<std::string> ReadOwnFile(std::string_view dosName, std::size_t limit);

}  // namespace dos
