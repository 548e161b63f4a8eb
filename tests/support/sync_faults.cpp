// The replacements of tests/support/sync_faults.h. They go straight to the
// system calls when no fault is set.
#include "tests/support/sync_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace doortest {

SyncFaults& TheSyncFaults() {
  static SyncFaults faults;
  return faults;
}

namespace {

// An fd that fstat cannot read counts as a file. The call is traced before the fault is applied,
// so a sync made to fail still shows in the order.
int Sync(int fd, const char* what, long call) {
  SyncFaults& f = TheSyncFaults();
  struct stat st;
  const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (f.tracing) f.trace.push_back(std::string(what) + (dir ? " directory" : " file"));
  const int err = dir ? f.dirError : f.fileError;
  if (err != 0) {
    errno = err;
    return -1;
  }
  // The raw system call keeps this from calling the fsync defined below, which would recurse
  // without end.
  return static_cast<int>(::syscall(call, fd));
}

}  // namespace
}  // namespace doortest

extern "C" int fsync(int fd) { return doortest::Sync(fd, "fsync", SYS_fsync); }
extern "C" int fdatasync(int fd) { return doortest::Sync(fd, "fdatasync", SYS_fdatasync); }
extern "C" int renameat(int olddir, const char* oldname, int newdir, const char* newname) {
  doortest::SyncFaults& f = doortest::TheSyncFaults();
  if (f.tracing) f.trace.push_back("rename");
  // With flags 0, renameat2 acts as renameat does. No fault applies to a rename; it is only
  // traced.
  return static_cast<int>(::syscall(SYS_renameat2, olddir, oldname, newdir, newname, 0));
}
