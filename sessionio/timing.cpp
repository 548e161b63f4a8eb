// Time accounting, warnings and the sysop's status rows.
//
// LOGOFFMINUTE is a minute count from the midnight that began the log-on
// day; it may run past 1439. TimeLeft reads the clock as a count from that
// same midnight (adding 1440 for every day gone by since LOGONDAY), so a
// limit that crosses midnight keeps counting down: 30 minutes left at 23:50
// are 20 at 00:00, and a count past the limit is time over (negative).
// Without a log-on day (a limit set directly) a count past the limit is read
// as a limit within the next day (LOGOFFMINUTE 10 at 23:50 leaves 20).
#include "sessionio/timing.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>
#include <cstring>
#include <string>

#include "driver/platform/clock.h"
#include "driver/platform/numbers.h"
#include "driver/windows/windows.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/output.h"
#include "sessionio/state.h"
#include "sessionio/timing_internal.h"

namespace {

constexpr long kMinutesPerDay = 1440;
constexpr long kSecondsPerDay = 86400;

// Minutes since the midnight that LOGOFFMINUTE counts from.
long MinuteCount() {
  const long minute = dos::SecondsNow() / 60;
  if (SIO.LOGONDAY == 0) return minute;
  const long days = JulianDay(dos::TheClock().Today()) - SIO.LOGONDAY;
  return days > 0 ? minute + days * kMinutesPerDay : minute;
}

void Warn(int at, const char* text) {
  SIO.TIMECHECK = "N";
  NewLines(1);
  ShowText(text, {.colour = kLightRed, .breaks = 1, .beep = true});
  SIO.TIMEWARNED = static_cast<float>(at);
}

// Control characters would act in the status window (it interprets ANSI);
// they show as blanks there.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return out;
}

int CursorColumn() {
  int row = 0, col = 0, err = 0;
  win::WinGetCursor(S.CURWINDOW, row, col, err);
  return col;
}

// Writes a status item at the cursor, cut at the right edge so that a long
// item never wraps or scrolls the status window.
void Put(std::string_view text) {
  const int room = 81 - CursorColumn();
  if (room <= 0) return;
  LocalPrint(Printable(text.substr(0, static_cast<std::size_t>(room))), 0);
}

std::string WholeNumber(double v) { return Trim(dos::NumberText(v)); }

}  // namespace

