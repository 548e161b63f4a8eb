// The stream back end ("fd:N", "stdio") on a socket pair: telnet answered,
// CR NUL and CR LF as one CR, 255 doubled both ways, carrier as the
// connection, a DTR drop as the hang-up, and the descriptor given back as
// it was.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "tests/support/listener.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPort = 3;

class StreamLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    int err = 0;
    com::ComSetDevice(kPort, "fd:" + std::to_string(fds_[0]), err);
    ASSERT_EQ(err, 0);
    com::ComOpen(kPort, -384, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(kPort);
  }
  void TearDown() override {
    com::ComShutdown();
    int err = 0;
    com::ComSetDevice(kPort, "", err);
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void PeerSends(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What reaches the peer within a few seconds, up to `want` bytes.
  std::string PeerReads(size_t want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{fds_[1], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // What the door reads within a few seconds, up to `want` bytes.
  std::string DoorReads(size_t want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      int err = 0;
      got += com::ComRead(kPort, 100, err);
      if (got.size() >= want) break;
      pollfd p{com::ComEventFd(kPort), POLLIN, 0};
      poll(&p, 1, 200);
    }
    return got;
  }
  int Dcd() {
    int dcd, ri, dsr, cts, a, b, c, d, err;
    com::ComModemStatus(kPort, dcd, ri, dsr, cts, a, b, c, d, err);
    return dcd;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(StreamLink, TelnetIsAnsweredAndOnlyDataReachesTheDoor) {
  struct Case {
    std::string peer;    // what the caller's telnet sends
    std::string answer;  // what the door answers
    std::string data;    // what the door reads
  };
  const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe";
  const Case cases[] = {
      {IAC + DO + "\x01", IAC + WILL + "\x01", ""},       // DO ECHO: the door echoes
      {IAC + DO + "\x01", "", ""},                        // asked again: no second answer
      {IAC + WILL + "\x01", IAC + DONT + "\x01", ""},     // the peer's echo is refused
      {IAC + WILL + "\x03", IAC + DO + "\x03", ""},       // SUPPRESS-GO-AHEAD both ways
      {IAC + DO + "\x03", IAC + WILL + "\x03", ""},
      {IAC + DO + std::string(1, '\0'), IAC + WILL + std::string(1, '\0'), ""},  // BINARY
      {IAC + WILL + std::string(1, '\0'), IAC + DO + std::string(1, '\0'), ""},
      {IAC + DO + "\x18", IAC + WONT + "\x18", ""},       // TERMINAL-TYPE refused
      {IAC + DO + "\x18", "", ""},                        // once: asked again, no answer
      {IAC + WILL + "\x1f", IAC + DONT + "\x1f", ""},     // NAWS refused
      {IAC + WILL + "\x1f", "", ""},
      {IAC + DONT + "\x01", IAC + WONT + "\x01", ""},     // echo off again
      {IAC + "\xfa\x18\x00VT100" + IAC + "\xf0" + "x", "", "x"},  // a subnegotiation skipped
      {"a\r" + std::string(1, '\0') + "b\r\nc", "", "a\rb\rc"},   // CR NUL, CR LF: one Enter
      {"\r\r\n", "", "\r\r"},
      {IAC + IAC + "y", "", "\xffy"},                     // IAC IAC is the byte 255
      {IAC + "\xf1" + "z", "", "z"},                      // NOP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.peer));
    PeerSends(c.peer);
    EXPECT_EQ(DoorReads(c.data.size()), c.data);
    EXPECT_EQ(PeerReads(c.answer.size()), c.answer);
  }
  // A split command is still one command.
  PeerSends(IAC);
  std::this_thread::sleep_for(100ms);
  PeerSends(DO + "\x05" + "q");
  EXPECT_EQ(DoorReads(1), "q");
  EXPECT_EQ(PeerReads(3), IAC + WONT + "\x05");
}

// A peer that asks for the same refused option without end gets one
// refusal, whatever it sends; one that keeps asking for real changes
// without reading the answers is given up as a lost carrier once the
// answers it owes fill their room, instead of the door's memory.
TEST_F(StreamLink, RequestsWithoutEndAndAPeerThatNeverReads) {
  const std::string IAC = "\xff", WONT = "\xfc", DO = "\xfd", DONT = "\xfe";
  // The peer writes all of `bytes` (the door reads meanwhile) or gives up
  // once the door has lost the connection; the number written.
  auto flood = [&](const std::string& bytes) {
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
      pollfd p{fds_[1], POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (Dcd() == 0) break;
        continue;
      }
      const ssize_t n = send(fds_[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return sent;
  };
  std::string same;
  for (int i = 0; i < 200000; ++i) same += IAC + DO + "c";  // option 99
  ASSERT_EQ(flood(same + "z"), same.size() + 1);
  EXPECT_EQ(DoorReads(1), "z");  // every request before it was read
  EXPECT_EQ(PeerReads(3), IAC + WONT + "c");
  pollfd p{fds_[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0) << "a second refusal";
  EXPECT_EQ(Dcd(), 1);

  // Echo on, echo off, ...: each a change, each answered; the peer reads
  // none of it.
  std::string toggles;
  for (int i = 0; i < 2000000; ++i) toggles += IAC + DO + "\x01" + IAC + DONT + "\x01";
  const size_t sent = flood(toggles);
  EXPECT_LT(sent, toggles.size()) << "the door took all of it";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (Dcd() == 1 && std::chrono::steady_clock::now() < end) {
    pollfd e{com::ComEventFd(kPort), POLLIN, 0};
    poll(&e, 1, 200);
  }
  EXPECT_EQ(Dcd(), 0) << "still connected after " << sent << " bytes of requests";
}

TEST_F(StreamLink, ByteTwoFiftyFiveGoesOutDoubled) {
  int err = 0;
  com::ComSend(kPort, std::string("A\xff" "B"), err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(PeerReads(4), "A\xff\xff" "B");
}

TEST_F(StreamLink, CarrierIsTheConnection) {
  EXPECT_EQ(Dcd(), 1);
  close(fds_[1]);
  fds_[1] = -1;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (Dcd() == 1 && std::chrono::steady_clock::now() < end) {
    pollfd p{com::ComEventFd(kPort), POLLIN, 0};
    poll(&p, 1, 200);
  }
  EXPECT_EQ(Dcd(), 0);
}

TEST_F(StreamLink, DtrDropHangsUpAndRaisingDoesNothing) {
  int err = 0;
  com::ComDtrOn(kPort, err);
  com::ComSend(kPort, "bye", err);
  EXPECT_EQ(PeerReads(3), "bye");
  com::ComDtrOff(kPort, err);
  // The peer sees the end of the connection.
  pollfd p{fds_[1], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(read(fds_[1], &c, 1), 0);
  com::ComDtrOn(kPort, err);
  EXPECT_EQ(err, 0);
}

TEST_F(StreamLink, CloseGivesTheDescriptorBackOpenAndBlocking) {
  const int before = fcntl(fds_[0], F_GETFL);
  EXPECT_TRUE(before & O_NONBLOCK);  // the driver's own mode while open
  int err = 0;
  com::ComClose(kPort, err);
  EXPECT_EQ(err, 0);
  const int after = fcntl(fds_[0], F_GETFL);
  ASSERT_GE(after, 0);  // still open: the BBS keeps its caller
  EXPECT_FALSE(after & O_NONBLOCK);
  PeerSends("still here");
  char buf[16];
  EXPECT_EQ(read(fds_[0], buf, sizeof buf), 10);
}

TEST(StreamDevice, NamesThatAreNoOpenDescriptorAreRefused) {
  for (const char* device : {"fd:", "fd:x", "fd:999"}) {
    SCOPED_TRACE(device);
    int err = 0;
    com::ComSetDevice(kPort, device, err);
    ASSERT_EQ(err, 0);
    com::ComOpen(kPort, 2400, 0, 1, 8, err);
    EXPECT_EQ(err, -9);
    EXPECT_NE(com::ComLastError(kPort).find(device), std::string::npos) << com::ComLastError(kPort);
    com::ComShutdown();
  }
  int err = 0;
  com::ComSetDevice(kPort, "", err);
}

// ---- the roads that carry what the BBS has decoded already ----

// What arrives at `fd` within a few seconds, up to `want` bytes.
std::string ReadFrom(int fd, size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string DoorReadsOn(int port, size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    int err = 0;
    got += com::ComRead(port, 100, err);
    if (got.size() >= want) break;
    pollfd p{com::ComEventFd(port), POLLIN, 0};
    poll(&p, 1, 200);
  }
  return got;
}

bool Open(int port, const std::string& device) {
  int err = 0;
  com::ComSetDevice(port, device, err);
  com::ComOpen(port, -384, 0, 1, 8, err);
  return err == 0;
}

void Shut(int port) {
  com::ComShutdown();
  int err = 0;
  com::ComSetDevice(port, "", err);
}

// A pseudo-terminal as a BBS's, in the cooked mode it starts in.
struct Pty {
  int master = -1, slave = -1;
  Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

// The door's own TCP connection, a terminal, and a socket said to be raw:
// 255 goes out single, a telnet command from the far end is data and gets
// no answer; CR LF is still one Enter.
TEST(RawStream, NoTelnetOnTheRoadsThatCarryDecodedBytes) {
  const std::string command = "\xff\xfd\x01";  // IAC DO ECHO
  struct Case {
    const char* what;
  } cases[] = {{"tcp:"}, {"a terminal"}, {"a socket with ,raw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    doortest::Listener bbs;
    Pty pty;
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string device;
    if (what == "tcp:") device = "tcp:127.0.0.1:" + std::to_string(bbs.port());
    else if (what == "a terminal") device = "fd:" + std::to_string(pty.slave);
    else device = "fd:" + std::to_string(pair[0]) + ",raw";
    ASSERT_TRUE(Open(kPort, device)) << com::ComLastError(kPort);
    int peer = what == "tcp:" ? bbs.Accept(10s) : what == "a terminal" ? pty.master : pair[1];
    ASSERT_GE(peer, 0);
    int err = 0;
    com::ComSend(kPort, std::string("A\xff" "B\r\n"), err);
    EXPECT_EQ(ReadFrom(peer, 5), "A\xff" "B\r\n");
    ASSERT_EQ(write(peer, (command + "x\r\ny").data(), command.size() + 4), ssize_t(command.size() + 4));
    EXPECT_EQ(DoorReadsOn(kPort, 6), command + "x\ry");
    // No answer to the command came.
    com::ComSend(kPort, "Z", err);
    EXPECT_EQ(ReadFrom(peer, 1), "Z");
    Shut(kPort);
    if (what == "tcp:") close(peer);
    close(pair[0]);
    close(pair[1]);
  }
}

// The door's TCP connection is made at the opening and kept by a close (as
// an inherited one is): a second opening goes on with it. The hang-up ends
// it; a BBS that is not listening is a port that cannot be opened.
TEST(RawStream, TheDoorsOwnConnection) {
  doortest::Listener bbs;
  const std::string device = "tcp:127.0.0.1:" + std::to_string(bbs.port());
  ASSERT_TRUE(Open(kPort, device)) << com::ComLastError(kPort);
  const int peer = bbs.Accept(10s);
  ASSERT_GE(peer, 0);
  int err = 0;
  com::ComClose(kPort, err);
  com::ComOpen(kPort, -384, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(kPort);
  EXPECT_EQ(bbs.Accept(500ms), -1);  // no second connection
  com::ComSend(kPort, "same", err);
  EXPECT_EQ(ReadFrom(peer, 4), "same");
  com::ComDtrOff(kPort, err);
  EXPECT_EQ(ReadFrom(peer, 1), "");  // the end of the connection
  Shut(kPort);
  close(peer);

  doortest::Listener closed;
  const int gone = closed.port();
  closed.Close();
  EXPECT_FALSE(Open(kPort, "tcp:127.0.0.1:" + std::to_string(gone)));
  EXPECT_NE(com::ComLastError(kPort).find("cannot connect to 127.0.0.1:" + std::to_string(gone)),
            std::string::npos)
      << com::ComLastError(kPort);
  Shut(kPort);
  for (const char* bad : {"tcp:127.0.0.1", "tcp::80", "tcp:h:99999", "fd:3,ansi"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(com::ComStreamDevice(bad));
  }
}

// A server of this machine that another user opened (on the BBS's port
// while the BBS is not there) is not talked to: it would read the caller's
// session or the numbers dialled, and answer for them. The door's own
// user's is, on either family, and where the server listens on [::] (an
// IPv4 connection reaches it as an IPv6 socket) or is reached by its
// IPv4-mapped address.
TEST(RawStream, AServerOfAnotherUserIsNotUsed) {
  struct Case {
    const char* host;
    bool v6;            // the server's family
    bool everyAddress;  // it listens on every address
  } cases[] = {
      {"127.0.0.1", false, false},
      {"[::1]", true, false},
      {"127.0.0.1", true, true},
      {"[::ffff:127.0.0.1]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.v6 ? " to an IPv6 server" : " to an IPv4 server") +
                 (c.everyAddress ? " on every address" : ""));
    const std::string host = c.host;
    const bool v6 = c.v6;
    doortest::Listener squatter(v6, 65534, c.everyAddress);
    EXPECT_FALSE(Open(kPort, "tcp:" + host + ":" + std::to_string(squatter.port())));
    EXPECT_NE(com::ComLastError(kPort).find("the server there belongs to another user (nobody, uid 65534), not used"),
              std::string::npos)
        << com::ComLastError(kPort);
    Shut(kPort);
    const int peer = squatter.Accept(2s);
    if (peer >= 0) {
      EXPECT_EQ(ReadFrom(peer, 1), "");  // let go at once, nothing sent
      close(peer);
    }
    doortest::Listener own(v6, -1, c.everyAddress);
    EXPECT_TRUE(Open(kPort, "tcp:" + host + ":" + std::to_string(own.port()))) << com::ComLastError(kPort);
    Shut(kPort);
  }
}

// A BBS's terminal in cooked mode is set raw while the door has it: each
// key at once, Enter as CR, Ctrl-C a key, no echo of the terminal's own,
// the door's CR LF as it is. Every ending puts the cooked mode back: the
// close, the hang-up, the forced exit after a signal.
TEST(RawStream, ATerminalIsRawForTheSessionAndCookedAfter) {
  Pty pty;
  termios before;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(Open(kPort, "fd:" + std::to_string(pty.slave))) << com::ComLastError(kPort);
  termios during;
  ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(during.c_iflag & ICRNL);
  EXPECT_FALSE(during.c_oflag & OPOST);
  ASSERT_EQ(write(pty.master, "3\x03\r", 3), 3);
  EXPECT_EQ(DoorReadsOn(kPort, 3), "3\x03\r");
  int err = 0;
  com::ComSend(kPort, "ok\r\n", err);
  EXPECT_EQ(ReadFrom(pty.master, 4), "ok\r\n");  // nothing echoed before it, no CR added
  com::ComClose(kPort, err);
  termios after;
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  Shut(kPort);

  // The hang-up gives the terminal back before it lets go of it.
  const int kept = dup(pty.slave);
  ASSERT_TRUE(Open(kPort, "fd:" + std::to_string(pty.slave))) << com::ComLastError(kPort);
  com::ComDtrOff(kPort, err);
  ASSERT_EQ(tcgetattr(kept, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  Shut(kPort);
  close(pty.slave);
  pty.slave = kept;

  // A signal's forced exit.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    dos::InstallSignalHandlers();
    const char c = Open(kPort, "fd:" + std::to_string(pty.slave)) ? 'R' : 'E';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'R');
  ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & ICANON);
  kill(child, SIGHUP);
  kill(child, SIGHUP);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Carrier on a terminal is the terminal being there: the BBS closing its
// side is a lost caller.
TEST(RawStream, ATerminalHungUpIsNoCarrier) {
  Pty pty;
  ASSERT_TRUE(Open(kPort, "fd:" + std::to_string(pty.slave))) << com::ComLastError(kPort);
  close(pty.master);
  pty.master = -1;
  int dcd = 1;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (dcd == 1 && std::chrono::steady_clock::now() < end) {
    int ri, dsr, cts, a, b, c, d, err;
    com::ComModemStatus(kPort, dcd, ri, dsr, cts, a, b, c, d, err);
    pollfd p{com::ComEventFd(kPort), POLLIN, 0};
    if (dcd == 1) poll(&p, 1, 200);
  }
  EXPECT_EQ(dcd, 0);
  Shut(kPort);
}

}  // namespace
