// Text macros, the command runner behind the page and press-any-key prompts,
// name capitals, and display files.
#include "sessionio/macros.h"

#include <cmath>
#include <string>

#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "driver/serial/serial.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/output.h"
#include "sessionio/state.h"
#include "sessionio/timing.h"

namespace {

constexpr int kPageLines = 24;
// A display line is shown in pieces of at most this many bytes, each once
// the transmit ring has room for it, so that a long line or a big ANSI
// screen reaches the caller whole.
constexpr std::size_t kChunk = com::kRingSize / 2;

std::string Number(double v) { return dos::NumberText(v); }
std::string BigNumber(double v) { return dos::NumberText(v, dos::Precision::Double); }

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool UpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
char ToUpper(char c) { return Lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLower(char c) { return UpperLetter(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Run(const char* command) {
  SIO.CMDNAME = command;
  RunCommand();
  return SIO.CMDRESULT;
}

std::string NameCapitals(const std::string& arg) {
  if (arg.empty()) return {};
  std::string n = Trim(arg);
  if (n.empty()) return n;
  n[0] = ToUpper(n[0]);
  for (std::size_t i = 1; i < n.size(); ++i) {
    const char c = n[i];
    if (c == '.' || c == '\'' || c == ' ') {
      if (i + 1 < n.size()) {
        n[i + 1] = ToUpper(n[i + 1]);
        ++i;  // the capital is not looked at again
      }
    } else {
      n[i] = ToLower(c);
    }
  }
  return n;
}

void Prompt(const char* text) {
  S.NOINPUTBREAK = 1;
  ShowText(text, {.colour = kYellow});
  InputLine("", 0, -1, 14);
}

void MorePrompt() {
  Prompt("More [@X0CY@X0E]es, [@X0CN@X0E]o, [@X0CC@X0E]ontinous? ");
  S.INPUTTEXT = dos::UpperCase(S.INPUTTEXT);
  if (S.INPUTTEXT != "Y" && S.INPUTTEXT != "N" && S.INPUTTEXT != "C") S.INPUTTEXT = "Y";
  SIO.CMDRESULT = S.INPUTTEXT;
  EraseLine();
}

void PressAnyKey() {
  Prompt("                         Press [@X0CANY KEY@X0E] to continue:");
  EraseLine();
}

bool Stops(const std::string& key) { return key == " " || key == "\x0b" || key == "\x18"; }

// One line of a display file, with its codes, in pieces that fit the ring;
// a piece never splits a colour code or a macro.
void ShowDisplayLine(std::string_view line) {
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < line.size()) {
      const std::size_t next = end + NextPiece(line, end).length;
      if (next - start > kChunk && end > start) break;
      end = next;
    }
    // A ring that stays full ends the session there (SendText's rule).
    WaitForRoom(static_cast<int>(end - start));
    // The sysop's own layout: shown as the file has it.
    ShowCodedText(line.substr(start, end - start), false);
    if (end >= line.size()) return;
    start = end;
  }
}

}  // namespace

std::string ExpandMacro(std::string_view m) {
  if (m == "@BYTESLEFT@") return BigNumber(S.BYTESLEFT);
  if (m == "@BYTELIMIT@") return BigNumber(S.BYTELIMIT);
  if (m == "@CITY@") return S.CITY.str();
  if (m == "@DATAPHONE@") return S.DATAPHONE.str();
  if (m == "@DLBYTES@") return BigNumber(S.DLBYTES);
  if (m == "@DLFILES@") return Number(S.DLFILES);
  if (m == "@EXPDATE@") return S.EXPDATE.str();
  if (m == "@FIRST@") {
    SIO.CMDARG = S.FIRSTNAME;
    return Run("NAME");
  }
  if (m == "@FIRSTU@") return S.FIRSTNAME;
  if (m == "@HOMEPHONE@") return S.HOMEPHONE.str();
  if (m == "@KBLEFT@") return BigNumber(std::floor(S.BYTESLEFT / 1024));
  if (m == "@LASTDATEON@") return S.LASTDATEON.str();
  if (m == "@LASTTIMEON@") return S.LASTTIMEON.str();
  if (m == "@MINLEFT@" || m == "@TIMELEFT@") return Number(TimeLeft());
  if (m == "@NUMTIMESON@") return Number(S.NUMTIMESON);
  if (m == "@SECURITY@") return Number(S.SECURITY);
  if (m == "@UPBYTES@") return BigNumber(S.UPBYTES);
  if (m == "@UPFILES@") return Number(S.UPFILES);
  if (m == "@USER@") return S.USERNAME;
  if (m == "@BOARDNAME@") return S.BBSNAME;
  if (m == "@NODE@") return Number(S.NODE);
  if (m == "@SYSDATE@") return dos::DateText();
  if (m == "@SYSTIME@") return dos::TimeShort();
  if (m == "@BEEP@") {
    Beep();
  } else if (m == "@CLS@") {
    ClearScreen();
  } else if (m == "@MORE@") {
    Run("MORE");
  } else if (m == "@WAIT@") {
    Run("PRES");
  }
  return {};
}

void RunCommand() {
  const std::string name = dos::UpperCase(SIO.CMDNAME).substr(0, 4);
  if (name == "NAME") {
    SIO.CMDRESULT = NameCapitals(SIO.CMDARG);
  } else if (name == "MORE") {
    MorePrompt();
  } else if (name == "PRES") {
    PressAnyKey();
  }
}

void ShowFile(std::string_view baseName, int graphics, int page, int prompt) {
  std::string name(baseName);
  if (graphics == 1 && S.GRAPHICS == 1) {
    const std::string variant = name + "G.";
    if (dos::FileExists(variant)) name = variant;
  }
  dos::TextFile file;
  if (dos::FileExists(name)) {
    try {
      // Linux shares files between processes: NETWORK 1 needs nothing more.
      file.Open(name, dos::TextFile::Mode::Read);
    } catch (const dos::DosError&) {
      file.Close();  // it vanished or cannot be read: the same as missing
    }
  }
  if (!file.IsOpen()) {
    ShowText(S.FILENOTFOUND, {.colour = kLightRed, .breaks = 1, .beep = true});
  } else {
    win::TheScreen().cursorVisible = true;
    bool stop = false;
    int count = 0;
    while (!file.Eof() && !stop) {
      ShowDisplayLine(file.ReadLine());
      NewLines(1);

      const int waiting = KeysWaiting();
      std::string local;
      const bool localKey = LocalKeyCheck(local);
      if (waiting > 0 || localKey) {
        std::string remote;
        ReadRemoteKey(remote);
        if (Stops(remote) || Stops(local)) stop = true;
      }

      if (++count == kPageLines) {
        if (page == 0) {
          count = kPageLines + 1;
        } else {
          const std::string answer = Run("MORE");
          if (answer == "N") count = -1;
          else if (answer == "C") count = kPageLines + 1;
          else count = 0;
        }
      }
      if (count == -1) stop = true;
    }
    file.Close();
  }
  if (prompt == 1) Run("PRES");
}
