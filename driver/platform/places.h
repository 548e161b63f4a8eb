// Where a file that the programs write lies, reached without a link that
// someone else planted.
//
// The door often runs as root, and another local user may be able to write
// to a BBS or door directory. The rule, after the one Linux applies to links
// in sticky directories (fs.protected_symlinks), on every directory: a
// symbolic link is followed only when it belongs to the program's own user
// or to root, wherever it stands in the path. The sysop's links (a shared
// caller log, a BBS's drop file kept elsewhere) work; a link of anyone else
// is not followed, and the file is one the program cannot use (error 70,
// naming the file and the link).
//
// A FilePlace walks the path one component at a time with the rule, and
// keeps the directory that holds the file open: what follows (opens,
// temporary files, the rename) works relative to that directory and never
// follows a link at the file's own name, so one planted after the walk is
// not written through either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "driver/platform/unique_fd.h"

namespace dos {

// What a rewrite leaves to be made durable once its lock has gone (see
// FilePlace::PutNewFile): the new file and the directory that names it.
struct PendingSync {
  UniqueFd file, dir;
  explicit operator bool() const { return static_cast<bool>(file) || static_cast<bool>(dir); }
  // Syncs both and lets them go: 0, or the errno of the first that failed
  // (EINVAL, a file that cannot sync, counts as done).
  int Sync();
};

// True for an owner the programs trust with a link: themselves or root.
bool TrustedOwner(uid_t uid);

// Whether FilePlace::RequireOwnedByUs refuses the program's own files of
// another user: on (the default) for the door; vericonv turns it off, as the
// sysop runs it on the files in front of them, as root for nodes of another
// user too.
void CheckOwnersOfOwnFiles(bool on);

// Six letters or digits no one can guess in advance, for a name of the
// program's own beside a file.
std::string UnguessableSuffix();

class FilePlace {
 public:
  // What a link at the file's own name is taken for.
  enum class Last {
    Follow,  // a file of the BBS's: the link is followed by the rule
    Entry,   // a file of the program's own: the entry itself, to be
             // replaced by a rename or deleted, never followed
  };

  // Walks the host path of `dosName`. Throws DosError 64 for an empty name
  // and 70 for a link that the rule does not follow; any other failure on
  // the way (a missing directory, a file where a directory should be) is
  // kept and comes back as the errno of every operation below, as the open
  // of the whole path would have given it.
  FilePlace(std::string_view dosName, Last last);
  ~FilePlace();
  FilePlace(FilePlace&& other) noexcept = default;
  FilePlace& operator=(FilePlace&& other) noexcept = default;
  FilePlace(const FilePlace&) = delete;
  FilePlace& operator=(const FilePlace&) = delete;

  const std::string& what() const { return what_; }  // the DOS name, for messages
  // The entry's own name in its directory ("." for a directory itself).
  const std::string& entry() const { return name_; }

  // Another entry of the same directory, `entry` by its own name (taken as
  // Last::Entry: never followed), `what` its name for messages.
  FilePlace Beside(std::string_view entry, std::string what) const;

  // The entry's own status (a link is not followed). False with errno set
  // when there is none.
  bool Stat(struct stat& st) const;

  // openat of the entry with O_NOFOLLOW, O_NOCTTY and O_CLOEXEC added; -1
  // with errno as open(2) sets it.
  int Open(int flags, mode_t mode = 0) const;
  // The same, throwing DosError for a failure: 70 when a link stood at the
  // name (one planted since the walk).
  int OpenOrThrow(int flags, mode_t mode = 0) const;
  // Throws the DosError of a failed Open that left `err` in errno.
  [[noreturn]] void ThrowOpenError(int err) const;

