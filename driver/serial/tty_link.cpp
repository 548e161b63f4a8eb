// The tty back end: a serial device taken the way Unix serial programs take
// one (UUCP lock file, raw termios, CLOCAL so that the driver watches DCD
// itself), and given back as it was found: the termios and the modem lines
// of before the program first opened it are put back at ComClose, at the
// program's end and, from a signal handler, at an emergency exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "driver/platform/errors.h"
#include "driver/platform/places.h"
#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"
#include "driver/serial/link.h"
#include "driver/serial/testing.h"

namespace com {

namespace {

// What a device had before the program first opened it, kept for the whole
// run so that a second open (after a callback) restores the same state. Fixed
// slots: the emergency restorer runs in a signal handler.
struct Saved {
  char path[256];
  struct termios orig;
  int lines;
  bool haveLines;
  bool captured;  // orig and lines hold the first open's findings
  std::atomic<int> fd{-1};          // open descriptor, or -1
  std::atomic<bool> ownLock{false};
  char lockPath[300];
};

// The modem-line requests (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) go
// through here, so that a test can give a pseudo-terminal the modem lines it
// does not have.
int RealModemIoctl(int fd, unsigned long request, int* bits) { return ioctl(fd, request, bits); }
std::atomic<int (*)(int, unsigned long, int*)> gModemIoctl{RealModemIoctl};
int ModemIoctl(int fd, unsigned long request, int* bits) { return gModemIoctl.load()(fd, request, bits); }

constexpr int kSlots = 32;
Saved gSaved[kSlots];
std::atomic<int> gSavedCount{0};
std::mutex gSavedMutex;
std::string gLockDir = "/var/lock";

Saved* SlotFor(const std::string& path) {
  std::lock_guard<std::mutex> g(gSavedMutex);
  int n = gSavedCount.load();
  for (int i = 0; i < n; ++i)
    if (path == gSaved[i].path) return &gSaved[i];
  if (n >= kSlots || path.size() >= sizeof gSaved[0].path) return nullptr;
  Saved& s = gSaved[n];
  std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
  s.captured = false;
  gSavedCount.store(n + 1);
  return &s;
}

void EmergencyRestore() {
  int n = gSavedCount.load();
  for (int i = 0; i < n; ++i) {
    Saved& s = gSaved[i];
    int fd = s.fd.load();
    if (fd >= 0) {
      tcsetattr(fd, TCSANOW, &s.orig);
      if (s.haveLines) ModemIoctl(fd, TIOCMSET, &s.lines);
    }
    if (s.ownLock.load()) unlink(s.lockPath);
  }
}

// Standard speeds; a rate between two of them takes the higher one (2000 ->
// 2400, 14400 -> 19200): the computer's side of a modem may run faster than
// the line, never slower.
speed_t SpeedFor(long rate) {
  static constexpr struct {
    long rate;
    speed_t code;
  } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
               {150, B150},     {200, B200},     {300, B300},     {600, B600},
               {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
               {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
               {115200, B115200}};
  for (auto& e : table)
    if (rate <= e.rate) return e.code;
  return B115200;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The UUCP lock file's name: LCK.. and the device's name below /dev with
// slashes as underscores (/dev/ttyS0 -> LCK..ttyS0, /dev/pts/3 -> LCK..pts_3).
std::string LockName(const std::string& path) {
  std::string name = path.starts_with("/dev/") ? path.substr(5) : path;
  size_t slash = path.starts_with("/dev/") ? std::string::npos : name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& ch : name)
    if (ch == '/') ch = '_';
  return "LCK.." + name;
}

// Where a device's name leads by the link rule of places.h (links of root's
// or the program's user only: a DIALOUT= in a directory others write to
// must not lead the modem's commands to another user's terminal). False
// with the reason in `error`.
bool DevicePlace(const std::string& path, std::optional<dos::FilePlace>& place, std::string& error) {
  try {
    place.emplace(path, dos::FilePlace::Last::Follow);
    return true;
  } catch (const dos::DosError& e) {
    error = e.what();
    return false;
  }
}

// The device itself, so that every name of it (/dev/modem, a
// /dev/serial/by-id/ link) takes the same lock; the name as written when it
// cannot be resolved.
std::string RealDevice(const dos::FilePlace& place, const std::string& path) {
  struct stat st;
  return place.Stat(st) ? place.ResolvedPath() : path;
}

// The parent of a process as /proc tells it; -1 when it cannot be read.
long ParentOf(long pid) {
  char name[40];
  std::snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  dos::UniqueFd fd(open(name, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  fd.reset();
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (name) state ppid ...": the name may hold blanks and brackets.
  char* end = std::strrchr(buf, ')');
  char state;
  long ppid;
  if (!end || std::sscanf(end + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return ppid;
}

// True for the door's parent and every process above it: the BBS that
// holds the line may start the door through a shell or a script. Never for
// init, where every walk ends: it holds no port locks.
bool IsAncestor(long pid) {
  if (pid <= 1) return false;
  long p = getppid();
  for (int depth = 0; depth < 4096 && p > 0; ++depth) {
    if (p == pid) return true;
    if (p == 1) return false;
    p = ParentOf(p);
  }
  return false;
}

enum class LockResult { Owned, Parent, None, Refused };

// The holder's PID in either form lock files are written in: ASCII (blanks,
// digits, a newline, as "%10d\n") or the older binary form (exactly 4
// bytes, a native int). 0 when the text is neither.
long ParsePid(const char* buf, size_t n) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < n && blank(buf[i])) ++i;
  size_t first = i;
  long pid = 0;
  while (i < n && buf[i] >= '0' && buf[i] <= '9' && i - first < 10) pid = pid * 10 + (buf[i++] - '0');
  bool digits = i > first;
  while (i < n && (blank(buf[i]) || buf[i] == '\n')) ++i;
  if (digits && i == n) return pid <= INT32_MAX ? pid : 0;
  if (n == sizeof(int32_t)) {
    int32_t v;
    std::memcpy(&v, buf, sizeof v);
    return v > 0 ? v : 0;
  }
  return 0;
}

enum class LockFile { Read, Gone, NotRegular, Unreadable };

// Reads a lock file without following a link, blocking on a FIFO or opening
// a device; `found` identifies the file that was read.
LockFile ReadLock(const std::string& file, long& pid, struct stat& found, std::string& why) {
  if (lstat(file.c_str(), &found) != 0) {
    if (errno == ENOENT) return LockFile::Gone;
    why = std::strerror(errno);
    return LockFile::Unreadable;
  }
  if (!S_ISREG(found.st_mode)) return LockFile::NotRegular;
  dos::UniqueFd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return LockFile::Gone;
    if (errno == ELOOP) return LockFile::NotRegular;
    why = std::strerror(errno);
    return LockFile::Unreadable;
  }
  if (fstat(fd.get(), &found) != 0 || !S_ISREG(found.st_mode)) return LockFile::NotRegular;
  char buf[64];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  const int err = errno;
  fd.reset();
  errno = err;
  if (n < 0) {
    why = std::strerror(errno);
    return LockFile::Unreadable;
  }
  pid = static_cast<size_t>(n) < sizeof buf ? ParsePid(buf, static_cast<size_t>(n)) : 0;
  return LockFile::Read;
}

// Removes a stale lock file, unless it is no longer the file that was read.
void RemoveStale(const std::string& file, const struct stat& read) {
  struct stat now;
  if (lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == read.st_dev &&
      now.st_ino == read.st_ino)
    unlink(file.c_str());
}

LockResult TakeLock(const std::string& dir, const std::string& lock, std::string& msg) {
  if (access(dir.c_str(), W_OK) != 0) {
    msg = "no lock file (" + dir + " is not writable), going on without one";
    return LockResult::None;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new file under a name no one can plant a link at (mkstemp creates
    // exclusively), linked into place only when complete.
    std::string tmp = dir + "/LTMP.XXXXXX";
    dos::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
      msg = "no lock file (" + Errno(("cannot create a file in " + dir).c_str()) + "), going on without one";
      return LockResult::None;
    }
    fchmod(fd.get(), 0644);  // others read the holder's PID
    char text[16];
    int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    bool ok = write(fd.get(), text, len) == len;
    fd.reset();
    // link() fails when the lock exists, so two takers never both win.
    int linked = ok ? link(tmp.c_str(), lock.c_str()) : -1;
    int linkErr = errno;
    unlink(tmp.c_str());
    if (linked == 0) return LockResult::Owned;
    if (!ok || linkErr != EEXIST) {
      msg = "no lock file (" + lock + ": " + std::strerror(linkErr) + "), going on without one";
      return LockResult::None;
    }
    long pid = 0;
    struct stat found;
    std::string why;
    switch (ReadLock(lock, pid, found, why)) {
      case LockFile::Gone:
        continue;  // released meanwhile: try again
      case LockFile::NotRegular:
        msg = "the lock file " + lock + " is not a regular file, left as it is";
        return LockResult::Refused;
      case LockFile::Unreadable:
        msg = "cannot read the lock file " + lock + ": " + why;
        return LockResult::Refused;
      case LockFile::Read:
        break;
    }
    // No process to ask about: perhaps one still writing it.
    if (pid <= 0) {
      msg = "the lock file " + lock + " holds no process number, left as it is";
      return LockResult::Refused;
    }
    if (pid == getpid()) return LockResult::Owned;
    // The BBS that started the door holds the line for it.
    if (IsAncestor(pid)) return LockResult::Parent;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      msg = "in use by process " + std::to_string(pid) + " (lock file " + lock + ")";
      return LockResult::Refused;
    }
    RemoveStale(lock, found);  // its process is gone
  }
  msg = "cannot take the lock file " + lock;
  return LockResult::Refused;
}

class TtyLink : public Link {
 public:
  explicit TtyLink(std::string path) : path_(std::move(path)) {}
  ~TtyLink() override { Close(); }

  bool Open(const LineSettings& s, std::string& error) override {
    saved_ = SlotFor(path_);
    if (!saved_) {
      error = "too many devices";
      return false;
    }
    std::string lockDir;
    {
      std::lock_guard<std::mutex> g(gSavedMutex);
      lockDir = gLockDir;
    }
    std::optional<dos::FilePlace> place;
    if (!DevicePlace(path_, place, error)) return false;
    std::string lock = lockDir + "/" + LockName(RealDevice(*place, path_));
    std::string note;
    LockResult lr = TakeLock(lockDir, lock, note);
    if (lr == LockResult::Refused) {
      error = note;
      return false;
    }
    if (lr == LockResult::Owned) {
      std::snprintf(saved_->lockPath, sizeof saved_->lockPath, "%s", lock.c_str());
      saved_->ownLock.store(true);
    }
    fd_.reset(place->Open(O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!fd_) {
      error = Errno("cannot open");
      Release();
      return false;
    }
    if (!isatty(fd_.get())) {
      error = "not a terminal";
      Release();
      return false;
    }
    // Only the first open that got this far records the state to restore;
    // a refused earlier attempt recorded nothing.
    if (!saved_->captured) {
      if (tcgetattr(fd_.get(), &saved_->orig) != 0) {
        error = Errno("tcgetattr");
        Release();
        return false;
      }
      saved_->haveLines = ModemIoctl(fd_.get(), TIOCMGET, &saved_->lines) == 0;
      saved_->captured = true;
    }
    saved_->fd.store(fd_.get());
    dos::NoteSessionDescriptor(fd_.get());  // a serial line that is standard error too (a getty's)
    struct stat st;
    pty_ = fstat(fd_.get(), &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    int l;
    haveLines_ = ModemIoctl(fd_.get(), TIOCMGET, &l) == 0;
    if (!Configure(s, error)) {
      Close();
      return false;
    }
    error = note;  // a note only (no lock file); the open succeeded
    return true;
  }

  bool Configure(const LineSettings& s, std::string& error) override {
    struct termios t;
    if (tcgetattr(fd_.get(), &t) != 0) {
      error = Errno("tcgetattr");
      return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[s.dataBits - 5];
    switch (s.parity) {
      case 1: t.c_cflag |= PARENB | PARODD; break;
      case 2: t.c_cflag |= PARENB; break;
      case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;  // mark
      case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space
      default: break;
    }
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    if (s.ctsFlow) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t sp = SpeedFor(s.rate);
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    if (tcsetattr(fd_.get(), TCSANOW, &t) != 0) {
      error = Errno("tcsetattr");
      return false;
    }
    // tcsetattr succeeds when any part was taken: read back what counts. A
    // pseudo-terminal is an 8-bit pipe that always reads back CS8 without
    // PARENB.
    struct termios back;
    const tcflag_t kMask = pty_ ? (PARODD | CSTOPB) : (CSIZE | PARENB | PARODD | CSTOPB);
    if (tcgetattr(fd_.get(), &back) != 0 || (back.c_cflag & kMask) != (t.c_cflag & kMask) ||
        cfgetospeed(&back) != sp) {
      error = "the device did not take the line settings";
      return false;
    }
    return true;
  }

  ssize_t Read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = read(fd_.get(), buf, n);
      if (r > 0) return r;
      if (r == 0) return kLinkLost;  // hang-up
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kLinkAgain;
      return kLinkLost;
    }
  }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = write(fd_.get(), buf, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kLinkAgain;
      return kLinkLost;
    }
  }

  // The kernel's input queue: what came in before the port was (re)opened.
  void DropInput() override { tcflush(fd_.get(), TCIFLUSH); }

  void SetDtr(bool on) override { Line(TIOCM_DTR, on); }
  void SetRts(bool on) override { Line(TIOCM_RTS, on); }

  void SetCtsFlow(bool on) override {
    struct termios t;
    if (tcgetattr(fd_.get(), &t) != 0) return;
    if (on)
      t.c_cflag |= CRTSCTS;
    else
      t.c_cflag &= ~CRTSCTS;
    tcsetattr(fd_.get(), TCSANOW, &t);
  }

  int ModemLines() override {
    int l;
    // A device without modem lines (a pseudo-terminal joined to some other
    // line) cannot show that a caller is there, nor that a hang-up or a
    // dial worked: it reports no carrier. Clear-to-send stays on, so that
    // what the door says on its way out is not held.
    if (!haveLines_ || ModemIoctl(fd_.get(), TIOCMGET, &l) != 0) return kCts;
    return (l & TIOCM_CAR ? kDcd : 0) | (l & TIOCM_RNG ? kRi : 0) | (l & TIOCM_DSR ? kDsr : 0) |
           (l & TIOCM_CTS ? kCts : 0);
  }

  int Fd() const override { return fd_.get(); }
  bool NeedsLinePolling() const override { return haveLines_; }
  bool HandlesCtsFlow() const override { return true; }

  void Close() override {
    if (fd_) {
      tcsetattr(fd_.get(), TCSANOW, &saved_->orig);
      if (saved_->haveLines) ModemIoctl(fd_.get(), TIOCMSET, &saved_->lines);
      saved_->fd.store(-1);
      fd_.reset();
    }
    Release();
  }

 private:
  void Line(int bit, bool on) {
    if (haveLines_) ModemIoctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &bit);
  }
  void Release() {
    if (fd_) {
      saved_->fd.store(-1);
      fd_.reset();
    }
    if (saved_ && saved_->ownLock.exchange(false)) unlink(saved_->lockPath);
  }

  std::string path_;
  Saved* saved_ = nullptr;
  dos::UniqueFd fd_;
  bool haveLines_ = false;
  bool pty_ = false;
};

}  // namespace

bool TtyReachable(const std::string& path, std::string& error) {
  std::optional<dos::FilePlace> place;
  if (!DevicePlace(path, place, error)) return false;
  struct stat st;
  if (!place->Stat(st)) {
    error = Errno("no such device");
    return false;
  }
  if (!S_ISCHR(st.st_mode)) {
    error = "not a character device";
    return false;
  }
  if (!place->Accessible(R_OK | W_OK)) {
    error = Errno("cannot open");
    return false;
  }
  return true;
}

std::string TtyInUse(const std::string& path) {
  std::optional<dos::FilePlace> place;
  std::string error;
  if (!DevicePlace(path, place, error)) return {};
  std::string lockDir;
  {
    std::lock_guard<std::mutex> g(gSavedMutex);
    lockDir = gLockDir;
  }
  const std::string lock = lockDir + "/" + LockName(RealDevice(*place, path));
  long pid = 0;
  struct stat found;
  std::string why;
  if (ReadLock(lock, pid, found, why) != LockFile::Read || pid <= 0 || pid == getpid()) return {};
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return {};  // its process is gone
  return "in use by process " + std::to_string(pid) + " (lock file " + lock + ")";
}

std::unique_ptr<Link> MakeTtyLink(const std::string& path) { return std::make_unique<TtyLink>(path); }

void RegisterTtyEmergencyRestore() { dos::AtEmergencyExit(EmergencyRestore); }

namespace testing {
void SetTtyModemIoctl(int (*fake)(int fd, unsigned long request, int* bits)) {
  gModemIoctl.store(fake ? fake : RealModemIoctl);
}

void SetLockDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(gSavedMutex);
  gLockDir = dir;
}
}  // namespace testing

}  // namespace com
