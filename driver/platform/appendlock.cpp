#include "driver/platform/appendlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"

namespace dos {

namespace {

// Opens a file for appending, created when missing: with read access too
// (a final Ctrl-Z, a rewrite's reading); a file we may only write to is
// appended to as it is. Throws DosError.
int OpenForAppend(const FilePlace& place) {
  int fd = place.Open(O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0666);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = place.Open(O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666);
  if (fd < 0) place.ThrowOpenError(errno);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
    const int fd = OpenForAppend(place);
    auto fail = [&](int err) {
      close(fd);
      ThrowErrno(err, name_);
    };
    struct stat st;
    if (fstat(fd, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // The first wait blocks; once the file was replaced under it, the
    // rewriter may be at work again at once, and only a try between two of
    // its rewrites gets the file that has the name.
    if (!(round == 0 ? LockWholeFile(fd, true, name_) : RetryLockWholeFile(fd, true, name_))) {
      close(fd);
      throw DosError(kPermissionDenied, name_ + ": locked by another process (error 70)");
    }
    struct stat now;
    if (place.Stat(now) && SameFile(st, now)) {
      fd_ = fd;
      return;
    }
    UnlockWholeFile(fd);
    close(fd);
    if (round == 100) throw DosError(kPermissionDenied, name_ + ": replaced again and again (error 70)");
  }
}

AppendLock::~AppendLock() {
  if (fd_ >= 0) {
    UnlockWholeFile(fd_);
    close(fd_);
  }
}

std::string AppendLock::ReadAll(std::size_t limit) const {
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, name_);
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) ThrowErrno(EFBIG, name_);
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

void AppendLock::Release() {
  if (fd_ < 0) return;
  UnlockWholeFile(fd_);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) ThrowErrno(errno, name_);
}

}  // namespace dos
