/*
 * Starts the vmodem program as a child process and talks to its lines over loopback TCP. An
 * Exchange learns each line's port from the ready lines on the child's standard output, and a Conn
 * or Rfc2217 then connects to such a port. Received bytes pass through ReadSome to Absorb, which
 * fills the buffers that the Wait methods search. Nothing is read in the background: data and
 * Telnet requests are handled only while one of those methods, or Drain, is running.
 */
#include "tests/support/vmodem_harness.h"

#include "tests/support/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/syscall.h>
#include <algorithm>

namespace vmtest {

namespace {

// The pointers lead into `path` and `args`, so both must outlive the execv that uses the result.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child to end, up to timeout; -2 if it did not. The wait
// blocks on a pidfd, which becomes readable when the child ends.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout.count()));
    close(pidfd);
  }
  int status = 0;
  // After a poll the waiting is done, so WNOHANG gives 0 for a child still running, which becomes
  // -2. Without a pidfd, waitpid itself does the waiting. A child ended by a signal gives -1.
  pid_t r = waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0);
  if (r != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Output goes to files, not pipes: nothing reads while WaitExit blocks, and a full pipe would
// stall the child.
Outcome RunToEnd(const std::vector<std::string>& args) {
  char out_path[] = "/tmp/vmodem-test-out-XXXXXX";
  char err_path[] = "/tmp/vmodem-test-err-XXXXXX";
  int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  std::string path = VmodemPath();
  auto argv = Argv(path, args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  Outcome o;
  o.status = WaitExit(pid, 20s);
  // A child still running after 20 s is killed and reaped, then reported as -1, like one that a
  // signal ended.
  if (o.status == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    o.status = -1;
  }
  close(out_fd);
  close(err_fd);
  o.out = doortest::Read(out_path);
  o.err = doortest::Read(err_path);
  unlink(out_path);
  unlink(err_path);
  return o;
}

// Standard error goes to a file, so Log() can be read while the child runs; standard output is a
// pipe, needed only until the ready lines are in.
Exchange::Exchange(const std::vector<std::string>& args) {
  char log_path[] = "/tmp/vmodem-test-log-XXXXXX";
  int log_fd = mkstemp(log_path);
  log_path_ = log_path;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  std::string path = VmodemPath();
  auto argv = Argv(path, args);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipe_fds[1], 1);
    dup2(log_fd, 2);
    close(pipe_fds[0]);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // While the parent holds the write end, read would see no end of file, and a child that died at
  // once would cost the whole wait.
  close(pipe_fds[1]);
  close(log_fd);
  // One ready line per --line.
  size_t expected = 0;
  for (auto& a : args)
    if (a == "--line") ++expected;
  std::string text;
  auto deadline = Clock::now() + kWait;
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < expected) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  std::istringstream lines(text);
  std::string number, kind, address;
  while (lines >> number >> kind >> address) {
    size_t colon = address.rfind(':');
    if (address.substr(0, colon) != "127.0.0.1") throw std::runtime_error("not on loopback: " + address);
    ports_[number] = std::stoi(address.substr(colon + 1));
  }
  // A throwing constructor runs no destructor, so the child and the log file are cleaned up here,
  // after the log has been read for the message. A number given twice also ends here, as the map
  // holds it once.
  if (ports_.size() != expected) {
    std::string log = Log();
    Stop();
    unlink(log_path_.c_str());
    throw std::runtime_error("vmodem did not get ready: " + text + log);
  }
}

Exchange::~Exchange() {
  if (pid_ > 0) Stop();
  unlink(log_path_.c_str());
}

int Exchange::Port(const std::string& number) const {
  auto it = ports_.find(number);
  if (it == ports_.end()) throw std::runtime_error("no line " + number);
  return it->second;
}

int Exchange::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = WaitExit(pid_, kWait);
  if (status == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status = -1;
  }
  // Clearing the pid makes a second Stop return -1 and keeps a signal from reaching a later
  // process with the same number.
  pid_ = -1;
  return status;
}

std::string Exchange::Log() const { return doortest::Read(log_path_); }

Conn::Conn(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an exception instead of a SIGPIPE that ends the test program.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
}

// Makes one poll and at most one recv. False means the time ran out, the connection ended or an
// error came; only an end or error of recv sets closed_.
bool Conn::ReadSome(Clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  Absorb(buf, static_cast<size_t>(n));
  return true;
}

