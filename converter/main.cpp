// vericonv: without arguments converts VERIDIAL.NUM in the current
// directory from the older layout (exit code 0 on every ending); with a
// command it is the sysop's numbers tool (list, find, remove, check).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>


#include "converter/console.h"
#include "converter/convert.h"
#include "converter/tool.h"
#include "driver/platform/places.h"
#include "driver/platform/program.h"

namespace {

constexpr char kUsage[] =
    "Usage: vericonv\n"
    "       vericonv list | find NUMBER | remove NUMBER [NAME] | check\n"
    "       vericonv --help | --version\n"
    "\n"
    "Converts the verified-numbers file VERIDIAL.NUM in the current directory\n"
    "from the older layout (one bare number per line) to the current one\n"
    "(\"5551234567\",\" \" per line). The file as it was is kept as VERIDIAL.BAK\n"
    "and VERIDIAL.TMP; a file in the current layout is left alone, so running it\n"
    "twice is safe. VERIDIAL.NUM is replaced only once the new file is whole.\n"
    "The exit code is always 0.\n"
    "\n"
    "Commands, on VERIDIAL.NUM in the current directory:\n"
    "  list                  the records, one a line: 312-555-0123 and the name\n"
    "  find NUMBER           the number's records; exit 0 when found, 1 when not\n"
    "  remove NUMBER [NAME]  removes the number's records (only NAME's, in any\n"
    "                        case, when given), so the caller can verify again\n"
    "  check                 the layout: lines that are no record of two items,\n"
    "                        a line without its end, an odd number of items\n"
    "NUMBER is ten digits (3125550123 or 312-555-0123). The commands exit with 2\n"
    "for a wrong command line or a file that cannot be read or written.\n"
    "\n"
    "The manual page: man vericonv\n";

}  // namespace

int main(int argc, char** argv) {
  // The sysop names the files: theirs, or the nodes' user's when run as root.
  dos::CheckOwnersOfOwnFiles(false);
  if (dos::AnswerHelpOrVersion(argc, argv, "vericonv", kUsage)) return 0;
  if (argc > 1) {
    int status = 2;
    dos::RunProgram([&] { status = conv::RunNumbersTool(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr); });
    return status;
  }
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
