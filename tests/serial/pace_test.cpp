// The line's own pace (a network serial port's) on the fake pacing clock:
// the decision at the batch boundary, and the driver's wake-up for what the
// pace holds back, which must come from that same decision.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "driver/serial/pace.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// At 9600 bit/s a byte is 1/960 s, a batch 20 ms (19.2 bytes), a burst two
// batches. 36 bytes taken from a full burst leave 2.4 bytes, which grow to
// one batch in 17.5 ms exactly.
constexpr long kRate = 9600;
constexpr auto kToBatch = 17'500'000ns;
// From 0.2 bytes left after a batch to the next batch: 19.8 bytes of the line.
constexpr auto kNextBatch = 19'791'667ns;  // rounded up

// Behind the steady clock, so that going back to it moves time on.
const Time kStart = std::chrono::steady_clock::now() - 10s;

struct RealPaceClock {
  ~RealPaceClock() { com::testing::UseRealPaceClock(); }
};

// COM1 open at 9600 bit/s on the in-memory device `dev`, as `name`, the
// pacing clock fake and at kStart.
void OpenOn(const std::string& name, const std::shared_ptr<com::testing::MockDevice>& dev) {
  com::testing::RegisterMock(name, dev);
  setenv("VERIDIAL_COM1", ("mock:" + name).c_str(), 1);
  com::testing::UseFakePaceClock(kStart);
  int err = 99;
  com::ComOpen(1, kRate, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
}

// Credit a hair below, at and above one batch: below, nothing goes and the
// time named is that of the batch; at and above, a batch goes (19 whole
// bytes of 19.2) and the time named is that of the next one. Fewer bytes
// than a batch go as soon as the credit holds them.
TEST(Pace, BatchBoundary) {
  RealPaceClock back;
  const struct Case {
    const char* what;
    std::chrono::nanoseconds after;  // after the credit was left at 2.4 bytes
    size_t offered, taken;
    std::optional<Time> ready;
  } cases[] = {
      {"a hair below one batch", kToBatch - 1ns, 100, 0, kStart + kToBatch},
      {"at one batch", kToBatch, 100, 19, kStart + kToBatch + kNextBatch},
      {"a hair above one batch", kToBatch + 1ns, 100, 19, kStart + kToBatch + kNextBatch},
      {"less than a batch offered, a hair below", kToBatch - 1ns, 5, 5, std::nullopt},
      {"two bytes offered, 2.4 held", 0ns, 2, 2, std::nullopt},
      {"three bytes offered, 2.4 held", 0ns, 3, 0, kStart + 625'000ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    com::testing::UseFakePaceClock(kStart);
    com::Pace pace;
    pace.SetRate(kRate);
    ASSERT_EQ(pace.Take(36), 36u);
    EXPECT_FALSE(pace.ReadyAt());
    com::testing::UseFakePaceClock(kStart + c.after);
    EXPECT_EQ(pace.Take(c.offered), c.taken);
    EXPECT_EQ(pace.ReadyAt(), c.ready);
    if (c.ready) {
      // At the time named, more goes: the time is never a hair too early.
      com::testing::UseFakePaceClock(*c.ready);
      EXPECT_GT(pace.Take(c.offered - c.taken), 0u);
    }
  }
  // No rate: no pace.
  com::Pace none;
  none.SetRate(0);
  EXPECT_EQ(none.Take(5000), 5000u);
  EXPECT_FALSE(none.ReadyAt());
}

class SerialPace : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_->paced = true;
    OpenOn("paced", dev_);
    int err = 0;
    com::ComCtsFlowOn(1, err);
  }
  void TearDown() override {
    com::ComShutdown();
    com::testing::UseRealPaceClock();
    com::testing::RegisterMock("paced", nullptr);
    unsetenv("VERIDIAL_COM1");
  }
  void Send(const std::string& text) {
    int err = 99;
    com::ComSend(1, text, err);
    ASSERT_EQ(err, 0);
  }
  size_t Sent() { return dev_->Output().size(); }
  // Waits for `n` bytes sent in all without waking the port: only the port's
  // own wake-ups (the clock set, a line change, its time-outs) may send them.
  bool SentReaches(size_t n) { return dev_->WaitForOutput(n); }
  // Passes after the clock moved or the lines changed, and their outcome.
  void Settled() {
    ASSERT_TRUE(com::testing::Settle(1));
    ASSERT_TRUE(com::testing::Settle(1));
  }

  std::shared_ptr<com::testing::MockDevice> dev_ = std::make_shared<com::testing::MockDevice>();
};

