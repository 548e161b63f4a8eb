// Child processes for tests: a program run without a shell, a wait for a
// child to end.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace doortest {

// True when the program exited 0; its standard output goes to `out`. The
// child runs with LC_ALL=C.UTF-8 so that tmux and friends speak UTF-8.
inline bool RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("LC_ALL", "C.UTF-8", 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs `args` in `dir` with the settings `env` (NAME=VALUE) added, standard
// input from /dev/null and standard output into `out`; its exit code, or
// -1 when it did not exit normally. `started`, when given, learns the
// child's pid at once.
inline int RunIn(const std::string& dir, const std::vector<std::string>& args, std::vector<std::string> env,
                 std::string& out, const std::function<void(pid_t)>& started = {}) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (std::string& e : env) putenv(e.data());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (started) started(pid);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts the real door as a BBS runs it, detached from any terminal, in
// `dir` with the arguments after the program name and the settings `env`
// (NAME=VALUE); its standard error goes to dir/door.err. Standard input and
// output are /dev/null, or `stdio` (a caller's socket) when one is given.
// The child's pid.
inline pid_t StartDetachedDoor(const std::string& dir, std::vector<std::string> args,
                               std::vector<std::string> env = {}, int stdio = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  const int in = stdio >= 0 ? stdio : open("/dev/null", O_RDWR);
  dup2(in, 0);
  dup2(in, 1);
  const int err = open("door.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(err, 2);
  for (std::string& e : env) putenv(e.data());
  std::vector<char*> argv{const_cast<char*>("veridial")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(VERIDIAL_BIN_DIR "/veridial", argv.data());
  _exit(127);
}

// Blocks until the child `pid` ends (its pidfd becomes readable) and reaps
// it: its exit code, 128 + the signal that ended it, or -1 when it is still
// running after `timeout`.
inline int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
    if (ready <= 0) return -1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process a door handed its callback to, from the caller log's line
// "The callback goes on in process N, detached from the BBS"; -1 when there
// is none.
inline pid_t HandedOffTo(const std::string& callerLog) {
  const std::string mark = "The callback goes on in process ";
  const auto at = callerLog.rfind(mark);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(callerLog.c_str() + at + mark.size()));
}

// Blocks until process `pid`, which need not be a child of ours, has ended;
// false when it still runs after `timeout`.
inline bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return ready == 1;
}

// The live processes of process group `group` (zombies waiting for their
// reaper do not count).
inline int LiveInGroup(pid_t group) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z' && state != 'X')
      ++n;
  }
  ::closedir(d);
  return n;
}

// The processor time (user and system) that process `pid` has used so far,
// in seconds; -1 when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The fields after the program's name, which is in brackets and may hold blanks.
  const auto close = stat.rfind(')');
  unsigned long utime = 0, stime = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace doortest