// Searches everything still in buf_, so text that came before the call matches at once; the match
// is not removed.
bool Conn::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buf_.find(text) == std::string::npos) {
    if (!ReadSome(deadline)) return buf_.find(text) != std::string::npos;
  }
  return true;
}

// Reads until the time is up or the connection ends; a quiet line does not end it early.
void Conn::Drain(std::chrono::milliseconds time) {
  auto deadline = Clock::now() + time;
  while (ReadSome(deadline)) {
  }
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_ && Clock::now() < deadline) ReadSome(deadline);
  return closed_;
}

// The state lives in members because one recv may end in the middle of a Telnet sequence and the
// next carries on from there.
void Rfc2217::Absorb(const char* data, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    uint8_t c = static_cast<uint8_t>(data[k]);
    switch (state_) {
      case State::kData:
        if (c == 255)
          state_ = State::kIac;
        else
          buf_.push_back(static_cast<char>(c));
        break;
      case State::kIac:
        if (c == 255) {
          buf_.push_back(static_cast<char>(c));
          state_ = State::kData;
        } else if (c == 250) {
          sub_.clear();
          state_ = State::kSb;
        } else if (c >= 251) {
          verb_ = c;
          state_ = State::kVerb;
        } else {
          state_ = State::kData;
        }
        break;
      case State::kVerb: {
        negotiations_.push_back({verb_, c});
        // Agree to binary both ways; refuse anything else we are asked.
        std::string reply;
        // DO 1 (253, 1) is answered with WONT 1 (255, 252, 1). DO 44 gets no reply, since it is
        // itself the answer to the WILL 44 that Negotiate sent.
        if (verb_ == 253 && c != 0 && c != 44) reply = {'\xff', '\xfc', static_cast<char>(c)};
        if (verb_ == 251 && c != 0) reply = {'\xff', '\xfe', static_cast<char>(c)};
        // The braced list keeps the zero byte, at which a C string would end.
        if (verb_ == 253 && c == 0) reply = {'\xff', '\xfb', '\0'};
        if (verb_ == 251 && c == 0) reply = {'\xff', '\xfd', '\0'};
        if (!reply.empty()) Send(reply);
        state_ = State::kData;
        break;
      }
      case State::kSb:
        if (c == 255)
          state_ = State::kSbIac;
        else
          sub_.push_back(static_cast<char>(c));
        break;
      case State::kSbIac:
        if (c == 240) {
          // Only option 44 is kept: the bytes 44, 101, 7 become command 101 with the value "\x07".
          // Two bytes alone give an empty value.
          if (sub_.size() >= 2 && static_cast<uint8_t>(sub_[0]) == 44)
            subs_.push_back({static_cast<uint8_t>(sub_[1]), sub_.substr(2)});
          state_ = State::kData;
        } else {
          sub_.push_back(static_cast<char>(c));  // IAC IAC inside SB
          state_ = State::kSb;
        }
        break;
    }
  }
}

bool Rfc2217::Negotiate() {
  Send(std::string{'\xff', '\xfb', 44});
  return WaitNegotiation(253, 44);
}

bool Rfc2217::WaitNegotiation(uint8_t verb, uint8_t option, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Looks through all requests received so far, so an answer that came before this call counts
    // too.
    for (auto& n : negotiations_)
      if (n.verb == verb && n.option == option) return true;
    if (!ReadSome(deadline)) return false;
  }
}

void Rfc2217::SendData(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    out.push_back(c);
    // A data byte 255 is doubled, or the other side would take it for the start of a Telnet
    // command.
    if (c == '\xff') out.push_back(c);
  }
  Send(out);
}

// `value` is passed unescaped: command 1 with 00 00 25 80 goes out as FF FA 2C 01 00 00 25 80 FF
// F0.
void Rfc2217::SendCommand(uint8_t command, const std::string& value) {
  std::string out{'\xff', '\xfa', 44, static_cast<char>(command)};
  for (char c : value) {
    out.push_back(c);
    if (c == '\xff') out.push_back(c);
  }
  out += std::string{'\xff', '\xf0'};
  Send(out);
}

std::optional<std::string> Rfc2217::WaitSub(uint8_t command, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    for (auto& s : subs_) {
      if (!s.used && s.command == command) {
        // Each answer is handed out once, oldest first, so a repeated command waits for its own
        // answer. Answers to other commands stay for later calls.
        s.used = true;
        return s.value;
      }
    }
    if (!ReadSome(deadline)) return std::nullopt;
  }
}

}  // namespace vmtest
