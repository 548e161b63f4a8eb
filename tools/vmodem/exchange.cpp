// The exchange: call set-up and tear-down between lines, data pacing, the
// sockets and the one poll() loop that drives it all.
#include "tools/vmodem/exchange.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmodem {

namespace {

// Socket buffers kept small so that a DTE that stops reading, or one that
// writes faster than the line, is held back by TCP soon, as by a real UART.
constexpr int kSocketBuffer = 8192;
// Pacing hands over bytes in batches of about this long, not byte by byte.
constexpr double kPaceTick = 0.010;
// A line silent for longer than this plus one tick starts afresh (no burst
// of saved-up time).
constexpr double kPaceSlack = 0.020;
// Output waiting for a DTE beyond which vmodem stops reading from it.
constexpr size_t kMaxOutput = 65536;

}  // namespace

const char* KindName(Kind kind) {
  // There is no default label, so a compiler can warn when a new kind is added without a name.
  // kRaw leaves the switch to reach the return at the end, which also serves any value outside the
  // enum.
  switch (kind) {
    case Kind::kRfc2217: return "rfc2217";
    case Kind::kGateway: return "gateway";
    case Kind::kRaw: break;
  }
  return "raw";
}

std::optional<std::string> DialDigits(std::string_view text) {
  // Keeps digits, * and #, and drops dial modifiers and punctuation, so "T 555-12" gives "55512".
  // Any other character rejects the whole text. A text of modifiers alone gives an empty string,
  // which is not the same as nullopt. A comma or W causes no pause here.
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
      digits.push_back(c);
    } else if (std::strchr("TtPpWwRr@!,;-_ ()./", c) == nullptr || c == '\0') {
      // A NUL needs its own test because strchr also finds the terminator of the list and would
      // let it pass as punctuation.
      return std::nullopt;
    }
  }
  return digits;
}

Exchange::Exchange(std::vector<LineSpec> specs, double ring_interval_seconds)
    : ring_interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(ring_interval_seconds))),
      epoch_(Clock::now()) {
  // Lines refer to each other through peer_ and keep a reference to this exchange, so each is
  // allocated on its own and its address stays put when the vector grows.
  for (auto& spec : specs) lines_.push_back(std::make_unique<Line>(*this, std::move(spec)));
}

Exchange::~Exchange() = default;

// Pacing needs fractions of a byte time, so it counts in floating-point seconds from the start of
// the exchange. PumpDeadline converts back with the same epoch.
double Exchange::Seconds(Time t) const { return std::chrono::duration<double>(t - epoch_).count(); }

