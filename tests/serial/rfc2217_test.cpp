// The RFC 2217 back end: against a scripted server (the telnet details and
// servers that refuse), against Debian's ser2net (a server no one here
// wrote), and through the virtual modem exchange (the modem lines).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/serial/serial.h"
#include "driver/serial/link.h"
#include "driver/serial/testing.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string IAC = "\xff";
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
std::string Sb(std::initializer_list<int> body) { return B({255, 250, 44}) + B(body) + B({255, 240}); }

int ListenOnFreePort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A one-connection server: records what the client sends and answers each
// trigger once with its reply.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::pair<std::string, std::string>> rules, bool hangUp = false)
      : rules_(std::move(rules)) {
    listen_ = ListenOnFreePort(port_);
    thread_ = std::thread([this, hangUp] { Run(hangUp); });
  }
  ~ScriptedServer() {
    Hangup();
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  void Send(const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    (void)!send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Hangup() {
    std::lock_guard<std::mutex> g(m_);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
  }
  bool Saw(const std::string& what, int times = 1) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      int n = 0;
      for (auto at = seen_.find(what); at != std::string::npos; at = seen_.find(what, at + 1)) ++n;
      return n >= times;
    });
  }
  // What the client sent so far.
  std::string Seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // Everything the client sent, once it has closed the connection; nullopt
  // when it did not within 5 s.
  std::optional<std::string> AllSeen() {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return ended_; })) return std::nullopt;
    return seen_;
  }

 private:
  void Run(bool hangUp) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard<std::mutex> g(m_);
      conn_ = c;
    }
    if (hangUp) shutdown(c, SHUT_RDWR);
    std::vector<bool> fired(rules_.size());
    char buf[4096];
    for (;;) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      std::lock_guard<std::mutex> g(m_);
      seen_.append(buf, r);
      for (size_t i = 0; i < rules_.size(); ++i)
        if (!fired[i] && seen_.find(rules_[i].first) != std::string::npos) {
          fired[i] = true;
          (void)!send(c, rules_[i].second.data(), rules_[i].second.size(), MSG_NOSIGNAL);
        }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(m_);
    close(c);
    conn_ = -1;
    ended_ = true;
    cv_.notify_all();
  }

  std::vector<std::pair<std::string, std::string>> rules_;
  int listen_ = -1, port_ = 0, conn_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string seen_;
  bool ended_ = false;
};

class SerialRfc2217 : public ::testing::Test {
 protected:
  void TearDown() override {
    com::ComShutdown();
    unsetenv("VERIDIAL_COM1");
  }
  void UsePort(int tcpPort) {
    setenv("VERIDIAL_COM1", ("rfc2217://127.0.0.1:" + std::to_string(tcpPort)).c_str(), 1);
  }
  int Msr() {
    int b[8], err;
    com::ComModemStatus(1, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], err);
    int m = 0;
    for (int i = 0; i < 8; ++i) m |= b[i] << (7 - i);
    return m;
  }
  // Waits on the port's event descriptor until `done` holds (10 s at most).
  bool WaitFor(const std::function<bool()>& done) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() > end) return false;
      pollfd p{com::ComEventFd(1), POLLIN, 0};
      poll(&p, 1, 200);
    }
    return true;
  }
  std::string ReadFor(size_t n) {
    std::string got;
    int err;
    WaitFor([&] {
      got += com::ComRead(1, 1024, err);
      return got.size() >= n;
    });
    return got;
  }
};

