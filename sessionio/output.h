// Session output and carrier supervision: every text the door shows goes
// through here, to the caller over the serial driver when the session is
// remote (BAUD not 1) and always to the local window CURWINDOW. The caller's
// line never carries three '+' in a row without a NUL right after them: the
// BBS's modem would take them for its escape to command mode.
//
// Every call here that sends to the caller or waits watches the carrier and
// the hang-up signal, and ends the session by raising SessionEnd
// (sessionio/ending.h) when the caller is gone: SendText, WaitForRoom,
// SendColor, ShowText (also at the time limit), ShowCodedText, NewLines,
// ClearScreen, Beep, EraseLine, EraseToColumn, WaitSent (a hang-up signal,
// a stalled ring), WaitSeconds, WaitForEvent, ShowFailureText. A transmit
// ring that sends nothing for ten seconds ends it too, as a lost caller.
// LocalPrint, ShowFailure and the status and cursor calls never end it.
#pragma once

#include <string>
#include <string_view>

#include "sessionio/colors.h"

// Caller only: carrier check, wait for room in the transmit ring, send.
// A ring that sends nothing for ten seconds (flow held off for good, a dead
// line, a peer that does not read) is an error: the sysop's screen, standard
// error and the caller log (SetLogSink) name it, the line is hung up and
// the session ends as for a lost carrier. Nothing is dropped silently.
void SendText(std::string_view text);
// Caller only: waits until `bytes` more fit the transmit ring (or it is
// empty, for more than it holds), with SendText's rule for a stalled ring.
// False when the session became local meanwhile.
bool WaitForRoom(int bytes);
// SetColor, its sequence sent to the caller with SendText (after a reset
// when "@Xb" or "@Xi" has left blink or reverse on at the caller's end).
void SendColor(int fg, int bg);
// Writes the text to window CURWINDOW; brk == 1 adds CR LF.
void LocalPrint(std::string_view text, int brk);
// How ShowText shows its text: in `colour` (a Colour, or kKeepColour),
// then a beep if asked, then `breaks` line breaks.
struct TextOptions {
  int colour = kKeepColour;
  int breaks = 0;
  bool beep = false;
};
// The normal way to show a line: colour, centring, time check, the text
// with its codes and macros, beep, line breaks. Data inside the text is
// marked Literal (colors.h).
void ShowText(const ShownText& text, const TextOptions& options);
// The same with beep (1: beep) and breaks as numbers.
void ShowText(const ShownText& text, int beep, int breaks, int colour);
// The character loop with colour codes and macros. A line that would pass
// the caller's 79 columns is broken at its last blank that fits (a long name
// or board name), never inside a word; `fitLines` false shows the text as it
// stands (a display file: the sysop's own layout).
void ShowCodedText(const ShownText& text);
void ShowCodedText(const ShownText& text, bool fitLines);
void NewLines(int count);
void ClearScreen();
void Beep();
// Caller only: waits until the transmit ring is empty (a stalled ring ends
// the session as SendText says).
void WaitSent();
// 1 when the carrier is there (always 1 locally or while IGNORECARRIER is 1).
int CheckCarrier();
// The session port's carrier-detect line as the driver last read it,
// whatever IGNORECARRIER says (false in a local session).
bool CarrierDetected();
// True when the session's carrier was lost before it was ever seen: nobody
// called (a door started from a shell, a BBS that ran it after the caller
// had gone).
bool NobodyCalled();
// Waits n whole seconds of the clock, watching the carrier.
void WaitSeconds(int n);
void SetDTR(int on);
void EraseLine();
void EraseToColumn(int column);
void LocateCursor(int row, int column);
void PadToColumn(int column);
void ShowStatusMessage(std::string_view text, int finish, int fg, int bg);

// A failure line in light red on black on the local screen. Without the
// sysop's terminal (a BBS running the door detached) it goes to standard
// error as well, so that it is not lost.
void ShowFailure(std::string_view line);
// While set, failure lines go to `sink` instead of standard error (the
// configuration check reports them as its own lines). nullptr: as before.
void SetFailureSink(void (*sink)(std::string_view line));
// Where lines for the caller log go that session I/O has itself (a stalled
// output); nullptr (the default): nowhere.
void SetLogSink(void (*sink)(std::string_view line));
// A line for the caller log, where SetLogSink sends them.
void LogLine(std::string_view line);
// A note for the sysop only: light red on black on the top row of the
// caller window, the cursor left where it was (the caller's screen and the
// sysop's stay in step); standard error too without the sysop's terminal.
void ShowSysopNote(std::string_view line);
// A failure in the door's own words, shown to the caller and the sysop as
// ShowText's red line does, and said on standard error as ShowFailure's.
void ShowFailureText(std::string_view text);

// Carrier-loss handling: the local message, BAUD = 1, then SessionEnd (a
// lost carrier).
[[noreturn]] void HandleCarrierLoss();

// What wakes a wait besides its time-out and a hang-up signal. A key that
// is not read keeps the keyboard readable, so only a wait that reads the
// keyboard afterwards may be woken by it.
enum class Wake { Port, PortAndKeys };

// The door's one blocking wait: until a serial event (remote sessions), a
// local key (PortAndKeys) or a hang-up signal may be there, or `seconds`
// pass. Refreshes the sysop's screen first. The port's event is taken on
// waking, so the next wait blocks again whether or not the caller of this
// one looks at the port.
void WaitForEvent(double seconds, Wake wake = Wake::PortAndKeys);
