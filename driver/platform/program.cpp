// Program end and signals.
//
// The hang-up signals write a byte into a self-pipe whose read end is
// HangupFd(); nothing reads it, so it stays readable and every later wait
// wakes at once. The first signal also arms alarm(1): SIGALRM (or a second
// hang-up signal) runs the emergency restorers, says so on standard error and
// _exit(0)s, all from the signal handler with async-signal-safe calls only.
#include "driver/platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

namespace {

constexpr int kMaxRestorers = 16;

std::mutex g_handlersMutex;
std::vector<std::function<void()>>& Handlers() {
  static auto* h = new std::vector<std::function<void()>>;  // never destroyed: used at exit
  return *h;
}

void (*g_restorers[kMaxRestorers])() = {};
std::atomic<int> g_restorerCount{0};
std::atomic<int> g_emergencyDone{0};
// NoteSessionDescriptor: standard error reaches the caller.
std::atomic<bool> g_stderrIsTheCallers{false};

std::atomic<int> g_hangup{0};
std::atomic<int> g_signals{0};
int g_pipe[2] = {-1, -1};
std::once_flag g_pipeOnce;
std::once_flag g_installOnce;

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

void EnsurePipe() {
  std::call_once(g_pipeOnce, [] {
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_pipe[0] = g_pipe[1] = -1;
      std::perror("hang-up pipe");
    }
  });
}

void Poke() {
  if (g_pipe[1] >= 0) {
    char c = 1;
    ssize_t r = write(g_pipe[1], &c, 1);  // a full pipe is readable already
    (void)r;
  }
}

void WriteError(const char* text) {
  if (StandardErrorIsTheCallers()) return;
  ssize_t r = write(STDERR_FILENO, text, std::strlen(text));
  (void)r;
}

// The sysop learns that the program's own ending was cut short; said after
// the restorers, so that a terminal shows it.
[[noreturn]] void EmergencyExit(const char* why) {
  if (g_emergencyDone.exchange(1) == 0) {
    for (int i = g_restorerCount.load() - 1; i >= 0; --i)
      if (g_restorers[i]) g_restorers[i]();
    WriteError(program_invocation_short_name);
    WriteError(": forced exit: ");
    WriteError(why);
    WriteError("\n");
  }
  _exit(0);
}

void OnHangupSignal(int) {
  int saved = errno;
  g_hangup.store(1);
  Poke();
  if (g_signals.fetch_add(1) == 0) {
    alarm(1);
  } else {
    EmergencyExit("a second hang-up signal");
  }
  errno = saved;
}

std::atomic<int> g_deadline{0};  // HangUpAfter's alarm is set, no hang-up yet

void OnAlarm(int) {
  // The bound on the run: a hang-up, with its own second before the
  // forced exit.
  if (g_deadline.exchange(0) != 0 && g_signals.load() == 0) {
    OnHangupSignal(SIGALRM);
    return;
  }
  EmergencyExit("not ended a second after the hang-up signal");
}

}  // namespace

bool SameEndpoint(int a, int b) {
  struct stat sa, sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) || S_ISCHR(sb.st_mode)) return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void NoteSessionDescriptor(int fd) {
  if (SameEndpoint(STDERR_FILENO, fd)) g_stderrIsTheCallers.store(true);
}

bool StandardErrorIsTheCallers() { return g_stderrIsTheCallers.load(); }

void EndProgram() { throw ProgramEnd{}; }

void AtProgramEnd(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_handlersMutex);
  Handlers().push_back(std::move(handler));
}

void RunExitHandlers() {
  for (;;) {
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> lock(g_handlersMutex);
      if (Handlers().empty()) return;
      h = std::move(Handlers().back());
      Handlers().pop_back();
    }
    try {
      if (h) h();
    } catch (const ProgramEnd&) {
    } catch (const std::exception& e) {
      if (!StandardErrorIsTheCallers())
        std::fprintf(stderr, "%s: at exit: %s\n", program_invocation_short_name, e.what());
    } catch (...) {
      if (!StandardErrorIsTheCallers()) std::fprintf(stderr, "%s: at exit: unknown error\n", program_invocation_short_name);
    }
  }
}

void AtEmergencyExit(void (*restore)()) {
  int n = g_restorerCount.load();
  if (n >= kMaxRestorers) throw std::length_error("more than 16 emergency restorers");
  g_restorers[n] = restore;
  g_restorerCount.store(n + 1);  // published after the slot is filled
}

void InstallSignalHandlers() {
  EnsurePipe();
  std::call_once(g_installOnce, [] {
    struct sigaction sa = {};
    sa.sa_handler = OnHangupSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // file I/O carries on; poll() still wakes with EINTR
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Ctrl-\ or a kill -QUIT ends a session like the others: its default
    // action would leave the port and the terminal as the session set them.
    sigaction(SIGQUIT, &sa, nullptr);
    struct sigaction al = {};
    al.sa_handler = OnAlarm;
    sigemptyset(&al.sa_mask);
    sigaction(SIGALRM, &al, nullptr);
    signal(SIGPIPE, SIG_IGN);
  });
}

void ResetSignalsForChild() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  alarm(0);
}

void RenewHangupPipe() {
  EnsurePipe();
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
  // The numbers stay: waits hold them.
  dup3(ends[0], g_pipe[0], O_CLOEXEC);
  dup3(ends[1], g_pipe[1], O_CLOEXEC);
  close(ends[0]);
  close(ends[1]);
  g_hangup.store(0);
  g_signals.store(0);
  alarm(0);
}

void HangUpAfter(int seconds) {
  InstallSignalHandlers();
  g_deadline.store(seconds > 0 ? 1 : 0);
  alarm(seconds > 0 ? static_cast<unsigned>(seconds) : 0);
}

bool HangupRequested() { return g_hangup.load() != 0; }

int HangupFd() {
  EnsurePipe();
  return g_pipe[0];
}

void SetHangupForTest(bool on) {
  EnsurePipe();
  if (on) {
    g_hangup.store(1);
    Poke();
    return;
  }
  g_hangup.store(0);
  char buf[64];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

bool AnswerHelpOrVersion(int argc, char** argv, const char* name, const char* usage) {
  if (argc != 2) return false;
  const std::string_view arg(argv[1]);
  if (arg == "--help") std::fputs(usage, stdout);
  else if (arg == "--version") std::printf("%s %s\n", name, VERIDIAL_VERSION);
  else return false;
  return true;
}

int RunProgram(const std::function<void()>& body) {
  InstallSignalHandlers();
  // Said after the exit handlers, which give the terminal back.
  std::string escaped;
  try {
    body();
  } catch (const ProgramEnd&) {
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown error";
  }
  RunExitHandlers();
  std::fflush(nullptr);
  if (!escaped.empty() && !StandardErrorIsTheCallers())
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, escaped.c_str());
  std::fflush(nullptr);
  return 0;
}

}  // namespace dos