// The credit reaches one batch between the pass that held the bytes back and
// the look that decides how long to wait (a clock that moves on at each
// reading): the wait ends at the time the holding pass was told, so the
// batch goes. Deciding the wait anew found no wait needed, armed nothing and
// left the bytes in the ring with the thread asleep for good.
TEST_F(SerialPace, CreditReachingABatchBetweenTwoLooksStillSends) {
  const std::string text(136, 'p');
  Send(text.substr(0, 36));
  ASSERT_TRUE(SentReaches(36));
  Send(text.substr(36));
  Settled();
  EXPECT_EQ(Sent(), 36u);
  EXPECT_EQ(com::testing::PacedUntil(1), kStart + kToBatch);

  // A hair below: still held, the same time armed.
  com::testing::UseFakePaceClock(kStart + kToBatch - 1ns);
  Settled();
  EXPECT_EQ(Sent(), 36u);
  EXPECT_EQ(com::testing::PacedUntil(1), kStart + kToBatch);

  // The clock passes the batch between one look and the next; the clock's
  // setting wakes the port once, and nothing else does.
  com::testing::UseFakePaceClock(kStart + kToBatch - 1ns, 1ns);
  ASSERT_TRUE(SentReaches(36 + 19)) << "bytes left in the ring with no wake-up armed";
  com::testing::UseFakePaceClock(kStart + kToBatch + 1ms);
  Settled();
  ASSERT_EQ(Sent(), 36u + 19);
  ASSERT_TRUE(com::testing::PacedUntil(1));
  const Time next = *com::testing::PacedUntil(1);
  EXPECT_EQ(next, kStart + kToBatch + kNextBatch);

  // CTS off meanwhile: the pace's time is dropped (the line's change wakes
  // the port); the time passes with CTS off and nothing goes.
  dev_->SetLines(com::kDsr | com::kDcd);
  Settled();
  EXPECT_FALSE(com::testing::PacedUntil(1));
  com::testing::UseFakePaceClock(next + 1ms);
  Settled();
  EXPECT_EQ(Sent(), 36u + 19);
  // CTS on again after the time: a batch at once (20 whole bytes of the
  // 20.16 the credit holds), the next time armed.
  dev_->SetLines(com::kCts | com::kDsr | com::kDcd);
  ASSERT_TRUE(SentReaches(36 + 19 + 20));
  Settled();
  EXPECT_EQ(Sent(), 36u + 19 + 20);
  ASSERT_TRUE(com::testing::PacedUntil(1));
  // CTS off and on again before that time: the time is armed again.
  dev_->SetLines(com::kDsr | com::kDcd);
  Settled();
  dev_->SetLines(com::kCts | com::kDsr | com::kDcd);
  Settled();
  EXPECT_EQ(Sent(), 36u + 19 + 20);
  ASSERT_TRUE(com::testing::PacedUntil(1));

  // The rest goes, in order, once the clock runs: the port wakes itself.
  com::testing::UseRealPaceClock();
  ASSERT_TRUE(SentReaches(text.size())) << Sent();
  EXPECT_EQ(dev_->Output(), text);
}

// Output that arrives while a write goes out. A key's echo after its
// colour goes at once; more than a line of it (a screen on its way) is
// gathered into one larger write, which goes at the gathering's time, once
// half the ring waits, or when the program waits (ComPush): never later.
TEST(SerialGather, ABurstIsGatheredAnEchoIsNot) {
  struct Case {
    const char* what;
    size_t arriving;              // bytes sent while the first write goes out
    std::function<void()> ending;  // what makes the gathered bytes go
    size_t more;                  // bytes the ending sends itself
  } cases[] = {
      {"an echo", 1, nullptr, 0},
      {"a burst, the gathering's time", 200, [] { com::testing::UseFakePaceClock(kStart + 2ms); }, 0},
      {"a burst, the program waits", 200, [] { com::ComPush(1); }, 0},
      {"a burst, half the ring", 200, [] {
         int err = 0;
         com::ComSend(1, std::string(4000, 'h'), err);
       }, 4000},
  };
  RealPaceClock back;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<com::testing::MockDevice>();
    OpenOn("gather", dev);
    int err = 0;
    bool once = false;
    dev->duringWrite = [&] {
      if (std::exchange(once, true)) return;
      int e = 0;
      com::ComSend(1, std::string(c.arriving, 'a'), e);
    };
    com::ComSend(1, "first", err);
    const size_t all = 5 + c.arriving + c.more;
    if (!c.ending) {
      EXPECT_TRUE(dev->WaitForOutput(all)) << "the echo waited";
      EXPECT_FALSE(com::testing::Gathering(1));
    } else {
      ASSERT_TRUE(dev->WaitForOutput(5));
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!com::testing::Gathering(1) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(com::testing::Gathering(1)) << "the burst went out text by text";
      EXPECT_EQ(dev->Output().size(), 5u) << "held while gathering";
      c.ending();
      EXPECT_TRUE(dev->WaitForOutput(all)) << dev->Output().size();
    }
    EXPECT_EQ(dev->Output(), "first" + std::string(c.arriving, 'a') + std::string(c.more, 'h'));
    com::ComShutdown();
    com::testing::RegisterMock("gather", nullptr);
    unsetenv("VERIDIAL_COM1");
  }
}

}  // namespace
