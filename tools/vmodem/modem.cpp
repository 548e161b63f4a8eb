// The modem side of a Line: Hayes command mode, result codes, the "+++"
// escape, and the RFC 2217 server that stands between a DTE and its modem.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

#include "tools/vmodem/exchange.h"

namespace vmodem {

namespace {

// A command line longer than this (with its "AT") is answered ERROR.
constexpr size_t kMaxCommandLine = 60;
// It must stay above kModemBuffer, or tx_ could never reach the level at which UpdateCts drops
// CTS. The 768 bytes above that level are the room ReadRoom still offers an RFC 2217 DTE.
constexpr size_t kRingCapacity = 1024;

// RFC 2217 client-to-server command numbers; the server answers with +100.
enum ComPort : uint8_t {
  kSignature = 0,
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kNotifyLinestate = 6,
  kNotifyModemstate = 7,
  kFlowSuspend = 8,
  kFlowResume = 9,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,
};
constexpr uint8_t kServer = 100;

// Modem-state bits.
constexpr uint8_t kCd = 0x80, kRi = 0x40, kDsr = 0x20, kCts = 0x10;
// Each of these bits is the matching state bit shifted right by four, but the RI one marks only
// the end of a pulse.
constexpr uint8_t kDeltaCd = 0x08, kRiTrailing = 0x04, kDeltaDsr = 0x02, kDeltaCts = 0x01;

// RFC 1143 option states.
enum Q : uint8_t { kNo = 0, kYes, kWantYes, kWantNo };

// One list serves both directions. OnNegotiation refuses everything else without touching its
// state, so us_ and him_ stay kNo for other options.
bool Supported(uint8_t option) {
  return option == telnet::kOptBinary || option == telnet::kOptSga ||
         option == telnet::kOptComPort;
}

const char* ResultWord(Result r) {
  switch (r) {
    case Result::kOk: return "OK";
    case Result::kConnect: return "CONNECT";
    case Result::kRing: return "RING";
    case Result::kNoCarrier: return "NO CARRIER";
    case Result::kError: return "ERROR";
    case Result::kNoDialtone: return "NO DIALTONE";
    case Result::kBusy: return "BUSY";
    case Result::kNoAnswer: return "NO ANSWER";
  }
  return "ERROR";
}

// Numeric code of "CONNECT <rate>" (the common extended Hayes set); other
// rates get the plain CONNECT code.
int ConnectCode(long rate) {
  // 2400 gives 10 and 1200 gives 5, so the codes do not rise with the rate; an unlisted rate such
  // as 28800 gives 1, the same as 300.
  static constexpr std::pair<long, int> kCodes[] = {
      {300, 1},     {600, 9},     {1200, 5},    {2400, 10},   {4800, 11},
      {7200, 13},   {9600, 12},   {12000, 14},  {14400, 15},  {19200, 16},
      {38400, 17},  {57600, 18},  {115200, 19},
  };
  for (auto [r, code] : kCodes)
    if (r == rate) return code;
  return 1;
}

// Text from the DTE passes through here before it is logged, so control bytes cannot break up a
// log line: ESC becomes \x1b. The unsigned loop variable keeps bytes above 127 from turning
// negative.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Most significant byte first, as SET-BAUDRATE carries its value: 9600 (0x2580) becomes 00 00 25
// 80.
std::string Be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

}  // namespace

// Registers not listed here stay 0 through the initialiser of s.
Profile Profile::Factory() {
  Profile p;
  p.s[0] = 0;    // rings before auto-answer (0: never)
  p.s[2] = 43;   // escape character '+'
  p.s[3] = 13;   // CR
  p.s[4] = 10;   // LF
  p.s[5] = 8;    // BS
  p.s[6] = 2;
  p.s[7] = 50;   // seconds to wait for carrier
  p.s[8] = 2;
  p.s[9] = 6;
  p.s[10] = 14;
  p.s[11] = 95;
  p.s[12] = 50;  // escape guard time, 1/50 s
  return p;
}

Line::Line(Exchange& exchange, LineSpec spec)
    : ex_(exchange), spec_(std::move(spec)), tx_(kRingCapacity) {
  // Until a client sets a rate, a SET-BAUDRATE query is answered with the line's own rate. Read
  // spec_ here, as the parameter has been moved from.
  baud_ = static_cast<uint32_t>(spec_.rate);
}

Line::~Line() = default;

// Writes to standard error, which keeps the log apart from the ready lines that main prints on
// standard output.
void Line::Log(const std::string& text) const {
  auto wall = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(wall);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::fprintf(stderr, "%02d:%02d:%02d.%03d vmodem %s: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<int>(ms), spec_.number.c_str(), text.c_str());
}

// S12 counts fiftieths of a second, hence 20 ms each: the factory value 50 gives 1 s, the largest
// value 255 gives 5.1 s.
std::chrono::nanoseconds Line::GuardTime() const {
  return std::chrono::milliseconds(20) * profile_.s[12];
}

bool Line::Dcd() const {
  return profile_.dcd_mode == 0 || call_ == CallState::kConnected;
}

// RTS counts only if the client chose hardware flow control in either direction (SET-CONTROL 3 or
// 16); otherwise a dropped RTS holds nothing back. The limit on outq_ keeps a DTE that reads
// slowly from piling up output. DteData does not ask this method, so result codes are queued
// regardless.
bool Line::Deliverable() const {
  if (!dte_fd_ || !online_ || suspended_) return false;
  bool hardware_flow = flow_out_ == 3 || flow_in_ == 16;
  if (hardware_flow && !rts_) return false;
  return outq_.size() < 8192;
}

size_t Line::ReadRoom() const {
  // Outside data mode the bytes go to CommandByte or abort a dial and never enter tx_, so its fill
  // level does not matter. Online with 200 bytes queued, a raw DTE is read for 56 more; from 256
  // on it gets 0.
  if (!(call_ == CallState::kConnected && online_)) return 4096;
  // A raw DTE has no CTS to watch: its bytes stay in TCP beyond the
  // modem's buffer. What an RFC 2217 DTE sent before it saw CTS fall is
  // taken up to the whole ring.
  if (spec_.kind == Kind::kRaw) return tx_.size() < kModemBuffer ? kModemBuffer - tx_.size() : 0;
  return tx_.free();
}

// Between 129 and 255 bytes CTS keeps its last state, so it does not flap as single bytes come and
// go. NotifyChanges calls this before it compares the modem lines.
void Line::UpdateCts() {
  if (tx_.size() >= kModemBuffer) cts_ = false;
  else if (tx_.size() <= kModemBuffer / 2) cts_ = true;
}

// Without a DTE the bytes are dropped, not kept for the next connection. Escaping matters on an
// RFC 2217 port because a data byte 255 would otherwise be read as the start of a Telnet command.
void Line::DteData(std::string_view bytes) {
  if (!dte_fd_) return;
  if (spec_.kind == Kind::kRfc2217)
    telnet::AppendEscaped(outq_, bytes);
  else
    outq_.append(bytes);
}

// For finished Telnet sequences, whose leading 255 must reach the client as it is; sent through
// DteData it would be escaped into data.
void Line::DteControl(std::string_view bytes) {
  if (dte_fd_) outq_.append(bytes);
}

// --- Hayes command mode ---------------------------------------------------

void Line::Say(Result r) {
  std::string text;
  if (r == Result::kConnect) {
    text = "CONNECT " + std::to_string(connect_rate_);
  } else {
    text = ResultWord(r);
  }
  Log(text);
  // A DTE sees the modem lines change before the result code that reports
  // the change (DCD drops, then NO CARRIER arrives).
  NotifyChanges();
  // The test comes after the log and NotifyChanges, so with ATQ1 the modem-line changes still
  // reach the client and only the result text is withheld.
  if (profile_.quiet) return;
  const char cr = static_cast<char>(profile_.s[3]), lf = static_cast<char>(profile_.s[4]);
  if (profile_.verbose) {
    DteData(std::string{cr, lf} + text + std::string{cr, lf});
  } else {
    // Numeric form has no leading CR LF and ends in CR alone: OK is "0" and CR, a connection at
    // 2400 is "10" and CR. S3 and S4 supply the characters, so changing them changes the framing
    // too.
    int code = r == Result::kConnect ? ConnectCode(connect_rate_) : static_cast<int>(r);
    DteData(std::to_string(code) + std::string{cr});
  }
}

// For the information text of ATI and ATS?, which ATQ1 does not silence, unlike the codes from
// Say. ATV0 takes away only the leading CR LF.
void Line::SayText(std::string_view text) {
  const char cr = static_cast<char>(profile_.s[3]), lf = static_cast<char>(profile_.s[4]);
  std::string out;
  if (profile_.verbose) out = std::string{cr, lf};
  out.append(text);
  out += std::string{cr, lf};
  DteData(out);
}

// cmd_ itself holds the state: empty waits for "A", one character waits for "T" or "/", two or
// more collect the command until the S3 character. The echo comes first and uses the setting in
// force before the command runs, so the line "ATE0" is still echoed up to its CR.
void Line::CommandByte(uint8_t c, Time now) {
  if (profile_.echo) DteData(std::string_view(reinterpret_cast<const char*>(&c), 1));
  if (cmd_.empty()) {
    if (c == 'A' || c == 'a') cmd_ = "A";
    return;  // anything before "AT" is not a command (as on a real modem)
  }
  if (cmd_.size() == 1) {
    // "A/" runs at once, without a CR. With nothing to repeat it runs a bare "AT", since
    // RunCommandLine cuts two characters off and needs them to be there.
    if (c == '/') {
      cmd_.clear();
      Log("A/ repeats \"" + Printable(last_cmd_) + "\"");
      RunCommandLine(last_cmd_.empty() ? std::string("AT") : last_cmd_, now);
    } else if (c == 'T' || c == 't') {
      cmd_ = "AT";
    } else if (c != 'A' && c != 'a') {
      cmd_.clear();
    }
    return;
  }
  // This test and the backspace test must come before the one that discards control characters,
  // because S3 and S5 are normally 13 and 8.
  if (c == profile_.s[3]) {
    // The line is taken out and both fields are reset before anything runs, so the next byte
    // starts a new command whichever way this ends. A line that was too long does not reach
    // last_cmd_, so "A/" still repeats the one before it.
    std::string line = std::move(cmd_);
    bool overflow = cmd_overflow_;
    cmd_.clear();
    cmd_overflow_ = false;
    if (overflow) {
      Log("command line too long");
      Say(Result::kError);
      return;
    }
    last_cmd_ = line;
    RunCommandLine(line, now);
    return;
  }
  if (c == profile_.s[5] || c == 127) {
    // The "AT" itself cannot be erased.
    if (cmd_.size() > 2) cmd_.pop_back();
    return;
  }
  if (c < 32) return;  // LF and other controls are not part of a command
  // The limit counts the "AT", which leaves 58 characters for commands. Further ones are dropped
  // and the flag stays up until the line ends, so a cut-off command is never run.
  if (cmd_.size() >= kMaxCommandLine) {
    cmd_overflow_ = true;
    return;
  }
  cmd_.push_back(static_cast<char>(c));
}

// The line must begin with the two characters of "AT", which are cut off here. When Execute
// returns nullopt nothing is said, as the result is given elsewhere.
void Line::RunCommandLine(const std::string& line, Time now) {
  Log("command \"" + Printable(line) + "\"");
  std::optional<Result> r = Execute(std::string_view(line).substr(2), false, now);
  if (r) Say(*r);
}

// The text after "AT" as the command letters read it.
struct AtCursor {
  // Execute and the command handlers share one cursor: a handler moves i past its own argument and
  // Execute goes on from there. body is a view, so the command line must outlive the cursor.
  std::string_view body;
  size_t i = 0;
  bool startup = false;
  Time now;

  void SkipBlanks() {
    while (i < body.size() && body[i] == ' ') ++i;
  }
  // A number after a command letter; missing stands for dflt.
  int Number(int dflt) {
    SkipBlanks();
    if (i >= body.size() || !std::isdigit(static_cast<unsigned char>(body[i]))) return dflt;
    int v = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      // The cap keeps a long run of digits from overflowing int, and 100000 is still beyond every
      // range the handlers accept, so such a number is refused and not wrapped into a valid one.
      v = std::min(v * 10 + (body[i] - '0'), 100000);
      ++i;
    }
    return v;
  }
  // A 0/1 switch into field; false for any other number.
  bool Flag(bool& field) {
    // A missing number counts as 0, so "ATE" means "ATE0".
    int v = Number(0);
    if (v > 1) return false;
    field = v == 1;
    return true;
  }
  // The caller must have checked that i is still inside body.
  char Letter() { return static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++]))); }
};

