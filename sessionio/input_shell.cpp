// The sysop's shell and the saved screen around it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "sessionio/input_internal.h"

namespace {

constexpr uint8_t kImageMark = 0xFD;
constexpr int kHeader = 7;
constexpr int kScreenBytes = win::kRows * win::kCols * 2;

std::string ShellProgram() {
  for (const char* var : {"COMSPEC", "SHELL"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "/bin/sh";
}

// Runs `body` with SIGTTOU blocked: a process that hands the terminal's
// foreground back from the background would otherwise be stopped.
template <typename F>
void WithoutTtou(F body) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  body();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PutWord(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

unsigned Word(const std::string& b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<unsigned>(static_cast<uint8_t>(b[at + 1])) << 8;
}

// The image of the last SaveScreenTo, until the restore.
std::optional<std::string> g_savedImage;

// Puts a saved image back on the screen; false when it is none.
bool LoadImage(const std::string& image) {
  if (image.size() < kHeader || static_cast<uint8_t>(image[0]) != kImageMark) return false;
  // There is one screen; the recorded segment names it. The image goes
  // back at its offset, as far as the file and the screen reach.
  const unsigned offset = Word(image, 3);
  const unsigned length = Word(image, 5);
  auto screen = win::TheScreen().Bytes();
  const std::size_t n = std::min<std::size_t>(
      {length, image.size() - kHeader, offset < screen.size() ? screen.size() - offset : 0});
  std::copy_n(image.begin() + kHeader, n, screen.begin() + std::min<std::size_t>(offset, screen.size()));
  win::TheScreen().SetBytes(screen.data(), static_cast<int>(screen.size()));
  return true;
}

}  // namespace

std::string RunSysopShell() {
  const std::string program = ShellProgram();
  const auto failed = [&](int err) {
    return "The shell " + program + " could not be started: " + std::strerror(err);
  };

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) without a word.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
  dos::UniqueFd reading(ends[0]);
  dos::UniqueFd writing(ends[1]);
  const bool tty = isatty(STDIN_FILENO) == 1;

  const pid_t pid = fork();
  if (pid < 0) return failed(errno);
  if (pid == 0) {
    // Its own process group in the terminal's foreground, so that the
    // sysop's Ctrl-C reaches the shell and not the door.
    setpgid(0, 0);
    if (tty) WithoutTtou([] { tcsetpgrp(STDIN_FILENO, getpid()); });
    // The door's own error output may go to a file of the BBS; the shell's
    // prompt and messages belong on the sysop's terminal.
    if (tty && isatty(STDERR_FILENO) != 1 && isatty(STDOUT_FILENO) == 1) dup2(STDOUT_FILENO, STDERR_FILENO);
    dos::ResetSignalsForChild();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execvp(argv[0], argv);
    const int err = errno;
    ssize_t ignored = write(writing.get(), &err, sizeof err);
    (void)ignored;
    _exit(127);
  }

  writing.reset();  // the child's end: its exec or exit ends the pipe
  setpgid(pid, pid);  // also here: whichever runs first wins the race
  if (tty) WithoutTtou([pid] { tcsetpgrp(STDIN_FILENO, pid); });
  int execError = 0;
  ssize_t got;
  do {
    got = read(reading.get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  reading.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (tty) WithoutTtou([] { tcsetpgrp(STDIN_FILENO, getpgrp()); });
  return got == static_cast<ssize_t>(sizeof execError) ? failed(execError) : std::string();
}

void SaveScreenTo(std::string_view dosName) {
  std::string image;
  image += static_cast<char>(kImageMark);
  PutWord(image, static_cast<uint16_t>(S.VIDEOSEG));
  PutWord(image, 0);
  PutWord(image, kScreenBytes);
  const auto bytes = win::TheScreen().Bytes();
  image.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  g_savedImage = image;
  // A new file of the door's own each time: a file or link that someone put
  // at the name is replaced, never written through. Should it fail, the
  // copy in memory serves.
  try {
    dos::WriteOwnFile(dosName, image, 0600);
  } catch (const dos::DosError&) {
  }
}

void RestoreScreenFrom(std::string_view dosName) {
  // The file as the shell left it (a program in the shell may have drawn
  // into it), read as far as an image reaches; anything that is not the
  // door's own image file (gone, a link, a device, a FIFO) gives the copy
  // kept when it was saved.
  const std::optional<std::string> file = dos::ReadOwnFile(dosName, kHeader + kScreenBytes);
  if (!(file && LoadImage(*file)) && g_savedImage) LoadImage(*g_savedImage);
  g_savedImage.reset();
  dos::DeleteFile(dosName);
}
