// A program run without a shell for a bounded time.
#include "driver/platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"

extern char** environ;

namespace dos {

namespace {

// The group of the program that runs now, for the forced exit after a
// signal: nothing of it is left behind.
std::atomic<pid_t> g_group{0};

void KillGroup() {
  const pid_t g = g_group.load();
  if (g > 0) kill(-g, SIGKILL);
}

int MsUntil(std::chrono::steady_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Reads what is there; false at the end of the pipe.
bool TakeOutput(int fd, CommandResult& r, std::size_t limit) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    const std::size_t room = limit > r.output.size() ? limit - r.output.size() : 0;
    r.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) r.outputCut = true;
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& words, int seconds, std::size_t outputLimit) {
  CommandResult r;
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) AtEmergencyExit(KillGroup);
  if (words.empty()) {
    r.error = "no program";
    return r;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  fcntl(reading.get(), F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writing.reset();
  if (spawned != 0) {
    r.error = std::strerror(spawned);
    return r;
  }
  r.started = true;
  r.pid = pid;
  g_group.store(pid);
  const UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  bool termSent = false, open = true, ended = false;
  while (!ended) {
    pollfd p[2] = {{open ? reading.get() : -1, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    const int ms = MsUntil(deadline);
    // Without a pidfd (an old kernel) the end is looked for every 100 ms.
    const int wait = exited ? ms : std::min(ms, 100);
    const int ready = poll(p, 2, wait);
    if (ready < 0 && errno != EINTR) break;
    if (open && (p[0].revents & (POLLIN | POLLHUP))) open = TakeOutput(reading.get(), r, outputLimit);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (MsUntil(deadline) == 0) {
      if (termSent) {
        kill(-pid, SIGKILL);
        deadline = Clock::now() + std::chrono::seconds(5);  // the kernel's own time to end it
        continue;
      }
      r.timedOut = true;
      termSent = true;
      kill(-pid, SIGTERM);
      deadline = Clock::now() + std::chrono::seconds(2);
    }
  }
  // Not reaped yet: its number cannot go to another process, so the group
  // is still its own.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_group.store(0);
  // What the group wrote last; a program that put something outside its
  // group holds the pipe, so the wait for the end is short.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while (open) {
    pollfd p{reading.get(), POLLIN, 0};
    if (poll(&p, 1, MsUntil(until)) <= 0) break;
    open = TakeOutput(reading.get(), r, outputLimit);
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace dos