// What a command letter leaves to the rest of the line: go on, or end it
// with a result (nullopt: the result comes later or was already given).
struct AtStep {
  bool more = true;
  std::optional<Result> result;
};
constexpr AtStep kNext{};
const AtStep kFail{false, Result::kError};
inline AtStep Stop(std::optional<Result> result) { return {false, result}; }

// The Hayes commands, one entry per letter (as the ANSI interpreter's
// commands are); "&" takes a second letter from its own table.
struct AtCommands {
  using Run = AtStep (*)(Line&, AtCursor&);
  struct Entry {
    std::string_view letters;  // the letters that run it
    Run run;
  };
  // An "&" command with its number; false answers ERROR.
  using RunAmp = bool (*)(Line&, int);
  struct AmpEntry {
    std::string_view letters;
    RunAmp run;
  };
  static const Entry kTable[];
  static const AmpEntry kAmpTable[];

  // The whole rest of the line is the number, so no command can follow D: in "DT555-1234" the text
  // "T555-1234" reduces to 5551234. A line that is already off hook may dial; one that is ringing
  // or in a call hears NO DIALTONE. After that the result is left to Exchange::Dial.
  static AtStep Dial(Line& l, AtCursor& at) {
    if (at.startup) return kFail;
    std::optional<std::string> digits = DialDigits(at.body.substr(at.i));
    if (!digits || digits->empty()) return kFail;
    if (l.call_ == CallState::kConnected || l.call_ == CallState::kRinging) return Stop(Result::kNoDialtone);
    l.ex_.Dial(l, *digits, at.now);
    return Stop(std::nullopt);
  }
  static AtStep Answer(Line& l, AtCursor& at) {
    if (at.startup) return kFail;
    if (l.call_ != CallState::kRinging) return Stop(Result::kNoCarrier);
    l.ex_.Answer(l, at.now);
    return Stop(std::nullopt);
  }
  static AtStep Online(Line& l, AtCursor& at) {
    if (at.startup) return kFail;
    if (at.Number(0) != 0) return kFail;
    if (l.call_ != CallState::kConnected) return Stop(Result::kNoCarrier);
    l.online_ = true;
    // The silence required before "+++" is measured from this return to data mode, and pluses
    // counted earlier are forgotten. The CONNECT that follows reports the unchanged connect_rate_.
    l.last_rx_ = at.now;
    l.plus_count_ = 0;
    l.Log("back on line");
    return Stop(Result::kConnect);
  }
  static AtStep Hook(Line& l, AtCursor& at) {
    int v = at.Number(0);
    if (v > 1) return kFail;
    // H0 leaves a ringing line alone and still answers OK, so the caller keeps ringing. H1 takes
    // effect only on an idle line.
    if (v == 0) {
      if (l.call_ == CallState::kConnected || l.call_ == CallState::kDialing || l.call_ == CallState::kOffHook)
        l.ex_.EndCall(l, "ATH");
    } else if (l.call_ == CallState::kIdle) {
      l.call_ = CallState::kOffHook;  // callers now hear BUSY
      l.Log("off hook");
    }
    return kNext;
  }
  static AtStep Reset(Line& l, AtCursor& at) {
    if (at.Number(0) != 0) return kFail;
    // An incoming ring survives the reset; a dial, a call or an off-hook state is ended first. Say
    // runs after the profile is replaced, so the OK already follows the restored echo, verbose and
    // quiet settings.
    if (l.call_ != CallState::kIdle && l.call_ != CallState::kRinging) l.ex_.EndCall(l, "ATZ");
    l.profile_ = l.stored_;
    return Stop(Result::kOk);  // the rest of the line goes with the reset
  }
  static AtStep Echo(Line& l, AtCursor& at) { return at.Flag(l.profile_.echo) ? kNext : kFail; }
  static AtStep Verbose(Line& l, AtCursor& at) { return at.Flag(l.profile_.verbose) ? kNext : kFail; }
  static AtStep Quiet(Line& l, AtCursor& at) { return at.Flag(l.profile_.quiet) ? kNext : kFail; }
  // I0 and I1 give a text before the final OK; I2 to I9 are accepted with OK alone.
  static AtStep Identify(Line& l, AtCursor& at) {
    int v = at.Number(0);
    if (v > 9) return kFail;
    if (v == 0) l.SayText("Veridial vmodem");
    if (v == 1) l.SayText(l.spec_.number + " " + KindName(l.spec_.kind) + " " + std::to_string(l.spec_.rate));
    return kNext;
  }
  // Only selects a register; "=" and "?" are commands of their own that act on it. "S0=1"
  // therefore runs as "S0" and then "=1", and the selection lasts into later command lines. The
  // default of -1 makes a bare "S" an error and not S0.
  static AtStep Register(Line& l, AtCursor& at) {
    int reg = at.Number(-1);
    if (reg < 0 || reg > 255) return kFail;
    l.current_register_ = reg;
    return kNext;
  }
  static AtStep SetRegister(Line& l, AtCursor& at) {
    int v = at.Number(-1);
    if (v < 0 || v > 255) return kFail;
    // The index stays in range because Register accepts only 0 to 255 and the field starts at 0.
    l.profile_.s[l.current_register_] = static_cast<uint8_t>(v);
    return kNext;
  }
  static AtStep ShowRegister(Line& l, AtCursor&) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", l.profile_.s[l.current_register_]);
    l.SayText(text);
    return kNext;
  }
  // Speaker volume, speaker, result set, protocol: accepted so that the
  // usual init strings work.
  static AtStep Accepted(Line&, AtCursor& at) { return at.Number(0) > 9 ? kFail : kNext; }
  static AtStep Ampersand(Line& l, AtCursor& at);

  // The DTE learns of the change before the OK, since Say runs NotifyChanges first: with no call,
  // AT&C0 raises DCD and then reports OK.
  static bool DcdMode(Line& l, int v) {
    if (v > 1) return false;
    l.profile_.dcd_mode = v;
    return true;
  }
  // Nothing happens to the call now; SetDtr reads the mode the next time DTR falls.
  static bool DtrMode(Line& l, int v) {
    if (v > 3) return false;
    l.profile_.dtr_mode = v;
    return true;
  }
  // Unlike ATZ, this keeps the call, leaves stored_ alone and lets the rest of the line run:
  // "AT&FE0" ends with factory settings and echo off.
  static bool Factory(Line& l, int v) {
    if (v != 0) return false;
    l.profile_ = Profile::Factory();
    return true;
  }
  static bool Store(Line& l, int v) {
    if (v != 0) return false;
    l.stored_ = l.profile_;
    return true;
  }
  // Flow control choice (the line has no errors to correct), DSR (always
  // on), &Q: accepted.
  static bool AmpAccepted(Line&, int v) { return v <= 9; }
};

