// Test harness for vmodem: runs the real program, talks to its ports over
// TCP, and carries a small RFC 2217 client of its own (independent of the
// server's decoder, so a fault there cannot hide itself).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time-outs are generous: the tests must pass on a loaded machine.
inline constexpr auto kWait = 10s;

inline std::string VmodemPath() { return std::string(VERIDIAL_BIN_DIR) + "/vmodem"; }

// Result of running vmodem to its end.
struct Outcome {
  int status = -1;  // exit code, or -1 if killed
  std::string out, err;
};

// Runs vmodem with args to completion (for argument errors), stdin closed.
Outcome RunToEnd(const std::vector<std::string>& args);

// A running exchange: started with the given arguments, ports read from
// its ready lines, ended with SIGTERM.
class Exchange {
 public:
  explicit Exchange(const std::vector<std::string>& args);
  ~Exchange();
  int Port(const std::string& number) const;
  // Sends the signal and returns the exit code (-1: did not end by itself).
  int Stop(int signal = SIGTERM);
  // The log so far (standard error).
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::map<std::string, int> ports_;
  std::vector<std::string> ready_kinds_;
};

// A plain TCP connection with a receive buffer.
class Conn {
 public:
  explicit Conn(int port);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(const std::string& bytes);
  // Reads until the buffer holds text (returns true) or the time-out passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kWait);
  // Reads whatever arrives within the time given.
  void Drain(std::chrono::milliseconds time);
  // Reads until the peer closes (true) or the time-out passes.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait);
  std::string& buffer() { return buf_; }
  void Clear() { buf_.clear(); }
  void Close();

 protected:
  // Reads once (up to the deadline); false on time-out or close.
  bool ReadSome(Clock::time_point deadline);
  virtual void Absorb(const char* data, size_t n) { buf_.append(data, n); }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;  // data bytes received
};

// The test's own RFC 2217 client. Data lands in buffer(), com port
// answers and notifications in subs().
class Rfc2217 : public Conn {
 public:
  struct Sub {
    uint8_t command;
    std::string value;
    bool used = false;
  };
  struct Negotiation {
    uint8_t verb, option;
  };

  explicit Rfc2217(int port) : Conn(port) {}
  // WILL COM-PORT-OPTION, then waits for the server's DO.
  bool Negotiate();
  void SendData(const std::string& bytes);  // doubles IAC
  void SendCommand(uint8_t command, const std::string& value);
  // The first answer with this server command number not yet taken.
  std::optional<std::string> WaitSub(uint8_t command, std::chrono::milliseconds timeout = kWait);
  // The first NOTIFY-MODEMSTATE after the last one taken that passes the
  // test (earlier ones are passed over for good).
  template <class Pred>
  std::optional<uint8_t> WaitModemState(Pred pred, std::chrono::milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      for (size_t k = modem_taken_; k < subs_.size(); ++k) {
        if (subs_[k].command == 107 && !subs_[k].value.empty() &&
            pred(static_cast<uint8_t>(subs_[k].value[0]))) {
          modem_taken_ = k + 1;
          return static_cast<uint8_t>(subs_[k].value[0]);
        }
      }
      if (!ReadSome(deadline)) return std::nullopt;
    }
  }
  bool WaitNegotiation(uint8_t verb, uint8_t option, std::chrono::milliseconds timeout = kWait);
  std::vector<Sub>& subs() { return subs_; }

 protected:
  void Absorb(const char* data, size_t n) override;

 private:
  enum class State { kData, kIac, kVerb, kSb, kSbIac } state_ = State::kData;
  uint8_t verb_ = 0;
  std::string sub_;
  std::vector<Sub> subs_;
  std::vector<Negotiation> negotiations_;
  size_t modem_taken_ = 0;
};

}  // namespace vmtest
