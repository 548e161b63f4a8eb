// The RFC 2217 back end: a network serial port (ser2net, a terminal server,
// the virtual modem exchange).
//
// Written for servers as they are, not as the RFC reads: DO COM-PORT-OPTION
// is acceptance even when a WONT comes with it; answers are matched by their
// command code, never by order; no answer is ever waited for except, once at
// open, the first modem state (so that the first ComModemStatus means
// something), and the answer to a purge of the server's receive buffer (so
// that nothing from before the open is read); both waits are bounded by the
// negotiation's time-out. The modem state is taken from every
// NOTIFY-MODEMSTATE, asked or not. 0xFF is doubled both ways, in data and in
// command values.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "driver/platform/unique_fd.h"
#include "driver/serial/link.h"
#include "driver/serial/tcp.h"
#include "driver/serial/telnet.h"

namespace com {

namespace {

using namespace telnet;

// Client command codes; the server answers with code + 100.
enum : uint8_t {
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,
  kNotifyModemstate = 107,
  kPurgeDataAnswer = 112,
};

constexpr uint8_t kPurgeReceive = 1;

// SET-CONTROL values for the modem lines.
enum : uint8_t {
  kAskDtr = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kAskRts = 10,
  kRtsOn = 11,
  kRtsOff = 12,
};

constexpr int kConnectMs = 3000;     // TCP connect
constexpr int kNegotiateMs = 3000;   // DO/DONT COM-PORT-OPTION
constexpr int kModemStateMs = 2000;  // first NOTIFY-MODEMSTATE
constexpr size_t kMaxSb = 64;        // longest command value kept
constexpr size_t kOutLimit = 8192;   // escaped output held before refusing more

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

class Rfc2217Link : public Link {
 public:
  Rfc2217Link(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  ~Rfc2217Link() override = default;

  bool Open(const LineSettings& s, std::string& error) override {
    if (!Connect(error)) return false;
    uint8_t hello[] = {IAC, WILL, kComPort, IAC, WILL, kBinary, IAC, DO, kBinary};
    out_.append(reinterpret_cast<char*>(hello), sizeof hello);
    Flush();
    auto deadline = Clock::now() + std::chrono::milliseconds(kNegotiateMs);
    while (!accepted_ && !refused_ && !lost_ && WaitInput(MsLeft(deadline))) Pump();
    if (!accepted_) {
      if (lost_)
        error = "the server closed the connection during negotiation";
      else if (refused_ || wontSeen_)
        error = "the server refused the com-port option (RFC 2217)";
      else
        error = "no RFC 2217 answer from the server";
      fd_.reset();
      return false;
    }
    Configure(s, error);
    Command(kSetLinestateMask, {0});
    Command(kSetModemstateMask, {0xFF});
    // The lines as the BBS left them, to be put back at the close. Asked
    // before the driver sets them; the answers come when they come.
    Command(kSetControl, {kAskDtr});
    Command(kSetControl, {kAskRts});
    Flush();
    deadline = Clock::now() + std::chrono::milliseconds(kModemStateMs);
    while (!gotModem_ && !lost_ && WaitInput(MsLeft(deadline))) Pump();
    negotiationEnd_ = deadline;
    if (lost_) {
      error = "the server closed the connection during negotiation";
      fd_.reset();
      return false;
    }
    error.clear();
    return true;
  }

  bool Configure(const LineSettings& s, std::string&) override {
    pace_.SetRate(s.rate);
    uint32_t r = static_cast<uint32_t>(s.rate);
    Command(kSetBaudrate, {static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16),
                           static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
    Command(kSetDatasize, {static_cast<uint8_t>(s.dataBits)});
    Command(kSetParity, {static_cast<uint8_t>(s.parity + 1)});  // 1 none .. 5 space
    Command(kSetStopsize, {static_cast<uint8_t>(s.stopBits)});
    Command(kSetControl, {static_cast<uint8_t>(s.ctsFlow ? 3 : 1)});
    Flush();
    return true;
  }

  ssize_t Read(uint8_t* buf, size_t n) override {
    if (pending_.empty() && !lost_) {
      // At most n raw bytes, so that nothing is left over for a later poll
      // that would not see it.
      uint8_t raw[1024];
      size_t want = std::min(n, sizeof raw);
      for (;;) {
        ssize_t r = recv(fd_.get(), raw, want, 0);
        if (r > 0) {
          Parse(raw, static_cast<size_t>(r));
          if (!out_.empty()) Flush();
          if (pending_.empty()) continue;  // only commands: look for data
          break;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        lost_ = true;  // 0: closed by the server; ECONNRESET and the like
        break;
      }
    }
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    return lost_ ? kLinkLost : kLinkAgain;
  }

  // Data before the server's answer to PURGE-DATA is old: the server sent it
  // before it emptied its buffer. The first wait ends with the negotiation's
  // time-out; a server that did not answer then is not waited for again.
  void DropInput() override {
    pending_.clear();
    if (!fd_ || lost_) return;
    Command(kPurgeData, {kPurgeReceive});
    ++purgesUnanswered_;
    Flush();
    Clock::time_point deadline = Clock::now();
    if (purgeAnswered_ == Answered::Unknown)
      deadline = negotiationEnd_;
    else if (purgeAnswered_ == Answered::Yes)
      deadline += std::chrono::milliseconds(kModemStateMs);
    while (purgesUnanswered_ > 0 && !lost_ && WaitInput(MsLeft(deadline))) Pump();
    if (purgesUnanswered_ > 0) {
      // No answer in time: what is there already is old as well.
      for (int i = 0; i < 64 && !lost_ && Readable(); ++i) Pump();
      purgesUnanswered_ = 0;
      if (purgeAnswered_ == Answered::Unknown) purgeAnswered_ = Answered::No;
    }
  }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    pacedUntil_.reset();
    if (lost_) return kLinkLost;
    if (out_.size() >= kOutLimit) {
      Flush();
      if (lost_) return kLinkLost;
      if (out_.size() >= kOutLimit) return kLinkAgain;
    }
    // The line's own pace: bytes go to the server no faster than the rate
    // set, as a UART sends them, so that the modem's CTS holds back what the
    // door has not sent rather than what sits in the network's buffers.
    const size_t k = pace_.Take(std::min(n, kOutLimit));
    pacedUntil_ = pace_.ReadyAt();
    if (k == 0) return kLinkAgain;
    for (size_t i = 0; i < k; ++i) {
      out_.push_back(static_cast<char>(buf[i]));
      if (buf[i] == IAC) out_.push_back(static_cast<char>(IAC));
    }
    Flush();
    if (lost_) return kLinkLost;
    return static_cast<ssize_t>(k);
  }

  bool WantsWrite() override { return !out_.empty() && !lost_; }
  void FlushPending() override { Flush(); }

  void SetDtr(bool on) override {
    Command(kSetControl, {on ? kDtrOn : kDtrOff});
    Flush();
  }
  void SetRts(bool on) override {
    Command(kSetControl, {on ? kRtsOn : kRtsOff});
    Flush();
  }
  void SetCtsFlow(bool on) override {
    Command(kSetControl, {static_cast<uint8_t>(on ? 3 : 1)});
    Flush();
  }

  int ModemLines() override {
    if (lost_) return 0;
    // Before the server has told anything: a line without modem lines.
    if (!gotModem_) return kDcd | kDsr | kCts;
    int v = (modem_ & kLineBits) | deltas_;
    deltas_ = 0;
    return v;
  }

  int Fd() const override { return fd_.get(); }
  // The server's device holds its output while CTS is off, but what the
  // door has handed over by then is out of its hands: CTS as the server
  // reports it holds the door's output back, and the pace keeps what is on
  // its way small.
  bool HandlesCtsFlow() const override { return false; }
  std::optional<PaceClock::time_point> PacedUntil() const override { return pacedUntil_; }
  long Answer(int code) const override {
    return code >= 101 && code <= 105 ? answers_[code - 101] : -1;
  }

  void Close() override {
    if (!fd_) return;
    if (!lost_) {
      // DTR and RTS as the server said they were at the open; both raised,
      // as a port held by the BBS has them, when it never said.
      Command(kSetControl, {foundDtr_ ? foundDtr_ : static_cast<uint8_t>(kDtrOn)});
      Command(kSetControl, {foundRts_ ? foundRts_ : static_cast<uint8_t>(kRtsOn)});
      auto deadline = Clock::now() + std::chrono::milliseconds(500);
      Flush();
      while (!out_.empty() && !lost_) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
        Flush();
      }
    }
    fd_.reset();
  }

 private:
  bool Connect(std::string& error) {
    fd_ = ConnectTcp(host_, port_, kConnectMs, error);
    return static_cast<bool>(fd_);
  }

  bool WaitInput(int ms) {
    if (ms <= 0) return false;
    pollfd p{fd_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) return true;
    return r > 0;
  }

  bool Readable() {
    pollfd p{fd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Reads what is there during the negotiation; data bytes are kept unless a
  // purge is not answered yet.
  void Pump() {
    Flush();
    uint8_t raw[1024];
    ssize_t r = recv(fd_.get(), raw, sizeof raw, 0);
    if (r > 0)
      Parse(raw, static_cast<size_t>(r));
    else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      lost_ = true;
    Flush();
  }

  void Command(uint8_t cmd, std::initializer_list<uint8_t> value) {
    out_ += static_cast<char>(IAC);
    out_ += static_cast<char>(SB);
    out_ += static_cast<char>(kComPort);
    out_ += static_cast<char>(cmd);
    for (uint8_t v : value) {
      out_ += static_cast<char>(v);
      if (v == IAC) out_ += static_cast<char>(IAC);
    }
    out_ += static_cast<char>(IAC);
    out_ += static_cast<char>(SE);
  }

  void Reply(uint8_t verb, uint8_t option) {
    uint8_t b[] = {IAC, verb, option};
    out_.append(reinterpret_cast<char*>(b), 3);
  }

  void Flush() {
    while (!out_.empty() && !lost_) {
      ssize_t w = send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
      if (w > 0) {
        out_.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      lost_ = true;
    }
  }

  // The telnet receiver: a state machine that keeps its state between reads.
  void Parse(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t x = b[i];
      switch (state_) {
        case State::Data:
          if (x == IAC)
            state_ = State::Iac;
          else
            Keep(x);
          break;
        case State::Iac:
          if (x == IAC) {
            Keep(IAC);
            state_ = State::Data;
          } else if (x >= WILL) {
            verb_ = x;
            state_ = State::Option;
          } else if (x == SB) {
            sb_.clear();
            state_ = State::Sb;
          } else {
            state_ = State::Data;  // NOP, GA and the like
          }
          break;
        case State::Option:
          Negotiate(verb_, x);
          state_ = State::Data;
          break;
        case State::Sb:
          if (x == IAC)
            state_ = State::SbIac;
          else if (sb_.size() < kMaxSb)
            sb_.push_back(x);
          break;
        case State::SbIac:
          if (x == IAC) {
            if (sb_.size() < kMaxSb) sb_.push_back(IAC);
            state_ = State::Sb;
          } else {
            // SE, or a broken command: either way the command ends here.
            Subnegotiation();
            state_ = x == SE ? State::Data : State::Iac;
            if (state_ == State::Iac) --i;  // read that byte again as a command
          }
          break;
      }
    }
  }

  void Keep(uint8_t x) {
    if (purgesUnanswered_ == 0) pending_.push_back(static_cast<char>(x));
  }

  void Negotiate(uint8_t verb, uint8_t opt) {
    if (opt == kComPort) {
      if (verb == DO) accepted_ = true;
      if (verb == DONT) refused_ = true;
      if (verb == WONT) wontSeen_ = true;
      if (verb == WILL && !answeredWill_[opt]) {
        answeredWill_[opt] = true;
        Reply(DONT, opt);  // the server's side of the option is not used
      }
      return;
    }
    if (opt == kBinary) return;  // asked for both ways already
    if (verb == DO && !answeredDo_[opt]) {
      answeredDo_[opt] = true;
      Reply(WONT, opt);
    } else if (verb == WILL && !answeredWill_[opt]) {
      answeredWill_[opt] = true;
      Reply(DONT, opt);
    }
  }

  void Subnegotiation() {
    if (sb_.size() < 2 || sb_[0] != kComPort) return;
    if (sb_[1] == kNotifyModemstate && sb_.size() >= 3) {
      modem_ = sb_[2];
      deltas_ |= sb_[2] & 0x0F;
      gotModem_ = true;
    }
    if (sb_[1] == kPurgeDataAnswer) {
      if (purgesUnanswered_ > 0) --purgesUnanswered_;
      purgeAnswered_ = Answered::Yes;
    }
    // The first DTR and RTS states the server tells answer the questions of
    // the open: it answers in order, and they were asked before any setting.
    if (sb_[1] == kSetControl + 100 && sb_.size() >= 3) {
      uint8_t v = sb_[2];
      if ((v == kDtrOn || v == kDtrOff) && foundDtr_ == 0) foundDtr_ = v;
      if ((v == kRtsOn || v == kRtsOff) && foundRts_ == 0) foundRts_ = v;
    }
    // Answers 101 to 105 echo the settings; 106, 110, 111 need nothing.
    int code = sb_[1];
    if (code >= 101 && code <= 105 && sb_.size() >= 3) {
      long v = 0;
      for (size_t i = 2; i < sb_.size() && i < 6; ++i) v = v << 8 | sb_[i];
      answers_[code - 101] = v;
    }
  }

  enum class State { Data, Iac, Option, Sb, SbIac };
  enum class Answered { Unknown, Yes, No };

  std::string host_, port_;
  dos::UniqueFd fd_;
  std::string out_;      // escaped bytes not yet taken by the socket
  Pace pace_;  // no pace before a rate is set
  std::optional<PaceClock::time_point> pacedUntil_;  // of the last Write
  std::string pending_;  // data bytes not yet handed to the driver
  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::basic_string<uint8_t> sb_;
  std::bitset<256> answeredDo_, answeredWill_;
  bool accepted_ = false, refused_ = false, wontSeen_ = false;
  bool gotModem_ = false;
  bool lost_ = false;
  int modem_ = 0;
  int deltas_ = 0;
  long answers_[5] = {-1, -1, -1, -1, -1};
  Clock::time_point negotiationEnd_{};
  int purgesUnanswered_ = 0;  // data is dropped while above 0
  Answered purgeAnswered_ = Answered::Unknown;
  uint8_t foundDtr_ = 0, foundRts_ = 0;  // SET-CONTROL values of the lines at open; 0: not told
};

}  // namespace

std::unique_ptr<Link> MakeRfc2217Link(const std::string& host, const std::string& port) {
  return std::make_unique<Rfc2217Link>(host, port);
}

}  // namespace com