// Execute searches for a single letter and keeps the last entry that matches, so a letter should
// stand in one entry only.
const AtCommands::Entry AtCommands::kTable[] = {
    {"D", Dial},        {"A", Answer},      {"O", Online},       {"H", Hook},
    {"Z", Reset},       {"E", Echo},        {"V", Verbose},      {"Q", Quiet},
    {"I", Identify},    {"S", Register},    {"=", SetRegister},  {"?", ShowRegister},
    {"&", Ampersand},   {"LMXBNW", Accepted},
};

const AtCommands::AmpEntry AtCommands::kAmpTable[] = {
    {"C", DcdMode}, {"D", DtrMode}, {"F", Factory}, {"W", Store}, {"KSQ", AmpAccepted},
};

AtStep AtCommands::Ampersand(Line& l, AtCursor& at) {
  // A lone "&" at the end of the line is an error, and this check is also what Letter relies on. A
  // missing number counts as 0, so "&W" means "&W0".
  if (at.i >= at.body.size()) return kFail;
  const char what = at.Letter();
  const int v = at.Number(0);
  for (const AmpEntry& e : kAmpTable)
    if (e.letters.find(what) != std::string_view::npos) return e.run(l, v) ? kNext : kFail;
  return kFail;
}

// Commands run from left to right and take effect at once, so those before a bad one stay in
// force: "ATE0Y" turns the echo off and then answers ERROR. An empty body, a bare "AT", gives OK.
std::optional<Result> Line::Execute(std::string_view body, bool startup, Time now) {
  AtCursor at{body, 0, startup, now};
  while (true) {
    at.SkipBlanks();
    if (at.i >= body.size()) break;
    const char c = at.Letter();
    const AtCommands::Entry* found = nullptr;
    for (const AtCommands::Entry& e : AtCommands::kTable)
      if (e.letters.find(c) != std::string_view::npos) found = &e;
    if (!found) return Result::kError;
    const AtStep step = found->run(*this, at);
    if (!step.more) return step.result;
  }
  return Result::kOk;
}

