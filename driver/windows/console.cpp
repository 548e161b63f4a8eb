// The sysop's terminal through ncurses: draws the cell screen, reads keys.
#include "driver/windows/console.h"

#define NCURSES_WIDECHAR 1
#include <langinfo.h>
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <deque>
#include <string_view>

#include "driver/platform/program.h"
#include "driver/windows/cp437.h"
#include "driver/windows/keys.h"
#include "driver/windows/windows.h"

namespace win {

namespace keys {

namespace {

std::string Extended(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }

}  // namespace

std::string FromChar(char32_t c) {
  if (c == '\r' || c == '\n') return "\r";
  if (c == 8 || c == 127) return "\b";
  if (c == 0) return "";  // a lone NUL would read as half an extended key
  const int b = Cp437FromUnicode(c);
  return b < 0 ? "" : std::string(1, static_cast<char>(b));
}

std::string FromKeyCode(int code) {
  if (code >= KEY_F(1) && code <= KEY_F(10)) return Extended(59 + code - KEY_F(1));
  if (code >= KEY_F(13) && code <= KEY_F(22)) return Extended(84 + code - KEY_F(13));  // Shift-F1..F10
  static constexpr struct {
    int code, scan;
  } kKeys[] = {
      {KEY_F(11), 133}, {KEY_F(12), 134}, {KEY_UP, 72},    {KEY_DOWN, 80},  {KEY_LEFT, 75},
      {KEY_RIGHT, 77},  {KEY_HOME, 71},   {KEY_END, 79},   {KEY_PPAGE, 73}, {KEY_NPAGE, 81},
      {KEY_IC, 82},     {KEY_DC, 83},     {KEY_BTAB, 15},
  };
  for (const auto& k : kKeys)
    if (k.code == code) return Extended(k.scan);
  if (code == KEY_BACKSPACE) return "\b";
  if (code == KEY_ENTER) return "\r";
  return "";
}

std::string AltKey(char32_t c) {
  // Scan codes of the letter keys, by keyboard row (QWERTY..., ASDF..., ZXCV...).
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kFirst[] = {16, 30, 44};
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  for (int r = 0; r < 3; ++r) {
    const size_t i = c < 0x80 ? kRows[r].find(static_cast<char>(c)) : std::string_view::npos;
    if (i != std::string_view::npos) return Extended(kFirst[r] + static_cast<int>(i));
  }
  if (c >= '1' && c <= '9') return Extended(120 + static_cast<int>(c - '1'));
  if (c == '0') return Extended(129);
  return "";
}

}  // namespace keys

namespace {

// PC colour number (blue = 1, red = 4) to the curses/ANSI one (red = 1, blue = 4).
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Sixteen: real bright colours; Eight: bright through A_BOLD; EightShared:
// the same with one pair fewer.
enum class Colours { None, Eight, EightShared, Sixteen };

// The colour pair of a PC foreground (0-15 or 0-7) on a background (0-7).
short PairOf(Colours mode, int fg, int bg) {
  switch (mode) {
    case Colours::Sixteen: return static_cast<short>(1 + fg + 16 * bg);
    case Colours::Eight: return static_cast<short>(1 + (fg & 7) + 8 * bg);
    case Colours::EightShared: return static_cast<short>(((fg & 7) ^ 7) + 8 * bg);
    case Colours::None: break;
  }
  return 0;
}

struct Console {
  SCREEN* screen = nullptr;
  bool active = false;
  bool suspended = false;
  bool handlersRegistered = false;
  bool unicode = true;
  Colours colours = Colours::None;
  int termRows = 0, termCols = 0;  // the terminal's size
  int rows = kRows, cols = kCols;  // the part of the cell screen that fits
  std::string note;
  // What the terminal shows; fullRedraw when that is unknown.
  std::array<Cell, kRows * kCols> shown{};
  bool fullRedraw = true;
  int cursorShown = -1;  // curs_set state, -1 unknown
  int shownCursorRow = -1, shownCursorCol = -1;
  int bellsRung = 0;
  std::deque<std::string> keyQueue;  // keys read ahead from the terminal
  std::string pushed;                // test keys
  std::function<std::string()> source;
};

Console& C() {
  static Console c;
  return c;
}

// For the forced exit after a signal: restore the tty as we found it and
// reset colours and cursor, using only async-signal-safe calls.
struct termios g_savedTermios;
bool g_haveTermios = false;
char g_resetSeq[128];
size_t g_resetLen = 0;

// Lines for standard error while the screen owns the terminal: written there
// they would land inside the screen and be drawn over, so they wait until the
// terminal is given back (the forced exit writes them too). The length is
// published after the bytes, for the signal handler.
char g_errorLines[16384];
std::atomic<size_t> g_errorLen{0};

// Writes what the descriptor takes at once and drops the rest: a terminal
// that nobody reads (a BBS that throws the door's screen away, or never
// reads it at all) fills up, and the door must not wait on it. The
// descriptor is non-blocking for the writes only. True when all went.
// Async-signal-safe.
bool WriteNow(int fd, const char* p, size_t n) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
  return n == 0;
}

void FlushErrorLines() {
  const size_t n = g_errorLen.exchange(0);
  if (n > 0 && !dos::StandardErrorIsTheCallers()) WriteNow(STDERR_FILENO, g_errorLines, n);
}

// ncurses waits for its terminal and spins where the terminal refuses a
// write, so it draws into a pipe of ours instead: the pipe's end stands in
// ncurses' own descriptor of the terminal once the terminal's modes are set
// (the modes are the console's from then on), and what ncurses wrote goes
// on to the terminal with WriteNow. What the terminal did not take is
// redrawn whole once it takes output again, at most once a second.
int g_drawn[2] = {-1, -1};  // the pipe: ncurses writes into [1]
FILE* g_ncursesOut = nullptr;  // ncurses' output stream: [1] after the swap
struct termios g_programTermios;  // the terminal's modes while the screen runs
bool g_stalled = false;
std::chrono::steady_clock::time_point g_stalledAt;
bool g_keptOff = false;  // ConsoleKeepOff, ConsoleForget

// Sends on what ncurses drew, then `extra`.
void Relay(std::string_view extra = {}) {
  bool all = true;
  if (g_drawn[0] >= 0) {
    char buf[16384];
    for (;;) {
      const ssize_t r = read(g_drawn[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (all) all = WriteNow(STDOUT_FILENO, buf, static_cast<size_t>(r));
    }
  }
  if (all && !extra.empty()) all = WriteNow(STDOUT_FILENO, extra.data(), extra.size());
  if (!all) {
    g_stalled = true;
    g_stalledAt = std::chrono::steady_clock::now();
  }
}

void EmergencyRestore() {
  if (g_haveTermios) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
  if (g_resetLen > 0) WriteNow(STDOUT_FILENO, g_resetSeq, g_resetLen);
  FlushErrorLines();
}

void AppendReset(const char* cap) {
  const char* s = tigetstr(cap);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
  const size_t n = strlen(s);
  if (g_resetLen + n + 2 < sizeof g_resetSeq) {
    memcpy(g_resetSeq + g_resetLen, s, n);
    g_resetLen += n;
  }
}

bool ValidCap(const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1) && *s; }

// The screen needs Unicode output for its glyphs. A terminal whose locale is
// not UTF-8 (often an unset LANG) still gets UTF-8, which Linux terminals
// decode; without a UTF-8 locale at all, non-ASCII shows as '?'.
// Only the character type is taken from the environment: numbers in files
// and on the wire keep the C locale's form.
bool UseUtf8Locale() {
  setlocale(LC_CTYPE, "");
  auto utf8 = [] {
    const char* cs = nl_langinfo(CODESET);
    return cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
  };
  if (utf8()) return true;
  if (setlocale(LC_CTYPE, "C.UTF-8") && utf8()) return true;
  return false;
}

// ncurses switches to the terminal's alternate screen (smcup), which would
// take the door's last screen away at the end. Its live copy of the entry is
// what tigetstr returns (assigning the term.h names has no effect in the
// extended-numbers build), so the two strings are emptied there. newterm has
// already queued the switch: it is flushed by a first refresh (which also
// clears) and undone at once (putp goes through stdio, not through ncurses'
// own buffer). Leaving the alternate screen puts the cursor back where the
// shell had it, so the main screen is cleared too: the terminal then is what
// ncurses believes, blank with the cursor at the top left.
void KeepMainScreen() {
  char* enter = tigetstr("smcup");
  char* exit = tigetstr("rmcup");
  const std::string undo = ValidCap(exit) ? exit : "";
  if (ValidCap(enter)) enter[0] = '\0';
  if (ValidCap(exit)) exit[0] = '\0';
  if (undo.empty()) return;
  refresh();
  putp(undo.c_str());
  if (const char* home = tigetstr("clear"); ValidCap(home))
    putp(home);
  else
    putp(tiparm(tigetstr("cup"), 0, 0));
  fflush(stdout);
}

void InitColours() {
  Console& c = C();
  c.colours = Colours::None;
  if (!has_colors() || start_color() == ERR) return;
  // Every cell names its colours; default colours only matter at endwin,
  // where ncurses would otherwise blank the last line to reset them.
  const bool defaults = use_default_colors() == OK;
  if (COLORS >= 16 && COLOR_PAIRS >= 1 + 16 * 8) {
    c.colours = Colours::Sixteen;
  } else if (COLOR_PAIRS >= 1 + 8 * 8) {
    c.colours = Colours::Eight;
  } else if (COLOR_PAIRS >= 8 * 8 && defaults) {
    // 63 pairs to set (the linux console, screen): light grey on black
    // becomes pair 0, the terminal's own default colours.
    c.colours = Colours::EightShared;
  } else {
    return;
  }
  for (int bg = 0; bg < 8; ++bg) {
    for (int fg = 0; fg < (c.colours == Colours::Sixteen ? 16 : 8); ++fg) {
      const short pair = PairOf(c.colours, fg, bg);
      if (pair == 0) continue;
      init_pair(pair, static_cast<short>(kPcToCurses[fg & 7] + (fg & 8)), kPcToCurses[bg]);
    }
  }
}

void UpdateSize() {
  Console& c = C();
  // ncurses asks its own descriptor, which is the pipe: the terminal says.
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
      (ws.ws_row != LINES || ws.ws_col != COLS))
    resize_term(ws.ws_row, ws.ws_col);
  getmaxyx(stdscr, c.termRows, c.termCols);
  const bool small = c.termRows < kRows || c.termCols < kCols;
  c.rows = small ? std::clamp(c.termRows - 1, 0, kRows) : kRows;
  c.cols = std::min(c.termCols, kCols);
  c.note = small ? "Terminal is " + std::to_string(c.termCols) + "x" + std::to_string(c.termRows) +
                       "; the door's screen is 80x25 - enlarge the window to see all of it."
                 : "";
  c.fullRedraw = true;
}

void DrawCell(int row, int col, Cell cell) {
  const Console& c = C();
  const int fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
  attr_t a = (cell.attr & 0x80) ? A_BLINK : A_NORMAL;
  const short pair = PairOf(c.colours, fg, bg);
  if (c.colours != Colours::Sixteen && (fg & 8)) a |= A_BOLD;
  if (c.colours == Colours::None && bg != 0) a |= A_REVERSE;
  const char32_t u = kCp437[cell.ch];
  wchar_t text[2] = {static_cast<wchar_t>(c.unicode || u < 0x80 ? u : U'?'), L'\0'};
  cchar_t cc;
  setcchar(&cc, text, a, pair, nullptr);
  // The bottom-right cell reports ERR (the cursor cannot advance) but is drawn.
  mvwadd_wch(stdscr, row, col, &cc);
}

void DrawNote() {
  const Console& c = C();
  if (c.note.empty() || c.termRows < 1) return;
  attr_set(A_REVERSE, 0, nullptr);
  mvaddnstr(c.termRows - 1, 0, c.note.c_str(), c.termCols);
  attr_set(A_NORMAL, 0, nullptr);
}

void RingBells() {
  Console& c = C();
  const int n = BellCount();
  if (n < c.bellsRung) c.bellsRung = n;  // the windows were reset
  for (; c.bellsRung < n; ++c.bellsRung) beep();
}

// Reads the terminal until a key that the PC keyboard had, or none waits.
std::string ReadTerminalKey() {
  Console& c = C();
  for (;;) {
    wint_t ch = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) return "";
    if (r == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) {
        UpdateSize();
        ConsoleRefresh();
        continue;
      }
      std::string key = keys::FromKeyCode(static_cast<int>(ch));
      if (!key.empty()) return key;
      continue;
    }
    if (ch == 27) {
      // Alt arrives as ESC and the letter; ncurses has already waited
      // ESCDELAY for it, so whatever follows is here now or not at all.
      wint_t next = 0;
      const int r2 = wget_wch(stdscr, &next);
      if (r2 == ERR) return "\x1b";
      std::string alt = r2 == OK ? keys::AltKey(next) : "";
      if (!alt.empty()) return alt;
      std::string after = r2 == OK ? keys::FromChar(next) : keys::FromKeyCode(static_cast<int>(next));
      if (!after.empty()) c.keyQueue.push_back(after);
      return "\x1b";
    }
    std::string key = keys::FromChar(ch);
    if (!key.empty()) return key;
  }
}

}  // namespace

