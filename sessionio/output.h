// Session output and carrier supervision: every text the door shows goes
// through here, to the caller over the serial driver when the session is
// remote (BAUD not 1) and always to the local window CURWINDOW.
#pragma once

#include <string>
#include <string_view>

// Caller only: carrier check, wait for room in the transmit ring, send.
void SendText(std::string_view text);
// Writes the text to window CURWINDOW; brk == 1 adds CR LF.
void LocalPrint(std::string_view text, int brk);
// The normal way to show a line: colour, centring, time check, the text
// with its codes and macros, beep, line breaks.
void ShowText(std::string_view text, int beep, int breaks, int colour);
// The character loop with colour codes and macros.
void ShowCodedText(std::string_view text);
void NewLines(int count);
void ClearScreen();
void Beep();
// Caller only: waits until the transmit ring is empty.
void WaitSent();
// 1 when the carrier is there (always 1 locally or while IGNORECARRIER is 1).
int CheckCarrier();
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

// Carrier-loss handling: the local message, CARRIERLOST = 1, BAUD = 1,
// CloseDoor. Does not return.
[[noreturn]] void HandleCarrierLoss();

// The door's one blocking wait: until a local key, a serial event or a
// hang-up signal may be there, or `seconds` pass. Refreshes the sysop's
// screen first.
void WaitForEvent(double seconds);