long JulianDay(const dos::Date& d) {
  const long a = (14 - d.month) / 12;
  const long y = d.year + 4800 - a;
  const long m = d.month + 12 * a - 3;
  return d.day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

int TimeLeft() {
  // A drop file may grant any number of minutes (garbage included): count in
  // doubles and keep the result within an int.
  const double limit = std::isfinite(S.LOGOFFMINUTE) ? std::round(S.LOGOFFMINUTE) : 0.0;
  const double m = static_cast<double>(MinuteCount());
  double left;
  if (m <= limit) {
    left = limit - m;
  } else if (SIO.LOGONDAY != 0) {
    // With the log-on day known, a count past the limit means the time is
    // over: reading it as tomorrow's limit would give a caller whose time
    // just ran out a whole day (and write it back to the BBS).
    left = limit - m;
  } else {
    left = limit + (kMinutesPerDay - m);
  }
  return static_cast<int>(std::clamp(left, -1e9, 1e9));
}

void TimeWarnings(int minutes) {
  if (SIO.TIMEWARNED != 5 && minutes == 5) Warn(5, "You have 5 minutes remaining.");
  if (SIO.TIMEWARNED != 3 && minutes == 3) Warn(3, "You have 3 minutes remaining.");
  if (SIO.TIMEWARNED != 1 && minutes == 1) Warn(1, "You have 1 minute remaining.");
  if (SIO.TIMEWARNED != 99 && minutes <= 0) {
    NewLines(2);
    SIO.TIMECHECK = "N";
    SIO.TIMEWARNED = 99;
    ShowText("Sorry, but your time is up!", {.colour = kLightRed, .breaks = 1, .beep = true});
    EndSessionFor(EndReason::TimeUp);
  }
}

void CreditTime(long startSecond) {
  long now = dos::SecondsNow();
  if (startSecond > now) now += kSecondsPerDay;  // midnight has passed
  const long minutes = (now - startSecond) / 60;
  S.LOGOFFMINUTE += static_cast<float>(minutes);
  S.TIMEADDED += static_cast<float>(minutes);
}

void StartTimeLimit() {
  // The date and the time are two readings; read again if midnight fell
  // between them, so that the minute and the day belong together.
  dos::Date day = dos::TheClock().Today();
  long seconds = dos::SecondsNow();
  for (dos::Date again = dos::TheClock().Today(); JulianDay(again) != JulianDay(day);
       again = dos::TheClock().Today()) {
    day = again;
    seconds = dos::SecondsNow();
  }
  S.LOGOFFMINUTE = static_cast<float>(seconds / 60) + S.TIMEALLOWED;
  SIO.LOGONDAY = static_cast<int32_t>(JulianDay(day));
  S.TIMELEFT = static_cast<float>(TimeLeft());
  S.STARTTIME = dos::TimeText().substr(0, 5);
}

namespace {

// Everything the status rows show, as raw values: drawing them again with
// the same values and the rows untouched since gives the same cells, so the
// drawing is skipped (every text shown redraws the rows, a search of a big
// numbers file shows a dot per seven records). The minute of the clock goes
// beside them.
auto LiveStatus() {
  return std::forward_as_tuple(S.BIGSTATUS, S.NETWORK, S.NODE, S.PRINTER, S.PAGEBELL, S.CALLERALARM,
                               S.GRAPHICS, S.TIMELEFT, S.EXITAFTER, S.SYSOPNEXT, S.INPUTCOLOR, S.BGCOLOR,
                               S.BAUD, S.USERNAME, S.PROGNAME, S.PROGVERSION, S.STARTTIME);
}
using StatusInputs = std::tuple<float, float, float, float, float, float, float, float, float, float, float,
                                float, int32_t, std::string, std::string, std::string, std::string>;

// What the last drawing left: its inputs, the two rows' cells and the status
// window's cursor.
struct StatusDrawn {
  bool valid = false;
  StatusInputs inputs;
  long minute = -1;
  std::array<win::Cell, 2 * win::kCols> cells;
  int row = 0, col = 0;
};
StatusDrawn g_drawn;

// Where the status rows' fields start (1-based columns); kRowEnd pads a
// row to its last column.
namespace column {
constexpr int kCaller = 3;      // first row: rate and name, after the node
constexpr int kToggles = 40;    // (PBA)
constexpr int kMode = 46;       // (GR)
constexpr int kTimeLeft = 62;   // Timeleft : n
constexpr int kStartTime = 68;  // second row: the start time, the marks, the clock
constexpr int kRowEnd = 81;
}  // namespace column
// The second row centres the program's name in its first 48 columns.
constexpr long kProductWidth = 48;

int FirstStatusRow() { return S.BIGSTATUS != 0 ? 23 : 24; }

// The two rows' cells on the screen.
const win::Cell* StatusCells() { return &win::TheScreen().cells[(FirstStatusRow() - 1) * win::kCols]; }
static_assert(sizeof(win::Cell) == 2, "cells are compared as bytes");

// The end of every drawing: the typing colour in the status window, the
// caller window current with the hardware cursor in it.
void FinishStatus() {
  win::TheScreen().cursorVisible = true;
  LocalColor(static_cast<int>(S.INPUTCOLOR), static_cast<int>(S.BGCOLOR));
  S.CURWINDOW = 1;
  // Window 1 kept its own cursor; only the hardware cursor comes back.
  int err = 0;
  win::WinShowCursor(1, err);
}

}  // namespace

void DrawStatusLine() {
  const long minute = dos::SecondsNow() / 60;
  if (g_drawn.valid && g_drawn.minute == minute && g_drawn.inputs == LiveStatus()) {
    int row = 0, col = 0, err = 0;
    win::WinGetCursor(2, row, col, err);
    if (row == g_drawn.row && col == g_drawn.col &&
        std::memcmp(StatusCells(), g_drawn.cells.data(), sizeof g_drawn.cells) == 0) {
      S.CURWINDOW = 2;
      FinishStatus();
      return;
    }
  }
  const int first = FirstStatusRow();
  const int second = first + 1;

  win::Screen& screen = win::TheScreen();
  screen.cursorVisible = false;
  S.CURWINDOW = 2;

  const std::string speed = !S.IsLocal() ? WholeNumber(S.BAUD) : std::string("Local");
  std::string node = WholeNumber(S.NODE);
  if (node.size() == 1) node += ' ';

  LocateCursor(first, 1);
  if (S.NETWORK == 1) {
    LocalColor(kYellow, kRed);
    Put(node);
  } else {
    LocalColor(kBlack, kLightGray);
    Put("  ");
  }
  LocalColor(kBlack, kLightGray);
  PadToColumn(column::kCaller);
  Put(" (" + speed + ") " + VisibleData(S.USERNAME));
  PadToColumn(column::kToggles);
  std::string toggles = "(";
  if (S.PRINTER == -1) toggles += 'P';
  if (S.PAGEBELL == -1) toggles += 'B';
  if (S.CALLERALARM == -1) toggles += 'A';
  Put(toggles + ")");
  PadToColumn(column::kMode);
  const char* mode = S.GRAPHICS == 2 ? "AVT" : S.GRAPHICS == 1 ? "GR" : S.GRAPHICS == 0 ? "NGR" : "";
  Put(std::string("(") + mode + ")");
  PadToColumn(column::kTimeLeft);
  Put("Timeleft : " + dos::NumberText(S.TIMELEFT));
  PadToColumn(column::kRowEnd);

  LocateCursor(second, 1);
  LocalColor(kBlue, kLightGray);
  Put(" Wendrake 4.0B");
  LocalColor(kBlack, kLightGray);
  const std::string product = S.PROGNAME + " " + S.PROGVERSION;
  const long centre = (kProductWidth - static_cast<long>(product.size())) / 2;
  if (centre > 0) Put(std::string(static_cast<std::size_t>(centre), ' '));
  Put(product);
  PadToColumn(column::kStartTime);
  Put(S.STARTTIME);
  LocalColor(23, 0);
  std::string marks;
  if (S.EXITAFTER == -1) marks += 'X';
  if (S.SYSOPNEXT == -1) marks += 'N';
  Put(marks);
  LocalColor(kBlack, kLightGray);
  if (S.EXITAFTER == 0 && S.SYSOPNEXT == 0) Put(" ");
  Put(dos::TimeShort());
  PadToColumn(column::kRowEnd);

  int err = 0;
  win::WinGetCursor(2, g_drawn.row, g_drawn.col, err);
  std::copy_n(StatusCells(), g_drawn.cells.size(), g_drawn.cells.begin());
  g_drawn.inputs = LiveStatus();
  g_drawn.minute = minute;
  g_drawn.valid = true;
  FinishStatus();
}