namespace {

// Keys reach the door raw, but Ctrl-C still interrupts it as it interrupts
// any program on a terminal: the door takes the signal for a lost caller and
// ends at once through its own ending. Ctrl-\ and Ctrl-Z stay keys (a door
// must not be stopped or dump core by a key).
void KeepInterruptKey() {
  termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return;
  t.c_lflag |= ISIG;
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  def_prog_mode();  // what ncurses puts back after the shell
}


// From here on ncurses draws into the pipe (see Relay); without one it
// keeps the terminal itself.
void DrawIntoPipe() {
  tcgetattr(STDIN_FILENO, &g_programTermios);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  fflush(g_ncursesOut);
  // Room for many full screens: ncurses must never wait on the pipe, which
  // is emptied after every drawing.
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  if (dup3(ends[1], fileno(g_ncursesOut), O_CLOEXEC) < 0) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  close(ends[1]);
  g_drawn[0] = ends[0];
  g_drawn[1] = fileno(g_ncursesOut);
  g_stalled = false;
}

// The terminal's modes, which ncurses no longer reaches through the pipe.
void SetTerminalModes(bool program) {
  if (!g_haveTermios) return;
  if (program && g_drawn[0] >= 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_programTermios);
  if (!program) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

}  // namespace


void ConsoleKeepOff() { g_keptOff = true; }

void ConsoleStart() {
  Console& c = C();
  if (c.active || g_keptOff) return;
  const char* term = getenv("TERM");
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || term == nullptr || *term == '\0') return;
  c.unicode = UseUtf8Locale();
  g_haveTermios = tcgetattr(STDIN_FILENO, &g_savedTermios) == 0;
  // ncurses' own descriptor of the terminal: the pipe takes its place later.
  const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  g_ncursesOut = fdopen(own, "w");
  if (g_ncursesOut == nullptr) {
    close(own);
    return;
  }
  c.screen = newterm(nullptr, g_ncursesOut, stdin);
  if (c.screen == nullptr) {
    fclose(g_ncursesOut);
    g_ncursesOut = nullptr;
    return;
  }
  set_term(c.screen);
  if (!ValidCap(tigetstr("cup"))) {  // a screen needs cursor addressing
    endwin();
    delscreen(c.screen);
    c.screen = nullptr;
    fclose(g_ncursesOut);
    g_ncursesOut = nullptr;
    return;
  }
  KeepMainScreen();
  g_resetLen = 0;
  AppendReset("sgr0");
  AppendReset("cnorm");
  AppendReset("rmkx");
  memcpy(g_resetSeq + g_resetLen, "\r\n", 2);
  g_resetLen += 2;