  // Opens the entry for reading (`flags` O_RDONLY or O_RDWR, O_CREAT may be
  // added) when it is a regular file: a FIFO or a device is refused before
  // and after the open, which never waits (O_NONBLOCK, taken off again for
  // the reads). Everything read comes from this one descriptor. Throws
  // DosError: 53 none, 70 a link at the name, 75 a directory, FIFO or device.
  int OpenRegular(int flags, mode_t mode = 0) const;

  // Why another local user could have put the file that `st` (the fstat of
  // an open of this entry) describes in its place, as sshd's StrictModes
  // asks of a user's keys: a file owned by anyone but root and the program's
  // user, writable by group or others, or in a directory (or one above it)
  // of another owner, or that group or others may write to without the
  // sticky bit. The reason and the command that mends it; empty when no one
  // else could.
  std::string WhoElseCouldReplace(const struct stat& st) const;

  // Deletes the entry (not a directory). False with errno.
  bool Remove() const;
  // Swaps the entry and `other`, an entry of the same directory, in one
  // step (renameat2 RENAME_EXCHANGE), so that neither name is ever
  // missing. False with errno (EINVAL where the file system cannot, EPERM
  // in a sticky directory for another user's entry).
  bool ExchangeWith(const FilePlace& other) const;

  // Refuses a file of the program's own that belongs to another user than
  // root and the program's user (`st` its status): another local user put
  // it there, and what the program wrote into it or read from it would be
  // that user's. Throws DosError 70 naming the file and what to do.
  void RequireOwnedByUs(const struct stat& st) const;
  // Why the directory that holds the entry (or one above it) lets another
  // user put another file at the name: it belongs to someone else than root
  // and the program's user, or group or others may write to it without the
  // sticky bit. The reason and the command that mends it; empty when no one
  // else could.
  std::string DirectoryProblem() const;
  // Refuses a file of the program's own, or one it writes, in such a
  // directory (while CheckOwnersOfOwnFiles is on): throws DosError 70 with
  // DirectoryProblem's reason.
  void RequireSafeDirectory() const;

  // Whether the entry may be written: faccessat of it.
  bool Writable() const;
  // faccessat of the entry with `mode` (R_OK, W_OK ...).
  bool Accessible(int mode) const;
  // The host path the walk ended at (its directory's own path and the
  // entry), for a name that must stand for the file (a device's lock name).
  std::string ResolvedPath() const;

  // Puts a new file in the entry's place: a temporary beside it, filled by
  // `fill` (false with errno set on a failure), synced, given `mode` (and
  // the owner and group of `owner` where we may), then renamed over the
  // entry. False with errno set when a step failed; no temporary is left.
  // With `later`, the syncs wait: the file and the directory are left in it
  // to be synced by the caller once it has let its lock go.
  bool PutNewFile(mode_t mode, const std::function<bool(int fd)>& fill,
                  const struct stat* owner = nullptr, PendingSync* later = nullptr) const;

  // Removes the temporaries of PutNewFile for this entry that a writer
  // killed mid-rewrite left: regular files of the program's own user, named
  // as PutNewFile names them, that no live writer holds. Never a link, never
  // another user's file. Failures are ignored.
  void RemoveStaleTemporaries() const;

 private:
  // A new empty file beside the entry, created exclusively under a name of
  // its own (".NAME.new-XXXXXX"), mode 0600, and locked (flock) for as long
  // as it is open. None with errno set on failure.
  UniqueFd CreateTemporary(std::string& tmpName) const;
  bool IsTemporaryName(std::string_view entry) const;
  // Renames the temporary over the entry and makes the rename durable (or
  // leaves the directory in `later`); false with errno when either fails.
  bool ReplaceWith(const std::string& tmpName, PendingSync* later) const;
  void RemoveTemporary(const std::string& tmpName) const;

  FilePlace() = default;

  UniqueFd dir_;       // the directory holding the entry (O_PATH)
  int error_ = 0;      // a failure of the walk, returned by every operation
  std::string name_;   // the entry's name in dir_
  std::string what_;
};

}  // namespace dos
