// The stream back end: a connection instead of a port. "stdio" (standard
// input and output) and "fd:N" (descriptor N, a socket as a BBS hands it to
// a door) are inherited; "tcp:HOST:PORT" is made by the door itself, to a
// BBS that listens for its door (its door socket). Each is spoken as a raw
// or a telnet stream.
//
// Carrier is the connection: the lines read DCD, DSR and CTS on while it
// stands and nothing once the peer has closed it (for a terminal: once it
// is hung up). Dropping DTR is the hang-up: the connection is shut down
// (for a socket, for every holder of it, so that a modem gateway on the far
// end hangs up its call); raising it again does nothing. Closing the link
// only gives the descriptor back as it was found (its blocking mode, a
// terminal's settings): the BBS takes its caller back. The door's own TCP
// connection stays up after a close too, until the hang-up or the end of
// the program, as an inherited one does.
//
// A terminal (a BBS's pseudo-terminal, in its cooked mode) is set raw for
// the session: every key as it comes, no echo of the terminal's own, CR as
// CR, no signal from a key, the door's bytes out as they are.
//
// Telnet or raw: a socket or pipe the BBS hands on is its telnet
// connection; a terminal and the door's own TCP connection carry what the
// BBS has decoded already (raw). A ",telnet" or ",raw" after the name says
// it where that guess is wrong.
//
// Telnet (RFC 854, 856, 857, 858): the door answers, it does not start the
// negotiation (the BBS has done that, and a raw stream stays clean). BINARY
// and SUPPRESS-GO-AHEAD are accepted both ways; ECHO is offered (the door
// echoes) but the peer's echo is refused; every other option is refused.
// A state is only answered when it changes, so that two sides never loop:
// an option is refused once, however often it is asked for. The answers wait
// with the output, in a bounded queue: a peer that keeps asking for changes
// without reading the answers ends the connection as a lost carrier does.
// IAC IAC is the data byte 255 and 255 goes out doubled. On both kinds of
// stream CR NUL and CR LF are one CR (Enter). Subnegotiations are skipped.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"
#include "driver/serial/link.h"
#include "driver/serial/tcp.h"
#include "driver/serial/telnet.h"