// Watches for the escape while passing every byte on, so the pluses reach the peer too. With
// factory settings the first "+" counts after at least 1 s of silence, the second and third each
// within 1 s of the one before, and the third sets escape_deadline_ 1 s ahead. Any byte before
// then cancels it, a fourth "+" included. An S2 above 127 turns detection off.
void Line::OnlineByte(uint8_t c, Time now) {
  const uint8_t esc = profile_.s[2];
  if (esc <= 127 && c == esc) {
    const auto guard = GuardTime();
    if (plus_count_ == 0) {
      if (now - last_rx_ >= guard) plus_count_ = 1;
    } else if (plus_count_ < 3 && now - last_plus_ <= guard) {
      ++plus_count_;
    } else {
      plus_count_ = 0;
    }
    last_plus_ = now;
    if (plus_count_ == 3) {
      escape_deadline_ = now + guard;
    } else {
      escape_deadline_.reset();
    }
  } else {
    plus_count_ = 0;
    escape_deadline_.reset();
  }
  // Set only after the tests above, which need the time of the previous byte to measure the
  // silence.
  last_rx_ = now;
  char b = static_cast<char>(c);
  if (tx_.Push(std::string_view(&b, 1)) == 0) Log("transmit ring full, byte dropped");
}

// --- Bytes from the DTE ---------------------------------------------------

