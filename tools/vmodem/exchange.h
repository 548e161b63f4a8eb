// The virtual modem exchange: Hayes-compatible modems joined by a small
// telephone network, each modem reached by its DTE through a TCP port on
// 127.0.0.1 (raw bytes, or RFC 2217 Telnet Com Port Control).
//
// Principles of operation
// - One thread, one poll() loop. Every wait ends at the next deadline that
//   matters (pacing tick, next RING, end of an RI pulse, S7 time-out, "+++"
//   guard time) or at socket activity; nothing spins.
// - A modem is a Line. Its DTE connection may come and go; the modem, its
//   settings and its call do not change when it does (a BBS hands its line
//   to a door and keeps the call). A new connection replaces the old one.
// - Data of a call flows through one RingBuffer per direction, emptied at
//   the connect rate (bytes per second = bits per second / 10). When the
//   buffer is full CTS falls (RFC 2217) and vmodem stops reading a raw DTE
//   (an RFC 2217 one once the whole ring is full), so TCP pushes back.
// - DTR starts raised on every line and changes only by RFC 2217
//   SET-CONTROL. DSR is always on; CTS falls while the call's transmit
//   buffer is full (a line slower than its DTE's port); DCD follows the
//   carrier (&C1) or is always on (&C0); RI pulses with each RING.
// - A gateway line's "DTE" is the TCP connection it opens to the BBS when it
//   answers; it carries data only (no result codes, no commands).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/unique_fd.h"
#include "tools/vmodem/ring_buffer.h"
#include "tools/vmodem/telnet.h"

namespace vmodem {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// kGateway: a modem-to-TCP gateway (no DTE port): it answers at the first
// ring and connects the call to 127.0.0.1:PORT; closing that connection
// hangs the call up, and a call that ends closes it.
enum class Kind { kRaw, kRfc2217, kGateway };
const char* KindName(Kind kind);

// The digits of a dial text: T, P, W, R, '@', '!', ',', ';' and the
// punctuation numbers are written with ("-", "_", blanks, brackets, '.',
// '/') are dropped; digits, '*' and '#' are kept. nullopt when the text
// holds anything else.
std::optional<std::string> DialDigits(std::string_view text);

struct LineSpec {
  std::string number;  // as written on the command line
  std::string digits;  // what a dial string must reduce to
  Kind kind = Kind::kRaw;
  int port = 0;        // 0: any free port
  long rate = 0;       // bit/s
  std::string commands;
};

// Hayes result codes with their numeric forms.
enum class Result {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

// The settings that ATZ restores and AT&F resets.
struct Profile {
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
  int dcd_mode = 1;  // &C: 0 DCD always on, 1 DCD follows carrier
  int dtr_mode = 2;  // &D: 0 ignore, 1 command mode, 2 hang up, 3 hang up and reset
  std::array<uint8_t, 256> s{};

  static Profile Factory();
};

enum class CallState { kIdle, kOffHook, kDialing, kRinging, kConnected };

class Exchange;

// One modem with its DTE port.
class Line : public telnet::Listener {
 public:
  Line(Exchange& exchange, LineSpec spec);
  ~Line() override;

  const LineSpec& spec() const { return spec_; }
  int port() const { return port_; }

 private:
  friend class Exchange;
  friend struct AtCommands;

  // Hayes command mode.
  void CommandByte(uint8_t c, Time now);
  void RunCommandLine(const std::string& line, Time now);
  // Runs the text after "AT". At start-up, commands that act on a call are
  // refused. Returns the final result, or nullopt when the command started
  // something whose result comes later (dial, answer) or was already given.
  std::optional<Result> Execute(std::string_view body, bool startup, Time now);
  void Say(Result result);
  void SayText(std::string_view text);
  void OnlineByte(uint8_t c, Time now);

  // DTE output: data escaped as the port's kind needs; control raw.
  void DteData(std::string_view bytes);
  void DteControl(std::string_view bytes);

  // RFC 2217 server side.
  void OnData(std::string_view bytes) override;
  void OnNegotiation(uint8_t verb, uint8_t option) override;
  void OnSubnegotiation(std::string_view body, bool truncated) override;
  void OnCommand(uint8_t command) override;
  void ComPortEnabled();
  void ComPortCommand(uint8_t command, std::string_view value);
  uint8_t SetControl(uint8_t value);
  void SetDtr(bool on);
  uint8_t ModemState() const;
  uint8_t LineState() const;
  void NotifyChanges();
  void ResetSession();

