// Session output and carrier supervision.
#include "sessionio/output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/clock.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/macros.h"
#include "sessionio/state.h"
#include "sessionio/timing.h"

namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kErase[] = "\b \b";

bool Remote() { return !S.IsLocal(); }
// Asked for twice by every text sent: rounded only when COMNUM changed.
int Port() {
  static bool known = false;
  static uint32_t bits = 0;
  static int port = 0;
  uint32_t now;
  std::memcpy(&now, &S.COMNUM, sizeof now);
  if (!known || now != bits) {
    known = true;
    bits = now;
    port = static_cast<int>(std::lround(S.COMNUM));
  }
  return port;
}

// A hang-up signal counts as one loss of carrier; afterwards the session is
// local and the waits of the ending are skipped.
bool g_hangupReported = false;
const bool g_hangupReset = (OnSessionReset([] { g_hangupReported = false; }), true);

// True once, for the first look after a hang-up signal.
bool TakeHangup() {
  if (!dos::HangupRequested() || g_hangupReported) return false;
  g_hangupReported = true;
  return true;
}

// A look at the transmit ring. Bytes sent since the last look, or an empty
// ring, mean it moves.
struct TxLook {
  int waiting = 0;
  bool moved = false;
};

TxLook LookAtTx() {
  int sent = 0, waiting = 0, err = 0;
  com::ComTxStatus(Port(), sent, waiting, err);
  if (err != 0) return {0, true};
  return {waiting, sent > 0 || waiting == 0};
}

// Time a transmit ring of `bytes` needs at the session's rate, bounded so
// that the carrier and the signals are looked at regularly.
double DrainTime(int bytes) {
  const double rate = S.BAUD > 1 ? S.BAUD / 10.0 : 240.0;
  return std::clamp(bytes / rate, 0.005, 0.25);
}

// A transmit ring that sends nothing for this long is stalled (flow held
// off for good, a dead line, a peer that does not read).
constexpr int kStallSeconds = 10;

void (*g_logSink)(std::string_view) = nullptr;

// Output that cannot reach the caller is no session: the sysop's screen,
// standard error and the caller log say so, the line is hung up (so that the
// modem, or the connection, is free again) and the session ends as for a
// lost caller, without another wait on the ring.
[[noreturn]] void OutputStalled(int waiting) {
  int dcd = 0, ri = 0, dsr = 0, cts = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, err = 0;
  com::ComModemStatus(Port(), dcd, ri, dsr, cts, d1, d2, d3, d4, err);
  const std::string line = "Output to the caller stalled: nothing sent for " + std::to_string(kStallSeconds) +
                           " seconds, " + std::to_string(waiting) + " bytes waiting, CTS " +
                           (cts ? "on" : "off") + "; the call is ended";
  ShowFailure(line);
  LogLine(line);
  SetDTR(0);
  // Long enough for a modem to take the drop as a hang-up.
  dos::TheClock().Wait(std::span<pollfd>(), 1);
  S.BAUD = 1;
  EndSessionFor(EndReason::CarrierLost);
}

// Waits until at most `limit` bytes wait in the transmit ring; every sender
// comes here. False when the session became local meanwhile. A ring that
// sends nothing for the stall period ends the session (OutputStalled). A
// sender watches the carrier while it waits; the wait for an empty ring does
// not (the door's ending uses it after its write-back).
bool WaitTxAtMost(int limit, bool watchCarrier) {
  TxLook tx = LookAtTx();
  if (tx.waiting <= limit) return true;
  double lastMove = dos::TheClock().Now();
  while (tx.waiting > limit) {
    WaitForEvent(DrainTime(tx.waiting - limit), Wake::Port);
    if (!Remote()) return false;  // the carrier went while we waited
    if (watchCarrier && !CheckCarrier()) HandleCarrierLoss();
    tx = LookAtTx();
    const double t = dos::TheClock().Now();
    if (tx.moved) {
      lastMove = t;
    } else if (std::fmod(t - lastMove + 86400, 86400) > kStallSeconds) {
      OutputStalled(tx.waiting);
    }
  }
  return true;
}