void Line::OnData(std::string_view bytes) {
  // One time stamp serves the whole read, so "+++" arriving in one piece has gaps of zero and
  // passes the guard test between pluses.
  const Time now = Clock::now();
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (drop_rest_of_read_) return;
    uint8_t c = static_cast<uint8_t>(bytes[k]);
    // The state is looked at again for each byte because a byte can change it: after "ATO" and its
    // CR, the rest of the same read is call data.
    if (call_ == CallState::kConnected && online_) {
      OnlineByte(c, now);
    } else if (call_ == CallState::kDialing) {
      // A key pressed while dialling aborts the call, as on a real modem.
      Log("dialling aborted by the DTE");
      // The call ends before the result is said, so that NotifyChanges inside Say sees the state
      // after the call. The key itself and the rest of this read are discarded, not taken as
      // commands.
      ex_.EndCall(*this, "dial aborted");
      Say(Result::kNoCarrier);
      return;
    } else {
      CommandByte(c, now);
    }
  }
}

// --- RFC 2217 -------------------------------------------------------------

void Line::ResetSession() {
  // Clears what belongs to one connection, a half-typed command included. The profile, the call,
  // the port settings and last_cmd_ stay, so "A/" still works for the next DTE.
  decoder_ = telnet::Decoder();
  us_.fill(kNo);
  him_.fill(kNo);
  comport_ = false;
  suspended_ = false;
  modem_mask_ = 255;
  line_mask_ = 0;
  cmd_.clear();
  cmd_overflow_ = false;
  if (spec_.kind == Kind::kRfc2217) {
    // Binary both ways from the start; the client's WILL COM-PORT-OPTION
    // is awaited, not asked for.
    std::string out;
    telnet::AppendNegotiation(out, telnet::kWill, telnet::kOptBinary);
    telnet::AppendNegotiation(out, telnet::kDo, telnet::kOptBinary);
    // kWantYes records that the request is already out, so the client's agreement is accepted
    // without a reply. The new connection must be in dte_fd_ by now, or DteControl drops both
    // requests.
    us_[telnet::kOptBinary] = kWantYes;
    him_[telnet::kOptBinary] = kWantYes;
    DteControl(out);
  }
}

