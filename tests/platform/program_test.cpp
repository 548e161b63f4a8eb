#include "driver/platform/program.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/platform/helpers.h"

namespace dos {
namespace {

using testing_platform::RunChild;

// What the emergency restorer writes: async-signal-safe, so a plain write.
void RestorerMark() {
  ssize_t r = write(1, "R", 1);
  (void)r;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void Say(const char* s) {
  ssize_t r = write(1, s, std::strlen(s));
  (void)r;
}

// Every case runs in a child of its own: the handlers are process-wide.
TEST(ExitHandlers, RunOnceNewestFirstOnEveryEnding) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string marks;
    bool reportsBoom;
  };
  const Case cases[] = {
      {"EndProgram", [] { EndProgram(); }, "321", false},
      {"body returns", [] {}, "321", false},
      {"an exception escapes", [] { throw std::runtime_error("boom"); }, "321", true},
      {"a handler registered while running", [] { AtProgramEnd([] { Say("4"); }); EndProgram(); }, "4321", false},
  };
  for (const auto& c : cases) {
    auto r = RunChild([&] {
      AtProgramEnd([] { Say("1"); });
      AtProgramEnd([] {
        Say("2");
        throw std::runtime_error("handler failed");  // the others still run
      });
      AtProgramEnd([] { Say("3"); });
      int code = RunProgram(c.body);
      RunExitHandlers();  // nothing left to run
      if (code != 0) Say("exit code not 0");
    });
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.code, 0) << c.name;
    // The marks (stdout) and the messages (stderr) share the output.
    std::string marks;
    for (char ch : r.output)
      if (ch >= '1' && ch <= '4') marks += ch;
    EXPECT_EQ(marks, c.marks) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find("handler failed"), std::string::npos) << c.name << ": " << r.output;
    EXPECT_EQ(r.output.find("boom") != std::string::npos, c.reportsBoom) << c.name << ": " << r.output;
    EXPECT_EQ(r.output.find("not 0"), std::string::npos) << c.name;
  }
}

// What the forced exit says on standard error after the restorers ran.
std::string ForcedExit(const std::string& why) {
  return std::string(program_invocation_short_name) + ": forced exit: " + why + "\n";
}

// A hang-up signal wakes the waits and, when the program does not end within
// a second, the restorers run and the process exits with 0: a second, not
// the several that a BBS gives before its SIGKILL.
TEST(Signals, HangupSignalThenForcedExit) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = RunChild([sig] {
      InstallSignalHandlers();
      AtEmergencyExit(RestorerMark);
      if (HangupRequested() || Readable(HangupFd())) Say("early ");
      raise(sig);
      if (HangupRequested()) Say("H");
      if (Readable(HangupFd())) Say("F");
      for (;;) pause();  // a program that does not end by itself
    }, 30);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.exited) << strsignal(sig) << " signal " << r.signal << (r.timedOut ? " (timed out)" : "");
    EXPECT_EQ(r.code, 0) << strsignal(sig);
    EXPECT_EQ(r.output, "HFR" + ForcedExit("not ended a second after the hang-up signal")) << strsignal(sig);
    // One second is due; the bound leaves room for a loaded machine.
    EXPECT_LT(took, 4.0) << strsignal(sig);
  }
}

TEST(Signals, SecondSignalExitsAtOnce) {
  auto r = RunChild([] {
    InstallSignalHandlers();
    AtEmergencyExit(RestorerMark);
    AtEmergencyExit([] { Say("S"); });
    raise(SIGHUP);
    Say("1");
    raise(SIGTERM);
    Say("never");
  }, 30);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "1SR" + ForcedExit("a second hang-up signal"));  // newest restorer first
}

TEST(Signals, ProgramThatEndsInTimeSkipsTheRestorers) {
  auto r = RunChild([] {
    AtEmergencyExit(RestorerMark);
    AtProgramEnd([] { Say("E"); });
    RunProgram([] {
      raise(SIGHUP);
      pollfd p{HangupFd(), POLLIN, 0};
      if (poll(&p, 1, 10000) == 1) Say("W");
      EndProgram();
    });
    _exit(0);  // before the alarm could fire
  }, 30);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "WE");
}

// A bound on the rest of a run: once it is up, the hang-up flag rises as a
// signal raises it, every wait wakes, and a program that still does not end
// is ended a second later, its restorers run.
TEST(Signals, TheRunsBoundIsAHangupThenTheForcedExit) {
  auto r = RunChild([] {
    InstallSignalHandlers();
    AtEmergencyExit(RestorerMark);
    HangUpAfter(1);
    if (HangupRequested()) Say("early ");
    pollfd p{HangupFd(), POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, 20000)) < 0 && errno == EINTR) {
    }
    if (ready == 1 && HangupRequested()) Say("W");
    for (;;) pause();
  }, 30);
  EXPECT_TRUE(r.exited) << (r.timedOut ? "timed out" : "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "WR" + ForcedExit("not ended a second after the hang-up signal"));
}

// A child that goes on by itself has its own hang-up pipe: the parent's
// signal wakes nothing in it.
TEST(Signals, ARenewedPipeIsTheChildsOwn) {
  auto r = RunChild([] {
    InstallSignalHandlers();
    int go[2];
    if (pipe(go) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
      RenewHangupPipe();
      char c;
      (void)!read(go[0], &c, 1);  // the parent has had its signal
      pollfd p{HangupFd(), POLLIN, 0};
      Say(poll(&p, 1, 500) == 0 && !HangupRequested() ? "quiet " : "woken ");
      _exit(0);
    }
    raise(SIGHUP);
    (void)!write(go[1], "x", 1);
    int status;
    waitpid(child, &status, 0);
    Say(HangupRequested() ? "parent" : "none");
    _exit(0);
  }, 30);
  EXPECT_EQ(r.output, "quiet parent");
}

