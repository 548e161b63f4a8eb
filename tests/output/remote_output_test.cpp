// Session output in a remote session, over the serial driver's in-memory
// device: colour sequences reach the caller, long texts arrive whole, the
// carrier is watched, DTR follows SetDTR.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/output.h"
#include "sessionio/state.h"
#include "tests/support/doortest.h"

using doortest::Row;

namespace {

// CPU time of the calling thread (the door's) in seconds: the driver's
// service thread is not counted.
double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A caller who sends a byte every 100 ms until it is destroyed.
class TypingCaller {
 public:
  explicit TypingCaller(com::testing::MockDevice& dev)
      : thread_([this, &dev] {
          std::unique_lock<std::mutex> lk(m_);
          while (!cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_; })) {
            dev.Feed("x");
          }
        }) {}
  ~TypingCaller() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// On a serial line and on a connection (a BBS's socket, which the door's
// own thread writes).
class RemoteOutput : public doortest::DoorTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    dos::SetClock(nullptr);  // the driver's thread runs in real time
    dev_ = std::make_shared<com::testing::MockDevice>();
    dev_->connection = GetParam();
    com::testing::RegisterMock("caller", dev_);
    ::setenv("VERIDIAL_COM1", "mock:caller", 1);
    DefineWindows();  // as the start-up does
    S.BAUD = 2400;
    S.COMNUM = 1;
    S.DATABITS = 8;
    S.LOGOFFMINUTE = 24 * 60 * 2;
    OpenComPort("", "");
  }
  void TearDown() override {
    int err = 0;
    com::ComClose(1, err);
    com::testing::RegisterMock("caller", nullptr);
    ::unsetenv("VERIDIAL_COM1");
    DoorTest::TearDown();
  }
  // What the caller has received once everything queued was sent.
  std::string Sent() {
    WaitSent();
    com::testing::Settle(1);
    return dev_->Output();
  }
  std::shared_ptr<com::testing::MockDevice> dev_;
};

INSTANTIATE_TEST_SUITE_P(Lines, RemoteOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Connection" : "SerialLine"; });

// What the caller receives for colour and attribute codes; every text is
// shown with ShowText on its own row. Blink and reverse stay on at the
// caller's end through a colour sequence of intensity 1, so the next colour
// sequence sent after them, and "@Xn", begin with a reset.
TEST_P(RemoteOutput, ColourAndAttributeCodesReachTheCaller) {
  struct Shown {
    int colour;
    const char* text;
  };
  struct Case {
    int graphics;
    std::vector<Shown> shown;
    const char* sent;
    const char* visible;  // the local row
  } cases[] = {
      {1, {{-5, "@X0CAB"}}, "\x1b[1;31;40mAB", "AB"},
      {0, {{-5, "@X0ECD"}}, "CD", "CD"},
      {1, {{-5, "@X0E@XbA@X0CB"}}, "\x1b[1;33;40m\x1b[5mA\x1b[0m\x1b[1;31;40mB", "AB"},
      {1, {{-5, "@X0E@XiA@XnB@X0CC"}},
       "\x1b[1;33;40m\x1b[7mA\x1b[0m\x1b[1;33;40mB\x1b[1;31;40mC", "ABC"},
      // Only once: the reset goes with the first colour sequence after it.
      {1, {{-5, "@XbA@X0CB@X0EC"}}, "\x1b[5mA\x1b[0m\x1b[1;31;40mB\x1b[1;33;40mC", "ABC"},
      // ShowText's own colour, a text later; a text without one between.
      {1, {{14, "@XiA"}, {12, "B"}}, "\x1b[1;33;40m\x1b[7mA\x1b[0m\x1b[1;31;40mB", "AB"},
      {1, {{-5, "@XbA"}, {-5, "B"}, {-5, "@X0CC"}}, "\x1b[5mAB\x1b[0m\x1b[1;31;40mC", "ABC"},
      // A clear screen sets the colour without sending it: the reset waits.
      {1, {{-5, "@XbA@CLS@@X0CB"}}, "\x1b[5mA\f\x1b[0m\x1b[1;31;40mB", "B"},
      // Without graphics nothing of it is sent, and no reset is left pending.
      {0, {{-5, "@X0E@XnA@XbB@X0CC"}}, "ABC", "ABC"},
      {1, {{-5, "@X0CD"}}, "\x1b[1;31;40mD", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.front().text);
    S.GRAPHICS = static_cast<float>(c.graphics);
    const std::size_t before = Sent().size();
    for (const Shown& s : c.shown) {
      SIO.TIMECHECK = "N";
      ShowText(s.text, 0, 0, s.colour);
    }
    int row = 0, col = 0, err = 0;
    win::WinGetCursor(1, row, col, err);
    EXPECT_EQ(Row(row), c.visible);
    EXPECT_EQ(Sent().substr(before), c.sent);
    S.GRAPHICS = 0;
    NewLines(1);
  }
}

TEST_P(RemoteOutput, TextLongerThanTheRingArrivesWhole) {
  // The line holds its output for a while, as a slow modem would.
  com::testing::SetTxHold(1, true);
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    com::testing::SetTxHold(1, false);
  });
  const std::string text(3 * com::kRingSize, 'x');
  ShowCodedText(text);
  release.join();
  EXPECT_EQ(Sent(), text);
}

