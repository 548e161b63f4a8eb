// The callback: the announcement, the hang-up, the dialling with one redial,
// the session started again on the new call, and the password check.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/platform/unique_fd.h"
#include "driver/serial/serial.h"
#include "framework/door.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"
#include "sessionio/timing.h"

namespace {

constexpr int kTries = 2;         // the first dialling and one redial
constexpr int kCarrierWaits = 40;  // one-second waits for the caller's modem
constexpr int kPasswordTries = 4;
// The code's prompt has the password prompt's length: typing starts at the
// same column, inside the guide.
constexpr char kCodePrompt[] = "What is your code?     :";
// The password's (or code's) answer: hidden, and compared in capitals.
const InputOptions kSecretAnswer{.chars = "", .echo = "*", .upcase = true};

// The one-time code of a caller whose drop file holds no password; only in
// memory, empty otherwise.
std::string g_code;

// Four random bytes from the kernel (/dev/urandom where getrandom is
// missing); false when neither gives them.
bool RandomWord(uint32_t& v) {
  for (;;) {
    const ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const dos::UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return read(fd.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

RandomSource g_random = RandomWord;

// Six digits, each value equally likely.
std::string NewCode() {
  uint32_t v = 0;
  do {
    if (!g_random(v)) throw dos::DosError(57, "no random source for the one-time code");
  } while (v >= 4'294'000'000U);  // a whole number of millions: no bias
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1'000'000U));
  return text;
}

// The code for the caller to keep. The sysop's screen shows it masked in a
// remote session (the screen can be saved to disk by the shell); locally the
// one at the keyboard is the caller.
void ShowCode() {
  NewLines(1);
  ShowText("Your one-time code is ", {.colour = kWhite});
  if (!S.IsLocal()) {
    SendText(g_code);
    LocalPrint(std::string(g_code.size(), '*'), 0);
  } else {
    LocalPrint(g_code, 0);
  }
  ShowText(" - I will ask for it when I call you back.", {.colour = kWhite, .breaks = 1});
}

void ForgetCode() {
  std::fill(g_code.begin(), g_code.end(), '\0');
  g_code.clear();
  std::fill(S.INPUTTEXT.begin(), S.INPUTTEXT.end(), '\0');
  S.INPUTTEXT.clear();
}

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A callback that cannot tell its own call from the caller's first one
// (a line whose carrier never falls, one that is up again before the dial),
// or whose new call cannot start, counts for nothing: logged, and the
// session ends with the hang-up and nothing recorded.
[[noreturn]] void CallbackFailed(const std::string& why) {
  WriteLog("Callback failed - " + why);
  LogRefusal("callback failed - " + why);
  EndSession();
}

// A command for the modem in command mode. The local screen shows it as a
// line of its own; the modem gets the command and its CR in one piece and
// nothing after the CR: a byte that comes while the modem works on the
// command (a line end's LF while it dials) is a key that aborts it.
void SendModemCommand(const std::string& command) {
  DrawStatusLine();
  LocalPrint(command, 1);
  SendText(command + "\r");
}

// The dial command, sent twice at most: true once the caller's modem has
// answered (carrier on the port). The carrier must rise after the dial:
// one that is up before it is no answer to it.
bool DialUntilConnected(const std::string& dial) {
  ClearScreen();
  for (int tries = 0;;) {
    WaitSeconds(1);
    SendModemCommand("ATZ");
    WaitSeconds(3);
    if (CarrierDetected()) CallbackFailed("carrier before the dial");
    SendModemCommand("ATDT" + VisibleData(dial));
    WaitSeconds(1);
    for (int waits = 0; waits < kCarrierWaits; ++waits) {
      WaitSeconds(1);
      if (CarrierDetected()) return true;
    }
    if (++tries == kTries) return false;
    // The redial is a dialing too: past the limit it does not go out.
    CheckDialLimit();
    NewLines(1);
    ShowNoColor("Caller did not Connect, Redialing Number ", 1);
    NewLines(1);
  }
}

// The caller's answer against the password the BBS holds: neither case nor
// trailing blanks count.
bool RightPassword(const std::string& answer) {
  return dos::TrimRight(answer) == dos::TrimRight(dos::UpperCase(S.PASSWORD.str()));
}

bool RightCode(const std::string& answer) { return Trim(answer) == g_code; }

}  // namespace

void SetRandomSource(RandomSource source) { g_random = source ? source : RandomWord; }

std::string CheckDialSettings() {
  const std::string digits = Setting("VERIDIAL_LOCAL_DIGITS");
  if (digits.empty() || digits == "7" || digits == "10") return {};
  return "VERIDIAL_LOCAL_DIGITS is \"" + digits + "\": it must be 7 (exchange and number) or 10 (area code too)";
}

namespace {
bool LongDistance(const std::string& ldflag) { return ldflag == "Y" || S.AREACODE != S.LOCALAREA; }
// Where local calls need the area code.
bool TenDigitLocal() { return Setting("VERIDIAL_LOCAL_DIGITS") == "10"; }
}  // namespace

bool DialledAsSevenDigits(const std::string& ldflag) { return !LongDistance(ldflag) && !TenDigitLocal(); }

std::string DialText(const std::string& ldflag) {
  std::string text;
  if (LongDistance(ldflag)) {
    text = S.LDPREFIX + "-" + S.AREACODE + "-" + S.PREFIX + "_" + S.SUFFIX;
  } else if (TenDigitLocal()) {
    text = DashedNumber();
  } else {
    text = S.PREFIX + "-" + S.SUFFIX;
  }
  // An outside line or the cancelling of call waiting comes first.
  return Setting("VERIDIAL_DIAL_PREFIX") + text;
}

void RefuseStreamCallback() {
  NewLines(2);
  ShowText("Sorry, you are connected over the network, and this BBS has no", {.colour = kYellow, .breaks = 1});
  ShowText("dial-out line: a number cannot be called back over telnet.", {.colour = kYellow, .breaks = 1});
  WriteLog("No callback: a network session and no DIALOUT line");
  LogRefusal("a network session without a dial-out line");
  ShowCredits();
  WaitSent();  // the caller reads it before the door gives the line back
  dos::EndProgram();
}

void Callback(const std::string& ldflag) {
  A.STAGE = "callback";
  // Over a connection the callback outlives the BBS's process: one per node.
  if (StreamSession()) TakeNodeCallbackLock();
  if (!S.IsLocal()) {
    CheckQuietHours();
    CheckDialLimit();
  }
  // DOOR32.SYS holds no password: the caller proves who they are with a code.
  if (S.DROPTYPE == "DOOR32") g_code = NewCode();
  NewLines(2);
  ShowNoColor("Dropping carrier and calling you back.", 1);
  ShowNoColor("Please do not answer voice.", 1);
  ShowNoColor("Simply type 'ATA' at the terminal mode to answer the call.", 1);
  if (!g_code.empty()) ShowCode();
  NewLines(2);
  ShowText("Disconnecting you, " + Literal(S.FIRSTNAME), {.colour = kLightCyan, .breaks = 1});
  if (!S.IsLocal()) {
    WaitSent();  // the caller reads why the line goes before it goes
    WaitSeconds(2);
    S.IGNORECARRIER = 1;
    if (StreamSession()) {
      // The BBS's process hangs up the connection (the gateway's call ends)
      // and returns to the BBS; the callback goes on in a process of its
      // own, on the dial-out line's own modem.
      HandOffCallback();
      try {
        MoveToDialOut();
      } catch (const dos::ProgramEnd&) {
        // The screen says why; the log says that the caller was not called.
        WriteLog("No callback: the dial-out line could not be opened");
        // The callback's own process has nobody's standard error to say why.
        if (const std::string why = com::ComLastError(static_cast<int>(std::lround(S.COMNUM))); !why.empty())
          WriteLog("The dial-out line: " + why);
        LogRefusal("the dial-out line could not be opened");
        throw;
      }
      WaitSeconds(3);
    } else {
      HangUpAtTheEndWhileDialling(true);
      SetDTR(0);
      // The modem hangs up: its carrier falls while DTR is low.
      bool fell = false;
      for (int i = 0; i < 3; ++i) {
        WaitSeconds(1);
        fell = fell || !CarrierDetected();
      }
      SetDTR(1);
      if (!fell) CallbackFailed("carrier did not drop");
    }
    if (!DialUntilConnected(DialText(ldflag))) {
      LogRefusal("no answer after two tries");
      EndSession();
    }
    // The caller's modem has answered: the line holds the caller again.
    if (!StreamSession()) HangUpAtTheEndWhileDialling(false);
  }
  // The new call is a session of its own: the drop file is read again (a
  // DOOR32.SYS taken as first read) and the port opened afresh, which drops
  // whatever the modem said meanwhile. A drop file gone, or one that names
  // another caller now, raises nobody.
  WaitSeconds(2);
  if (const std::string why = StartNewCall(); !why.empty()) CallbackFailed(why);
  WaitSeconds(1);
  ClearScreen();
  S.IGNORECARRIER = 0;
  ShowNoColor("@X07You are Connected with Veridial", 1);
  A.STAGE = "password";
  for (int attempt = 1;; ++attempt) {
    NewLines(2);
    ShowStatusMessage(LevelLine(), 0, kLightCyan, kLightGray);
    ShowText("This is " + Literal(S.BBSNAME) + " calling for " + Literal(S.FIRSTNAME), {.colour = kYellow});
    NewLines(1);
    ShowText("                       <--------------->", {.colour = kLightGreen, .breaks = 1});
    const bool code = !g_code.empty();
    InputLine(code ? kCodePrompt : "What is your password? :", 0, 15, 14, kSecretAnswer);
    if (code ? RightCode(S.INPUTTEXT) : RightPassword(S.INPUTTEXT)) break;
    ShowText(code ? "Incorrect Code!" : "Incorrect Password!", {.colour = kYellow, .breaks = 1});
    if (attempt == kPasswordTries) {
      ForgetCode();
      NewLines(1);
      WriteLog("User failed password check ");
      LogRefusal("four wrong passwords");
      // The door hangs up itself: that is no loss of carrier. The caller
      // reads the last answer whole before the line goes.
      S.IGNORECARRIER = 1;
      WaitSent();
      SetDTR(0);
      WaitSeconds(5);
      EndSession();
    }
  }
  ForgetCode();
  {
    // A key the goodbye screen asks for is shown as "*" and taken in
    // capitals, as the password prompt's answer was.
    ScopedInputOptions secret(kSecretAnswer);
    ShowFile("goodbye", 0, 0, 0);
  }
  LogCallback();
}

void LogCallback() {
  WriteLog("Call back at " + dos::TimeText() + " - " + dos::DateText());
  WriteLog("Number I called " + DashedNumber());
  WriteLog("OLD LEVEL " + S.OLDLEVEL + " NEW LEVEL " + S.NEWLEVEL);
  // Nothing goes back into DOOR32.SYS: the sysop raises this user.
  if (S.DROPTYPE == "DOOR32") {
    WriteLog("Raise user record " + dos::TrimLeft(dos::NumberText(S.USERRECNO)) + ", " + S.USERNAME +
             " (" + S.USERHANDLE + "), to level " + S.NEWLEVEL);
  }
}
