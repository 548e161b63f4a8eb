// Record files. Locks are open-file-description locks (F_OFD_SETLK) where
// the kernel has them: byte-range locks like F_SETLK that conflict with
// classic POSIX locks of other processes, but also between two opens in one
// process, and closing another descriptor of the file does not drop them.
#include "driver/platform/records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"

namespace dos {

namespace {

std::atomic<int> g_retries{3};
std::atomic<int> g_pause{1};

constexpr double kTickSeconds = 1.0 / 18.2;

// Blocks for `ticks` timer ticks.
void PauseTicks(int ticks) {
  if (ticks <= 0) return;
  int ms = static_cast<int>(ticks * kTickSeconds * 1000.0 + 0.999);
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void SetSharingRetry(int retries, int pauseCount) {
  g_retries.store(retries < 0 ? 0 : retries);
  g_pause.store(pauseCount < 0 ? 0 : pauseCount);
}
int SharingRetries() { return g_retries.load(); }
int SharingPause() { return g_pause.load(); }

RecordFile::~RecordFile() { Close(); }

void RecordFile::Open(std::string_view dosName, int recordLength) {
  Close();
  if (recordLength <= 0) throw DosError(kBadRecordLength, std::string(dosName) + ": bad record length");
  name_ = std::string(dosName);
  const FilePlace place(dosName, FilePlace::Last::Follow);
  readOnly_ = false;
  // A regular file only: a FIFO or a device never blocks the open or a read.
  UniqueFd fd;
  try {
    fd.reset(place.OpenRegular(O_RDWR));
  } catch (const DosError& e) {
    const int err = errno;
    if (e.code() != kPermissionDenied || (err != EACCES && err != EROFS && err != EPERM)) throw;
    fd.reset(place.OpenRegular(O_RDONLY));
    readOnly_ = true;
  }
  fd_ = std::move(fd);
  recLen_ = recordLength;
}

void RecordFile::Close() { fd_.reset(); }

namespace {
off_t Offset(long n, int recLen, const std::string& name) {
  if (n < 1 || n > LONG_MAX / recLen) throw DosError(kBadRecordNumber, name + ": bad record number");
  return static_cast<off_t>(n - 1) * recLen;
}
}  // namespace

int RecordFile::Read(long n, void* buffer) {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  char* p = static_cast<char*>(buffer);
  int got = 0;
  while (got < recLen_) {
    ssize_t r = pread(fd_.get(), p + got, recLen_ - got, at + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, name_);
    }
    if (r == 0) break;
    got += static_cast<int>(r);
  }
  std::memset(p + got, 0, recLen_ - got);
  return got;
}

void RecordFile::Write(long n, const void* buffer) { WritePart(n, buffer, recLen_); }

void RecordFile::WritePart(long n, const void* buffer, int length) {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  if (length < 0 || length > recLen_) throw DosError(kBadRecordLength, name_ + ": bad record length");
  if (readOnly_) ThrowErrno(EACCES, name_);
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < length) {
    ssize_t w = pwrite(fd_.get(), p + done, length - done, at + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, name_);
    }
    done += static_cast<int>(w);
  }
}

namespace {
// One try at a lock or unlock of the range; 0 or errno.
int TryLock(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno != EINVAL) return errno;  // EINVAL: a kernel without OFD locks
#endif
  return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

// Tries a lock of the range as often as the sharing-retry setting says.
// False when another process kept it; other failures throw.
bool LockWithRetries(int fd, short type, off_t start, off_t len, const std::string& name) {
  int retries = SharingRetries();
  for (int attempt = 0;; ++attempt) {
    int err = TryLock(fd, type, start, len);
    if (err == 0) return true;
    if (err != EACCES && err != EAGAIN) ThrowErrno(err, name);
    if (attempt >= retries) return false;
    PauseTicks(SharingPause());
  }
}
}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), start_(other.start_), len_(other.len_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    start_ = other.start_;
    len_ = other.len_;
  }
  return *this;
}

FileLock FileLock::WholeFile(int fd, bool exclusive, const std::string& name) {
  if (!LockWholeFile(fd, exclusive, name)) return {};
  return FileLock(fd, 0, 0);
}

int FileLock::Unlock() noexcept {
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? TryLock(fd, F_UNLCK, start_, len_) : 0;
}

bool LockWholeFile(int fd, bool exclusive, const std::string& name) {
  return LockWithRetries(fd, exclusive ? F_WRLCK : F_RDLCK, 0, 0, name);
}

void RecordFile::Lock(long n) {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  // A file open for reading only can hold a read lock, which still keeps
  // writers of other nodes out.
  if (LockWithRetries(fd_.get(), readOnly_ ? F_RDLCK : F_WRLCK, at, recLen_, name_)) return;
  throw DosError(kPermissionDenied, name_ + ": record " + std::to_string(n) + " is locked (error 70)");
}

FileLock RecordFile::Hold(long n) {
  Lock(n);
  return FileLock(fd_.get(), Offset(n, recLen_, name_), recLen_);
}

void RecordFile::Unlock(long n) {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  if (int err = TryLock(fd_.get(), F_UNLCK, at, recLen_)) ThrowErrno(err, name_);
}

long RecordFile::LengthBytes() const {
  struct stat st;
  if (!fd_ || fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

}  // namespace dos
