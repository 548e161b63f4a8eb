// Line input: keys from the caller and the sysop, the inactivity deadline,
// the sysop's hot keys and the chat that runs inside one InputLine call.
//
// The wait loop blocks: a pass that finds no key waits in WaitForEvent until
// a key may have come (keyboard, serial event, hang-up) or the next clock
// second, when the clock, the time left and the deadline are looked at again.
#include "sessionio/input.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "driver/platform/clock.h"
#include "driver/platform/strings.h"
#include "driver/platform/files.h"
#include "driver/serial/serial.h"
#include "driver/windows/console.h"
#include "driver/windows/keys.h"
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

using win::keys::HotKey;

bool Remote() { return !S.IsLocal(); }
int Port() { return static_cast<int>(std::lround(S.COMNUM)); }

bool Extended(std::string_view key) { return key.size() >= 2 && key[0] == '\0'; }
bool Is(std::string_view key, HotKey hot) {
  return Extended(key) && static_cast<unsigned char>(key[1]) == static_cast<unsigned char>(hot);
}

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
  ShowText("Sysop has exited to DOS, please wait...", {.colour = kLightCyan, .breaks = 1});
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
    LocalColor(kLightRed, kBlack);
    LocalPrint("", 1);
    LocalPrint(failure, 1);
  }
  NewLines(2);
  ShowText("Thank you for waiting!", {.colour = kLightCyan, .breaks = 1});
  deadline = NewDeadline();
}

}  // namespace

