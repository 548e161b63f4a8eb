#include "driver/platform/appendlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"

namespace dos {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock file no one but its owner (root, the program's user, or the data
// file's owner, who runs the nodes) can open: a regular file with one name
// and no access for group or others.
bool IsLockFile(const struct stat& st, uid_t dataOwner) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 &&
         (TrustedOwner(st.st_uid) || st.st_uid == dataOwner);
}

// Gives a new lock file its mode and, when root makes it for a data file of
// the door's user, that user: the door then opens it too.
void Settle(int fd, const struct stat* data) {
  if (data && geteuid() == 0 && (data->st_uid != 0 || data->st_gid != getegid())) {
    if (fchown(fd, data->st_uid, data->st_gid) != 0) { /* kept as root's: root opens it */ }
  }
  fchmod(fd, 0600);
}

// Opens a file for appending, created when missing: with read access too
// (a final Ctrl-Z, a rewrite's reading); a file we may only write to is
// appended to as it is. Throws DosError.
UniqueFd OpenForAppend(const FilePlace& place) {
  UniqueFd fd(place.Open(O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, kOwnFileMode));
  if (!fd && (errno == EACCES || errno == EPERM))
    fd.reset(place.Open(O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, kOwnFileMode));
  if (!fd) place.ThrowOpenError(errno);
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

DataLock& DataLock::operator=(DataLock&& other) noexcept {
  if (this != &other) {
    Unlock();  // this lock, before its descriptor's number can be another's
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void DataLock::Unlock() noexcept {
  lock_.Unlock();
  fd_.reset();
}

UniqueFd TakeLockFile(const FilePlace& at, const std::string& what, const struct stat* data, bool create,
                      const std::function<bool(int fd)>& take) {
  const uid_t dataOwner = data ? data->st_uid : geteuid();
  auto IsLockFile = [dataOwner](const struct stat& st) { return dos::IsLockFile(st, dataOwner); };

  // The lock taken on `fd`, kept when the file still has the name.
  auto hold = [&](UniqueFd& fd) {
    if (!take(fd.get())) {
      fd.reset();  // held by another
      return true;
    }
    FileLock held(fd.get(), 0, 0);
    struct stat mine, now;
    if (fstat(fd.get(), &mine) == 0 && at.Stat(now) && SameFile(mine, now) && IsLockFile(now)) {
      held.release();
      return true;
    }
    held.Unlock();  // the lock goes before the descriptor, both this round's
    fd.reset();
    return false;
  };

  for (int round = 0; round < 100; ++round) {
    struct stat st;
    if (!at.Stat(st)) {
      if (errno != ENOENT) at.ThrowOpenError(errno);
      if (!create) return {};
      UniqueFd fd(at.Open(O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600));
      if (!fd && errno == EEXIST) continue;  // another node made it first
      if (!fd) at.ThrowOpenError(errno);
      Settle(fd.get(), data);
      if (hold(fd)) return fd;
      continue;
    }
    if (IsLockFile(st)) {
      UniqueFd fd(at.Open(O_RDWR | O_NONBLOCK));
      if (!fd && (errno == ENOENT || errno == ELOOP)) continue;  // replaced since
      if (!fd) at.ThrowOpenError(errno);
      struct stat opened;
      if (fstat(fd.get(), &opened) != 0 || !SameFile(opened, st)) continue;
      if (hold(fd)) return fd;
      continue;
    }
    // Not the door's: never opened. A look that changes nothing takes no
    // lock (the check names the file).
    if (!create) return {};
    const FilePlace fresh = at.Beside("." + at.entry() + ".new-" + UnguessableSuffix(), what);
    UniqueFd fd(fresh.Open(O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600));
    if (!fd) at.ThrowOpenError(errno);
    Settle(fd.get(), data);
    // Nobody else has it yet: the lock is had at once, before it has the name.
    if (!take(fd.get())) throw DosError(kPermissionDenied, what + ": cannot be locked (error 70)");
    FileLock held(fd.get(), 0, 0);
    if (!fresh.ExchangeWith(at)) {
      const int err = errno;
      held.Unlock();
      fd.reset();
      fresh.Remove();
      if (err == ENOENT) continue;  // gone meanwhile
      std::string why = what + " is not the door's lock file (" +
                        (TrustedOwner(st.st_uid) ? std::string(S_ISREG(st.st_mode) ? "others may open it" : "not a regular file")
                                                 : "it belongs to uid " + std::to_string(st.st_uid)) +
                        ") and cannot be replaced here (" + std::strerror(err) + "): remove it";
      throw DosError(kPermissionDenied, why + " (error 70)");
    }
    // What stood at the name now stands at the fresh one. A lock file of the
    // door's put there since it was looked at may be held: its holder ends
    // its step first.
    bool had = true;
    struct stat old;
    if (fresh.Stat(old)) {
      if (IsLockFile(old)) {
        UniqueFd previous(fresh.Open(O_RDWR | O_NONBLOCK));
        had = !previous || take(previous.get());
      }
      fresh.Remove();  // a directory stays, under a name no one uses
    }
    struct stat mine, now;
    if (fstat(fd.get(), &mine) == 0 && at.Stat(now) && SameFile(mine, now)) {
      if (!had) return {};  // the lock goes before the descriptor
      held.release();
      return fd;
    }
  }
  throw DosError(kPermissionDenied, what + ": replaced again and again (error 70)");
}

DataLock::DataLock(const FilePlace& data, bool exclusive, bool create) {
  if (data.entry() == ".") ThrowErrno(EISDIR, data.what());
  const std::string what = data.what() + kLockSuffix;
  const FilePlace at = data.Beside(data.entry() + kLockSuffix, what);
  struct stat dataSt;
  const bool haveData = data.Stat(dataSt) && S_ISREG(dataSt.st_mode);
  fd_ = TakeLockFile(at, what, haveData ? &dataSt : nullptr, create, [&](int fd) {
    if (!LockWholeFile(fd, exclusive, what))
      throw DosError(kPermissionDenied, data.what() + ": locked by another process (error 70)");
    return true;
  });
  if (fd_) lock_ = FileLock(fd_.get(), 0, 0);
}

AppendLock::AppendLock(std::string_view dosName) : name_(dosName) {
  const FilePlace place(dosName, FilePlace::Last::Follow);
  place.RequireSafeDirectory();
  struct stat st;
  // Another user's file is not even locked for: it is refused; a FIFO or a
  // device is not opened.
  if (place.Stat(st)) {
    if (S_ISDIR(st.st_mode)) ThrowErrno(EISDIR, name_);
    if (!S_ISREG(st.st_mode)) ThrowErrno(EINVAL, name_);
    place.RequireOwnedByUs(st);
  }
  lock_ = DataLock(place, true);
  UniqueFd fd = OpenForAppend(place);
  if (fstat(fd.get(), &st) != 0) ThrowErrno(errno, name_);
  if (!S_ISREG(st.st_mode)) ThrowErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, name_);
  place.RequireOwnedByUs(st);
  fd_ = std::move(fd);
}

AppendLock::~AppendLock() { lock_.Unlock(); }

void AppendLock::Release() {
  if (!fd_) return;
  lock_.Unlock();
  if (fd_.close() != 0) ThrowErrno(errno, name_);
}

}  // namespace dos