std::optional<std::string> Exchange::Configure() {
  // Runs each line's start commands through the normal command interpreter. The first one refused
  // ends the whole set-up with a message, and whatever was applied before it stays applied.
  const Time now = Clock::now();
  for (auto& line : lines_) {
    std::string_view all = line->spec_.commands;
    while (!all.empty()) {
      // Commands are separated by semicolons. Without one, cut is npos and substr takes all that
      // is left, after which the loop ends.
      size_t cut = all.find(';');
      std::string_view piece = all.substr(0, cut);
      all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (piece.empty()) continue;
      // The AT is optional, in either case, and one is removed per piece: "ATE0; V1" runs E0 and
      // then V1.
      if (piece.size() >= 2 && (piece[0] == 'A' || piece[0] == 'a') && (piece[1] == 'T' || piece[1] == 't'))
        piece.remove_prefix(2);
      // Execute returns an optional, and an empty one also differs from kOk. A command that yields
      // no result is thus refused like one that yields another.
      std::optional<Result> r = line->Execute(piece, true, now);
      if (r != Result::kOk)
        return "line " + line->spec_.number + ": start command \"" + std::string(piece) +
               "\" is not accepted (only settings, no ATD/ATA/ATO)";
    }
    line->stored_ = line->profile_;  // ATZ comes back to the start settings
    if (!line->spec_.commands.empty()) line->Log("start commands applied: " + line->spec_.commands);
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::Listen() {
  // Opens one loopback listener per line and stops at the first failure. Listeners opened by then
  // stay in their lines.
  for (auto& line : lines_) {
    if (line->spec_.kind == Kind::kGateway) {
      // Nothing to listen on: PORT is where the answered calls go.
      line->port_ = line->spec_.port;
      line->Log("gateway to 127.0.0.1:" + std::to_string(line->port_) + ", " + std::to_string(line->spec_.rate) +
                " bit/s");
      continue;
    }
    // The descriptor is owned from the start, so each error return below closes it.
    dos::UniqueFd owned(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!owned) return std::string("socket: ") + std::strerror(errno);
    const int fd = owned.get();
    // Buffer sizes go on the listening socket before listen(), because accepted connections
    // inherit them and the receive window is settled during the handshake.
    int one = 1, size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(line->spec_.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
      std::string err = std::strerror(errno);
      return "line " + line->spec_.number + ": cannot listen on 127.0.0.1:" + std::to_string(line->spec_.port) +
             ": " + err;
    }
    // With port 0 the kernel picks a free one, so the real number is read back. ReadyText and the
    // log need that one, not the one in the spec.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    line->listen_fd_ = std::move(owned);
    line->port_ = ntohs(addr.sin_port);
    line->Log(std::string(KindName(line->spec_.kind)) + " port 127.0.0.1:" + std::to_string(line->port_) + ", " +
              std::to_string(line->spec_.rate) + " bit/s");
  }
  return std::nullopt;
}

std::string Exchange::ReadyText() const {
  std::string out;
  // Must run after Listen, which fills in port_. For a gateway the port shown is the one it
  // connects to, as it has no listener.
  for (auto& line : lines_)
    out += line->spec_.number + " " + KindName(line->spec_.kind) + " 127.0.0.1:" + std::to_string(line->port_) + "\n";
  return out;
}

Line* Exchange::Find(const std::string& digits) {
  // Compares digits alone, so callers pass text already reduced to digits. If two lines share a
  // number the first in order gets the call.
  for (auto& line : lines_)
    if (line->spec_.digits == digits) return line.get();
  return nullptr;
}

// --- Calls ------------------------------------------------------------------

void Exchange::Dial(Line& caller, const std::string& digits, Time now) {
  caller.Log("dialling " + digits);
  Line* callee = Find(digits);
  if (callee == &caller) {
    caller.Say(Result::kBusy);
    return;
  }
  if (callee && callee->call_ != CallState::kIdle) {
    callee->Log("busy: call from " + caller.spec_.number + " refused");
    caller.Say(Result::kBusy);
    return;
  }
  // Whatever follows the CR (an LF, in this read or a later one) comes while
  // the modem dials: a key that aborts the call, as on a real modem, whose
  // serial line knows nothing of reads.
  caller.call_ = CallState::kDialing;
  caller.peer_ = callee;
  caller.s7_deadline_ = now + std::chrono::seconds(caller.profile_.s[7]);
  if (!callee) {
    caller.Log("no line has number " + digits);
    return;
  }
  callee->call_ = CallState::kRinging;
  callee->peer_ = &caller;
  callee->profile_.s[1] = 0;
  callee->Log("incoming call from " + caller.spec_.number);
  Ring(*callee, now);
}

void Exchange::Ring(Line& line, Time now) {
  // The count stops at 255, because wrapping to 0 in the 8-bit register would put it below S0
  // again.
  line.profile_.s[1] = static_cast<uint8_t>(std::min(255, line.profile_.s[1] + 1));
  line.ri_ = true;
  // RI stays on for two seconds or half the ring interval, whichever is shorter: 2 s for an
  // interval of 6 s, 0.5 s for one of 1 s. It therefore drops before the next ring raises it.
  line.ri_off_ = now + std::min<std::chrono::nanoseconds>(std::chrono::seconds(2), ring_interval_ / 2);
  line.next_ring_ = now + ring_interval_;
  // RING is said before the answer is tried, so the DTE sees it ahead of CONNECT.
  line.Say(Result::kRing);
  const int s0 = line.profile_.s[0];
  // A line with DTR low doesn't auto-answer unless its DTR mode is 0. With S0=2 the first ring
  // leaves S1 at 1 and the second one answers. A gateway takes the first ring whatever S0 and DTR
  // say.
  const bool dtr_ok = line.dtr_ || line.profile_.dtr_mode == 0;
  if (line.spec_.kind == Kind::kGateway) {
    line.Log("gateway answers");
    Answer(line, now);
  } else if (s0 > 0 && line.profile_.s[1] >= s0 && dtr_ok) {
    line.Log("auto-answer after " + std::to_string(line.profile_.s[1]) + " ring(s)");
    Answer(line, now);
  }
}

void Exchange::Answer(Line& line, Time now) {
  line.drop_rest_of_read_ = true;
  Line* caller = line.peer_;
  // With no incoming call nothing is connected. The test also keeps a second answer from
  // connecting a call that is already up.
  if (line.call_ != CallState::kRinging || !caller) return;
  Connect(*caller, line, now);
}

void Exchange::Connect(Line& caller, Line& callee, Time now) {
  // The call runs at the slower of the two rates: 2400 and 9600 bit/s give 2400 in both
  // directions.
  const long rate = std::min(caller.spec_.rate, callee.spec_.rate);
  // Both ends start alike. Ring and S7 timers are stopped so that none fires into the call, old
  // bytes in tx_ are dropped so that the other side doesn't receive them, and next_free_ is set to
  // now so that the first byte may leave at once.
  for (Line* l : {&caller, &callee}) {
    l->call_ = CallState::kConnected;
    l->online_ = true;
    l->connect_rate_ = rate;
    l->s7_deadline_.reset();
    l->next_ring_.reset();
    l->ri_off_.reset();
    l->ri_ = false;
    l->escape_deadline_.reset();
    l->plus_count_ = 0;
    l->last_rx_ = now;
    l->tx_.clear();
    l->next_free_ = Seconds(now);
  }
  caller.peer_ = &callee;
  callee.peer_ = &caller;
  caller.Log("connected to " + callee.spec_.number);
  callee.Log("connected to " + caller.spec_.number);
  caller.Say(Result::kConnect);
  callee.Say(Result::kConnect);
  // Gateways are opened last, because a refused connection runs EndCall, which needs both ends
  // connected and linked. That also clears the other end, so the state is tested again before a
  // second gateway is opened. The caller then sees CONNECT followed by NO CARRIER.
  for (Line* l : {&caller, &callee})
    if (l->spec_.kind == Kind::kGateway && l->call_ == CallState::kConnected) OpenGateway(*l, now);
}

void Exchange::OpenGateway(Line& line, Time now) {
  (void)now;
  // The socket is blocking for the connect, so success or failure is known on the next line. It
  // becomes non-blocking further down, before the poll loop uses it.
  dos::UniqueFd owned(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(line.spec_.port));
  // On loopback a connect is answered at once: accepted or refused.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // The text is taken before the socket is closed, as close() may change errno.
    const std::string err = std::strerror(errno);
    owned.reset();
    line.Log("gateway: no connection to 127.0.0.1:" + std::to_string(line.spec_.port) + ": " + err);
    EndCall(line, "the BBS did not take the call");
    return;
  }
  int one = 1, size = kSocketBuffer;
  // Pacing already hands over small batches on time. Nagle's algorithm would hold them back and
  // join them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  line.dte_fd_ = std::move(owned);
  line.ResetSession();
  line.Log("gateway: call connected to 127.0.0.1:" + std::to_string(line.spec_.port));
}

void Exchange::ClearCall(Line& line) {
  // If CloseDte got here first the descriptor is already gone and this block is skipped. Otherwise
  // the queue gets one send without waiting, and what the socket doesn't take is lost.
  if (line.spec_.kind == Kind::kGateway && line.dte_fd_) {
    // The call is over: so is the BBS's connection (what is queued goes first).
    if (!line.outq_.empty()) (void)!send(line.dte_fd_.get(), line.outq_.data(), line.outq_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    line.dte_fd_.reset();
    line.outq_.clear();
    line.Log("gateway: TCP connection closed (call ended)");
  }
  line.call_ = CallState::kIdle;
  // Just this end is unlinked. A caller that has to clear the other end too must save peer_ first,
  // as EndCall does.
  line.peer_ = nullptr;
  line.online_ = false;
  line.s7_deadline_.reset();
  line.next_ring_.reset();
  line.ri_off_.reset();
  line.escape_deadline_.reset();
  line.ri_ = false;
  line.plus_count_ = 0;
  line.profile_.s[1] = 0;
  // Bytes still waiting for their turn on the line are dropped with the call.
  line.tx_.clear();
}

void Exchange::EndCall(Line& line, const char* why) {
  // Saved here because ClearCall sets peer_ to null.
  Line* peer = line.peer_;
  switch (line.call_) {
    case CallState::kConnected:
      line.Log(std::string("hang-up (") + why + ")");
      // The line that hangs up gets no result code from here, while the other end is told NO
      // CARRIER. If that end is a gateway, ClearCall also closes its TCP connection.
      ClearCall(line);
      if (peer) {
        ClearCall(*peer);
        peer->Log("carrier lost: " + line.spec_.number + " hung up");
        peer->Say(Result::kNoCarrier);
      }
      break;
    case CallState::kDialing:
      line.Log(std::string("call abandoned (") + why + ")");
      // The peer is null when the number was unknown. The other tests make sure that just the line
      // ringing for this caller is silenced.
      if (peer && peer->call_ == CallState::kRinging && peer->peer_ == &line) {
        ClearCall(*peer);
        peer->Log("ringing stopped");
      }
      ClearCall(line);
      break;
    case CallState::kOffHook:
      line.Log("on hook");
      ClearCall(line);
      break;
    case CallState::kIdle:
    // A ringing line has no call of its own to end. Its ringing stops when the caller gives up or
    // when it answers.
    case CallState::kRinging:
      break;
  }
}

// --- Timers and pacing --------------------------------------------------------

void Exchange::RunTimers(Time now) {
  for (auto& p : lines_) {
    Line& l = *p;
    // Each timer is cleared or moved on when it fires, otherwise NextDeadline would return the
    // same past time and the loop would spin.
    if (l.ri_ && l.ri_off_ && *l.ri_off_ <= now) {
      l.ri_ = false;
      l.ri_off_.reset();
    }
    // Ring sets the next ring from now, so a late loop rings once and doesn't catch up. It may
    // also connect the line, so the tests below look at the state afresh.
    if (l.call_ == CallState::kRinging && l.next_ring_ && *l.next_ring_ <= now) Ring(l, now);
    if (l.call_ == CallState::kDialing && l.s7_deadline_ && *l.s7_deadline_ <= now) {
      l.Log("no carrier within S7");
      // The call is taken down first, which also stops the other line's ringing. NO ANSWER is then
      // said from an idle line.
      EndCall(l, "S7 time-out");
      l.Say(Result::kNoAnswer);
    }
    // The deadline is cleared whatever the state, but only a connected line that is online changes
    // to command mode. The call and both peer_ links stay as they are.
    if (l.escape_deadline_ && *l.escape_deadline_ <= now) {
      l.escape_deadline_.reset();
      l.plus_count_ = 0;
      if (l.call_ == CallState::kConnected && l.online_) {
        l.online_ = false;
        l.Log("escape: command mode, call held");
        l.Say(Result::kOk);
      }
    }
  }
}

void Exchange::Pump(Line& from, Time now) {
  if (from.call_ != CallState::kConnected || !from.peer_ || from.tx_.empty()) return;
  Line& to = *from.peer_;
  // While the other side can't take data the bytes wait in tx_.
  if (!to.Deliverable()) return;
  // A byte costs ten bits on the line, as with start bit, eight data bits and stop bit, so 2400
  // bit/s is 240 bytes per second.
  const double bps = from.connect_rate_ / 10.0;
  const double t = Seconds(now);
  // After a pause of more than 30 ms the line's clock is set to now. Without this the idle time
  // would count as credit and go out as one burst.
  if (from.next_free_ < t - kPaceTick - kPaceSlack) from.next_free_ = t;
  if (from.next_free_ > t) return;
  // The extra one is the byte due at next_free_ itself. At 240 bytes per second and 10 ms past it,
  // floor(2.4) + 1 = 3 bytes may go.
  size_t allowed = static_cast<size_t>(std::floor((t - from.next_free_) * bps)) + 1;
  // The receiver's queue is filled up to 8192 bytes. When it is full one byte still goes per call,
  // so n is at least 1 and the line's clock moves on.
  size_t room = 8192 - std::min<size_t>(8192, to.outq_.size());
  size_t n = std::min({allowed, from.tx_.size(), std::max<size_t>(room, 1)});
  std::string bytes;
  from.tx_.PopTo(bytes, n);
  to.DteData(bytes);
  // Advances from the old value and not from now, so a late wake-up doesn't lower the average
  // rate. Three bytes at 240 per second add 12.5 ms.
  from.next_free_ += static_cast<double>(bytes.size()) / bps;
}

std::optional<Time> Exchange::PumpDeadline(const Line& from) const {
  // These are the conditions under which Pump does nothing. A deadline given here that Pump then
  // ignored would make the loop spin.
  if (from.call_ != CallState::kConnected || !from.peer_ || from.tx_.empty() || !from.peer_->Deliverable())
    return std::nullopt;
  const double bps = from.connect_rate_ / 10.0;
  // Waits until a whole batch is due. At 2400 bit/s that is floor(2.4) = 2 bytes, and the second
  // is due 1/240 s after next_free_. At 300 bit/s the batch would round to 0, so it is raised to
  // 1.
  const double batch = std::max(1.0, std::floor(bps * kPaceTick));
  const double at = from.next_free_ + (batch - 1) / bps;
  return epoch_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

std::optional<Time> Exchange::NextDeadline() const {
  // Returns the earliest deadline, or nothing when the loop may sleep until a socket wakes it.
  // Each test matches one in RunTimers, so a leftover time that no timer would act on is not
  // counted.
  std::optional<Time> next;
  auto consider = [&](const std::optional<Time>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (auto& p : lines_) {
    const Line& l = *p;
    if (l.ri_) consider(l.ri_off_);
    if (l.call_ == CallState::kRinging) consider(l.next_ring_);
    if (l.call_ == CallState::kDialing) consider(l.s7_deadline_);
    consider(l.escape_deadline_);
    consider(PumpDeadline(l));
  }
  return next;
}

// --- Sockets ------------------------------------------------------------------

void Exchange::Accept(Line& line) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  dos::UniqueFd owned(accept4(line.listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  // The client may be gone again by now. The listener is non-blocking, so this returns and doesn't
  // wait for another one.
  if (!owned) return;
  const int fd = owned.get();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (line.dte_fd_) {
    // What the old DTE sent before it let go is still carried out: a door
    // puts DTR back as it leaves, and the BBS connects again at once.
    const Time now = Clock::now();
    // Sixteen reads bound the time given to the old connection. ReadDte may close it itself, hence
    // the second look at dte_fd_, and CloseDte below then does nothing.
    for (int k = 0; k < 16 && line.dte_fd_ && ReadDte(line, now); ++k) {
    }
    CloseDte(line, "replaced by a new connection");
  }
  // Goes in after the old connection is closed, because CloseDte would otherwise close the new
  // socket and clear its state.
  line.dte_fd_ = std::move(owned);
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  line.Log(std::string("DTE connected from ") + host + ":" + std::to_string(ntohs(addr.sin_port)));
  line.ResetSession();
}

void Exchange::CloseDte(Line& line, const char* why) {
  if (!line.dte_fd_) return;
  // The descriptor is released before EndCall is reached, so ClearCall finds no gateway socket and
  // doesn't send or log a second time.
  line.dte_fd_.reset();
  line.outq_.clear();
  if (line.decoder_.InSubnegotiation()) line.Log("half a subnegotiation dropped");
  // A fresh decoder keeps half a telnet command from the old connection from being completed by
  // the first bytes of the next.
  line.decoder_ = telnet::Decoder();
  line.comport_ = false;
  if (line.spec_.kind == Kind::kGateway) {
    // The BBS let the connection go: the gateway hangs up.
    line.Log(std::string("gateway: TCP connection closed (") + why + ")");
    EndCall(line, "the BBS closed the connection");
    return;
  }
  line.Log(std::string("DTE disconnected (") + why + "); modem and call unchanged");
}

bool Exchange::ReadDte(Line& line, Time now) {
  const size_t want = line.ReadRoom();
  // With no room the bytes stay in the kernel's buffer, and once that fills TCP holds the sender
  // back.
  if (want == 0) return false;
  char buf[4096];
  ssize_t n = recv(line.dte_fd_.get(), buf, std::min(want, sizeof buf), 0);
  if (n == 0) {
    CloseDte(line, "closed by the DTE");
    return false;
  }
  if (n < 0) {
    // No data yet or an interrupted call leaves the connection open. Other errors close it, and on
    // a gateway that also hangs up the call.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CloseDte(line, std::strerror(errno));
    return false;
  }
  (void)now;
  // Answer also runs from the ring timer, outside any read, and leaves this flag set. Cleared
  // here, it can't swallow the first data that comes in afterwards.
  line.drop_rest_of_read_ = false;
  std::string_view bytes(buf, static_cast<size_t>(n));
  // Telnet decoding is for RFC 2217 lines. Raw and gateway bytes go through unchanged, 0xFF
  // included. Both handlers work on buf, which is gone when this method returns.
  if (line.spec_.kind == Kind::kRfc2217)
    line.decoder_.Feed(bytes, line);
  else
    line.OnData(bytes);
  line.drop_rest_of_read_ = false;
  return true;
}

void Exchange::FlushDte(Line& line) {
  // CloseDte at the end of the loop clears dte_fd_ and the queue, which is what ends the loop
  // after an error.
  while (line.dte_fd_ && !line.outq_.empty()) {
    ssize_t n = send(line.dte_fd_.get(), line.outq_.data(), line.outq_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      line.outq_.erase(0, static_cast<size_t>(n));
      continue;
    }
    // The rest stays queued, and Run then asks for POLLOUT until the socket takes more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    CloseDte(line, n < 0 ? std::strerror(errno) : "write failed");
  }
}

bool Exchange::Run(int signal_fd) {
  // One entry per open socket only: the listening ports and the DTEs that
  // are connected. `owner` says whose each entry is (-1: the signal).
  std::vector<pollfd> fds;
  struct Owner {
    Line* line;
    bool listening;
  };
  std::vector<Owner> owner;
  // The order matters: timers change call states, Pump moves data into output queues,
  // NotifyChanges can add to them, and the flush comes last so that the results leave before
  // poll() sleeps.
  while (true) {
    // Everything that is due, then the answers it produced.
    Time now = Clock::now();
    RunTimers(now);
    for (auto& l : lines_) Pump(*l, now);
    for (auto& l : lines_) l->NotifyChanges();
    for (auto& l : lines_) FlushDte(*l);

    int timeout = -1;
    if (std::optional<Time> next = NextDeadline()) {
      // Rounded up, because rounding down would wake the loop just before the deadline, find
      // nothing due and spin with a timeout of 0. The clamp turns past deadlines into 0 and keeps
      // the value within an int.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
    }

    // Both lists are rebuilt each turn, since connections come and go. They are filled in step, so
    // fds[k] belongs to owner[k], and the signal is at index 0.
    fds.clear();
    owner.clear();
    fds.push_back({signal_fd, POLLIN, 0});
    owner.push_back({nullptr, false});
    for (auto& l : lines_) {
      // A gateway has no listening socket. poll() passes over entries with a negative descriptor.
      fds.push_back({l->listen_fd_.get(), POLLIN, 0});
      owner.push_back({l.get(), true});
      if (!l->dte_fd_) continue;
      // With no events asked for, poll() still reports POLLHUP and POLLERR, so a connection that
      // breaks while held back is noticed.
      short events = 0;
      // A DTE that sends but never reads (echo, telnet replies) waits
      // until it takes what it was sent.
      if (l->ReadRoom() > 0 && l->outq_.size() < kMaxOutput) events |= POLLIN;
      if (!l->outq_.empty()) events |= POLLOUT;
      fds.push_back({l->dte_fd_.get(), events, 0});
      owner.push_back({l.get(), false});
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vmodem: poll: %s\n", std::strerror(errno));
      return false;
    }
    // A signal ends the loop before any socket is served and returns true. False is kept for a
    // failing poll().
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) > 0)
        std::fprintf(stderr, "vmodem: signal %u, exchange closed\n", info.ssi_signo);
      return true;
    }
    // poll() may have slept for up to a minute, so the time from the top of the loop is stale.
    now = Clock::now();
    // New connections first: a DTE that connected before another line's
    // data arrived must not miss what that data sets off (a RING).
    for (size_t k = 1; k < fds.size(); ++k)
      if (owner[k].listening && (fds[k].revents & POLLIN)) Accept(*owner[k].line);
    for (size_t k = 1; k < fds.size(); ++k) {
      if (owner[k].listening) continue;
      Line& l = *owner[k].line;
      const pollfd& dp = fds[k];
      // Accept, or the handling of an earlier entry, may have closed or replaced this connection
      // since poll(). Its events must then not be applied to the new one.
      if (dp.fd == l.dte_fd_.get()) {
        if (dp.revents & POLLOUT) FlushDte(l);
        // Readable data goes first, so what was sent just before a hang-up is still taken. The end
        // of the stream shows up in a later read.
        if (l.dte_fd_ && (dp.revents & POLLIN)) {
          ReadDte(l, now);
        } else if (l.dte_fd_ && (dp.revents & (POLLHUP | POLLERR))) {
          CloseDte(l, "connection lost");
        }
      }
    }
  }
}

}  // namespace vmodem