  raw();
  KeepInterruptKey();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  set_escdelay(25);
  InitColours();
  DrawIntoPipe();

  c.active = true;
  c.suspended = false;
  c.cursorShown = -1;
  c.bellsRung = BellCount();
  if (!c.handlersRegistered) {
    c.handlersRegistered = true;
    dos::AtEmergencyExit(&EmergencyRestore);
    dos::AtProgramEnd([] { ConsoleStop(); });
  }
  UpdateSize();
  ConsoleRefresh();
}

void ConsoleRefresh() {
  Console& c = C();
  if (!c.active || c.suspended) return;
  if (g_stalled) {
    // A terminal that did not take the last drawing: nothing is drawn
    // until it takes output again, then all of it, at most once a second.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (std::chrono::steady_clock::now() - g_stalledAt < std::chrono::seconds(1) || poll(&p, 1, 0) != 1 ||
        !(p.revents & POLLOUT))
      return;
    g_stalled = false;
    clearok(curscr, TRUE);
    c.fullRedraw = true;
  }
  // ncurses cannot learn of a new size through the pipe: the terminal's
  // own is looked at here.
  winsize ws{};
  if (g_drawn[0] >= 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 &&
      (ws.ws_row != c.termRows || ws.ws_col != c.termCols))
    UpdateSize();
  const Screen& s = TheScreen();
  bool changed = c.fullRedraw;
  if (c.fullRedraw) {
    erase();
    DrawNote();
  }
  for (int r = 0; r < c.rows; ++r) {
    for (int col = 0; col < c.cols; ++col) {
      const int i = r * kCols + col;
      const Cell& want = s.cells[i];
      Cell& have = c.shown[i];
      if (!c.fullRedraw && have.ch == want.ch && have.attr == want.attr) continue;
      DrawCell(r, col, want);
      have = want;
      changed = true;
    }
  }
  c.fullRedraw = false;
  RingBells();
  const bool inView = s.cursorRow >= 0 && s.cursorRow < c.rows && s.cursorCol >= 0 && s.cursorCol < c.cols;
  const int visible = s.cursorVisible && inView ? 1 : 0;
  if (visible != c.cursorShown) {
    curs_set(visible);
    c.cursorShown = visible;
    changed = true;
  }
  if (inView && (changed || s.cursorRow != c.shownCursorRow || s.cursorCol != c.shownCursorCol)) {
    move(s.cursorRow, s.cursorCol);
    c.shownCursorRow = s.cursorRow;
    c.shownCursorCol = s.cursorCol;
    changed = true;
  }
  if (changed) {
    refresh();
    Relay();
  }
}

