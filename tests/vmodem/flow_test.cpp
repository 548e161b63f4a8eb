// A call slower than the DTE's port: the modem buffers a few hundred bytes
// and lowers CTS (NOTIFY-MODEMSTATE) while its buffer is full, raising it
// again once it has drained; nothing is lost on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/vmodem/harness.h"

namespace vmtest {
namespace {

constexpr uint8_t kCd = 0x80, kCts = 0x10, kDeltaCts = 0x01;

TEST(VmodemFlow, CtsFallsWhileTheBufferIsFullAndRisesWhenDrained) {
  Exchange ex({"--line", "555-1000:raw:0:2400:ATS0=1", "--line", "555-2000:rfc2217:0:9600"});
  Rfc2217 dte(ex.Port("555-2000"));
  ASSERT_TRUE(dte.Negotiate());
  Conn far(ex.Port("555-1000"));
  dte.SendData("ATDT555-1000\r");
  ASSERT_TRUE(dte.WaitFor("CONNECT 2400\r\n")) << dte.buffer() << ex.Log();
  ASSERT_TRUE(dte.WaitModemState([](uint8_t s) { return (s & kCd) != 0; }));
  ASSERT_TRUE(far.WaitFor("CONNECT 2400\r\n")) << far.buffer();
  far.Clear();

  // 600 bytes at once, at 2400 bit/s 2.5 s on the line: more than the
  // modem's buffer.
  std::string block;
  for (int k = 0; k < 600; ++k) block.push_back(static_cast<char>('a' + k % 26));
  dte.SendData(block);
  auto off = dte.WaitModemState([](uint8_t s) { return (s & kCts) == 0; });
  ASSERT_TRUE(off) << ex.Log();
  EXPECT_TRUE(*off & kDeltaCts);
  auto on = dte.WaitModemState([](uint8_t s) { return (s & kCts) != 0; }, 30s);
  ASSERT_TRUE(on) << ex.Log();
  EXPECT_TRUE(*on & kDeltaCts);
  ASSERT_TRUE(far.WaitFor(block, 30s)) << far.buffer().size();
  EXPECT_EQ(far.buffer(), block);
  // Drained, it stays up.
  EXPECT_FALSE(dte.WaitModemState([](uint8_t s) { return (s & kCts) == 0; }, 2s));
  EXPECT_EQ(ex.Stop(), 0) << ex.Log();
}

// A raw DTE has no CTS: vmodem stops reading it once the modem's buffer is
// full, and TCP holds the rest. A hang-up then loses no more than that
// buffer; what TCP held is read afterwards in command mode (and echoed).
TEST(VmodemFlow, ARawDteIsHeldBackByTcpBeyondTheBuffer) {
  Exchange ex({"--line", "555-1000:raw:0:9600", "--line", "555-2000:rfc2217:0:300:ATS0=1"});
  Rfc2217 far(ex.Port("555-2000"));
  ASSERT_TRUE(far.Negotiate());
  Conn dte(ex.Port("555-1000"));
  dte.Send("ATDT555-2000\r");
  ASSERT_TRUE(dte.WaitFor("CONNECT 300\r\n")) << dte.buffer() << ex.Log();
  ASSERT_TRUE(far.WaitFor("CONNECT 300\r\n")) << far.buffer();
  far.Clear();
  dte.Clear();
  const std::string block(2000, 'q');
  dte.Send(block);
  ASSERT_TRUE(far.WaitFor("qqqqq", 30s)) << ex.Log();
  far.SendCommand(5, std::string(1, 9));  // SET-CONTROL DTR off: hang-up
  ASSERT_TRUE(dte.WaitFor("NO CARRIER", 30s)) << dte.buffer() << ex.Log();
  far.Drain(500ms);
  const auto count = [](const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), 'q')); };
  const size_t delivered = count(far.buffer());
  // The echo of what TCP held, however slowly it comes on a loaded machine.
  const auto until = Clock::now() + 30s;
  while (delivered + count(dte.buffer()) + 256 < block.size() && Clock::now() < until) dte.Drain(200ms);
  dte.Drain(200ms);
  const size_t echoed = count(dte.buffer());
  ASSERT_LE(delivered + echoed, block.size());
  EXPECT_LE(block.size() - delivered - echoed, 256u) << delivered << " delivered, " << echoed << " echoed";
  EXPECT_EQ(ex.Stop(), 0) << ex.Log();
}

}  // namespace
}  // namespace vmtest