namespace com {

namespace {

using namespace telnet;

constexpr size_t kOutLimit = 8192;  // escaped output held before refusing more
// Telnet answers held beyond the output: the peer that owes more has not
// read what it asked for.
constexpr size_t kAnswerRoom = 1024;
// Reads of telnet commands alone before Read gives the service pass back
// (a peer that sends nothing else must not hold the port's thread).
constexpr int kCommandReads = 16;
constexpr int kConnectMs = 10000;   // the BBS listens before it starts the door

// ---- the names ----

enum class Speaks { Guess, Telnet, Raw };

struct StreamName {
  enum class Kind { Stdio, Fd, Tcp } kind = Kind::Stdio;
  int fd = -1;
  std::string host, port;
  Speaks speaks = Speaks::Guess;
};

bool ParseStreamName(const std::string& device, StreamName& n, std::string& error) {
  std::string name = device;
  if (const size_t comma = name.rfind(','); comma != std::string::npos) {
    const std::string how = name.substr(comma + 1);
    if (how == "telnet") n.speaks = Speaks::Telnet;
    else if (how == "raw") n.speaks = Speaks::Raw;
    else {
      error = "\"" + how + "\" after the comma: telnet or raw";
      return false;
    }
    name.resize(comma);
  }
  if (name == "stdio") {
    n.kind = StreamName::Kind::Stdio;
    return true;
  }
  if (name.starts_with("fd:")) {
    const std::string digits = name.substr(3);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
      error = "bad descriptor, expected fd:N";
      return false;
    }
    n.kind = StreamName::Kind::Fd;
    n.fd = std::stoi(digits);
    return true;
  }
  if (name.starts_with("tcp:")) {
    n.kind = StreamName::Kind::Tcp;
    return SplitHostPort(name.substr(4), "tcp:host:port", n.host, n.port, error);
  }
  error = "not a connection";
  return false;
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- the door's own TCP connection ----

// Made at the first opening and kept for the program's life: a close of the
// port leaves it to the end of the program, as an inherited one is left to
// the BBS; the hang-up ends it.
struct TcpConnection {
  std::mutex m;
  std::string where;  // host:port
  dos::UniqueFd fd;
  bool hungUp = false;
};

TcpConnection& Tcp() {
  static auto* c = new TcpConnection;  // never destroyed: the end of the program closes it
  return *c;
}

int TcpConnect(const StreamName& n, std::string& error) {
  TcpConnection& c = Tcp();
  std::lock_guard<std::mutex> g(c.m);
  const std::string where = n.host + ":" + n.port;
  if (c.fd && c.where == where) {
    if (!c.hungUp) return c.fd.get();
    error = "the connection to " + where + " was closed";
    return -1;
  }
  dos::UniqueFd fd = ConnectTcp(n.host, n.port, kConnectMs, error);
  if (!fd) return -1;
  c.fd = std::move(fd);
  c.where = where;
  c.hungUp = false;
  return c.fd.get();
}

void TcpHungUp(int fd) {
  TcpConnection& c = Tcp();
  std::lock_guard<std::mutex> g(c.m);
  if (c.fd.get() == fd) c.hungUp = true;
}

// ---- what an ending gives back ----

// The descriptors' modes and a terminal's settings as found, for the forced
// exit after a signal (the BBS goes on with its socket or its terminal):
// published after the values, read by the signal handler.
struct Found {
  std::atomic<int> fd{-1};
  int flags = 0;
  std::atomic<bool> tty{false};
  termios settings{};
};
Found gFound[2];

void EmergencyRestore() {
  for (Found& f : gFound) {
    const int fd = f.fd.load();
    if (fd < 0) continue;
    if (f.tty.load()) tcsetattr(fd, TCSANOW, &f.settings);
    fcntl(fd, F_SETFL, f.flags);
  }
}

void KeepForRestore(int i, int fd, int flags, const termios* settings) {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) dos::AtEmergencyExit(EmergencyRestore);
  gFound[i].fd.store(-1);
  if (fd < 0) return;
  gFound[i].flags = flags;
  gFound[i].tty.store(settings != nullptr);
  if (settings) gFound[i].settings = *settings;
  gFound[i].fd.store(fd);
}

// A terminal's settings for the session: the caller's bytes as they come,
// nothing added or taken away on either side.
termios RawSettings(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

class StreamLink : public Link {
 public:
  StreamLink(StreamName name) : name_(std::move(name)) {
    if (name_.kind == StreamName::Kind::Stdio) in_ = 0, out_ = 1;
    if (name_.kind == StreamName::Kind::Fd) in_ = out_ = name_.fd;
  }
  ~StreamLink() override { Close(); }

  bool Open(const LineSettings&, std::string& error) override {
    if (name_.kind == StreamName::Kind::Tcp) {
      in_ = out_ = TcpConnect(name_, error);
      if (in_ < 0) return false;
    }
    if (fcntl(in_, F_GETFD) < 0 || fcntl(out_, F_GETFD) < 0) {
      error = "no such descriptor";
      return false;
    }
    dos::NoteSessionDescriptor(in_);
    dos::NoteSessionDescriptor(out_);
    inFlags_ = fcntl(in_, F_GETFL);
    outFlags_ = fcntl(out_, F_GETFL);
    if ((inFlags_ & O_ACCMODE) == O_WRONLY || (outFlags_ & O_ACCMODE) == O_RDONLY) {
      error = "the descriptor cannot be read and written";
      return false;
    }
    const bool tty = isatty(in_) == 1;
    telnet_ = name_.speaks == Speaks::Telnet ||
              (name_.speaks == Speaks::Guess && name_.kind != StreamName::Kind::Tcp && !tty);
    // Both sides of a terminal are set raw; a second descriptor of the same
    // terminal (stdio on one) shares its settings.
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? in_ : out_;
      saved_[i] = (i == 0 || out_ != in_) && isatty(fd) == 1 && tcgetattr(fd, &found_[i]) == 0;
      if (i == 1 && saved_[1] && saved_[0] && dos::SameEndpoint(in_, out_)) saved_[1] = false;
    }
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? in_ : out_;
      KeepForRestore(i, i == 1 && out_ == in_ ? -1 : fd, i == 0 ? inFlags_ : outFlags_,
                     saved_[i] ? &found_[i] : nullptr);
      if (saved_[i]) {
        const termios raw = RawSettings(found_[i]);
        tcsetattr(fd, TCSANOW, &raw);
      }
    }
    fcntl(in_, F_SETFL, inFlags_ | O_NONBLOCK);
    if (out_ != in_) fcntl(out_, F_SETFL, outFlags_ | O_NONBLOCK);
    socket_ = IsSocket(out_);
    opened_ = true;
    return true;
  }

