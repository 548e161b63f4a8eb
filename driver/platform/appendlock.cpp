#include "driver/platform/appendlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"

namespace dos {

namespace {

// Opens a file for appending, created when missing: with read access too
// (a final Ctrl-Z, a rewrite's reading); a file we may only write to is
// appended to as it is. Throws DosError.
UniqueFd OpenForAppend(const FilePlace& place) {
  UniqueFd fd(place.Open(O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0666));
  if (!fd && (errno == EACCES || errno == EPERM)) fd.reset(place.Open(O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666));
  if (!fd) place.ThrowOpenError(errno);
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

AppendLock::AppendLock(std::string_view dosName) : name_(dosName) {
  // A rewrite by another process may replace the file between our open and
  // our lock; a few rounds are plenty, as each round waits for a lock that
  // its holder keeps for one step.
  for (int round = 0;; ++round) {
    const FilePlace place(dosName, FilePlace::Last::Follow);
    UniqueFd fd = OpenForAppend(place);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) ThrowErrno(errno, name_);
    if (!S_ISREG(st.st_mode)) ThrowErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, name_);
    // The first wait blocks; once the file was replaced under it, the
    // rewriter may be at work again at once, and only a try between two of
    // its rewrites gets the file that has the name.
    if (!(round == 0 ? LockWholeFile(fd.get(), true, name_) : RetryLockWholeFile(fd.get(), true, name_)))
      throw DosError(kPermissionDenied, name_ + ": locked by another process (error 70)");
    FileLock held(fd.get(), 0, 0);
    struct stat now;
    if (place.Stat(now) && SameFile(st, now)) {
      fd_ = std::move(fd);
      lock_ = std::move(held);
      return;
    }
    // The lock goes before the descriptor, this round's both.
    held.Unlock();
    fd.reset();
    if (round == 100) throw DosError(kPermissionDenied, name_ + ": replaced again and again (error 70)");
  }
}

AppendLock::~AppendLock() {
  lock_.Unlock();
  fd_.reset();
}

std::string AppendLock::ReadAll(std::size_t limit) const {
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd_.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, name_);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) ThrowErrno(EFBIG, name_);
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

void AppendLock::Release() {
  if (!fd_) return;
  lock_.Unlock();
  if (fd_.close() != 0) ThrowErrno(errno, name_);
}

}  // namespace dos