  bool Dcd() const;
  bool Deliverable() const;
  // How many of the DTE's bytes are read now: any in command mode; online,
  // what the transmit buffer takes (see kModemBuffer).
  size_t ReadRoom() const;
  // CTS falls when the transmit buffer holds kModemBuffer bytes and rises
  // when it is down to half that.
  void UpdateCts();
  std::chrono::nanoseconds GuardTime() const;
  void Log(const std::string& text) const;

  Exchange& ex_;
  LineSpec spec_;
  int port_ = 0;
  dos::UniqueFd listen_fd_;
  dos::UniqueFd dte_fd_;
  std::string outq_;
  bool drop_rest_of_read_ = false;

  // Modem.
  Profile profile_ = Profile::Factory();
  Profile stored_ = Profile::Factory();
  int current_register_ = 0;
  std::string cmd_;
  bool cmd_overflow_ = false;
  std::string last_cmd_;
  bool online_ = false;  // data mode (as opposed to command mode)
  CallState call_ = CallState::kIdle;
  Line* peer_ = nullptr;  // the other end of a call, or the line being rung
  long connect_rate_ = 0;
  std::optional<Time> s7_deadline_;
  std::optional<Time> next_ring_;
  std::optional<Time> ri_off_;
  std::optional<Time> escape_deadline_;
  bool ri_ = false;
  Time last_rx_{};
  Time last_plus_{};
  int plus_count_ = 0;

  // Data of a call from this DTE towards the peer, and its pacing clock.
  // Like a modem's, the buffer holds a few hundred bytes (kModemBuffer)
  // before CTS falls; the ring behind it takes what an RFC 2217 DTE sent
  // before it saw CTS fall.
  static constexpr size_t kModemBuffer = 256;
  RingBuffer tx_;
  bool cts_ = true;
  double next_free_ = 0;  // seconds on the exchange clock when the line is free

  // Serial port as the RFC 2217 client sets it (kept across connections).
  bool dtr_ = true;
  bool rts_ = true;
  bool break_ = false;
  uint32_t baud_ = 0;
  uint8_t datasize_ = 8;
  uint8_t parity_ = 1;
  uint8_t stopsize_ = 1;
  uint8_t flow_out_ = 1;
  uint8_t flow_in_ = 14;

  // Telnet session (reset with each connection).
  telnet::Decoder decoder_;
  std::array<uint8_t, 256> us_{};   // RFC 1143 state of our side of each option
  std::array<uint8_t, 256> him_{};  // and of the client's side
  bool comport_ = false;
  bool suspended_ = false;
  uint8_t modem_mask_ = 255;
  uint8_t line_mask_ = 0;
  uint8_t seen_modem_ = 0;
  uint8_t seen_line_ = 0;
};

class Exchange {
 public:
  Exchange(std::vector<LineSpec> specs, double ring_interval_seconds);
  ~Exchange();

  // Applies each line's start commands; an error text on a bad one.
  std::optional<std::string> Configure();
  // Opens every port; an error text when one cannot be had.
  std::optional<std::string> Listen();
  // The ready lines: "NUMBER KIND 127.0.0.1:PORT".
  std::string ReadyText() const;
  // Serves until SIGTERM or SIGINT arrives on signal_fd (a signalfd): true;
  // false after a fatal error (said on standard error).
  bool Run(int signal_fd);
  // The descriptors this many lines need at most: two per line (its port
  // and its DTE), one more while a DTE replaces another, standard input,
  // output and error and the signalfd.
  static long DescriptorsNeeded(size_t lines) { return 2 * static_cast<long>(lines) + 5; }

  const std::vector<std::unique_ptr<Line>>& lines() const { return lines_; }

 private:
  friend class Line;
  friend struct AtCommands;

  Line* Find(const std::string& digits);
  void Dial(Line& caller, const std::string& digits, Time now);
  void Ring(Line& line, Time now);
  void Answer(Line& line, Time now);
  void Connect(Line& caller, Line& callee, Time now);
  // Ends whatever call the line takes part in; the peer hears NO CARRIER.
  void EndCall(Line& line, const char* why);
  void ClearCall(Line& line);
  // A gateway's call has connected: its TCP connection to the BBS.
  void OpenGateway(Line& line, Time now);

  void Accept(Line& line);
  // One read of the DTE's bytes; false when none came (nothing there, no
  // room, or the connection ended).
  bool ReadDte(Line& line, Time now);
  void FlushDte(Line& line);
  void CloseDte(Line& line, const char* why);
  void RunTimers(Time now);
  void Pump(Line& from, Time now);
  std::optional<Time> NextDeadline() const;
  std::optional<Time> PumpDeadline(const Line& from) const;
  double Seconds(Time t) const;

  std::vector<std::unique_ptr<Line>> lines_;
  std::chrono::nanoseconds ring_interval_;
  Time epoch_;
};

}  // namespace vmodem