TEST_F(SerialRfc2217, NegotiationSettingsDataAndModemState) {
  const std::string accept = B({255, 252, 44, 255, 253, 44, 255, 253, 0, 255, 251, 0}) +
                             B({255, 253, 24, 255, 251, 1});  // two options it must refuse
  // Answers out of order, masks answered with 106/107 instead of 110/111.
  const std::string answers = Sb({106, 0}) + Sb({107, 0xB0}) + Sb({102, 7}) +
                              Sb({101, 0, 0, 0x25, 0x80}) + Sb({103, 3});
  ScriptedServer server({{B({255, 251, 44}), accept}, {Sb({11, 255, 255}), answers}});
  UsePort(server.port());
  int err = 99;
  com::ComOpen(1, 9600, 2, 1, 7, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  for (const std::string& want :
       {B({255, 253, 0}), B({255, 251, 0}), B({255, 252, 24}), B({255, 254, 1}),
        Sb({1, 0, 0, 0x25, 0x80}), Sb({2, 7}), Sb({3, 3}), Sb({4, 1}), Sb({5, 1}), Sb({10, 0}),
        Sb({5, 8}), Sb({5, 11})})
    EXPECT_TRUE(server.Saw(want)) << ::testing::PrintToString(want);
  EXPECT_EQ(Msr() & 0xF0, 0xB0);  // the first modem state arrived before ComOpen returned
  EXPECT_TRUE(WaitFor([] { return com::testing::LinkAnswer(1, 103) == 3; }));
  EXPECT_EQ(com::testing::LinkAnswer(1, 101), 9600);
  EXPECT_EQ(com::testing::LinkAnswer(1, 102), 7);

  // Data with 0xFF doubled, a command in the middle of it.
  server.Send("a" + B({255, 255}) + "b" + Sb({107, 0x38}) + "c");
  EXPECT_EQ(ReadFor(4), "a\xff" "bc");
  EXPECT_TRUE(WaitFor([&] { return (Msr() & 0x80) == 0; }));
  com::ComSend(1, "x\xffy", err);
  EXPECT_TRUE(server.Saw("x\xff\xffy"));

  com::ComDtrOff(1, err);
  EXPECT_TRUE(server.Saw(Sb({5, 9})));
  com::ComCtsFlowOn(1, err);
  EXPECT_TRUE(server.Saw(Sb({5, 3})));

  // The connection dropped: carrier lost, the port still open.
  server.Send(Sb({107, 0xB8}));
  ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x80) != 0; }));
  server.Hangup();
  EXPECT_TRUE(WaitFor([&] { return (Msr() & 0x80) == 0; }));
  int n;
  com::ComRxCount(1, n, err);
  EXPECT_EQ(err, 0);
}

