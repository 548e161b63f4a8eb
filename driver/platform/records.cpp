// Record files. Locks are open-file-description locks (F_OFD_SETLK) where
// the kernel has them: byte-range locks like F_SETLK that conflict with
// classic POSIX locks of other processes, but also between two opens in one
// process, and closing another descriptor of the file does not drop them.
#include "driver/platform/records.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"

namespace dos {

namespace {

std::atomic<int> g_retries{3};
std::atomic<int> g_pause{1};
std::atomic<long long> g_lockWaitMs{30000};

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

void SetLockWaitLimit(std::chrono::milliseconds limit) { g_lockWaitMs.store(limit.count() < 0 ? 0 : limit.count()); }
std::chrono::milliseconds LockWaitLimit() { return std::chrono::milliseconds(g_lockWaitMs.load()); }

RecordFile::~RecordFile() { Close(); }

void RecordFile::Open(std::string_view dosName, int recordLength) {
  Close();
  if (recordLength <= 0) throw DosError(kBadRecordLength, std::string(dosName) + ": bad record length");
  name_ = std::string(dosName);
  const FilePlace place(dosName, FilePlace::Last::Follow);
  readOnly_ = false;
  // A regular file only: a FIFO or a device never blocks the open or a read.
  int fd;
  try {
    fd = place.OpenRegular(O_RDWR);
  } catch (const DosError& e) {
    const int err = errno;
    if (e.code() != kPermissionDenied || (err != EACCES && err != EROFS && err != EPERM)) throw;
    fd = place.OpenRegular(O_RDONLY);
    readOnly_ = true;
  }
  fd_ = fd;
  recLen_ = recordLength;
}

void RecordFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {
off_t Offset(long n, int recLen, const std::string& name) {
  if (n < 1 || n > LONG_MAX / recLen) throw DosError(kBadRecordNumber, name + ": bad record number");
  return static_cast<off_t>(n - 1) * recLen;
}
}  // namespace

int RecordFile::Read(long n, void* buffer) {
  if (fd_ < 0) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  char* p = static_cast<char*>(buffer);
  int got = 0;
  while (got < recLen_) {
    ssize_t r = pread(fd_, p + got, recLen_ - got, at + got);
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
  if (fd_ < 0) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  if (length < 0 || length > recLen_) throw DosError(kBadRecordLength, name_ + ": bad record length");
  if (readOnly_) ThrowErrno(EACCES, name_);
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < length) {
    ssize_t w = pwrite(fd_, p + done, length - done, at + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, name_);
    }
    done += static_cast<int>(w);
  }
}

namespace {
// One lock or unlock request for the range, waiting or not; 0 or errno.
int SetLock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
#ifdef F_OFD_SETLK
  if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
  if (errno != EINVAL) return errno;  // EINVAL: a kernel without OFD locks
#endif
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0 ? 0 : errno;
}

int TryLock(int fd, short type, off_t start, off_t len) { return SetLock(fd, type, start, len, false); }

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

// The signal that ends a blocked lock wait at its limit. Its handler does
// nothing and is installed without SA_RESTART, so the wait returns EINTR;
// the alarm signal is the forced exit's.
void LockWaitOver(int) {}

int LockWaitSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 4;
    struct sigaction sa = {};
    sa.sa_handler = LockWaitOver;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// Interrupts this thread's blocked wait when the limit is reached, and every
// 50 ms after it: a signal that came just before the wait began would
// otherwise be missed. While it lives the signal is let through; at its end
// one still pending is taken back, so that it ends no later wait.
class WaitLimitTimer {
 public:
  explicit WaitLimitTimer(std::chrono::milliseconds limit) {
    const int sig = LockWaitSignal();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_);
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
#ifdef sigev_notify_thread_id
    ev.sigev_notify_thread_id = gettid();
#else
    ev._sigev_un._tid = gettid();  // a C library that does not name it
#endif
    if (timer_create(CLOCK_MONOTONIC, &ev, &id_) != 0) return;
    const long long ms = limit.count();
    struct itimerspec when = {};
    when.it_value = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    when.it_interval = {0, 50 * 1000000L};
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    made_ = timer_settime(id_, 0, &when, nullptr) == 0;
    if (!made_) timer_delete(id_);
  }
  ~WaitLimitTimer() {
    if (made_) timer_delete(id_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, LockWaitSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const timespec none = {0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  WaitLimitTimer(const WaitLimitTimer&) = delete;
  WaitLimitTimer& operator=(const WaitLimitTimer&) = delete;
  bool made() const { return made_; }

 private:
  timer_t id_{};
  bool made_ = false;
  sigset_t oldMask_;
};

// Waits for a lock of the range, blocked in the kernel, at most the
// lock-wait limit. False when it was not had in that time.
bool WaitForLock(int fd, short type, off_t start, off_t len, const std::string& name) {
  int err = SetLock(fd, type, start, len, false);
  if (err == 0) return true;
  if (err != EACCES && err != EAGAIN) ThrowErrno(err, name);
  const std::chrono::milliseconds limit = LockWaitLimit();
  if (limit.count() == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const WaitLimitTimer timer(limit);
  for (;;) {
    if (timer.made()) {
      err = SetLock(fd, type, start, len, true);
    } else {
      // No timer to be had (a process out of them): short pauses instead.
      err = SetLock(fd, type, start, len, false);
      if (err == EACCES || err == EAGAIN) {
        PauseTicks(2);
        err = EINTR;
      }
    }
    if (err == 0) return true;
    // EINTR: the limit, or another signal (the BBS's hang-up) that does not
    // end the wait: the number is recorded even for a caller gone since.
    // EDEADLK: classic locks only, another waiter holding what we hold.
    if (err != EINTR && err != EDEADLK) ThrowErrno(err, name);
    if (err == EDEADLK || std::chrono::steady_clock::now() >= deadline) return false;
  }
}
}  // namespace

bool LockWholeFile(int fd, bool exclusive, const std::string& name) {
  return WaitForLock(fd, exclusive ? F_WRLCK : F_RDLCK, 0, 0, name);
}

void UnlockWholeFile(int fd) { TryLock(fd, F_UNLCK, 0, 0); }

void RecordFile::Lock(long n) {
  if (fd_ < 0) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  // A file open for reading only can hold a read lock, which still keeps
  // writers of other nodes out.
  if (LockWithRetries(fd_, readOnly_ ? F_RDLCK : F_WRLCK, at, recLen_, name_)) return;
  throw DosError(kPermissionDenied, name_ + ": record " + std::to_string(n) + " is locked (error 70)");
}

void RecordFile::Unlock(long n) {
  if (fd_ < 0) throw DosError(kBadFileNumber, "file not open");
  off_t at = Offset(n, recLen_, name_);
  if (int err = TryLock(fd_, F_UNLCK, at, recLen_)) ThrowErrno(err, name_);
}

long RecordFile::LengthBytes() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

}  // namespace dos
