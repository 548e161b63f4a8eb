// The stream back end ("fd:N", "stdio") on a socket pair: telnet answered,
// CR NUL and CR LF as one CR, 255 doubled both ways, carrier as the
// connection, a DTR drop as the hang-up, and the descriptor given back as
// it was.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/serial/serial.h"
#include "driver/serial/testing.h"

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

}  // namespace
