// veridial: the callback-verifier door. Its command line is the door's own:
// the configuration file name, then options. "-h", "--help", "--version",
// "--check" and "--try" are the conventions of a Linux program (no BBS
// passes them; a configuration file of such a name is reached as ./--help);
// any other word that starts with "--" is no option of the door: the usage.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "driver/platform/detach.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "framework/door.h"

namespace {

constexpr char kUsage[] =
    "Usage: veridial DOOR.CFG [options]\n"
    "       veridial --try DOOR.CFG [options]\n"
    "       veridial --check DOOR.CFG [--check-modem] [--check-port] [options]\n"
    "       veridial -h | --help | --version\n"
    "\n"
    "A callback verifier door for dial-up BBSes. The BBS runs it for a caller who\n"
    "is online: it asks for the number the caller is calling from, hangs up,\n"
    "dials the number back, checks the caller's BBS password, records the number\n"
    "as verified and raises the caller's security level in the BBS's user data.\n"
    "\n"
    "DOOR.CFG is the door configuration file: the drop file's path, the BBS's\n"
    "name, the sysop's first and last name, then the door's own items.\n"
    "\n"
    "  --try DOOR.CFG     try the door as a sysop: a local session on copies of the\n"
    "                     BBS's files in a private directory; at the end it shows\n"
    "                     what would have changed and removes the copies\n"
    "  --check DOOR.CFG   read what a start-up would read, change nothing, say for\n"
    "                     each item ok or what to change (exit status 1 when\n"
    "                     something is to change)\n"
    "  --check-modem      with --check: send ATZ to the modem too\n"
    "  --check-port       with --check: open a network port (rfc2217://) too; its\n"
    "                     server may drop the BBS's connection, a call on it, for it\n"
    "\n"
    "Options, in any case, after DOOR.CFG:\n"
    "  LOCAL              the sysop logs on at the keyboard; no drop file, no port,\n"
    "                     but the BBS's user data, VERIDIAL.NUM and the caller log\n"
    "                     are written as for a caller (to try the door: --try)\n"
    "  DOORSYS WILDCAT RBBS PCB121 PCB122 DOOR32\n"
    "                     the drop-file type, over the one line 1's name gives\n"
    "  DROP=path          the drop file, over configuration line 1\n"
    "  NODE=n             the node; %NODE% in the configuration's paths becomes n\n"
    "  PORT=device        the session's device, over VERIDIAL_COMn: a tty path,\n"
    "                     rfc2217://host:port, or the caller's connection: stdio,\n"
    "                     fd:N (an inherited socket) or tcp:HOST:PORT\n"
    "  TELNET=Y|N         whether the caller's connection speaks telnet (where its\n"
    "                     kind does not tell)\n"
    "  DIALOUT=device     a tty or rfc2217://host:port with a modem of its own,\n"
    "                     where the callback of a socket session goes out\n"
    "  LOCKED:rate        the port runs at this rate whatever the drop file says\n"
    "  IRQ=n ADDR=&Hxxx PS2 NETWORK\n"
    "                     accepted as on DOS\n"
    "The sysop's controls:\n"
    "  NEVER=path         the never-call list (VERIDIAL.NEV by default)\n"
    "  REFUSALS=path      the refusal log (VERIDIAL.LOG when it exists)\n"
    "  MAXDIALS=n         a number is dialled at most n times in 24 hours\n"
    "  QUIET=22-08        no callback in these local hours\n"
    "  HIDENAME           a number verified before is refused without the other\n"
    "                     account's name: the caller sees \"another account\"\n"
    "  ONVERIFY=command words\n"
    "                     run after a verification; it takes the rest of the line\n"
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

// What the words before the door's own command line ask for.
enum class Mode { Door, Check, Try };

}  // namespace

int main(int argc, char** argv) {
  // The BBS's descriptors, for a callback that goes on without them.
  dos::NoteInheritedDescriptors();
  if (dos::AnswerHelpOrVersion(argc, argv, "veridial", kUsage)) return 0;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Mode mode = Mode::Door;
  std::size_t first = 0;
  if (!args.empty() && args[0] == "--check") mode = Mode::Check, first = 1;
  else if (!args.empty() && args[0] == "--try") mode = Mode::Try, first = 1;
  bool modem = false, port = false;
  bool command = false;  // ONVERIFY='s words, the rest of the line: the sysop's command's own
  std::string line;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!command && a.size() >= 9 && dos::UpperCase(a.substr(0, 9)) == "ONVERIFY=") command = true;
    if (command) {
      line += (line.empty() ? "" : " ") + std::string(a);
      continue;
    }
    if (mode == Mode::Check && a == "--check-modem") {
      modem = true;
      continue;
    }
    if (mode == Mode::Check && a == "--check-port") {
      port = true;
      continue;
    }
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // No option of the door starts with "--": a mistyped one is not taken
    // for a file name.
    if (a.starts_with("--")) {
      std::fprintf(stderr, "veridial: unknown option %.*s\n\n%s", static_cast<int>(a.size()), a.data(), kUsage);
      return 2;
    }
    if (!line.empty()) line += ' ';
    line += a;
  }
  SetCommandLine(line);
  if (mode == Mode::Try) return TryDoor();
  if (mode == Mode::Door) return dos::RunProgram([] { DoorMain(); });
  int status = 1;
  dos::RunProgram([&] { RunDoor([&] { status = CheckDoor(modem, port); }); });
  return status;
}
