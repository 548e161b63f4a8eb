// vericonv: converts VERIDIAL.NUM in the current directory from the older
// layout. No arguments (but the conventions "--help" and "--version");
// exit code 0 on every ending.
#include <signal.h>
#include <unistd.h>


#include "converter/console.h"
#include "converter/convert.h"
#include "driver/platform/program.h"

namespace {

constexpr char kUsage[] =
    "Usage: vericonv\n"
    "       vericonv --help | --version\n"
    "\n"
    "Converts the verified-numbers file VERIDIAL.NUM in the current directory\n"
    "from the older layout (one bare number per line) to the current one\n"
    "(\"5551234567\",\" \" per line). The file as it was is kept as VERIDIAL.BAK\n"
    "and VERIDIAL.TMP; a file in the current layout is left alone, so running it\n"
    "twice is safe. VERIDIAL.NUM is replaced only once the new file is whole.\n"
    "\n"
    "The exit code is always 0. The manual page: man vericonv\n";

}  // namespace

int main(int argc, char** argv) {
  if (dos::AnswerHelpOrVersion(argc, argv, "vericonv", kUsage)) return 0;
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