// The BBS's modem leaves data mode, holding the call, when it gets its
// escape character three times with a second of quiet before and after
// (Hayes S2 and S12). The door echoes a caller's keys at once, so a caller
// who types "+++" between two pauses would have the door send just that: the
// modem would then answer the door instead of carrying it to the caller, and
// its echo would come back as keys. So a NUL goes right after every third
// escape character in a row, be they an echo, chat or part of a longer text
// (where no quiet follows, the NUL does no harm): it ends the quiet after
// them, and a terminal shows nothing for it.
constexpr char kModemEscape = '+';  // S2 as modems come

// Whether a text has an escape character: a line break's two bytes are
// looked at without a call.
bool HasEscape(std::string_view text) {
  if (text.size() <= 4) {
    for (char ch : text)
      if (ch == kModemEscape) return true;
    return false;
  }
  return text.find(kModemEscape) != std::string_view::npos;
}

// Bytes on their way to the caller: the text with the NULs above put in.
// The run of escape characters moves on only once the driver took them.
class Outgoing {
 public:
  explicit Outgoing(std::string_view text) : bytes_(text), run_(SIO.ESCAPERUN) {
    // Most texts have no escape character: nothing to look at one by one.
    if (!HasEscape(text)) {
      if (!text.empty()) run_ = 0;
      return;
    }
    std::size_t copied = 0;  // the text before this is in guarded_
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != kModemEscape) {
        run_ = 0;
      } else if (++run_ == 3) {
        run_ = 0;
        guarded_.append(text.substr(copied, i + 1 - copied));
        guarded_ += '\0';
        copied = i + 1;
      }
    }
    if (copied > 0) {
      guarded_.append(text.substr(copied));
      bytes_ = guarded_;
    }
  }
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  int size() const { return static_cast<int>(bytes_.size()); }
  // Hands the bytes to the driver if the transmit ring has room for them
  // now: the driver's error (0, or -8 for no room).
  int TrySend() {
    int err = 0;
    com::ComSend(Port(), bytes_, err);
    if (err == 0) SIO.ESCAPERUN = static_cast<int16_t>(run_);
    return err;
  }

 private:
  std::string guarded_;
  std::string_view bytes_;
  int run_;
};

// The longest run of plain characters sent as one text.
constexpr std::size_t kRun = com::kRingSize / 2;

// Queue's wait for room, out of the way of the texts that find it.
[[gnu::noinline]] bool QueueAfterWait(Outgoing& out) {
  if (!WaitTxAtMost(com::kRingSize - out.size(), true)) return false;
  return out.TrySend() == 0;
}

// Hands the bytes to the driver, after waiting for room when the ring has
// none now (the carrier watched meanwhile). False when the session became
// local meanwhile.
inline bool Queue(Outgoing& out) {
  if (out.size() <= com::kRingSize && out.TrySend() == 0) return true;
  return QueueAfterWait(out);
}

// A run of a text's plain characters to the caller, at most kRun of them,
// in one driver call; the text's carrier check comes after the whole text.
// A full ring is waited out rather than losing the run, so a long display
// file reaches a slow caller whole.
void SendRun(std::string_view run) {
  Outgoing out(run);
  Queue(out);
}

// CheckCarrier, in line for the look before every text.
inline bool CarrierThere() {
  if (TakeHangup()) return false;
  if (!Remote() || S.IGNORECARRIER == 1) return true;
  if (com::ComCarrier(Port()) != 1) return false;
  SIO.CARRIERSEEN = 1;
  return true;
}

// SendText that tells whether the text was handed to the driver.
bool Send(std::string_view text) {
  if (!Remote()) return false;
  if (!CarrierThere()) HandleCarrierLoss();
  S.CARRIERLOST = 0;
  if (text.empty()) return true;
  Outgoing out(text);
  return Queue(out);
}

constexpr char kReset[] = "\x1b[0m";

// An attribute code's sequence for a caller with graphics. Blink and reverse
// stay on at the caller's end through a colour sequence of intensity 1, so
// they leave a reset pending for the next colour sequence sent.
void SendAttribute(const std::string& seq, bool leavesPending) {
  if (S.GRAPHICS == 0) return;
  if (Send(seq)) SIO.ATTRPENDING = leavesPending ? 1 : 0;
}

// The port's event descriptor stays readable until the driver is asked
// something; ComRxCount is the question without side effects.
void TakePortEvent() {
  int count = 0, err = 0;
  com::ComRxCount(Port(), count, err);
}

}  // namespace

