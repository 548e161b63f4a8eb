// Local mode: the sysop logs on at the keyboard, no drop file, no port.
#include <cstdlib>

#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/colors.h"
#include "sessionio/output.h"
#include "sessionio/timing.h"

namespace {

// Reads one answer from the local keyboard, echoed in the caller window.
// Commas are kept: the answer is the whole typed line without its outer
// blanks. Without a terminal no key can come, and the log-on cannot go on.
std::string AskLocal(std::string_view question, int colour) {
  LocalColor(colour, 0);
  LocalPrint(question, 1);
  LocalColor(11, 0);
  LocalPrint("? ", 0);
  std::string answer;
  for (;;) {
    std::string key = win::LocalKey();
    if (key.empty()) {
      if (!win::ConsoleActive()) {
        LocalPrint("", 1);
        ShowFailure("Local mode needs the sysop's terminal for the log-on; none is attached.");
        dos::EndProgram();
      }
      WaitForEvent(1.0);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (key.size() > 1) continue;  // extended keys mean nothing here
    if (c == 13) break;
    if (c == 8) {
      if (!answer.empty()) {
        answer.pop_back();
        LocalPrint("\b \b", 0);
      }
      continue;
    }
    if (c < 32 || c == 127) continue;
    answer += static_cast<char>(c);
    LocalPrint(key, 0);
  }
  LocalPrint("", 1);
  return Trim(answer);
}

}  // namespace

void LocalLogon() {
  S.DATABITS = 8;
  S.SYSOPNAME = S.SYSOPFIRST + " " + S.SYSOPLAST;
  S.BAUD = 1;

  // The placeholder password is the sysop's setting, never a built-in text.
  const char* pw = std::getenv("VERIDIAL_LOCAL_PASSWORD");
  S.PASSWORD = pw ? std::string(pw).substr(0, 12) : std::string();
  S.BYTELIMIT = 999;
  S.WCFIELD9 = 0;
  S.USERRECNO = 0;
  S.CONFERENCE = 0;

  int err = 0;
  win::WinClear(1, err);
  S.USERNAME = dos::UpperCase(AskLocal("Please enter your full complete name", 14));
  const auto blank = S.USERNAME.find(' ');
  if (blank != std::string::npos) {
    S.FIRSTNAME = S.USERNAME.substr(0, blank);
    S.LASTNAME = S.USERNAME.substr(blank + 1);
  } else {
    S.FIRSTNAME = S.USERNAME;
  }
  const std::string ansi = AskLocal("Do you want ANSI graphics (Y/N)", 10);
  S.GRAPHICS = !ansi.empty() && (ansi[0] == 'Y' || ansi[0] == 'y') ? 1 : 0;

  S.TIMEALLOWED = 500;
  S.COMNUM = 0;
  StartTimeLimit();
  S.PAGEBELL = -1;
  S.CALLERALARM = -1;
  S.DISPLAY = 0;
  S.PRINTER = 0;
  S.NODE = 1;
  S.FGCOLOR = 7;
}
