// Fixed-length record files with POSIX byte-range locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/platform/unique_fd.h"

namespace dos {

// DOS's sharing-retry setting (function 440Bh): how often a lock was tried
// again and how long to pause between tries (pause count x 1 tick of
// 1/18.2 s). Process-wide. The locks wait instead (see SetLockWait).
void SetSharingRetry(int retries, int pauseCount);
int SharingRetries();
int SharingPause();

// How long a lock held by another process is waited for (seconds, 30 by
// default): nodes hold their locks for one access, so a conflict is waited
// out, and only a lock kept beyond this is a failure. Process-wide.
void SetLockWait(double seconds);
double LockWait();

// A lock held on a byte range of an open file, let go when the guard goes:
// on every path out, an exception's included. The descriptor stays the
// caller's and must outlive the guard.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes over a lock this process holds on `len` bytes from `start` of
  // `fd` (0: to the end and beyond).
  FileLock(int fd, off_t start, off_t len) : fd_(fd), start_(start), len_(len) {}
  // LockWholeFile with the guard: an empty one when it was not had.
  static FileLock WholeFile(int fd, bool exclusive, const std::string& name);

  explicit operator bool() const { return fd_ >= 0; }
  // Lets go now: 0, or the errno of a failed unlock.
  int Unlock() noexcept;
  // Keeps the lock held past the guard (its holder unlocks it by hand or
  // by closing the file).
  void release() noexcept { fd_ = -1; }

 private:
  int fd_ = -1;
  off_t start_ = 0;
  off_t len_ = 0;
};

// Locks a whole open file, shared or exclusive: waits, blocked in the
// kernel, while another process holds a conflicting lock, at most
// LockWait(). False when the lock was not had in that time; other failures
// throw DosError. Another node's lock of the file lasts one short step, so
// a wait is short; a lock held for tens of seconds is no node's. Its holder
// lets it go (or closes the file); FileLock::WholeFile's guard lets it go by
// itself.
bool LockWholeFile(int fd, bool exclusive, const std::string& name);
// The same, tried as the sharing-retry setting says instead of waiting: for
// a file that another process replaces again and again (a waiter would
// always be queued on the file just replaced), caught between two of them.
bool RetryLockWholeFile(int fd, bool exclusive, const std::string& name);

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens an existing file for reading and writing records of `recordLength`
  // bytes (53 when missing, 70 when it cannot be written; a read-only file is
  // opened for reading only and a later write throws 70).
  void Open(std::string_view dosName, int recordLength);
  void Close();
  bool IsOpen() const { return static_cast<bool>(fd_); }

  // Record n (1-based). A record past the end, or its missing tail, reads as
  // NUL bytes; the result tells how many bytes the file really held.
  int Read(long n, void* buffer);
  // Writes record n in place. Throws DosError.
  void Write(long n, const void* buffer);
  // Writes `length` bytes of record n, from its start, in place.
  void WritePart(long n, const void* buffer, int length);

  // Locks / unlocks record n. A lock of another process is waited for (a
  // blocking wait, woken when it goes) up to LockWait(); one kept longer
  // throws 70 (permission denied, as DOS's lock violation).
  void Lock(long n);
  void Unlock(long n);
  // Lock(n) with a guard that unlocks the record on every path out; its
  // Unlock() on the main path tells a failed unlock.
  FileLock Hold(long n);

  long LengthBytes() const;
  // Makes what was written durable (fdatasync). Throws DosError.
  void Sync();

 private:
  UniqueFd fd_;
  int recLen_ = 0;
  bool readOnly_ = false;
  std::string name_;
};

}  // namespace dos