namespace {

// The last row of the cell screen (in view) that shows anything, -1 when
// the screen is blank.
int LastUsedRow() {
  const Console& c = C();
  const Screen& s = TheScreen();
  for (int r = c.rows - 1; r >= 0; --r)
    for (int col = 0; col < c.cols; ++col) {
      const Cell& cell = s.at(r, col);
      if ((cell.ch != ' ' && cell.ch != 0) || (cell.attr & 0x70) != 0) return r;
    }
  return -1;
}

}  // namespace

void ConsoleSuspend() {
  Console& c = C();
  if (!c.active || c.suspended) return;
  ConsoleRefresh();
  curs_set(1);
  endwin();
  SetTerminalModes(false);
  // The shell starts on a line of its own below the door's screen.
  Relay("\n");
  c.suspended = true;
}

void ConsoleResume() {
  Console& c = C();
  if (!c.active || !c.suspended) return;
  c.suspended = false;
  SetTerminalModes(true);
  refresh();  // takes the terminal back (ncurses' program modes)
  Relay();
  clearok(curscr, TRUE);
  c.cursorShown = -1;
  UpdateSize();
  ConsoleRefresh();
}

void ConsoleStop() {
  Console& c = C();
  if (!c.active) return;
  if (!c.suspended) {
    ConsoleRefresh();
    // The size note is of no use once the door has ended; its row is free.
    if (!c.note.empty() && c.termRows > 0) {
      move(c.termRows - 1, 0);
      clrtoeol();
    }
    // The cursor goes to the first free row below the door's last text, so
    // that nothing scrolls away what a short screen (a start-up failure)
    // shows; a full screen ends on the last row, and a newline gives the
    // shell its line below it. endwin itself puts the cursor on the last
    // row, so the move to a free row comes after it.
    const int below = LastUsedRow() + 1;
    const bool free = below < c.termRows;
    curs_set(1);
    move(std::max(c.termRows - 1, 0), 0);
    refresh();
    endwin();
    const char* cup = tigetstr("cup");
    const std::string after = free && ValidCap(cup) ? std::string(tiparm(cup, below, 0)) : std::string("\n");
    Relay(after);
  }
  delscreen(c.screen);
  c.screen = nullptr;
  if (g_ncursesOut != nullptr) fclose(g_ncursesOut);
  g_ncursesOut = nullptr;
  if (g_drawn[0] >= 0) close(g_drawn[0]);
  g_drawn[0] = g_drawn[1] = -1;
  if (g_haveTermios) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
  c.active = false;
  c.suspended = false;
  c.keyQueue.clear();
  FlushErrorLines();
}

