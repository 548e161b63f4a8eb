// vericonv: converts VERIDIAL.NUM in the current directory from the older
// layout. No arguments; exit code 0 on every ending.
#include <signal.h>
#include <unistd.h>

#include "converter/console.h"
#include "converter/convert.h"
#include "driver/platform/program.h"

int main() {
  // A closed screen must not stop a conversion half way.
  ::signal(SIGPIPE, SIG_IGN);
  return dos::RunProgram([] {
    const bool terminal = ::isatty(STDOUT_FILENO);
    conv::Console screen(STDOUT_FILENO, conv::UseUnicodeFrame(STDOUT_FILENO));
    conv::RunConverter(screen);
    // Give a terminal its own colours back for the shell prompt.
    if (terminal) screen.Write("\x1b[0m");
  });
}
