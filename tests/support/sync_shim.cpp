// A disk whose syncs are slow or fail, for tests and benchmarks: loaded with
// LD_PRELOAD, it stands between a program and fsync/fdatasync.
//
//   VERIDIAL_SYNC_DELAY_MS=20     each sync takes 20 ms more (a spinning disk)
//   VERIDIAL_SYNC_FAIL=EIO        each sync fails with EIO (or ENOSPC)
//   VERIDIAL_SYNC_ONLY=VERIDIAL   only files whose path holds this text
//
// Built for the tests and benchmarks only, never installed.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

using SyncFn = int (*)(int);

bool Chosen(int fd) {
  const char* only = getenv("VERIDIAL_SYNC_ONLY");
  if (!only || !*only) return true;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return strstr(path, only) != nullptr;
}

int Sync(const char* name, int fd) {
  static SyncFn real[2] = {reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fsync")),
                           reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"))};
  const SyncFn next = real[strcmp(name, "fdatasync") == 0 ? 1 : 0];
  if (Chosen(fd)) {
    if (const char* ms = getenv("VERIDIAL_SYNC_DELAY_MS")) {
      const long n = atol(ms);
      timespec ts{n / 1000, (n % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
    if (const char* fail = getenv("VERIDIAL_SYNC_FAIL")) {
      if (strcmp(fail, "EIO") == 0 || strcmp(fail, "ENOSPC") == 0) {
        errno = strcmp(fail, "EIO") == 0 ? EIO : ENOSPC;
        return -1;
      }
    }
  }
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return Sync("fsync", fd); }
extern "C" int fdatasync(int fd) { return Sync("fdatasync", fd); }
