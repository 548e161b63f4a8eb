// The append lock of the door's shared files (VERIDIAL.NUM and its like): an
// exclusive lock of the whole file, held for one short step.
//
// A file may be replaced by an atomic rewrite (a rename) while another
// process waits for its lock: the lock it then gets is of the old file,
// which no longer has the name. So the lock is taken, then the file at the
// name is looked at again, and the open and lock go again until they are of
// the file that has the name. Whoever holds the lock can therefore rewrite
// the file by a rename and no waiting append is lost.
#pragma once

#include <string>
#include <string_view>

#include "driver/platform/records.h"
#include "driver/platform/unique_fd.h"

namespace dos {

class AppendLock {
 public:
  // Opens the file by the link rule (created when missing, a regular file
  // only) and locks it, tried as the sharing-retry setting says. Throws
  // DosError (70 locked by another process, 75 not a regular file ...).
  explicit AppendLock(std::string_view dosName);
  ~AppendLock();
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

  // The locked file, open for reading and appending (O_APPEND).
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // The whole contents, at most `limit` bytes (61 beyond it, as a file over
  // its size limit).
  std::string ReadAll(std::size_t limit) const;

  // Unlocks and closes now (the destructor does it otherwise). Throws the
  // DosError of a failed close.
  void Release();

 private:
  std::string name_;
  UniqueFd fd_;
  FileLock lock_;  // of fd_, let go before it closes
};

}  // namespace dos