void WaitForEvent(double seconds, Wake wake) {
  win::ConsoleRefresh();
  if (Remote()) com::ComPush(Port());  // what the door sent goes before it waits
  pollfd fds[3];
  std::size_t n = 0;
  int port = -1;
  if (wake == Wake::PortAndKeys) {
    if (int kb = win::KeyboardFd(); kb >= 0) fds[n++] = {kb, POLLIN, 0};
  }
  if (Remote()) {
    if (int ev = com::ComEventFd(Port()); ev >= 0) {
      port = static_cast<int>(n);
      fds[n++] = {ev, POLLIN, 0};
    }
  }
  if (!g_hangupReported) fds[n++] = {dos::HangupFd(), POLLIN, 0};
  dos::TheClock().Wait(std::span<pollfd>(fds, n), seconds < 0 ? 0 : seconds);
  if (port >= 0 && (fds[port].revents & POLLIN)) TakePortEvent();
  if (TakeHangup()) HandleCarrierLoss();
}

bool WaitForRoom(int bytes) {
  // More than the ring holds: an empty ring is as much room as there is.
  return !Remote() || WaitTxAtMost(std::max(0, com::kRingSize - bytes), true);
}

void SendColor(int fg, int bg) {
  std::string seq = SetColor(fg, bg);
  if (!seq.empty() && SIO.ATTRPENDING == 1) seq.insert(0, kReset);
  if (Send(seq) && !seq.empty()) SIO.ATTRPENDING = 0;
}

void SendText(std::string_view text) { Send(text); }

void LocalPrint(std::string_view text, int brk) {
  int err = 0;
  if (brk == 1) {
    std::string line(text);
    line += kCrLf;
    win::WinWrite(S.CURWINDOW, line, err);
  } else {
    win::WinWrite(S.CURWINDOW, text, err);
  }
}

void ShowText(const ShownText& text, int beep, int breaks, int colour) {
  ShowText(text, {.colour = colour, .breaks = breaks, .beep = beep == 1});
}

void ShowText(const ShownText& text, const TextOptions& options) {
  const int colour = options.colour, breaks = options.breaks;
  SendColor(colour, static_cast<int>(S.BGCOLOR));
  const ShownText shown = CentringBlanks() + text;
  if (SIO.TIMECHECK == "N") {
    SIO.TIMECHECK = "Y";
  } else {
    S.TIMELEFT = static_cast<float>(TimeLeft());
    TimeWarnings(static_cast<int>(S.TIMELEFT));
  }
  ShowCodedText(shown);
  if (options.beep) Beep();
  if (breaks > 0) NewLines(breaks);
}

namespace {

// The widest line a caller's 80-column screen shows without wrapping it.
constexpr int kCallerColumns = 79;

// The visible length of the word that starts at pieces[from]: plain
// characters up to the next blank or line end; codes count nothing, and a
// macro ends it (its value is known only when it is shown).
int WordAhead(const std::vector<TextPiece>& pieces, std::size_t from) {
  int n = 0;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    const TextPiece& p = pieces[i];
    if (p.kind == TextPiece::Macro) break;
    if (p.kind != TextPiece::Plain) continue;
    if (p.ch == ' ' || p.ch == '\r' || p.ch == '\n') break;
    ++n;
  }
  return n;
}

}  // namespace

void ShowCodedText(const ShownText& text) { ShowCodedText(text, true); }