void ShowTyped(std::string_view text, int colour) {
  // The typed text is shown as it was typed: an "@" in it is the caller's
  // character, not a code or a macro.
  ShowText("", {.colour = colour});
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

namespace {

void ReturnToBbs(double&) {
  NewLines(3);
  ShowText("Sysop requested you return to " + Literal(S.BBSNAME) + "...",
           {.colour = kLightRed, .breaks = 1, .beep = true});
  EndSessionFor(EndReason::SysopReturn);
}

// What each of the sysop's hot keys does (F10, the chat, is InputLine's).
constexpr struct {
  HotKey key;
  void (*run)(double& deadline);
} kHotKeyActions[] = {
    {HotKey::kF8, ReturnToBbs},
    {HotKey::kF3, [](double&) { ToggleAndDraw(S.PRINTER); }},
    {HotKey::kF4, [](double&) { ToggleAndDraw(S.PAGEBELL); }},
    {HotKey::kF5, DosShell},
    {HotKey::kF7, [](double&) { ToggleAndDraw(S.CALLERALARM); }},
    {HotKey::kAltX,
     [](double&) {
       Toggle(S.EXITAFTER);
       S.SYSOPNEXT = 0;
       DrawStatusLine();
     }},
    {HotKey::kAltN,
     [](double&) {
       Toggle(S.SYSOPNEXT);
       S.EXITAFTER = 0;
       DrawStatusLine();
     }},
};

}  // namespace

void SysopKey(std::string_view key, double& deadline) {
  for (const auto& a : kHotKeyActions)
    if (Is(key, a.key)) return a.run(deadline);
  // other extended keys do nothing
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
  ShowTyped(S.INPUTTEXT, kKeepColour);
}

ScopedInputOptions::ScopedInputOptions(const InputOptions& options)
    : chars_(S.INPUTCHARS), echo_(S.ECHOCHAR), upcase_(S.UPCASEINPUT) {
  S.INPUTCHARS = options.chars.empty() ? S.ALLCHARS : options.chars;
  S.ECHOCHAR = options.echo;
  S.UPCASEINPUT = options.upcase ? 1.0f : 0.0f;
}

ScopedInputOptions::~ScopedInputOptions() {
  S.INPUTCHARS = std::move(chars_);
  S.ECHOCHAR = std::move(echo_);
  S.UPCASEINPUT = upcase_;
}

namespace {

// What a key is to the line being typed. DEL is what most terminals send
// for their backspace key; the local keyboard already gives BS for it, and
// the caller's line does the same.
enum class KeyKind { Ignored, Enter, Erase, Typed };

KeyKind Classify(std::string& key) {
  const unsigned char c = static_cast<unsigned char>(key[0]);
  if (c == 127) {
    key = "\b";
    return KeyKind::Erase;
  }
  if (c == 13) return KeyKind::Enter;
  if (c == 8) return KeyKind::Erase;
  if (c < 32 || c > 127) return KeyKind::Ignored;
  return KeyKind::Typed;
}

// The sysop's chat inside one InputLine: started by F10, ended by ESC. It
// takes every character, shows them as typed, wraps words at the right
// edge, and gives the prompt back as it was when it ends.
class Chat {
 public:
  bool on() const { return options_.has_value(); }

  void Start(int& limit) {
    NewLines(3);
    ShowText("Sysop started chat at " + dos::TimeShort(), {.colour = kWhite, .breaks = 1});
    NewLines(1);
    const std::string greeting =
        "Hello, " + S.USERNAME + ". This is " + S.SYSOPNAME + ". ";
    // The names are data, and so is the greeting in the chat's text.
    ShowText(Literal(greeting), {.colour = kLightGreen});
    savedText_ = S.INPUTTEXT;
    savedLimit_ = limit;
    S.INPUTTEXT = greeting;
    limit = 0;
    // The caller's prompt keeps its UPCASEINPUT: the chat never completes
    // an answer.
    options_.emplace(InputOptions{"", "", S.UPCASEINPUT == 1});
    start_ = Now();
    int row = 0, err = 0;
    win::WinGetCursor(S.CURWINDOW, row, column_, err);
  }

  void End(int& limit) {
    NewLines(3);
    ShowText("Sysop ended chat at " + dos::TimeShort(), {.colour = kWhite, .breaks = 1});
    S.INPUTTEXT.clear();
    NewLines(2);
    options_.reset();
    limit = savedLimit_;
    CreditTime(start_);
    S.INPUTTEXT = savedText_;
  }

  // Wraps the line when the cursor has just reached the right edge; true
  // when it did.
  bool WrapAtEdge() {
    int row = 0, col = 0, err = 0;
    win::WinGetCursor(S.CURWINDOW, row, col, err);
    const bool arrived = col >= 79 && column_ < 79;
    column_ = col;
    if (!arrived) return false;
    ChatWordWrap();
    int r2 = 0, e2 = 0;
    win::WinGetCursor(S.CURWINDOW, r2, column_, e2);
    return true;
  }

  // The colour of a typed character: the caller's or the sysop's.
  static void ColourOf(bool fromCaller) {
    const int side = fromCaller ? static_cast<int>(S.INPUTCOLOR) : kLightGreen;
    SendColor(side, static_cast<int>(S.BGCOLOR));
  }

 private:
  std::optional<ScopedInputOptions> options_;  // the prompt's, put back at the end
  std::string savedText_;
  int savedLimit_ = 0;
  long start_ = 0;
  int column_ = 0;  // the cursor column at the previous pass
};

void ShowPrompt(const ShownText& prompt, int breaks, int colour) {
  ShowText(prompt, {.colour = colour});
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

}  // namespace

void InputLine(const ShownText& prompt, int breaks, int limit, int colour) {
  Shown shown;
  double deadline = NewDeadline();
  S.INPUTTEXT.clear();
  Chat chat;

  for (bool showPrompt = true;;) {
    if (showPrompt) {
      showPrompt = false;
      ShowPrompt(prompt, breaks, colour);
    }

    S.TIMELEFT = static_cast<float>(TimeLeft());
    if (S.TIMELEFT < 7) TimeWarnings(static_cast<int>(S.TIMELEFT));

    if (Reached(deadline)) {
      ShowText("Sorry, but your keyboard time has expired!", {.colour = kLightRed, .breaks = 1, .beep = true});
      EndSessionFor(EndReason::KeyboardTimeout);
    }

    if (chat.on() && chat.WrapAtEdge()) continue;

    const std::string minute = dos::TimeShort();
    if (minute != shown.minute || S.TIMELEFT != shown.timeLeft) {
      shown.minute = minute;
      shown.timeLeft = S.TIMELEFT;
      DrawStatusLine();
    }

    std::string key;
    LocalKeyCheck(key);

    if (Is(key, HotKey::kF10) && !chat.on()) {
      chat.Start(limit);
      continue;
    }
    if (Extended(key)) {
      SysopKey(key, deadline);
      continue;
    }
    if (chat.on() && key == "\x1b") {
      chat.End(limit);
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

    const KeyKind kind = Classify(key);
    if (kind == KeyKind::Ignored) continue;
    if (kind == KeyKind::Erase) {
      Backspace(S.INPUTTEXT);
      continue;
    }
    if (kind == KeyKind::Typed) {
      if (S.INPUTCHARS.find(key[0]) == std::string::npos) continue;
      if (limit == -1) {
        S.INPUTTEXT = key.substr(0, 1);
        EchoKey(S.INPUTTEXT);
      } else {
        if (limit > 0 && S.INPUTTEXT.size() >= static_cast<std::size_t>(limit)) continue;
        S.INPUTTEXT += key[0];
        if (chat.on()) Chat::ColourOf(fromCaller);
        deadline = NewDeadline();
        EchoKey(key.substr(0, 1));
        continue;
      }
    }

    // The answer is complete: Enter, or the one key of a one-key prompt.
    if (chat.on() && kind == KeyKind::Enter) {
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

void InputLine(const ShownText& prompt, int breaks, int limit, int colour, const InputOptions& options) {
  ScopedInputOptions scoped(options);
  InputLine(prompt, breaks, limit, colour);
}

void SaveScreen() { SaveScreenTo(kSavedScreenFile); }
void RemoveStaleScreenTemporaries() { dos::RemoveStaleTemporaries(kSavedScreenFile); }

void RestoreScreen() { RestoreScreenFrom(kSavedScreenFile); }