void Line::OnCommand(uint8_t command) {
  Log("telnet command " + std::to_string(command) + " ignored");
}

// him_ follows the client's side through WILL and WONT, us_ follows ours through DO and DONT. For
// a supported option a reply goes out only when the peer starts a change; an answer to our own
// request, or a repeat of what already holds, gets none. That is what stops two ends from
// acknowledging each other forever.
void Line::OnNegotiation(uint8_t verb, uint8_t option) {
  std::string out;
  auto reply = [&](uint8_t v) { telnet::AppendNegotiation(out, v, option); };
  const bool ok = Supported(option);
  switch (verb) {
    case telnet::kWill:
      if (!ok) {
        reply(telnet::kDont);
        Log("telnet option " + std::to_string(option) + " refused (DONT)");
      } else if (him_[option] == kNo) {
        him_[option] = kYes;
        reply(telnet::kDo);
        if (option == telnet::kOptComPort) ComPortEnabled();
      } else if (him_[option] == kWantYes) {
        him_[option] = kYes;
        if (option == telnet::kOptComPort) ComPortEnabled();
      } else if (him_[option] == kWantNo) {
        him_[option] = kNo;
      }
      break;
    case telnet::kWont:
      // A refusal of our own request finds kWantYes here and needs no answer; only an option that
      // was on is confirmed as off.
      if (him_[option] == kYes) reply(telnet::kDont);
      him_[option] = kNo;
      break;
    case telnet::kDo:
      if (!ok) {
        reply(telnet::kWont);
        Log("telnet option " + std::to_string(option) + " refused (WONT)");
      } else if (us_[option] == kNo) {
        us_[option] = kYes;
        reply(telnet::kWill);
        if (option == telnet::kOptComPort) ComPortEnabled();
      } else if (us_[option] == kWantYes) {
        us_[option] = kYes;
        if (option == telnet::kOptComPort) ComPortEnabled();
      } else if (us_[option] == kWantNo) {
        us_[option] = kNo;
      }
      break;
    case telnet::kDont:
      if (us_[option] == kYes) reply(telnet::kWont);
      us_[option] = kNo;
      break;
  }
  DteControl(out);
}

