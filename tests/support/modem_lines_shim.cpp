// Modem lines for a pseudo-terminal, for the tests of the real door on the
// tty road: loaded with LD_PRELOAD, it answers the modem-line requests
// (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) on a pseudo-terminal, which has
// no lines of its own, as a modem with a call up would: carrier, DSR and
// CTS on, DTR and RTS as the program sets them.
//
//   VERIDIAL_LINES_START=N   the lines DTR and RTS start as (TIOCM_* bits)
//   VERIDIAL_LINES_FILE=P    each change of the lines written to P as a
//                            decimal number (the last one is the lines the
//                            program left)
//
// Safe in a signal handler (the program's forced exit restores the lines
// from one). Built for the tests only, never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

namespace {

using IoctlFn = int (*)(int, unsigned long, void*);

constexpr int kOwn = TIOCM_DTR | TIOCM_RTS;
constexpr int kModem = TIOCM_CAR | TIOCM_DSR | TIOCM_CTS;

std::atomic<int> g_lines{-1};

bool PseudoTerminal(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

void Record(int lines) {
  const char* path = getenv("VERIDIAL_LINES_FILE");
  if (!path) return;
  char text[16];
  int n = 0;
  char digits[16];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + lines % 10);
    lines /= 10;
  } while (lines > 0 && d < 15);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text, static_cast<size_t>(n));
  close(fd);
}

int Lines() {
  int now = g_lines.load();
  if (now < 0) {
    const char* start = getenv("VERIDIAL_LINES_START");
    const int first = (start ? atoi(start) : kOwn) & kOwn;
    g_lines.compare_exchange_strong(now, first);
    now = g_lines.load();
  }
  return now;
}

void Set(int lines) {
  g_lines.store(lines & kOwn);
  Record(lines & kOwn);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  const bool lines = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!lines || !PseudoTerminal(fd)) return real(fd, request, arg);
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET: *bits = Lines() | kModem; break;
    case TIOCMSET: Set(*bits); break;
    case TIOCMBIS: Set(Lines() | *bits); break;
    default: Set(Lines() & ~*bits); break;
  }
  return 0;
}