  bool Configure(const LineSettings&, std::string&) override { return true; }

  ssize_t Read(uint8_t* buf, size_t n) override {
    if (lost_) return kLinkLost;
    uint8_t raw[1024];
    size_t want = std::min(n, sizeof raw);
    for (int reads = 0;;) {
      ssize_t r = read(in_, raw, want);
      if (r > 0) {
        size_t k = Parse(raw, static_cast<size_t>(r), buf);
        if (!pending_.empty()) Flush();
        if (lost_) return kLinkLost;
        if (k > 0) return static_cast<ssize_t>(k);
        if (++reads == kCommandReads) return kLinkAgain;
        continue;  // only telnet commands: look for data
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lost_ ? kLinkLost : kLinkAgain;
      lost_ = true;  // 0: the peer closed; ECONNRESET, EIO of a hung-up terminal and the like
      return kLinkLost;
    }
  }

  // What came before the open is not a key for the first prompt; telnet
  // commands in it are still answered.
  void DropInput() override {
    uint8_t buf[1024];
    for (int i = 0; i < 64 && !lost_; ++i)
      if (Read(buf, sizeof buf) <= 0) break;
  }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    if (lost_) return kLinkLost;
    if (!pending_.empty()) Flush();
    if (lost_) return kLinkLost;
    size_t k = 0;
    if (pending_.empty()) {
      // Nothing waits before these bytes: they go straight from the
      // driver's ring, in one write as large as what is ready, up to the
      // first byte that needs escaping. What the device does not take now
      // stays in the ring.
      const uint8_t* iac = telnet_ ? static_cast<const uint8_t*>(std::memchr(buf, IAC, n)) : nullptr;
      const size_t plain = iac ? static_cast<size_t>(iac - buf) : n;
      if (plain > 0) {
        const ssize_t r = Put(buf, plain);
        if (r < 0) return kLinkLost;
        k = static_cast<size_t>(r);
        if (k < plain) return static_cast<ssize_t>(k);
      }
    }
    // The rest (from a 255 on, or behind bytes waiting already) is held,
    // escaped, up to the limit, so that the answers' room above it stays
    // theirs.
    while (k < n && pending_.size() < kOutLimit) {
      const uint8_t* iac = telnet_ ? static_cast<const uint8_t*>(std::memchr(buf + k, IAC, n - k)) : nullptr;
      const size_t run = std::min((iac ? static_cast<size_t>(iac - buf) : n) - k, kOutLimit - pending_.size());
      pending_.append(reinterpret_cast<const char*>(buf + k), run);
      k += run;
      if (iac && buf + k == iac && pending_.size() < kOutLimit) {
        pending_.append(2, static_cast<char>(IAC));
        ++k;
      }
    }
    Flush();
    if (lost_) return kLinkLost;
    return static_cast<ssize_t>(k);
  }