// The client agreed to COM-PORT-OPTION: it learns the modem lines at once.
void Line::ComPortEnabled() {
  // Either WILL or DO can lead here, and the second one must not announce the port again. Setting
  // the seen values makes NotifyChanges report only what changes from now on.
  if (comport_) return;
  comport_ = true;
  Log("RFC 2217 com port control on");
  seen_modem_ = ModemState();
  seen_line_ = LineState();
  std::string out;
  telnet::AppendComPort(out, kServer + kNotifyModemstate, std::string(1, static_cast<char>(seen_modem_ & modem_mask_)));
  DteControl(out);
}

// body holds the option, the command and then its value: 44, 1, 0, 0, 37, 128 sets 9600 baud. A
// truncated one is dropped whole, so a setting is never taken from part of its value.
void Line::OnSubnegotiation(std::string_view body, bool truncated) {
  if (body.empty() || static_cast<uint8_t>(body[0]) != telnet::kOptComPort) {
    Log("subnegotiation for option " + (body.empty() ? std::string("?") : std::to_string(static_cast<uint8_t>(body[0]))) +
        " ignored");
    return;
  }
  if (truncated || body.size() < 2) {
    Log("malformed com port command ignored");
    return;
  }
  ComPortCommand(static_cast<uint8_t>(body[1]), body.substr(2));
}

// Answers carry the setting in force and not the one requested, so the client can tell when a
// value was not taken: a data size of 9 leaves 8 in place and is answered with 8. A value of 0 or
// none changes nothing and so serves as a query.
void Line::ComPortCommand(uint8_t command, std::string_view value) {
  auto byte = [&](uint8_t dflt) { return value.empty() ? dflt : static_cast<uint8_t>(value[0]); };
  std::string answer;
  switch (command) {
    case kSignature:
      if (!value.empty()) Log("client signature \"" + Printable(value) + "\"");
      answer = "Veridial vmodem " + spec_.number;
      break;
    case kSetBaudrate: {
      if (value.size() >= 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(value[k]);
        if (v != 0) {
          baud_ = v;
          Log("DTE rate " + std::to_string(v));
        }
      }
      answer = Be32(baud_);
      break;
    }
    case kSetDatasize: {
      uint8_t v = byte(0);
      if (v >= 5 && v <= 8) datasize_ = v;
      answer = std::string(1, static_cast<char>(datasize_));
      break;
    }
    case kSetParity: {
      uint8_t v = byte(0);
      if (v >= 1 && v <= 5) parity_ = v;
      answer = std::string(1, static_cast<char>(parity_));
      break;
    }
    case kSetStopsize: {
      uint8_t v = byte(0);
      if (v >= 1 && v <= 3) stopsize_ = v;
      answer = std::string(1, static_cast<char>(stopsize_));
      break;
    }
    case kSetControl:
      answer = std::string(1, static_cast<char>(SetControl(byte(0))));
      break;
    case kNotifyLinestate:
      answer = std::string(1, static_cast<char>(LineState()));
      break;
    case kNotifyModemstate:
      answer = std::string(1, static_cast<char>(ModemState()));
      break;
    case kFlowSuspend:
      // Holds back only what Deliverable governs; result codes and notifications are still queued.
      suspended_ = true;
      break;
    case kFlowResume:
      suspended_ = false;
      break;
    case kSetLinestateMask:
      line_mask_ = byte(0);
      answer = std::string(1, static_cast<char>(line_mask_));
      break;
    case kSetModemstateMask:
      modem_mask_ = byte(255);
      answer = std::string(1, static_cast<char>(modem_mask_));
      break;
    case kPurgeData: {
      uint8_t v = byte(0);
      // 1 discards what is on its way to this DTE, which waits in the peer's tx_; 2 discards what
      // this DTE has sent; 3 does both. The check for a connected call is needed because peer_ may
      // also be a line that is merely being rung.
      if ((v == 1 || v == 3) && call_ == CallState::kConnected && peer_) peer_->tx_.clear();
      if (v == 2 || v == 3) tx_.clear();
      answer = std::string(1, static_cast<char>(v));
      break;
    }
    default:
      Log("unknown com port command " + std::to_string(command) + " ignored");
      return;
  }
  std::string out;
  telnet::AppendComPort(out, static_cast<uint8_t>(kServer + command), answer);
  DteControl(out);
}