TEST(Signals, BrokenPipeDoesNotKill) {
  auto r = RunChild([] {
    InstallSignalHandlers();
    int p[2];
    if (pipe(p) != 0) _exit(1);
    close(p[0]);
    if (write(p[1], "x", 1) < 0 && errno == EPIPE) Say("P");
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.output, "P");
}

TEST(Signals, ChildGetsTheDefaultActionsBack) {
  auto r = RunChild([] {
    InstallSignalHandlers();
    pid_t pid = fork();
    if (pid == 0) {
      ResetSignalsForChild();
      raise(SIGTERM);
      _exit(5);
    }
    int status;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) Say("T");
  });
  EXPECT_EQ(r.output, "T");
}

TEST(Signals, TestHangupFlag) {
  SetHangupForTest(false);
  EXPECT_FALSE(HangupRequested());
  EXPECT_FALSE(Readable(HangupFd()));
  SetHangupForTest(true);
  EXPECT_TRUE(HangupRequested());
  EXPECT_TRUE(Readable(HangupFd()));
  SetHangupForTest(false);
  EXPECT_FALSE(HangupRequested());
  EXPECT_FALSE(Readable(HangupFd()));
}

// Standard error that is the session's own terminal, file or socket (a BBS
// that runs the door on one pseudo-terminal for all three) takes no more
// lines: the forced exit's and an escaped error's would land on the
// caller's screen. Anything else standard error reaches takes them as
// before. Each case in a child of its own: the finding lasts to the end.
TEST(StandardError, NotWrittenWhereTheSessionRuns) {
  struct Ends {
    int err = -1, session = -1, reader = -1;  // standard error, the session, what reads standard error's bytes
  };
  auto pty = [](Ends& e, bool sameSlave, bool reopen) {
    int master = -1, other = -1;
    char name[64];
    if (openpty(&master, &e.err, name, nullptr, nullptr) != 0) _exit(3);
    e.reader = master;
    if (sameSlave) {
      e.session = reopen ? open(name, O_RDWR | O_NOCTTY) : dup(e.err);
    } else {
      if (openpty(&other, &e.session, nullptr, nullptr, nullptr) != 0) _exit(3);
    }
  };
  auto file = [](Ends& e, bool same) {
    char a[] = "/tmp/veridial-stderr-XXXXXX", b[] = "/tmp/veridial-session-XXXXXX";
    e.err = mkstemp(a);
    e.reader = open(a, O_RDONLY);
    e.session = same ? open(a, O_RDWR) : mkstemp(b);
    unlink(a);
    if (!same) unlink(b);
  };
  auto socket = [](Ends& e, bool same) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
    e.err = sv[0];
    e.reader = sv[1];
    e.session = same ? dup(sv[0]) : sv[1];
  };
  struct Case {
    const char* name;
    std::function<void(Ends&)> arrange;
    bool quiet;
  } cases[] = {
      {"the session's terminal (stdio)", [&](Ends& e) { pty(e, true, false); }, true},
      {"the same terminal opened again", [&](Ends& e) { pty(e, true, true); }, true},
      {"another terminal", [&](Ends& e) { pty(e, false, false); }, false},
      {"the same file opened again", [&](Ends& e) { file(e, true); }, true},
      {"another file", [&](Ends& e) { file(e, false); }, false},
      {"the session's socket", [&](Ends& e) { socket(e, true); }, true},
      {"the socket's other end", [&](Ends& e) { socket(e, false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunChild([&c] {
      Ends e;
      c.arrange(e);
      if (e.err < 0 || e.session < 0 || e.reader < 0) _exit(4);
      const int out = dup(1);
      dup2(e.err, 2);
      NoteSessionDescriptor(e.session);
      // /dev/null is no terminal of the session's.
      NoteSessionDescriptor(open("/dev/null", O_RDWR));
      RunProgram([] { throw std::runtime_error("boom"); });
      // The forced exit after two hang-up signals, in a child of its own.
      const pid_t forced = fork();
      if (forced == 0) {
        InstallSignalHandlers();
        raise(SIGHUP);
        raise(SIGTERM);
        _exit(5);
      }
      int status = 0;
      waitpid(forced, &status, 0);
      fcntl(e.reader, F_SETFL, O_NONBLOCK);
      char buf[256];
      const ssize_t n = read(e.reader, buf, sizeof buf);
      dup2(out, 1);
      Say(StandardErrorIsTheCallers() ? "quiet:" : "loud:");
      if (n > 0) (void)!write(1, buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(r.exited);
    const std::string boom = std::string(program_invocation_short_name) + ": boom";
    if (c.quiet) {
      EXPECT_EQ(r.output, "quiet:");
    } else {
      EXPECT_TRUE(r.output.starts_with("loud:" + boom)) << r.output;
      EXPECT_NE(r.output.find(": forced exit: a second hang-up signal"), std::string::npos) << r.output;
    }
  }
}

TEST(EmergencyExit, AtMostSixteenRestorers) {
  auto r = RunChild([] {
    for (int i = 0; i < 16; ++i) AtEmergencyExit(RestorerMark);
    try {
      AtEmergencyExit(RestorerMark);
    } catch (const std::length_error&) {
      Say("full");
    }
  });
  EXPECT_EQ(r.output, "full");
}

}  // namespace
}  // namespace dos