void ConsoleForget() {
  Console& c = C();
  if (!c.active) return;
  // The terminal is someone else's now: not a byte or a setting goes to it.
  c.active = false;
  c.suspended = false;
  c.screen = nullptr;  // left as it is: freeing it would write
  g_haveTermios = false;
  g_resetLen = 0;
  if (g_ncursesOut != nullptr) {
    __fpurge(g_ncursesOut);
    fclose(g_ncursesOut);
  }
  g_ncursesOut = nullptr;
  if (g_drawn[0] >= 0) close(g_drawn[0]);
  g_drawn[0] = g_drawn[1] = -1;
  g_errorLen.store(0);
  c.keyQueue.clear();
  g_keptOff = true;
}

void StderrLine(std::string_view line) {
  // Not into the caller's session.
  if (dos::StandardErrorIsTheCallers()) return;
  std::string text(line);
  text += '\n';
  const size_t have = g_errorLen.load();
  if (!C().active || have + text.size() > sizeof g_errorLines) {
    fflush(stderr);
    WriteNow(STDERR_FILENO, text.data(), text.size());
    return;
  }
  memcpy(g_errorLines + have, text.data(), text.size());
  g_errorLen.store(have + text.size());
}

bool ConsoleActive() { return C().active; }

std::string ConsoleSizeNote() { return C().active ? C().note : ""; }

std::string LocalKey() {
  Console& c = C();
  if (!c.pushed.empty()) {
    const size_t n = (c.pushed[0] == '\0' && c.pushed.size() > 1) ? 2 : 1;
    std::string key = c.pushed.substr(0, n);
    c.pushed.erase(0, n);
    return key;
  }
  if (c.source) return c.source();
  if (!c.active || c.suspended) return "";
  if (!c.keyQueue.empty()) {
    std::string key = std::move(c.keyQueue.front());
    c.keyQueue.pop_front();
    return key;
  }
  ConsoleRefresh();
  return ReadTerminalKey();
}

int KeyboardFd() { return C().active && !C().suspended ? STDIN_FILENO : -1; }

void PushLocalKeys(const std::string& keys) { C().pushed += keys; }

void ClearLocalKeys() { C().pushed.clear(); }

void SetLocalKeySource(std::function<std::string()> source) { C().source = std::move(source); }

}  // namespace win