// SET-CONTROL: applies value and returns what the server answers.
uint8_t Line::SetControl(uint8_t v) {
  // 0, 4, 7, 10 and 13 ask for a setting and are answered with the value that would set it: 7
  // returns 8 while DTR is up and 9 while it is down. The other known values apply a setting and
  // are echoed.
  switch (v) {
    case 0: return flow_out_;
    case 1: case 2: case 3: case 17: case 18: case 19:
      flow_out_ = v;
      return v;
    case 4: return break_ ? 5 : 6;
    case 5: case 6:
      if (break_ != (v == 5)) Log(v == 5 ? "BREAK on" : "BREAK off");
      break_ = v == 5;
      return v;
    case 7: return dtr_ ? 8 : 9;
    case 8: case 9:
      SetDtr(v == 8);
      return v;
    case 10: return rts_ ? 11 : 12;
    case 11: case 12:
      if (rts_ != (v == 11)) Log(v == 11 ? "RTS raised" : "RTS dropped");
      rts_ = v == 11;
      return v;
    case 13: return flow_in_;
    case 14: case 15: case 16:
      flow_in_ = v;
      return v;
    default:
      return v;
  }
}

void Line::SetDtr(bool on) {
  // Only a real change counts, so a client that repeats "DTR off" does not trigger the action
  // below twice.
  if (dtr_ == on) return;
  dtr_ = on;
  Log(on ? "DTR raised" : "DTR dropped");
  if (on) return;
  switch (profile_.dtr_mode) {
    case 0:
      break;
    case 1:
      if (call_ == CallState::kConnected && online_) {
        // The call stays up and only data mode ends, so ATO can resume it. A "+++" still waiting
        // for its guard time is cancelled along with data mode.
        online_ = false;
        escape_deadline_.reset();
        Say(Result::kOk);
      }
      break;
    default:
      if (call_ == CallState::kConnected || call_ == CallState::kDialing) {
        // EndCall comes first so that the client sees DCD fall before NO CARRIER arrives.
        ex_.EndCall(*this, "DTR drop");
        Say(Result::kNoCarrier);
      }
      // &D3 restores the stored profile even when there was no call. It comes after Say, so NO
      // CARRIER is still sent in the format the DTE was using.
      if (profile_.dtr_mode == 3) profile_ = stored_;
      break;
  }
}

// State bits only; NotifyChanges adds the delta bits. A connected line with CTS up gives 0x80 +
// 0x20 + 0x10 = 0xB0.
uint8_t Line::ModemState() const {
  uint8_t s = kDsr;
  if (cts_) s |= kCts;
  if (Dcd()) s |= kCd;
  if (ri_) s |= kRi;
  return s;
}

uint8_t Line::LineState() const {
  // Transmit holding and shift registers are empty once the ring is.
  return tx_.empty() ? 0x60 : 0x00;
}

// Sends NOTIFY-MODEMSTATE / NOTIFY-LINESTATE for what changed since the
// last look, through the client's masks.
void Line::NotifyChanges() {
  UpdateCts();
  if (spec_.kind != Kind::kRfc2217 || !dte_fd_ || !comport_) {
    // The seen values keep up even when nobody can be told, so old changes are not reported later
    // as new ones.
    seen_modem_ = ModemState();
    seen_line_ = LineState();
    return;
  }
  std::string out;
  uint8_t now_modem = ModemState();
  uint8_t changed = now_modem ^ seen_modem_;
  // When the carrier drops, 0xB0 becomes 0x30: changed is 0x80, delta is 0x08, and with the full
  // mask the client receives 0x38.
  if (changed) {
    uint8_t delta = 0;
    if (changed & kCd) delta |= kDeltaCd;
    if ((changed & kRi) && !(now_modem & kRi)) delta |= kRiTrailing;
    if (changed & kDsr) delta |= kDeltaDsr;
    if (changed & kCts) delta |= kDeltaCts;
    // A change that the mask hides sends nothing, yet seen_modem_ still moves on, so widening the
    // mask later does not bring it up.
    if ((changed | delta) & modem_mask_)
      telnet::AppendComPort(out, kServer + kNotifyModemstate,
                            std::string(1, static_cast<char>((now_modem | delta) & modem_mask_)));
    seen_modem_ = now_modem;
  }
  uint8_t now_line = LineState();
  // The line mask starts at 0 in each session, so no line state is sent unasked until the client
  // sets a mask.
  if ((now_line ^ seen_line_) & line_mask_)
    telnet::AppendComPort(out, kServer + kNotifyLinestate, std::string(1, static_cast<char>(now_line & line_mask_)));
  seen_line_ = now_line;
  DteControl(out);
}

}  // namespace vmodem
