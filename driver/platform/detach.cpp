// A child that outlives its parent's process, in a session of its own.
#include "driver/platform/detach.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"

namespace dos {

namespace {

struct Inherited {
  int fd;
  dev_t dev;
  ino_t ino;
};
std::vector<Inherited>& Noted() {
  static auto* v = new std::vector<Inherited>;  // never destroyed: used in a child
  return *v;
}

}  // namespace

void NoteInheritedDescriptors() {
  Noted().clear();
  DIR* d = opendir("/proc/self/fd");
  std::vector<int> fds;
  if (d != nullptr) {
    const int own = dirfd(d);
    for (dirent* e; (e = readdir(d)) != nullptr;) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
  } else {
    for (int fd = 0; fd < 256; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  }
  for (const int fd : fds) {
    struct stat st;
    if (fstat(fd, &st) == 0) Noted().push_back({fd, st.st_dev, st.st_ino});
  }
}

pid_t Detach(int waitSeconds, std::string& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  UniqueFd parentEnd(ends[0]);
  UniqueFd parentAlive(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (pid > 0) {
    parentEnd.reset();
    (void)parentAlive.release();  // held until the parent ends
    return pid;
  }
  parentAlive.reset();
  setsid();
  signal(SIGHUP, SIG_IGN);
  RenewHangupPipe();
  // The parent's descriptors that are the BBS's (a socket it handed over,
  // whatever else it left open) go; the program's own stay.
  for (const Inherited& i : Noted()) {
    struct stat st;
    if (i.fd <= 2 || fstat(i.fd, &st) != 0 || st.st_dev != i.dev || st.st_ino != i.ino) continue;
    close(i.fd);
  }
  const UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null)
    for (int fd = 0; fd <= 2; ++fd) dup2(null.get(), fd);
  pollfd p{parentEnd.get(), POLLIN, 0};
  for (int left = waitSeconds * 1000; left > 0;) {
    const int r = poll(&p, 1, left);
    if (r > 0) break;  // the parent's end: the pipe's end
    if (r == 0 || errno != EINTR) break;
  }
  return 0;
}

}  // namespace dos