TEST_P(RemoteOutput, LostCarrierEndsTheTextThenTheSession) {
  S.TRAPCARRIER = 1;
  SIO.TIMECHECK = "N";
  ASSERT_EQ(CheckCarrier(), 1);  // the caller was online
  dev_->SetLines(0x10 | 0x20);  // DCD gone
  com::testing::Settle(1);
  EXPECT_EQ(CheckCarrier(), 0);
  try {
    ShowCodedText("still sent");
    FAIL() << "the carrier loss was not noticed";
  } catch (const SessionEnd& e) {
    EXPECT_EQ(e.reason(), EndReason::CarrierLost);
    EXPECT_TRUE(e.ToApplication());
  }
  EXPECT_EQ(S.BAUD, 1);
  com::testing::Settle(1);
  EXPECT_EQ(dev_->Output(), "still sent");  // the whole text, then the loss
  EXPECT_EQ(Row(1), "still sent");
  EXPECT_EQ(Row(2), "Carrier Dropped...");
  EXPECT_EQ(doortest::Attr(2, 1), 0x0C);
}

// A wait blocks whatever the port has to tell and whether or not the carrier
// is watched: a spinning wait costs about a second of CPU per second, a
// blocking one a few milliseconds.
TEST_P(RemoteOutput, WaitSecondsBlocksWithPortEventsPending) {
  constexpr int kLines = 0x10 | 0x20 | 0x80;  // CTS, DSR, DCD
  struct Case {
    const char* what;
    int ignoreCarrier;
    std::function<void(com::testing::MockDevice&)> before;
    bool typing;  // the caller keeps typing during the wait
  } cases[] = {
      {"a caller's byte waiting, carrier ignored", 1, [](auto& d) { d.Feed("x"); }, false},
      {"DCD dropped, carrier ignored", 1, [](auto& d) { d.SetLines(0x10 | 0x20); }, false},
      {"the caller typing, carrier ignored", 1, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_->SetLines(kLines);
    ASSERT_TRUE(com::testing::Settle(1));
    int err = 0;
    com::ComClearRx(1, err);
    S.IGNORECARRIER = static_cast<float>(c.ignoreCarrier);
    if (c.before) c.before(*dev_);
    ASSERT_TRUE(com::testing::Settle(1));
    ASSERT_TRUE(com::testing::Settle(1));
    std::unique_ptr<TypingCaller> typing;
    if (c.typing) typing = std::make_unique<TypingCaller>(*dev_);
    const double cpu = ThreadCpu();
    WaitSeconds(3);
    const double used = ThreadCpu() - cpu;
    typing.reset();
    EXPECT_LT(used, 0.25) << "seconds of CPU in a wait of 2 to 3 seconds";
    EXPECT_EQ(S.BAUD, 2400) << "the session goes on";
  }
}

TEST_P(RemoteOutput, DtrFollowsSetDtr) {
  com::testing::Settle(1);
  EXPECT_TRUE(dev_->dtr);
  SetDTR(0);
  com::testing::Settle(1);
  EXPECT_FALSE(dev_->dtr);
  SetDTR(1);
  com::testing::Settle(1);
  EXPECT_TRUE(dev_->dtr);
}

}  // namespace