void ShowCodedText(const ShownText& text, bool fitLines) {
  DrawStatusLine();
  // Consecutive plain characters: written locally at once, and sent to the
  // caller as one text (a write the driver can pass on whole, not one per
  // character), up to half a ring at a time.
  std::string plain, remote;
  auto flushLocal = [&] {
    if (!remote.empty()) SendRun(remote);
    remote.clear();
    if (!plain.empty()) LocalPrint(plain, 0);
    plain.clear();
  };
  std::vector<TextPiece> pieces;
  text.ForEachPiece([&](const TextPiece& p) { pieces.push_back(p); });
  // The column the text starts in, as the caller window has it: a line that
  // would pass the caller's 79 columns breaks at its last blank instead (a
  // long name, a board's name), never inside a word.
  int row = 0, column = 1, err = 0;
  win::WinGetCursor(1, row, column, err);
  const bool wraps = fitLines && S.CURWINDOW == 1 && err == 0;
  // One plain character; `word` is the visible length of the word after it
  // (for a blank).
  auto plainChar = [&](char ch, int word) {
    if (wraps && ch == ' ' && column > 1 && word > 0 && word <= kCallerColumns && column + word > kCallerColumns) {
      flushLocal();
      LocalPrint("", 1);
      if (Remote()) SendText("\r\n");
      column = 1;
      return;
    }
    if (Remote()) {
      remote += ch;
      if (remote.size() >= kRun) {
        SendRun(remote);
        remote.clear();
      }
    }
    plain += ch;
    if (ch == '\r' || ch == '\f') column = 1;
    else if (ch == '\b') column = std::max(1, column - 1);
    else if (ch != '\n' && ch != '\a') column = column >= 80 ? 1 : column + 1;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const TextPiece& p = pieces[i];
    switch (p.kind) {
      case TextPiece::Plain:
        plainChar(p.ch, p.ch == ' ' ? WordAhead(pieces, i + 1) : 0);
        break;
      case TextPiece::Color:
        flushLocal();
        SendColor(p.fg, p.bg);
        break;
      case TextPiece::Blink:
      case TextPiece::Inverse:
      case TextPiece::Normal: {
        // Locally only the attribute changes; the caller gets the ANSI
        // equivalent so both screens look alike. "@Xn" resets whatever is
        // on at the caller's end, then sets the colours again.
        flushLocal();
        const int cfg = static_cast<int>(S.FGCOLOR), cbg = static_cast<int>(S.BGCOLOR);
        if (p.kind == TextPiece::Blink) {
          LocalColor(cfg + 16, cbg);
          SendAttribute("\x1b[5m", true);
        } else if (p.kind == TextPiece::Inverse) {
          LocalColor(cbg, cfg);
          SendAttribute("\x1b[7m", true);
        } else {
          LocalColor(cfg, cbg);
          SendAttribute(kReset + AnsiColor(cfg, cbg), false);
        }
        break;
      }
      case TextPiece::Macro: {
        // The value is data: it is shown as it stands, never read again
        // for codes.
        flushLocal();
        const std::string value = VisibleData(ExpandMacro(p.macro));
        // A value of words (the board's name) breaks as the text does.
        win::WinGetCursor(1, row, column, err);
        if (Remote()) {
          SendText("");  // the carrier check, and the room, that a macro's text had
          WaitForRoom(static_cast<int>(value.size()));
        }
        for (std::size_t j = 0; j < value.size(); ++j) {
          int word = 0;
          if (value[j] == ' ') {
            const std::size_t next = value.find(' ', j + 1);
            word = static_cast<int>((next == std::string::npos ? value.size() : next) - j - 1);
          }
          plainChar(value[j], word);
        }
        flushLocal();
        break;
      }
      case TextPiece::Nothing:
        break;
    }
  }
  flushLocal();
  if (Remote()) {
    if (CheckCarrier()) S.CARRIERLOST = 0;
    else HandleCarrierLoss();
  }
}

void NewLines(int count) {
  for (int i = 0; i < count; ++i) {
    LocalPrint("", 1);
    SendText(kCrLf);
  }
}

void ClearScreen() {
  WaitSent();
  S.CURWINDOW = 1;
  SetColor(static_cast<int>(S.FGCOLOR), static_cast<int>(S.BGCOLOR));
  int err = 0;
  win::WinClear(1, err);
  SendText("\f");
  WaitSent();
  DrawStatusLine();
}

void Beep() {
  if (S.PAGEBELL == -1) {
    int err = 0;
    win::WinWrite(S.CURWINDOW, "\a", err);
  }
  SendText("\a");
}

void WaitSent() {
  if (Remote()) WaitTxAtMost(0, false);
}

int CheckCarrier() { return CarrierThere() ? 1 : 0; }

bool NobodyCalled() { return SIO.NOCALLER == 1; }

bool CarrierDetected() { return Remote() && com::ComCarrier(Port()) == 1; }

void WaitSeconds(int n) {
  if (n <= 0) return;
  const long start = dos::SecondsNow();
  for (;;) {
    if (dos::HangupRequested()) {
      // The BBS wants the line back: the loss is handled once, and the waits
      // of the ending are skipped so the door is gone at once.
      if (CheckCarrier() == 0) HandleCarrierLoss();
      return;
    }
    const long elapsed = (dos::SecondsNow() - start + 86400) % 86400;
    if (elapsed >= n) return;
    if (CheckCarrier()) S.CARRIERLOST = 0;
    else HandleCarrierLoss();
    const double now = dos::TheClock().Now();
    WaitForEvent(std::floor(now) + 1 - now, Wake::Port);
  }
}

