// A tiny door screen on the real terminal, for the tmux tests: draws a framed
// box in colour and the status rows, then shows every local key as its byte
// values until "q" arrives (or a minute passes), and ends through the
// program's exit handlers. "!" hands the terminal over for a moment as the
// sysop's shell does. Each key is also logged to the file named by the
// first argument (a FIFO in the tests), after a first line "ready" once the
// screen is drawn.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "driver/platform/program.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"

int main(int argc, char** argv) {
  return dos::RunProgram([&] {
    FILE* log = argc > 1 ? fopen(argv[1], "w") : nullptr;
    win::ConsoleStart();
    int err = 0;
    win::WinDefine(1, 0, 1, 1, 23, 80, err);
    win::WinDefine(2, 0, 24, 1, 25, 80, err);
    win::WinAnsiOn(1, err);
    win::WinAnsiOn(2, err);
    win::WinWrite(1, "\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xbb\r\n\xba\x01\x03\xb0\xdb\xba\r\n\xc8\xcd\xcd\xcd\xcd\xbc\r\n", err);
    win::WinWrite(1, "\x1b[0mcaf\x82 \x1b[5;31mblink\x1b[0m\r\n", err);
    win::WinWrite(2, "\x1b[24;1H\x1b[30;47m" + std::string(80, ' ') + "\x1b[25;1H status row" + std::string(69, ' '), err);
    win::WinSetCursor(1, 6, 1, err);
    win::WinWrite(1, "READY " + win::ConsoleSizeNote(), err);
    // The keys scroll by below the picture.
    win::WinDefine(1, 0, 8, 1, 23, 80, err);
    win::ConsoleRefresh();
    if (log) {
      fprintf(log, "ready %d\n", static_cast<int>(getpid()));
      fflush(log);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::string key = win::LocalKey();
      if (key.empty()) {
        if (std::chrono::steady_clock::now() > end) break;
        win::ConsoleRefresh();
        pollfd p{win::KeyboardFd(), POLLIN, 0};
        poll(&p, p.fd >= 0 ? 1 : 0, 500);
        continue;
      }
      std::string text = "key";
      for (unsigned char ch : key) text += " " + std::to_string(ch);
      win::WinWrite(1, text + "\r\n", err);
      if (log) {
        fprintf(log, "%s\n", text.c_str());
        fflush(log);
      }
      if (key == "q") break;
      if (key == "!") {  // the sysop's shell: the terminal is handed over and taken back
        win::ConsoleSuspend();
        printf("shell-output\n");
        fflush(stdout);
        win::ConsoleResume();
        if (log) {
          fprintf(log, "resumed\n");
          fflush(log);
        }
      }
    }
    win::WinWrite(1, "bye", err);
    if (log) fclose(log);
    dos::EndProgram();
  });
}