  bool WantsWrite() override { return !pending_.empty() && !lost_; }
  void FlushPending() override { Flush(); }

  void SetDtr(bool on) override {
    if (on || lost_ || !opened_) return;
    HangUp();
  }
  void SetRts(bool) override {}
  void SetCtsFlow(bool) override {}
  int ModemLines() override { return lost_ ? 0 : kDcd | kDsr | kCts; }
  int Fd() const override { return in_; }
  int WriteFd() const override { return out_; }
  bool WritesAtOnce() const override { return true; }

  void Close() override {
    if (!opened_) return;
    opened_ = false;
    if (!lost_) Flush();
    GiveBack();
  }

 private:
  // The descriptors as they were found: their modes, a terminal's settings.
  void GiveBack() {
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? in_ : out_;
      if (i == 1 && out_ == in_) continue;
      if (fcntl(fd, F_GETFD) < 0) continue;
      if (saved_[i]) tcsetattr(fd, TCSANOW, &found_[i]);
      fcntl(fd, F_SETFL, i == 0 ? inFlags_ : outFlags_);
    }
    saved_[0] = saved_[1] = false;
    KeepForRestore(0, -1, 0, nullptr);
    KeepForRestore(1, -1, 0, nullptr);
  }

  // Telnet bytes in, data bytes out (never more than came in).
  size_t Parse(const uint8_t* in, size_t n, uint8_t* data) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = in[i];
      switch (state_) {
        case State::Data:
        case State::Cr:
          if (b == IAC && telnet_) {
            state_ = State::Iac;
          } else if (state_ == State::Cr && (b == 0 || b == '\n')) {
            state_ = State::Data;  // CR NUL, CR LF: the CR was the Enter
          } else {
            data[k++] = b;
            state_ = b == '\r' ? State::Cr : State::Data;
          }
          break;
        case State::Iac:
          if (b == IAC) {
            data[k++] = b;
            state_ = State::Data;
          } else if (b >= WILL) {
            verb_ = b;
            state_ = State::Option;
          } else {
            state_ = b == SB ? State::Sb : State::Data;  // NOP, GA, AYT ...: nothing to do
          }
          break;
        case State::Option:
          Negotiate(verb_, b);
          state_ = State::Data;
          break;
        case State::Sb:
          if (b == IAC) state_ = State::SbIac;
          break;
        case State::SbIac:
          state_ = b == SE ? State::Data : State::Sb;
          break;
      }
    }
    return k;
  }

  // An answer, queued with the output. One that finds the queue full even
  // after a flush is owed to a peer that does not read: the connection is
  // given up as lost.
  void Send(uint8_t verb, uint8_t option) {
    if (pending_.size() + 3 > kOutLimit + kAnswerRoom) Flush();
    if (pending_.size() + 3 > kOutLimit + kAnswerRoom) {
      lost_ = true;
      return;
    }
    pending_.push_back(static_cast<char>(IAC));
    pending_.push_back(static_cast<char>(verb));
    pending_.push_back(static_cast<char>(option));
  }

  void Negotiate(uint8_t verb, uint8_t option) {
    switch (verb) {
      case DO:  // the peer asks the door to use the option
        if (option == kBinary || option == kSga || option == kEcho) {
          if (!us_[option]) Send(WILL, option);
          us_[option] = true;
        } else if (!refusedDo_[option]) {
          refusedDo_[option] = true;
          Send(WONT, option);
        }
        break;
      case DONT:
        if (us_[option]) Send(WONT, option);
        us_[option] = false;
        break;
      case WILL:  // the peer offers to use it itself
        if (option == kBinary || option == kSga) {
          if (!him_[option]) Send(DO, option);
          him_[option] = true;
        } else if (!refusedWill_[option]) {
          refusedWill_[option] = true;
          Send(DONT, option);  // the door echoes; the peer must not
        }
        break;
      case WONT:
        if (him_[option]) Send(DONT, option);
        him_[option] = false;
        break;
    }
  }

  // One write of what the device takes now: the bytes taken, 0 when it
  // takes nothing now, -1 when the connection is gone.
  ssize_t Put(const void* b, size_t n) {
    for (;;) {
      const ssize_t r = socket_ ? send(out_, b, n, MSG_NOSIGNAL) : write(out_, b, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      lost_ = true;
      return -1;
    }
  }

  void Flush() {
    while (!pending_.empty() && !lost_) {
      const ssize_t r = Put(pending_.data(), pending_.size());
      if (r <= 0) return;
      pending_.erase(0, static_cast<size_t>(r));
    }
  }

  // Ends the connection for the peer too, after the descriptors have their
  // modes (and a terminal its settings) back; the descriptors stay valid (a
  // socket shut down, anything else replaced by /dev/null) so that nothing
  // later opened takes their numbers.
  void HangUp() {
    Flush();
    lost_ = true;
    pending_.clear();
    GiveBack();
    for (int fd : {in_, out_}) {
      if (IsSocket(fd)) {
        shutdown(fd, SHUT_RDWR);
        TcpHungUp(fd);
      } else {
        const dos::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null) dup2(null.get(), fd);
      }
    }
  }

  enum class State { Data, Cr, Iac, Option, Sb, SbIac };

  StreamName name_;
  int in_ = -1, out_ = -1;
  int inFlags_ = 0, outFlags_ = 0;
  bool saved_[2] = {};
  termios found_[2] = {};
  bool opened_ = false;
  bool socket_ = false;
  bool telnet_ = true;
  bool lost_ = false;
  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::bitset<256> us_, him_;                 // options on, the door's side and the peer's
  std::bitset<256> refusedDo_, refusedWill_;  // refused once: never answered again
  std::string pending_;
};

}  // namespace