void SetDTR(int on) {
  if (!Remote()) return;
  int err = 0;
  if (on == 1) com::ComDtrOn(Port(), err);
  else com::ComDtrOff(Port(), err);
}

void EraseToColumn(int column) {
  int row = 0, k = 0, err = 0;
  win::WinGetCursor(S.CURWINDOW, row, k, err);
  for (int c = column; c < k; ++c) {
    LocalPrint(kErase, 0);
    SendText(kErase);
  }
}

void EraseLine() { EraseToColumn(1); }

void LocateCursor(int row, int column) {
  int err = 0;
  win::WinSetCursor(S.CURWINDOW, row, column, err);
}

void PadToColumn(int column) {
  int row = 0, col = 0, err = 0;
  win::WinGetCursor(S.CURWINDOW, row, col, err);
  if (column > col) LocalPrint(std::string(static_cast<std::size_t>(column - col), ' '), 0);
}

void ShowStatusMessage(std::string_view text, int finish, int fg, int bg) {
  S.CURWINDOW = 2;
  LocateCursor(25, 1);
  LocalColor(fg, bg);
  const std::string shown = CentringBlanks() + std::string(text);
  if (shown.size() + 1 < 80) {
    LocalPrint(shown, 0);
    if (finish == 1) {
      PadToColumn(81);
      LocateCursor(25, 1);
    }
  }
  // The caller window kept its own cursor; only the hardware cursor comes back.
  S.CURWINDOW = 1;
  int err = 0;
  win::WinShowCursor(1, err);
}

namespace {
void (*g_failureSink)(std::string_view) = nullptr;

// Standard error, or the check's own report while it runs.
void FailureToStderr(const std::string& line) {
  if (g_failureSink) g_failureSink(line);
  else win::StderrLine("veridial: " + line);
}
}  // namespace

void SetFailureSink(void (*sink)(std::string_view line)) { g_failureSink = sink; }

void SetLogSink(void (*sink)(std::string_view line)) { g_logSink = sink; }

void LogLine(std::string_view line) {
  if (g_logSink) g_logSink(line);
}

void ShowSysopNote(std::string_view line) {
  int row = 0, col = 0, err = 0;
  win::WinGetCursor(1, row, col, err);
  const int window = S.CURWINDOW;
  S.CURWINDOW = 1;
  LocateCursor(1, 1);
  ShowFailure(line);
  LocateCursor(row, col);
  LocalColor(static_cast<int>(S.FGCOLOR), static_cast<int>(S.BGCOLOR));
  S.CURWINDOW = static_cast<int16_t>(window);
}

void ShowFailure(std::string_view message) {
  // It names files and quotes what they held: data.
  const std::string line = VisibleData(message);
  LocalColor(kLightRed, kBlack);
  // On the screen a long line breaks at its blanks, within 79 columns;
  // standard error keeps it one line.
  std::string_view rest = line;
  while (rest.size() > static_cast<std::size_t>(kCallerColumns)) {
    std::size_t cut = rest.rfind(' ', kCallerColumns);
    if (cut == std::string_view::npos || cut == 0) cut = kCallerColumns;  // one word wider than the screen
    LocalPrint(rest.substr(0, cut), 1);
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  LocalPrint(rest, 1);
  FailureToStderr(line);
}

void ShowFailureText(std::string_view text) {
  ShowText(text, {.colour = kLightRed, .breaks = 1});
  FailureToStderr(VisibleData(text));
}

void HandleCarrierLoss() {
  LocalColor(kLightRed, kBlack);
  LocalPrint("", 1);
  if (Remote() && SIO.CARRIERSEEN == 0 && !dos::HangupRequested()) {
    // Nobody was there to lose: the sysop (or a BBS's log) learns that no
    // caller was on the line, not that one dropped.
    SIO.NOCALLER = 1;
    ShowFailure("No caller: the line's carrier (DCD) was off from the start; the session did not begin");
  } else {
    LocalPrint("Carrier Dropped...", 1);
  }
  S.BAUD = 1;
  EndSessionFor(EndReason::CarrierLost);
}
