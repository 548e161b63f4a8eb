// Line input: keys from the caller and the sysop, the inactivity deadline,
// the sysop's hot keys and the chat that runs inside one InputLine call.
//
// The wait loop blocks: a pass that finds no key waits in WaitForEvent until
// a key may have come (keyboard, serial event, hang-up) or the next clock
// second, when the clock, the time left and the deadline are looked at again.
#include "sessionio/input.h"

#include <cmath>
#include <string>

#include "driver/platform/clock.h"
#include "driver/platform/strings.h"
#include "driver/platform/files.h"
#include "driver/serial/serial.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/input_internal.h"
#include "sessionio/output.h"
#include "sessionio/timing.h"

namespace {

constexpr long kSecondsPerDay = 86400;
constexpr char kErase[] = "\b \b";

constexpr unsigned char kF3 = 61, kF4 = 62, kF5 = 63, kF7 = 65, kF8 = 66, kF10 = 68;
constexpr unsigned char kAltX = 45, kAltN = 49;

bool Remote() { return S.BAUD != 1; }
int Port() { return static_cast<int>(std::lround(S.COMNUM)); }

bool Extended(std::string_view key) { return key.size() >= 2 && key[0] == '\0'; }
unsigned char Scan(std::string_view key) { return static_cast<unsigned char>(key[1]); }

long Now() { return dos::SecondsNow(); }

double NewDeadline() {
  return static_cast<double>((Now() + std::lround(S.KEYTIMEOUT)) % kSecondsPerDay);
}

// The deadline is at most KEYTIMEOUT seconds ahead, so "now is at or after
// it" is: now lies less than half a day past it, reckoned round the clock.
bool Reached(double deadline) {
  const long d = std::lround(deadline);
  return ((Now() - d) % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay < kSecondsPerDay / 2;
}

void Toggle(float& field) { field = field == -1 ? 0.0f : -1.0f; }

// The clock time hh:mm and the time left as the status rows last showed
// them from InputLine.
struct Shown {
  std::string minute;
  float timeLeft = 0;
};

// Waits until something may have happened: a key, a serial event, or the
// next whole second of the clock.
void WaitForNextPass() {
  const double now = dos::TheClock().Now();
  WaitForEvent(std::floor(now) + 1.0 - now);
}

void ToggleAndDraw(float& field) {
  Toggle(field);
  DrawStatusLine();
}

void DosShell(double& deadline) {
  NewLines(2);
  ShowText("Sysop has exited to DOS, please wait...", 0, 1, 11);
  SaveScreen();
  int err = 0;
  const bool remote = Remote();
  // The caller is to read the message while the sysop is away: it leaves
  // the transmit ring before the port stops being served.
  WaitSent();
  if (remote) com::ComSuspend(Port(), err);
  win::ConsoleSuspend();
  const std::string failure = RunSysopShell();
  win::ConsoleResume();
  if (remote) com::ComResume(Port(), err);
  RestoreScreen();
  if (!failure.empty()) {
    // For the sysop only; the caller just waited.
    LocalColor(12, 0);
    LocalPrint("", 1);
    LocalPrint(failure, 1);
  }
  NewLines(2);
  ShowText("Thank you for waiting!", 0, 1, 11);
  deadline = NewDeadline();
}

}  // namespace

void ShowTyped(std::string_view text, int colour) {
  // The typed text is shown as it was typed: an "@" in it is the caller's
  // character, not a code or a macro.
  ShowText("", 0, 0, colour);
  SendText(text);
  LocalPrint(text, 0);
}

std::string GetRemoteKey() {
  std::string key;
  if (!Remote()) return key;
  if (KeysWaiting() > 0) ReadRemoteKey(key);
  return key;
}

int KeysWaiting() {
  if (!Remote()) return 0;
  if (!CheckCarrier()) HandleCarrierLoss();
  int count = 0, err = 0;
  com::ComRxCount(Port(), count, err);
  S.CARRIERLOST = static_cast<float>(err);
  return count;
}

void ReadRemoteKey(std::string& key) {
  if (!Remote()) return;
  if (!CheckCarrier()) HandleCarrierLoss();
  S.CARRIERLOST = 0;
  int count = 0, err = 0;
  com::ComRxCount(Port(), count, err);
  S.CARRIERLOST = static_cast<float>(err);
  if (count > 0) {
    std::string got = com::ComRead(Port(), 1, err);
    if (!got.empty()) key = got;
  }
}

bool LocalKeyCheck(std::string& key) {
  key = win::LocalKey();
  return !key.empty();
}

void Backspace(std::string& text) {
  if (text.empty()) return;
  text.pop_back();
  LocalPrint(kErase, 0);
  SendText(kErase);
}

void EchoKey(std::string_view key) {
  const std::string shown = S.ECHOCHAR.empty() ? std::string(key) : S.ECHOCHAR;
  LocalPrint(shown, 0);
  SendText(shown);
}

void SysopKey(std::string_view key, double& deadline) {
  if (!Extended(key)) return;
  switch (Scan(key)) {
    case kF8:
      NewLines(3);
      ShowText("Sysop requested you return to " + Literal(S.BBSNAME) + "...", 1, 1, 12);
      EndSessionFor(EndReason::SysopReturn);
    case kF3: ToggleAndDraw(S.PRINTER); break;
    case kF4: ToggleAndDraw(S.PAGEBELL); break;
    case kF5: DosShell(deadline); break;
    case kF7: ToggleAndDraw(S.CALLERALARM); break;
    case kAltX:
      Toggle(S.EXITAFTER);
      S.SYSOPNEXT = 0;
      DrawStatusLine();
      break;
    case kAltN:
      Toggle(S.SYSOPNEXT);
      S.EXITAFTER = 0;
      DrawStatusLine();
      break;
    default: break;  // other extended keys do nothing
  }
}

void ChatWordWrap() {
  const auto blank = S.INPUTTEXT.rfind(' ');
  if (blank == std::string::npos) {
    S.INPUTTEXT.clear();
    return;
  }
  EraseToColumn(static_cast<int>(blank) + 1);
  NewLines(1);
  S.INPUTTEXT = S.INPUTTEXT.substr(blank + 1);
  ShowTyped(S.INPUTTEXT, -5);
}

void InputLine(const ShownText& prompt, int breaks, int limit, int colour) {
  Shown shown;
  double deadline = NewDeadline();
  S.INPUTTEXT.clear();

  bool chat = false;
  long chatStart = 0;
  int chatColumn = 0;  // the cursor column at the previous pass, in chat
  struct {
    std::string text, chars, echo;
    int limit = 0;
  } saved;

  for (bool showPrompt = true;;) {
    if (showPrompt) {
      showPrompt = false;
      ShowText(prompt, 0, 0, colour);
      if (breaks > 0) NewLines(breaks);
      // A hidden answer stays hidden when it is shown again after a chat.
      std::string again = S.INPUTTEXT;
      if (!S.ECHOCHAR.empty() && !again.empty()) {
        std::string masked;
        for (std::size_t i = 0; i < again.size(); ++i) masked += S.ECHOCHAR;
        again = masked;
      }
      ShowTyped(again, static_cast<int>(S.INPUTCOLOR));
      SendColor(static_cast<int>(S.INPUTCOLOR), static_cast<int>(S.BGCOLOR));
    }

    S.TIMELEFT = static_cast<float>(TimeLeft());
    if (S.TIMELEFT < 7) TimeWarnings(static_cast<int>(S.TIMELEFT));

    if (Reached(deadline)) {
      ShowText("Sorry, but your keyboard time has expired!", 1, 1, 12);
      EndSessionFor(EndReason::KeyboardTimeout);
    }

    if (chat) {
      int row = 0, col = 0, err = 0;
      win::WinGetCursor(S.CURWINDOW, row, col, err);
      const bool arrived = col >= 79 && chatColumn < 79;
      chatColumn = col;
      if (arrived) {
        ChatWordWrap();
        int r2 = 0, e2 = 0;
        win::WinGetCursor(S.CURWINDOW, r2, chatColumn, e2);
        continue;
      }
    }

    const std::string minute = dos::TimeShort();
    if (minute != shown.minute || S.TIMELEFT != shown.timeLeft) {
      shown.minute = minute;
      shown.timeLeft = S.TIMELEFT;
      DrawStatusLine();
    }

    std::string key;
    LocalKeyCheck(key);

    if (Extended(key) && Scan(key) == kF10 && !chat) {
      NewLines(3);
      ShowText("Sysop started chat at " + dos::TimeShort(), 0, 1, 15);
      NewLines(1);
      const std::string greeting =
          "Hello, " + S.USERNAME + ". This is " + S.SYSOPNAME + ". ";
      // The names are data, and so is the greeting in the chat's text.
      ShowText(Literal(greeting), 0, 0, 10);
      saved = {S.INPUTTEXT, S.INPUTCHARS, S.ECHOCHAR, limit};
      S.INPUTTEXT = greeting;
      limit = 0;
      S.INPUTCHARS = S.ALLCHARS;
      S.ECHOCHAR.clear();
      chat = true;
      chatStart = Now();
      int row = 0, err = 0;
      win::WinGetCursor(S.CURWINDOW, row, chatColumn, err);
      continue;
    }
    if (Extended(key)) {
      SysopKey(key, deadline);
      continue;
    }
    if (chat && key == "\x1b") {
      chat = false;
      NewLines(3);
      ShowText("Sysop ended chat at " + dos::TimeShort(), 0, 1, 15);
      S.INPUTTEXT.clear();
      NewLines(2);
      S.INPUTCHARS = saved.chars;
      S.ECHOCHAR = saved.echo;
      limit = saved.limit;
      CreditTime(chatStart);
      S.INPUTTEXT = saved.text;
      showPrompt = true;
      continue;
    }

    bool fromCaller = false;
    if (key.empty()) {
      key = GetRemoteKey();
      fromCaller = true;
    }
    if (key.empty()) {
      WaitForNextPass();
      continue;
    }

    unsigned char c = static_cast<unsigned char>(key[0]);
    // DEL is what most terminals send for their backspace key; the local
    // keyboard already gives BS for it, and the caller's line does the same.
    if (c == 127) {
      c = 8;
      key = "\b";
    }
    if ((c < 32 || c > 127) && c != 13 && c != 8) continue;

    bool complete = false;
    if (c == 13) {
      complete = true;
    } else if (c == 8) {
      Backspace(S.INPUTTEXT);
      continue;
    } else if (S.INPUTCHARS.find(key[0]) == std::string::npos) {
      continue;
    } else if (limit == -1) {
      S.INPUTTEXT = key.substr(0, 1);
      EchoKey(S.INPUTTEXT);
      complete = true;
    } else if (limit > 0 && S.INPUTTEXT.size() >= static_cast<std::size_t>(limit)) {
      continue;
    }

    if (!complete) {
      S.INPUTTEXT += key[0];
      if (chat) {
        const int side = fromCaller ? static_cast<int>(S.INPUTCOLOR) : 10;
        SendColor(side, static_cast<int>(S.BGCOLOR));
      }
      deadline = NewDeadline();
      EchoKey(key.substr(0, 1));
      continue;
    }

    if (chat && c == 13) {
      S.INPUTTEXT.clear();
      NewLines(1);
      continue;
    }
    if (S.UPCASEINPUT == 1 && !S.INPUTTEXT.empty()) S.INPUTTEXT = dos::UpperCase(S.INPUTTEXT);
    if (S.NOINPUTBREAK == 0) {
      NewLines(1);
    } else if (S.NOINPUTBREAK == 1) {
      S.NOINPUTBREAK = 0;
    }
    return;
  }
}

void SaveScreen() { SaveScreenTo(kSavedScreenFile); }
void RemoveStaleScreenTemporaries() { dos::RemoveStaleTemporaries(kSavedScreenFile); }

void RestoreScreen() { RestoreScreenFrom(kSavedScreenFile); }
