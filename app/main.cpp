// veridial: the callback-verifier door. Its command line is the door's own:
// the configuration file name, then options. "--help" and "--version" alone
// are the conventions of a Linux program (no BBS passes them; a
// configuration file of that name is reached as ./--help).
#include <string>
#include <string_view>

#include "app/app.h"
#include "driver/platform/detach.h"
#include "driver/platform/program.h"
#include "framework/door.h"

namespace {

constexpr char kUsage[] =
    "Usage: veridial DOOR.CFG [options]\n"
    "       veridial --check DOOR.CFG [--check-modem] [options]\n"
    "       veridial --help | --version\n"
    "\n"
    "A callback verifier door for dial-up BBSes. The BBS runs it for a caller who\n"
    "is online: it asks for the number the caller is calling from, hangs up,\n"
    "dials the number back, checks the caller's BBS password, records the number\n"
    "as verified and raises the caller's security level in the BBS's user data.\n"
    "\n"
    "DOOR.CFG is the door configuration file: the drop file's path, the BBS's\n"
    "name, the sysop's first and last name, then the door's own items.\n"
    "Options, in any case: LOCAL (the sysop logs on at the keyboard), DOORSYS,\n"
    "WILDCAT, RBBS, PCB121, PCB122 (the drop-file type), LOCKED:rate, IRQ=n,\n"
    "ADDR=&Hxxx, PS2, NETWORK, DROP=path (the drop file, over line 1), NODE=n\n"
    "(the node; %NODE% in the configuration's paths becomes n); the sysop's\n"
    "controls NEVER=path (the never-call list, VERIDIAL.NEV by default),\n"
    "REFUSALS=path (the refusal log, VERIDIAL.LOG when it exists), MAXDIALS=n\n"
    "(dialings of a number in 24 hours), QUIET=22-08 (no callback in these hours);\n"
    "PORT=stdio, fd:N or tcp:HOST:PORT (the caller's connection), TELNET=Y or N,\n"
    "DIALOUT=device (the callback's modem), ONVERIFY=command words (run after a\n"
    "verification; the rest of the line).\n"
    "--check reads what a start-up would read, changes nothing, and says for\n"
    "each item ok or what to change (exit status 1 when something is to change);\n"
    "--check-modem also sends ATZ.\n"
    "\n"
    "Settings (environment variables):\n"
    "  VERIDIAL_COMn            serial port n: a tty path or rfc2217://host:port\n"
    "                           (default /dev/ttyS(n-1))\n"
    "  VERIDIAL_DRIVE_x         the directory DOS drive letter x stands for\n"
    "  VERIDIAL_LOCAL_PASSWORD  the password a local log-on gets\n"
    "  VERIDIAL_DIAL_PREFIX     dialled before every number (9, or *70,)\n"
    "  VERIDIAL_LOCAL_DIGITS    7 or 10: how a local number is dialled\n"
    "\n"
    "The door's exit code is always 0. The manual page: man veridial\n";

}  // namespace

int main(int argc, char** argv) {
  // The BBS's descriptors, for a callback that goes on without them.
  dos::NoteInheritedDescriptors();
  if (dos::AnswerHelpOrVersion(argc, argv, "veridial", kUsage)) return 0;
  // "--check" first: the rest is the door's own command line, checked
  // ("--check-modem" anywhere in it asks the modem too).
  const bool check = argc > 1 && std::string_view(argv[1]) == "--check";
  bool modem = false;
  std::string line;
  for (int i = check ? 2 : 1; i < argc; ++i) {
    if (check && std::string_view(argv[i]) == "--check-modem") {
      modem = true;
      continue;
    }
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  SetCommandLine(line);
  if (!check) return dos::RunProgram([] { DoorMain(); });
  int status = 1;
  dos::RunProgram([&] { RunDoor([&] { status = CheckDoor(modem); }); });
  return status;
}
