// Whole-file services: the file test, the DOS commands the programs used
// ("copy", "DEL"), carried out natively and never through a shell, the
// atomic rewrite of a file that the BBS owns, and the program's own files.
//
// Every file written here is reached by the link rule of places.h: a link
// of another user is never followed (error 70, or false where the command's
// success is not checked).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "driver/platform/places.h"
#include "driver/platform/unique_fd.h"

namespace dos {

// The mode every file the programs make anew gets (less what the umask
// takes away): the owner reads and writes, the owner's group (the sysop,
// vericonv) reads, nobody else: the files hold callers' names and numbers,
// and no other user may write what the door reads back.
inline constexpr mode_t kOwnFileMode = 0640;

// -1 when a regular file of that DOS name can be opened for reading by the
// link rule of places.h, else 0 (a link of another user, a FIFO or a device
// is none). The name is cut to 79 characters; an empty name gives 0. Never
// prompts, never waits, never throws.
int FileExists(std::string_view dosName);

// Opens a file of the program's own (VERIDIAL.NUM, the never-call list) by
// the link rule as a regular file (FilePlace::OpenRegular; with O_CREAT a
// missing one is made, mode kOwnFileMode), refusing one of another user
// (FilePlace::RequireOwnedByUs): the descriptor, the caller's. Throws
// DosError.
int OpenOwnFile(std::string_view dosName, int flags);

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
// With `later`, the syncs are the caller's, after its lock has gone
// (FilePlace::PutNewFile).
void RewriteFileWith(std::string_view dosName, const std::function<bool(int fd)>& fill,
                     PendingSync* later = nullptr);

// Removes what a program killed in the middle of RewriteFile, WriteOwnFile
// or CopyFile to this name left of its temporary file (".NAME.new-XXXXXX"
// beside the entry, or beside the file a link of the sysop's at the name
// points to): regular files of our own user that no live writer holds;
// never a link or another user's file. Failures are ignored.
void RemoveStaleTemporaries(std::string_view dosName);

// A file of the BBS's that is read and then replaced (a drop file's
// write-back): opened once by the link rule as a regular file, read from
// that descriptor, and replaced where it stands only while it is still the
// file that was read, with its owner and mode.
class ReadAndReplace {
 public:
  // Throws as FilePlace::OpenRegular (53, 70, 75).
  explicit ReadAndReplace(std::string_view dosName);
  ~ReadAndReplace();
  ReadAndReplace(const ReadAndReplace&) = delete;
  ReadAndReplace& operator=(const ReadAndReplace&) = delete;

  // A descriptor that reads the file from its start, for a TextFile to
  // take: a duplicate of the one open, so readers take turns, never run
  // side by side.
  int NewReader();
  // At most `limit` bytes from the file's start.
  std::string ReadAll(std::size_t limit);
  // Replaces the file with `contents`. Throws DosError: 70 when the file is
  // read-only (as RequireWritable) or another file stands at the name now.
  void Replace(std::string_view contents) const;

 private:
  FilePlace place_;
  UniqueFd fd_;
  struct stat st_ {};
};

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
