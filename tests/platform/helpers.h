// Shared fixtures of the platform tests: a scratch directory and a child
// process whose output and exit status a test examines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include "tests/support/files.h"

namespace testing_platform {

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/veridial-platform-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    path_ = d;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The platform tests' names for the shared file helpers.
inline void WriteBytes(const std::string& path, const std::string& bytes) { doortest::Write(path, bytes); }
inline std::string ReadBytes(const std::string& path) { return doortest::Read(path); }

struct ChildResult {
  bool exited = false;  // false: killed by a signal or by the time-out
  int code = -1;
  int signal = 0;
  bool timedOut = false;
  std::string output;   // stdout and stderr together
};

// Runs `body` in a forked child with stdout and stderr going into a pipe.
// The child ends with exit code 0 when body returns. Waits at most
// `timeoutSeconds` for it to end, then kills it.
inline ChildResult RunChild(const std::function<void()>& body, double timeoutSeconds = 20) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[1]);
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: uncaught %s\n", e.what());
      std::fflush(nullptr);
      _exit(99);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  close(p[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pf{p[0], POLLIN, 0};
    int n = left.count() > 0 ? poll(&pf, 1, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (n < 0) continue;
    char buf[4096];
    ssize_t got = read(p[0], buf, sizeof buf);
    if (got <= 0) break;  // every writer closed: the child has ended
    r.output.append(buf, static_cast<size_t>(got));
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace testing_platform