bool IsStreamDevice(const std::string& device) {
  StreamName n;
  std::string error;
  return (device.starts_with("stdio") || device.starts_with("fd:") || device.starts_with("tcp:")) &&
         ParseStreamName(device, n, error);
}

bool StreamReachable(const std::string& device, std::string& error) {
  StreamName n;
  if (!ParseStreamName(device, n, error)) return false;
  switch (n.kind) {
    case StreamName::Kind::Stdio:
      if (fcntl(0, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0) {
        error = "standard input or output is closed";
        return false;
      }
      return true;
    case StreamName::Kind::Fd:
      if (fcntl(n.fd, F_GETFD) < 0) {
        error = "descriptor " + std::to_string(n.fd) + " is not open";
        return false;
      }
      return true;
    case StreamName::Kind::Tcp:
      return true;  // the connection itself is made by ComOpen
  }
  return false;
}

void HangUpStream(const std::string& device) {
  StreamName n;
  std::string error;
  if (!ParseStreamName(device, n, error)) return;
  if (n.kind == StreamName::Kind::Tcp) {
    TcpConnection& c = Tcp();
    std::lock_guard<std::mutex> g(c.m);
    if (c.fd && c.where == n.host + ":" + n.port) {
      shutdown(c.fd.get(), SHUT_RDWR);
      c.hungUp = true;
    }
    return;
  }
  // A socket is ended for every holder of it; a terminal or pipe is the
  // BBS's to end when the door has gone.
  for (const int fd : {n.kind == StreamName::Kind::Fd ? n.fd : 0, n.kind == StreamName::Kind::Fd ? n.fd : 1})
    if (IsSocket(fd)) shutdown(fd, SHUT_RDWR);
}

void ForgetStreams() {
  TcpConnection& c = Tcp();
  std::lock_guard<std::mutex> g(c.m);
  c.fd.reset();
  c.where.clear();
  c.hungUp = false;
}

std::unique_ptr<Link> MakeStreamLink(const std::string& device, std::string& error) {
  StreamName n;
  if (!ParseStreamName(device, n, error)) return nullptr;
  return std::make_unique<StreamLink>(std::move(n));
}

}  // namespace com
