// The stream back end: a connection the program inherits instead of a port
// ("stdio": standard input and output; "fd:N": descriptor N, a socket as a
// BBS hands it to a door), spoken as a raw or telnet stream.
//
// Carrier is the connection: the lines read DCD, DSR and CTS on while it
// stands and nothing once the peer has closed it. Dropping DTR is the
// hang-up: the connection is shut down (for a socket, for every holder of
// it, so that a modem gateway on the far end hangs up its call); raising it
// again does nothing. Closing the link only gives the descriptor back as it
// was found (its blocking mode): the BBS takes its caller back.
//
// Telnet (RFC 854, 856, 857, 858): the door answers, it does not start the
// negotiation (the BBS has done that, and a raw stream stays clean). BINARY
// and SUPPRESS-GO-AHEAD are accepted both ways; ECHO is offered (the door
// echoes) but the peer's echo is refused; every other option is refused.
// A state is only answered when it changes, so that two sides never loop:
// an option is refused once, however often it is asked for. The answers wait
// with the output, in a bounded queue: a peer that keeps asking for changes
// without reading the answers ends the connection as a lost carrier does.
// IAC IAC is the data byte 255 and 255 goes out doubled; CR NUL and CR LF
// are one CR (Enter). Subnegotiations are skipped.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <string>

#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"
#include "driver/serial/link.h"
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

// The descriptors' modes as found, for the forced exit after a signal (the
// BBS goes on with its socket): fd and flags of both sides, -1 when none.
std::atomic<int> gRestoreFd[2] = {-1, -1};
std::atomic<int> gRestoreFlags[2] = {0, 0};

void EmergencyRestore() {
  for (int i = 0; i < 2; ++i) {
    const int fd = gRestoreFd[i].load();
    if (fd >= 0) fcntl(fd, F_SETFL, gRestoreFlags[i].load());
  }
}

void KeepForRestore(int in, int inFlags, int out, int outFlags) {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) dos::AtEmergencyExit(EmergencyRestore);
  gRestoreFlags[0].store(inFlags);
  gRestoreFlags[1].store(outFlags);
  gRestoreFd[0].store(in);
  gRestoreFd[1].store(out);
}

bool IsSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

class StreamLink : public Link {
 public:
  StreamLink(int in, int out) : in_(in), out_(out) {}
  ~StreamLink() override { Close(); }

  bool Open(const LineSettings&, std::string& error) override {
    if (fcntl(in_, F_GETFD) < 0 || fcntl(out_, F_GETFD) < 0) {
      error = "no such descriptor";
      return false;
    }
    inFlags_ = fcntl(in_, F_GETFL);
    outFlags_ = fcntl(out_, F_GETFL);
    if ((inFlags_ & O_ACCMODE) == O_WRONLY || (outFlags_ & O_ACCMODE) == O_RDONLY) {
      error = "the descriptor cannot be read and written";
      return false;
    }
    fcntl(in_, F_SETFL, inFlags_ | O_NONBLOCK);
    if (out_ != in_) fcntl(out_, F_SETFL, outFlags_ | O_NONBLOCK);
    socket_ = IsSocket(out_);
    KeepForRestore(in_, inFlags_, out_, outFlags_);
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
      lost_ = true;  // 0: the peer closed; ECONNRESET and the like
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
    if (pending_.size() >= kOutLimit) {
      Flush();
      if (lost_) return kLinkLost;
      if (pending_.size() >= kOutLimit) return kLinkAgain;
    }
    // Up to the limit, so that the answers' room above it stays theirs.
    size_t k = 0;
    for (; k < n && pending_.size() < kOutLimit; ++k) {
      pending_.push_back(static_cast<char>(buf[k]));
      if (buf[k] == IAC) pending_.push_back(static_cast<char>(IAC));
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

  void Close() override {
    if (!opened_) return;
    opened_ = false;
    if (!lost_) Flush();
    if (fcntl(in_, F_GETFD) >= 0) fcntl(in_, F_SETFL, inFlags_);
    if (out_ != in_ && fcntl(out_, F_GETFD) >= 0) fcntl(out_, F_SETFL, outFlags_);
    KeepForRestore(-1, 0, -1, 0);
  }

 private:
  // Telnet bytes in, data bytes out (never more than came in).
  size_t Parse(const uint8_t* in, size_t n, uint8_t* data) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = in[i];
      switch (state_) {
        case State::Data:
        case State::Cr:
          if (b == IAC) {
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

  void Flush() {
    while (!pending_.empty() && !lost_) {
      ssize_t r = socket_ ? send(out_, pending_.data(), pending_.size(), MSG_NOSIGNAL)
                          : write(out_, pending_.data(), pending_.size());
      if (r > 0) {
        pending_.erase(0, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      lost_ = true;
    }
  }

  // Ends the connection for the peer too; the descriptors stay valid (a
  // socket shut down, anything else replaced by /dev/null) so that nothing
  // later opened takes their numbers.
  void HangUp() {
    Flush();
    lost_ = true;
    pending_.clear();
    for (int fd : {in_, out_}) {
      if (IsSocket(fd)) {
        shutdown(fd, SHUT_RDWR);
      } else {
        const dos::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null) dup2(null.get(), fd);
      }
    }
  }

  enum class State { Data, Cr, Iac, Option, Sb, SbIac };

  int in_, out_;
  int inFlags_ = 0, outFlags_ = 0;
  bool opened_ = false;
  bool socket_ = false;
  bool lost_ = false;
  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::bitset<256> us_, him_;                 // options on, the door's side and the peer's
  std::bitset<256> refusedDo_, refusedWill_;  // refused once: never answered again
  std::string pending_;
};

// "fd:N" with N a plain decimal number.
bool ParseFd(const std::string& device, int& fd) {
  const std::string n = device.substr(3);
  if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return false;
  fd = std::stoi(n);
  return true;
}

}  // namespace

bool IsStreamDevice(const std::string& device) { return device == "stdio" || device.starts_with("fd:"); }

bool StreamReachable(const std::string& device, std::string& error) {
  int fd = 0;
  if (device == "stdio") {
    if (fcntl(0, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0) {
      error = "standard input or output is closed";
      return false;
    }
    return true;
  }
  if (!ParseFd(device, fd)) {
    error = "bad descriptor, expected fd:N";
    return false;
  }
  if (fcntl(fd, F_GETFD) < 0) {
    error = "descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  return true;
}

std::unique_ptr<Link> MakeStreamLink(const std::string& device, std::string& error) {
  if (device == "stdio") return std::make_unique<StreamLink>(0, 1);
  int fd = 0;
  if (!ParseFd(device, fd)) {
    error = "bad descriptor, expected fd:N";
    return nullptr;
  }
  return std::make_unique<StreamLink>(fd, fd);
}

}  // namespace com
