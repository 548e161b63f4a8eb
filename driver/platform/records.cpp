// Record files. Locks are open-file-description locks (F_OFD_SETLK) where
// the kernel has them: byte-range locks like F_SETLK that conflict with
// classic POSIX locks of other processes, but also between two opens in one
// process, and closing another descriptor of the file does not drop them.
#include "driver/platform/records.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"

namespace dos {

namespace {

std::atomic<int> g_retries{3};
std::atomic<int> g_pause{1};
std::atomic<double> g_lockWait{30.0};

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
void SetLockWait(double seconds) { g_lockWait.store(seconds < 0 ? 0 : seconds); }
double LockWait() { return g_lockWait.load(); }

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

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

// The signal that cuts a blocking lock request short: its handler does
// nothing and is installed without SA_RESTART, so fcntl returns EINTR.
void OnWake(int) {}
int WakeSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN;
    struct sigaction sa = {};
    sa.sa_handler = OnWake;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// While it lives, sends WakeSignal to the calling thread every `periodMs`:
// a request that began blocking just after a wake-up is cut short by the
// next one, so the deadline is always seen.
class WakeTimer {
 public:
  explicit WakeTimer(long periodMs) {
    sigevent sev = {};
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = WakeSignal();
    sev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    ok_ = timer_create(CLOCK_MONOTONIC, &sev, &timer_) == 0;
    if (!ok_) return;
    itimerspec its = {};
    its.it_value.tv_nsec = its.it_interval.tv_nsec = periodMs * 1000000L;
    timer_settime(timer_, 0, &its, nullptr);
  }
  ~WakeTimer() {
    if (ok_) timer_delete(timer_);  // a signal already sent is taken on the way back
  }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;
  bool ok() const { return ok_; }

 private:
  timer_t timer_{};
  bool ok_ = false;
};

// The blocking request (F_OFD_SETLKW, or F_SETLKW on a kernel without OFD
// locks): 0 or errno.
int LockBlocking(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
#ifdef F_OFD_SETLKW
  if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return 0;
  if (errno != EINVAL) return errno;
#endif
  return fcntl(fd, F_SETLKW, &fl) == 0 ? 0 : errno;
}

// Waits for a lock of the range up to `seconds`: the kernel wakes the
// request when the holder lets go. False when another process kept it that
// long; other failures throw.
bool LockWaiting(int fd, short type, off_t start, off_t len, double seconds, const std::string& name) {
  int err = TryLock(fd, type, start, len);
  if (err == 0) return true;
  if (err != EACCES && err != EAGAIN) ThrowErrno(err, name);
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const WakeTimer wake(100);
  while (Clock::now() < deadline) {
    err = wake.ok() ? LockBlocking(fd, type, start, len) : TryLock(fd, type, start, len);
    if (err == 0) return true;
    if (err == EINTR || err == EACCES || err == EAGAIN || err == EDEADLK) {
      if (!wake.ok()) PauseTicks(1);  // no timer to wake a blocking request
      continue;
    }
    ThrowErrno(err, name);
  }
  return false;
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

bool RetryLockWholeFile(int fd, bool exclusive, const std::string& name) {
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  for (int attempt = 0;; ++attempt) {
    const int err = TryLock(fd, type, 0, 0);
    if (err == 0) return true;
    if (err != EACCES && err != EAGAIN) ThrowErrno(err, name);
    if (attempt >= SharingRetries()) return false;
    PauseTicks(SharingPause());
  }
}

bool LockWholeFile(int fd, bool exclusive, const std::string& name) {
  return LockWaiting(fd, exclusive ? F_WRLCK : F_RDLCK, 0, 0, LockWait(), name);
}

void RecordFile::Lock(long n) {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  // A file open for reading only can hold a read lock, which still keeps
  // writers of other nodes out.
  if (LockWaiting(fd_.get(), readOnly_ ? F_RDLCK : F_WRLCK, at, recLen_, LockWait(), name_)) return;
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

void RecordFile::Sync() {
  if (!fd_) throw DosError(kBadFileNumber, "file not open");
  if (fdatasync(fd_.get()) != 0 && errno != EINVAL) ThrowErrno(errno, name_);  // EINVAL: a file that cannot sync
}

long RecordFile::LengthBytes() const {
  struct stat st;
  if (!fd_ || fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

}  // namespace dos
