// The gateway line: a modem that answers at the first ring and connects the
// call to a TCP port (as a modem-to-telnet gateway does); closing that
// connection hangs the call up, and a call that ends closes it.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/listener.h"
#include "tests/support/vmodem_harness.h"

namespace vmtest {
namespace {

using doortest::Listener;

// What arrives on `fd` within `time` (stops early at the end of the stream).
std::string ReadFor(int fd, std::chrono::milliseconds time, bool* closed = nullptr) {
  std::string got;
  const auto end = Clock::now() + time;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) != 1) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(VmodemGateway, CallsReachTheBbsAndItsCloseHangsUp) {
  Listener bbs;
  Exchange ex({"--line", "555-1000:gateway:" + std::to_string(bbs.port()) + ":9600", "--line",
               "555-2000:raw:0:9600", "--ring-interval", "0.2"});
  EXPECT_EQ(ex.Port("555-1000"), bbs.port());
  Conn caller(ex.Port("555-2000"));
  caller.Send("ATDT555-1000\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 9600")) << caller.buffer() << ex.Log();
  const int fd = bbs.Accept(kWait);
  ASSERT_GE(fd, 0) << ex.Log();
  // The BBS gets the caller's bytes and nothing of the modem's own.
  caller.Send("hello bbs");
  EXPECT_EQ(ReadFor(fd, 3s).substr(0, 9), "hello bbs");
  ASSERT_EQ(write(fd, "welcome", 7), 7);
  EXPECT_TRUE(caller.WaitFor("welcome")) << caller.buffer();
  caller.Clear();
  close(fd);
  EXPECT_TRUE(caller.WaitFor("NO CARRIER")) << caller.buffer() << ex.Log();
  EXPECT_EQ(ex.Stop(), 0) << ex.Log();
}

TEST(VmodemGateway, TheCallersHangUpClosesTheConnection) {
  Listener bbs;
  Exchange ex({"--line", "555-1000:gateway:" + std::to_string(bbs.port()) + ":9600", "--line",
               "555-2000:raw:0:9600"});
  Conn caller(ex.Port("555-2000"));
  caller.Send("ATDT555-1000\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 9600")) << caller.buffer() << ex.Log();
  const int fd = bbs.Accept(kWait);
  ASSERT_GE(fd, 0) << ex.Log();
  // The modem's escape (guard time, +++, guard time), then ATH.
  std::this_thread::sleep_for(1500ms);
  caller.Send("+++");
  ASSERT_TRUE(caller.WaitFor("OK", 10s)) << caller.buffer();
  caller.Send("ATH\r");
  bool closed = false;
  ReadFor(fd, 10s, &closed);
  EXPECT_TRUE(closed) << ex.Log();
  close(fd);
}

TEST(VmodemGateway, NoBbsListeningIsNoCarrier) {
  Listener bbs;
  const int port = bbs.port();
  bbs.Close();
  Exchange ex({"--line", "555-1000:gateway:" + std::to_string(port) + ":9600", "--line", "555-2000:raw:0:9600"});
  Conn caller(ex.Port("555-2000"));
  caller.Send("ATDT555-1000\r");
  EXPECT_TRUE(caller.WaitFor("NO CARRIER")) << caller.buffer() << ex.Log();
}

TEST(VmodemGateway, PortMustNameWhereCallsGo) {
  const Outcome o = RunToEnd({"--line", "555-1000:gateway:0:9600"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("a gateway's PORT is the TCP port it connects calls to"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace vmtest