TEST_F(SerialRfc2217, ServersThatDoNotServe) {
  struct Case {
    const char* name;
    std::string reply;  // to IAC WILL 44
    bool hangUp;
    int err;
    const char* says;
  } cases[] = {
      {"DONT", B({255, 254, 44}), false, -9, "refused"},
      {"WONT only", B({255, 252, 44}), false, -9, "refused"},
      {"silent", "", false, -9, "no RFC 2217 answer"},
      {"hangs up", "", true, -9, "closed the connection"},
      // Accepts but never tells a modem state: opens after the wait, and a
      // line that reports nothing counts as a direct line.
      {"no modem state", B({255, 253, 44}), false, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> rules;
    if (!c.reply.empty()) rules.push_back({B({255, 251, 44}), c.reply});
    ScriptedServer server(rules, c.hangUp);
    UsePort(server.port());
    int err = 99;
    com::ComOpen(1, 2400, 0, 1, 8, err);
    EXPECT_EQ(err, c.err);
    EXPECT_NE(com::ComLastError(1).find(c.says), std::string::npos) << com::ComLastError(1);
    if (err == 0) {
      EXPECT_EQ(Msr() & 0x80, 0x80);
    }
    com::ComShutdown();
  }
  int port;
  int fd = ListenOnFreePort(port);
  close(fd);  // nobody listens there now
  UsePort(port);
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  EXPECT_NE(com::ComLastError(1).find("cannot connect"), std::string::npos) << com::ComLastError(1);
  for (const char* bad : {"rfc2217://nohost", "rfc2217://:23", "rfc2217://h:99999"}) {
    com::ComShutdown();
    setenv("VERIDIAL_COM1", bad, 1);
    com::ComOpen(1, 2400, 0, 1, 8, err);
    EXPECT_EQ(err, -9) << bad;
  }
}

// The line's pace on the network link itself, on the fake pacing clock: a
// full burst (38 of the 38.4 bytes at 9600 bit/s) goes at once; the link
// names the time at which the credit reaches a batch again, and at that
// time, with no other wake-up, the driver sends the next batch.
TEST(SerialRfc2217Pace, TheLinkNamesTheTimeOfTheNextBatch) {
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  struct Back {
    ~Back() {
      com::ComShutdown();
      com::testing::UseRealPaceClock();
      unsetenv("VERIDIAL_COM1");
    }
  } back;
  ScriptedServer server({{B({255, 251, 44}), B({255, 253, 44}) + Sb({107, 0xB0})}, {Sb({12, 1}), Sb({112, 1})}});
  setenv("VERIDIAL_COM1", ("rfc2217://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  com::testing::UseFakePaceClock(start);
  int err = 99;
  com::ComOpen(1, 9600, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  auto data = [&] {
    const std::string seen = server.Seen();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), 'x'));
  };
  com::ComSend(1, std::string(100, 'x'), err);
  EXPECT_TRUE(server.Saw(std::string(38, 'x')));
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(data(), 38u);
  // From 0.4 bytes to a batch of 19.2: 18.8 bytes of the line, rounded up.
  const auto next = start + std::chrono::nanoseconds(19'583'334);
  EXPECT_EQ(com::testing::PacedUntil(1), next);
  com::testing::UseFakePaceClock(next);
  EXPECT_TRUE(server.Saw(std::string(38 + 19, 'x')));
  com::testing::UseRealPaceClock();
  EXPECT_TRUE(server.Saw(std::string(100, 'x')));
  EXPECT_EQ(data(), 100u);
}

// The open asks the server to empty its receive buffer: data the server
// sent before its answer is old, even data that reached the driver only
// after the negotiation. A server that never answers (pyserial's, older
// ser2net) costs no more than the negotiation's own time-out, and data
// after the open still arrives.
TEST_F(SerialRfc2217, OpenDropsWhatTheServerHeld) {
  const std::string accept = B({255, 253, 44}) + Sb({107, 0xB0}) + "early";
  struct {
    const char* name;
    std::string onPurge, read;
  } cases[] = {
      {"answers", "stale" + Sb({112, 1}) + "new", "newfresh"},
      {"never answers", "", "fresh"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> rules = {{B({255, 251, 44}), accept}};
    if (!c.onPurge.empty()) rules.push_back({Sb({12, 1}), c.onPurge});
    ScriptedServer server(rules);
    UsePort(server.port());
    auto start = Clock::now();
    int err = 99;
    com::ComOpen(1, 2400, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(server.Saw(Sb({12, 1})));
    server.Send("fresh");
    EXPECT_EQ(ReadFor(c.read.size()), c.read);
    com::ComShutdown();
  }
}

// Opened again on the same connection (the callback's new call): a server
// that answered the first purge is waited for again, briefly, and what it
// sent before its late answer is old.
TEST_F(SerialRfc2217, ReopenWaitsForALateAnswerToThePurge) {
  const std::string accept = B({255, 253, 44}) + Sb({107, 0xB0});
  ScriptedServer server({{B({255, 251, 44}), accept}, {Sb({12, 1}), Sb({112, 1})}});
  UsePort(server.port());
  int err = 99;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  std::thread late([&] {
    if (!server.Saw(Sb({12, 1}), 2)) return;
    server.Send("stale");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Send(Sb({112, 1}) + "new");
  });
  com::ComOpen(1, 2400, 0, 1, 8, err);
  late.join();
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  server.Send("fresh");
  EXPECT_EQ(ReadFor(8), "newfresh");
}

// A server that never answered the purge is not waited for again on a
// reopen, but what it had sent before and the port had not read yet is
// still old: dropped, and what comes after is read. (The link itself, so
// that nothing reads the connection between the two opens.)
TEST_F(SerialRfc2217, ReopenWithoutPurgeAnswersDropsWhatWaits) {
  const std::string accept = B({255, 253, 44}) + Sb({107, 0xB0});
  ScriptedServer server({{B({255, 251, 44}), accept}});
  auto link = com::MakeRfc2217Link("127.0.0.1", std::to_string(server.port()));
  ASSERT_TRUE(link);
  std::string error;
  ASSERT_TRUE(link->Open(com::LineSettings{}, error)) << error;
  link->DropInput();  // the open's: waited for in vain
  server.Send("waiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the connection, unread
  const auto start = Clock::now();
  link->DropInput();  // the reopen's
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << "not waited for again";
  EXPECT_TRUE(server.Saw(Sb({12, 1}), 2));
  server.Send("fresh");
  std::string got;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (got.size() < 5 && Clock::now() < end) {
    pollfd p{link->Fd(), POLLIN, 0};
    poll(&p, 1, 100);
    uint8_t buf[64];
    const ssize_t n = link->Read(buf, sizeof buf);
    if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "fresh");
  link->Close();
}

// ComClose puts DTR and RTS back as the server told them at the open (the
// open asks before it raises them); a server that never told gets both
// raised, as a port held by the BBS has them.
TEST_F(SerialRfc2217, CloseGivesBackTheLinesTheServerTold) {
  const std::string accept = B({255, 253, 44}) + Sb({107, 0xB0});
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string last;  // the last commands before the connection ends
  } cases[] = {
      {"told", {{Sb({5, 7}), Sb({105, 9})}, {Sb({5, 10}), Sb({105, 12})}}, Sb({5, 9}) + Sb({5, 12})},
      {"never told", {}, Sb({5, 8}) + Sb({5, 11})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = c.answers;
    rules.push_back({B({255, 251, 44}), accept});
    rules.push_back({Sb({12, 1}), Sb({112, 1})});
    ScriptedServer server(rules);
    UsePort(server.port());
    int err = 99;
    com::ComOpen(1, 2400, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    com::ComClose(1, err);
    auto seen = server.AllSeen();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->ends_with(c.last)) << ::testing::PrintToString(*seen);
    com::ComShutdown();
  }
}

// A child process with its standard output on a pipe.
class Child {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& logFile) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
    return pid_ > 0;
  }
  // One line of its output (without the newline), "" after 10 s.
  std::string ReadLine() {
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char b[512];
      ssize_t r = read(out_, b, sizeof b);
      if (r <= 0) return "";
      buf_.append(b, r);
    }
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  ~Child() { Stop(); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// Waits up to 10 s, checking every 50 ms, for something a child sets up.
bool Eventually(const std::function<bool()>& ok) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(SerialRfc2217, AgainstSer2net) {
  if (!Installed("/usr/sbin/ser2net") || !Installed("/usr/bin/socat"))
    VERIDIAL_SKIP() << "ser2net or socat not installed (scripts/setup installs them)";
  fs::path dir = fs::temp_directory_path() / ("serial-ser2net-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Child socat, ser2net;
  ASSERT_TRUE(socat.Start({"socat", "pty,raw,echo=0,link=" + (dir / "pty-a").string(),
                           "pty,raw,echo=0,link=" + (dir / "pty-b").string()},
                          (dir / "socat.log").string()));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "pty-a") && fs::exists(dir / "pty-b"); }));
  int tcp;
  close(ListenOnFreePort(tcp));
  std::ofstream(dir / "ser2net.yaml") << "%YAML 1.1\n---\nconnection: &line\n"
                                      << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << tcp << "\n"
                                      << "  connector: serialdev," << (dir / "pty-a").string()
                                      << ",9600n81,local\n"
                                      << "  options:\n    kickolduser: true\n";
  ASSERT_TRUE(ser2net.Start({"/usr/sbin/ser2net", "-n", "-d", "-c", (dir / "ser2net.yaml").string()},
                            (dir / "ser2net.log").string()));
  ASSERT_TRUE(Eventually([&] {
    int fd = Connect(tcp);
    if (fd >= 0) close(fd);
    return fd >= 0;
  })) << "ser2net does not listen";

  int b = open((dir / "pty-b").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(b, 0);
  UsePort(tcp);
  int err = 99;
  com::ComOpen(1, 2400, 2, 2, 7, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  // ser2net answers each setting with what it applied.
  ASSERT_TRUE(WaitFor([] { return com::testing::LinkAnswer(1, 104) == 2; }));
  EXPECT_EQ(com::testing::LinkAnswer(1, 101), 2400);
  EXPECT_EQ(com::testing::LinkAnswer(1, 102), 7);
  EXPECT_EQ(com::testing::LinkAnswer(1, 103), 3);
  int a = open((dir / "pty-a").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(a, 0);
  termios t;
  ASSERT_EQ(tcgetattr(a, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  close(a);

  std::string in;
  for (int i = 0; i < 256; ++i) in += static_cast<char>(255 - i);
  ASSERT_EQ(write(b, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  EXPECT_EQ(ReadFor(in.size()), in);

  // The door sends at the line's rate (240 bytes a second here), as a UART.
  std::string out = in + "\xff\xff" + std::string(600, 'q');
  com::ComSend(1, out, err);
  ASSERT_EQ(err, 0);
  std::string got;
  Eventually([&] {
    char buf[4096];
    ssize_t r;
    while ((r = read(b, buf, sizeof buf)) > 0) got.append(buf, r);
    return got.size() >= out.size();
  });
  EXPECT_EQ(got, out);
  close(b);
  com::ComShutdown();
  ser2net.Stop();
  socat.Stop();
  fs::remove_all(dir);
}

class SerialVmodem : public SerialRfc2217 {
 protected:
  void SetUp() override {
    std::string bin = std::string(VERIDIAL_BIN_DIR) + "/vmodem";
    if (!Installed(bin.c_str())) VERIDIAL_SKIP() << "vmodem not built";
    log = fs::temp_directory_path() / ("serial-vmodem-" + std::to_string(getpid()) + ".log");
    // 100 is the door's line; 200 a caller's terminal; 300 a slow caller
    // that speaks RFC 2217, so that a command can show when its data was
    // taken (and the data is still on its way for seconds).
    ASSERT_TRUE(vm.Start({bin, "--line", "100:rfc2217:0:115200:ATS0=1", "--line", "200:raw:0:115200",
                          "--line", "300:rfc2217:0:1200", "--ring-interval", "0.2"},
                         log.string()));
    for (int* port : {&door, &caller, &telnetCaller}) {
      std::string line = vm.ReadLine();
      ASSERT_FALSE(line.empty()) << "vmodem did not start";
      *port = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  void TearDown() override {
    SerialRfc2217::TearDown();
    if (callerFd >= 0) close(callerFd);
    vm.Stop();
    if (!log.empty()) fs::remove(log);
  }
  // What the caller's terminal receives until `want` shows (10 s at most).
  bool CallerSees(const std::string& want) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (heard.find(want) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{callerFd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char b[4096];
      ssize_t r = read(callerFd, b, sizeof b);
      if (r <= 0) return false;
      heard.append(b, r);
    }
    return true;
  }
  void Dial(int from) {
    callerFd = Connect(from);
    ASSERT_GE(callerFd, 0);
    ASSERT_EQ(write(callerFd, "ATDT100\r", 8), 8);
    ASSERT_TRUE(CallerSees("CONNECT")) << heard;
  }
  void Dial() { Dial(caller); }
  // The RFC 2217 caller sends data, then a SIGNATURE request: once the
  // answer is back, vmodem has taken the data.
  void TelnetCallerSends(const std::string& data) {
    std::string out = data + Sb({0});
    ASSERT_EQ(write(callerFd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const std::string answer = B({255, 250, 44, 100});
    ASSERT_TRUE(CallerSees(answer)) << heard;
    heard.erase(0, heard.find(answer) + answer.size());
  }

  // As another client of the door's line: sets or asks DTR (7 ask, 8 on,
  // 9 off) and RTS (10 ask, 11 on, 12 off) and returns the two answers.
  std::pair<int, int> DoorLine(int dtr, int rts) {
    int fd = Connect(door);
    if (fd < 0) return {-1, -1};
    std::string out = Sb({5, dtr}) + Sb({5, rts});
    (void)!write(fd, out.data(), out.size());
    const std::string answer = B({255, 250, 44, 105});
    std::string got;
    std::vector<int> values;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (values.size() < 2) {
      size_t at = got.find(answer);
      if (at != std::string::npos && at + answer.size() < got.size()) {
        values.push_back(static_cast<uint8_t>(got[at + answer.size()]));
        got.erase(0, at + answer.size() + 1);
        continue;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char b[512];
      ssize_t r = read(fd, b, sizeof b);
      if (r <= 0) break;
      got.append(b, r);
    }
    close(fd);
    if (values.size() < 2) return {-1, -1};
    return {values[0], values[1]};
  }

  Child vm;
  fs::path log;
  int door = 0, caller = 0, telnetCaller = 0, callerFd = -1;
  std::string heard;
};

TEST_F(SerialVmodem, CarrierFollowsTheCallAndDtrHangsUp) {
  UsePort(door);
  int err = 99;
  com::ComOpen(1, -1152, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  EXPECT_EQ(Msr() & 0x80, 0);  // on hook: no carrier
  ASSERT_NO_FATAL_FAILURE(Dial());
  ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x80) != 0; })) << "no carrier after CONNECT";
  std::string reply;
  ASSERT_TRUE(WaitFor([&] {
    reply += com::ComRead(1, 1024, err);
    return reply.find("CONNECT") != std::string::npos;
  })) << reply;

  com::ComSend(1, "Hello caller \xff\r\n", err);
  EXPECT_TRUE(CallerSees("Hello caller \xff\r\n")) << heard;
  ASSERT_EQ(write(callerFd, "yes\r", 4), 4);
  std::string typed;
  EXPECT_TRUE(WaitFor([&] {
    typed += com::ComRead(1, 1024, err);
    return typed == "yes\r";
  })) << typed;

  com::ComDtrOff(1, err);
  EXPECT_TRUE(CallerSees("NO CARRIER")) << heard;
  EXPECT_TRUE(WaitFor([&] { return (Msr() & 0x80) == 0; }));
  com::ComDtrOn(1, err);
}

TEST_F(SerialVmodem, LinkDropIsCarrierLoss) {
  UsePort(door);
  int err = 99;
  com::ComOpen(1, -1152, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  ASSERT_NO_FATAL_FAILURE(Dial());
  ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x80) != 0; }));
  vm.Stop();  // the exchange goes away with the call up
  EXPECT_TRUE(WaitFor([&] { return (Msr() & 0x80) == 0; }));
  int n;
  com::ComRxCount(1, n, err);
  EXPECT_EQ(err, 0);
}

// What the caller sent before the door's port opened is not read, neither
// what arrived during the negotiation nor what the exchange still had on
// the line (480 bytes at 1200 bit/s take 4 s); what follows the open is.
// The same when the door opens the port again without closing it.
TEST_F(SerialVmodem, InputFromBeforeTheOpenIsDropped) {
  const std::string early(480, 'z'), stale = "\r\nCONNECT 1200\r\n" + std::string(462, '.');
  ASSERT_NO_FATAL_FAILURE(Dial(telnetCaller));
  ASSERT_NO_FATAL_FAILURE(TelnetCallerSends(early));
  UsePort(door);
  int err = 99;
  com::ComOpen(1, -1152, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  ASSERT_NO_FATAL_FAILURE(TelnetCallerSends("after"));
  EXPECT_EQ(ReadFor(5), "after");

  ASSERT_NO_FATAL_FAILURE(TelnetCallerSends(stale));
  ASSERT_TRUE(WaitFor([&] {
    int n;
    com::ComRxCount(1, n, err);
    return n > 0;
  }));
  com::ComOpen(1, -1152, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  ASSERT_NO_FATAL_FAILURE(TelnetCallerSends("fresh"));
  EXPECT_EQ(ReadFor(5), "fresh");
}

// The BBS left DTR or RTS low on its line: after the door's driver opened
// (raising both) and closed the port, the line has them as before.
TEST_F(SerialVmodem, CloseGivesBackTheLinesFoundAtOpen) {
  struct {
    int dtr, rts;
  } cases[] = {{9, 11}, {8, 12}, {9, 12}, {8, 11}};
  UsePort(door);
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DTR " << c.dtr << ", RTS " << c.rts);
    ASSERT_EQ(DoorLine(c.dtr, c.rts), std::make_pair(c.dtr, c.rts));
    int err = 99;
    com::ComOpen(1, -1152, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    com::ComClose(1, err);
    EXPECT_EQ(DoorLine(7, 10), std::make_pair(c.dtr, c.rts));
    com::ComShutdown();
  }
}

}  // namespace
