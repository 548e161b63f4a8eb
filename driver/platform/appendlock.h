// The locks of the door's shared files (VERIDIAL.NUM, VERIDIAL.DIA, the
// refusal log): a record lock (fcntl) of a lock file beside the file, named
// as it is with ".LCK" added (VERIDIAL.NUM.LCK).
//
// The rule. The data file keeps its mode, so that the sysop and vericonv
// read it; a reader of it could hold a lock of it, so no lock is ever taken
// on it. The lock file is a regular file of the data file's owner (root or
// the door's user), mode 0600, with one name only: no one else can open it,
// so no one else can take or hold its lock. Whatever else stands at its name
// (another user's file, a link, a FIFO, a file others may open) is never
// opened: a new lock file takes its place in one step (a rename that swaps
// the two), and its owner's lock, if it had one, locks nothing. Record locks
// on a file in the data's own directory hold between nodes on several
// machines that share it (NFSv4, GlusterFS); nothing is kept in one
// machine's memory. Whoever rewrites a data file (the dial limit, vericonv
// remove) holds its exclusive lock while it renames the new file in; the
// lock file itself is never replaced while it is good, so a waiter always
// waits on the lock its holder has.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "driver/platform/places.h"
#include "driver/platform/records.h"
#include "driver/platform/unique_fd.h"

namespace dos {

inline constexpr char kLockSuffix[] = ".LCK";

// The door's lock file at `at`, by the rule above: made when missing (with
// `create`), whatever else stands at its name replaced; open, with the lock
// `take` takes on it held (take: true when had, false when another process
// holds it, which leaves the result empty; it may throw). `data`: the data
// file's status when there is one, whose owner may own the lock file. Empty
// without `create` when there is no lock file of the door's. Throws DosError
// 70 where the name holds another user's file that cannot be replaced here.
UniqueFd TakeLockFile(const FilePlace& at, const std::string& what, const struct stat* data, bool create,
                      const std::function<bool(int fd)>& take);

class DataLock {
 public:
  DataLock() = default;
  // Takes the lock of the data file at `data`, shared or exclusive, waited
  // for as LockWholeFile waits. `create`: make the lock file when there is
  // none; without it, none (or one that is not the door's) leaves the guard
  // empty, for a look that changes nothing. Throws DosError 70 (locked for
  // good; a lock file that is not the door's and cannot be replaced here).
  DataLock(const FilePlace& data, bool exclusive, bool create = true);
  ~DataLock() { Unlock(); }
  DataLock(DataLock&&) noexcept = default;
  DataLock& operator=(DataLock&& other) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Lets go now (the lock, then the lock file's descriptor).
  void Unlock() noexcept;

 private:
  UniqueFd fd_;
  FileLock lock_;  // of fd_, let go before it closes
};

class AppendLock {
 public:
  // Takes the exclusive lock (DataLock), then opens the data file by the
  // link rule (created when missing, mode kOwnFileMode, a regular file of
  // root's or the program's user only). Throws DosError (70 locked by
  // another process or another user's file, 75 not a regular file ...).
  explicit AppendLock(std::string_view dosName);
  ~AppendLock();
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

  // The locked file, open for reading and appending (O_APPEND).
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Unlocks and closes now (the destructor does it otherwise). Throws the
  // DosError of a failed close.
  void Release();

 private:
  std::string name_;
  DataLock lock_;
  UniqueFd fd_;
};

}  // namespace dos
