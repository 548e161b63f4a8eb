// A connection (a BBS's socket) on the in-memory device: the program's own
// thread writes what is ready, a burst in writes of several rings, and
// the service thread is woken only to watch the time of what is held back
// and to send what the device did not take. Whatever waits in the ring has a
// wake-up; nothing goes out of order.
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/serial/link.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using Device = com::testing::MockDevice;

// Behind the steady clock, so that going back to it moves time on.
const Time kStart = std::chrono::steady_clock::now() - 10s;

// A line of the door's: 78 characters and CR LF, numbered.
std::string Line(int i) {
  std::string l = std::to_string(i);
  l.resize(78, '.');
  return l + "\r\n";
}

class SerialConnection : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }
  // COM1 on a fresh connection, the pacing clock fake (at kStart) or real.
  void Open(bool fakeClock) {
    dev_ = std::make_shared<Device>();
    dev_->connection = true;
    com::testing::RegisterMock("conn", dev_);
    setenv("VERIDIAL_COM1", "mock:conn", 1);
    if (fakeClock) com::testing::UseFakePaceClock(kStart);
    else com::testing::UseRealPaceClock();
    int err = 99;
    com::ComOpen(1, -1152, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    com::ComCtsFlowOn(1, err);  // as the door opens its port
    ASSERT_TRUE(com::testing::Settle(1));  // the opening's own pass is over
  }
  void TearDown() override {
    com::ComShutdown();
    com::testing::UseRealPaceClock();
    com::testing::RegisterMock("conn", nullptr);
    unsetenv("VERIDIAL_COM1");
  }
  void Send(std::string_view text) {
    int err = 99;
    com::ComSend(1, text, err);
    ASSERT_EQ(err, 0);
  }
  // Sends like the door: a full ring is waited out (the program's wait:
  // ComPush, then the port's event).
  void SendWaiting(std::string_view text) {
    for (int tries = 0; tries < 1000; ++tries) {
      int err = 99;
      com::ComSend(1, text, err);
      if (err == 0) return;
      ASSERT_EQ(err, com::kRingFull);
      com::ComPush(1);
      pollfd p{com::ComEventFd(1), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << "a full ring and nothing woke the program";
      int sent = 0, waiting = 0;
      com::ComTxStatus(1, sent, waiting, err);
    }
    FAIL() << "the ring never took the text";
  }
  std::string Out() { return dev_->Output(); }
  std::vector<Device::Write> Writes() {
    std::lock_guard<std::mutex> g(dev_->m);
    return dev_->writes;
  }
  // Wake-ups of the service thread since the last call.
  long NewWakeUps() {
    const long now = com::testing::WakeUps(1);
    return now - std::exchange(wakeUps_, now);
  }
  bool EventReadable() {
    pollfd p{com::ComEventFd(1), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  std::shared_ptr<Device> dev_;
  const std::thread::id me_ = std::this_thread::get_id();
  long wakeUps_ = 0;
};

// The first text after a quiet spell is written before ComSend returns, by
// the program's thread; one close behind it waits to be gathered (a pass for
// a key the caller typed leaves it alone, even with half a ring waiting),
// until the program waits, whose wait then sees the ring empty.
TEST_F(SerialConnection, TheFirstTextGoesAtOnceWhatFollowsItIsGathered) {
  Send("x");
  EXPECT_EQ(Out(), "x");
  Send("ab");
  Send(std::string(5000, 'h'));
  EXPECT_EQ(Out(), "x");
  EXPECT_TRUE(com::testing::Gathering(1));
  // Two keys, each read by a pass of its own: the first pass has looked at
  // the ring by the time the second key is in.
  for (int keys = 1; keys <= 2; ++keys) {
    dev_->Feed("k");
    int count = 0, err = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (count < keys && std::chrono::steady_clock::now() < end) {
      com::ComRxCount(1, count, err);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(count, keys);
  }
  EXPECT_EQ(Out(), "x") << "a pass for a key sent what the program gathers";
  (void)EventReadable();
  int count = 0, err = 0;
  com::ComRxCount(1, count, err);  // takes the keys' event
  com::ComPush(1);
  EXPECT_EQ(Out(), "xab" + std::string(5000, 'h'));
  EXPECT_FALSE(com::testing::Gathering(1));
  EXPECT_TRUE(EventReadable()) << "the wait after the push does not see the ring empty";
  for (const Device::Write& w : Writes()) EXPECT_EQ(w.by, me_) << "a write of " << w.size << " bytes";
  // A quiet spell later, the next text goes at once again (the clock's
  // setting wakes the port, whose thread may be the one that writes it).
  com::testing::UseFakePaceClock(kStart + 3ms);
  Send("y");
  EXPECT_EQ(Out(), "xab" + std::string(5000, 'h') + "y");
}

// A burst of lines goes in writes of several rings each (a full ring moves
// behind the next), made by the program's thread; the service thread is
// asked to look at most once a ring (to watch the gathering's time), never
// for a text.
TEST_F(SerialConnection, ABurstGoesInWritesOfSeveralRings) {
  std::string all = "first";
  Send(all);
  (void)NewWakeUps();
  for (int i = 0; i < 2000; ++i) {
    Send(Line(i));
    all += Line(i);
  }
  // Not written yet (the last spill), and waiting as the ring's bytes do.
  int sent = 0, waiting = 0, err = 0;
  com::ComTxStatus(1, sent, waiting, err);
  EXPECT_EQ(static_cast<size_t>(waiting), all.size() - Out().size());
  EXPECT_GT(waiting, com::kRingSize);
  com::ComPush(1);
  EXPECT_EQ(Out(), all);
  const std::vector<Device::Write> writes = Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front().size, 5u);
  for (size_t i = 1; i + 1 < writes.size(); ++i) {
    EXPECT_GE(writes[i].size, static_cast<size_t>(com::kBurstWrite - com::kRingSize)) << "write " << i << " of " << writes.size();
  }
  for (const Device::Write& w : writes) EXPECT_EQ(w.by, me_);
  const long rings = static_cast<long>(all.size()) / (com::kRingSize - 80) + 1;
  EXPECT_LE(NewWakeUps(), rings) << "the service thread was woken for texts";
}

// What the program holds back goes by the gathering's time without the
// program (on the real clock too: the service thread has its wake-up), or as
// soon as the program waits, fills the ring, hangs up or closes the port.
TEST_F(SerialConnection, WhatIsHeldGoesByItsTimeOrBeforeTheProgramMovesOn) {
  struct Case {
    const char* what;
    std::function<void()> ending;
    bool byServiceThread;
    std::string more;  // sent by the ending itself
  } cases[] = {
      {"the gathering's time", [] { com::testing::UseFakePaceClock(kStart + 2ms); }, true, ""},
      {"the program waits", [] { com::ComPush(1); }, false, ""},
      {"the burst's write fills", [] {
         for (int i = 0; i < com::kBurstWrite / 8000 + 2; ++i) {
           int err = 0;
           com::ComSend(1, std::string(8000, 'f'), err);
           EXPECT_EQ(err, 0);
         }
       }, false, ""},
      {"a hang-up", [] {
         int err = 0;
         com::ComDtrOff(1, err);
       }, false, ""},
      {"the port closes", [] {
         int err = 0;
         com::ComClose(1, err);
       }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Send("x");
    Send("ab");
    ASSERT_EQ(Out(), "x");
    c.ending();
    ASSERT_TRUE(dev_->WaitForOutput(3)) << "held bytes never went";
    EXPECT_EQ(Out().substr(0, 3), "xab");
    const std::vector<Device::Write> writes = Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[1].by != me_, c.byServiceThread);
  }
  // The real clock: nothing but the service thread's own time-out sends it.
  TearDown();
  Open(false);
  Send("x");
  Send("ab");
  EXPECT_TRUE(dev_->WaitForOutput(3)) << "held bytes left without a wake-up";
  EXPECT_EQ(Out(), "xab");
}

// The service thread writes what was held while the program puts more into
// the ring (it finds bytes there, so it counts on the wake-up they have):
// those go in the same pass, in order, without the program.
TEST_F(SerialConnection, TextsSentWhileTheServiceThreadWritesAreNotLeft) {
  Send("x");
  Send("ab");
  std::mutex m;
  std::condition_variable cv;
  bool inWrite = false, resume = false;
  dev_->duringWrite = [&] {
    if (std::this_thread::get_id() == me_) return;
    std::unique_lock<std::mutex> lk(m);
    if (inWrite) return;
    inWrite = true;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return resume; });
  };
  com::testing::UseFakePaceClock(kStart + 2ms);  // the gathering's time: the service thread writes
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inWrite; }));
  }
  Send("cd");  // the ring still holds "ab": nothing more is armed for "cd"
  {
    std::lock_guard<std::mutex> g(m);
    resume = true;
  }
  cv.notify_all();
  EXPECT_TRUE(dev_->WaitForOutput(5)) << "bytes sent during the service thread's write were left";
  EXPECT_EQ(Out(), "xabcd");
  dev_->duringWrite = nullptr;
}

// The device takes nothing (EAGAIN) or a part, at the first text, in the
// middle of a burst or at its end, with the service thread asleep: the rest
// is the service thread's to send (it is woken for it), and once it has sent
// it the program's thread writes again. Everything arrives once, in order.
TEST_F(SerialConnection, TheDeviceFullInTheMiddleOfABurst) {
  constexpr int kLines = 3 * com::kBurstWrite / 80;
  struct Case {
    const char* what;
    int before;  // lines sent before the device fills (its next write)
    std::initializer_list<long> script;
    bool more = true;  // the program's thread writes after it
  } cases[] = {
      {"nothing taken of the first text", 0, {Device::kAgain}},
      {"nothing taken of a burst's write", 103, {Device::kAgain}},
      {"part of a burst's write taken", 103, {1000, Device::kAgain, 7}},
      // The last write, of the spill and the ring together: the ring is
      // empty, what waits is all in the spill.
      {"part of the last write taken", kLines - 1, {1000, Device::kAgain}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string all;
    for (int i = 0; i < kLines; ++i) {
      if (i == c.before) {
        ASSERT_TRUE(com::testing::WaitUntilAsleep(1));
        dev_->ScriptWrites(c.script);
      }
      ASSERT_NO_FATAL_FAILURE(SendWaiting(Line(i)));
      all += Line(i);
    }
    com::ComPush(1);
    ASSERT_TRUE(dev_->WaitForOutput(all.size())) << Out().size() << " of " << all.size();
    EXPECT_EQ(Out(), all);
    const std::vector<Device::Write> writes = Writes();
    bool service = false;
    for (const Device::Write& w : writes) service = service || w.by != me_;
    EXPECT_TRUE(service) << "the service thread never sent what the device did not take";
    if (c.more) {
      EXPECT_EQ(writes.back().by, me_) << "the program's thread did not write again";
    }
  }
}

// The connection lost in the middle of a burst: the carrier is gone as soon
// as the write that found it lost returns, and later texts neither wait nor
// fail (they go nowhere, as a UART's without a carrier).
TEST_F(SerialConnection, ALostLinkInTheMiddleOfABurst) {
  dev_->ScriptWrites({100000, Device::kLost});
  Send("first");
  EXPECT_EQ(com::ComCarrier(1), 1);
  int texts = 0;
  while (com::ComCarrier(1) == 1 && texts < 1000) {
    Send(Line(texts));
    ++texts;
  }
  EXPECT_EQ(com::ComCarrier(1), 0);
  EXPECT_LE(texts, (com::kBurstWrite + com::kRingSize) / 80 + 1) << "the loss was seen only later";
  for (int i = 0; i < 300; ++i) Send(Line(i));
  com::ComPush(1);
  int sent = 0, waiting = 99, err = 0;
  com::ComTxStatus(1, sent, waiting, err);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(Out(), "first");
}

// Flow control holds a connection's output as a line's: the program's
// thread does not write past it, and the service thread sends once it lets
// go, without the program.
TEST_F(SerialConnection, FlowControlHoldsTheProgramsWritesToo) {
  struct Case {
    const char* what;
    std::function<void(Device&)> hold, release;
  } cases[] = {
      {"CTS off", [](Device& d) { d.SetLines(com::kDsr | com::kDcd); },
       [](Device& d) { d.SetLines(com::kCts | com::kDsr | com::kDcd); }},
      {"XOFF", [](Device& d) {
         com::testing::SetXonXoff(1, true);
         d.Feed("\x13");
       },
       [](Device& d) { d.Feed("\x11"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.hold(*dev_);
    ASSERT_TRUE(com::testing::Settle(1));
    ASSERT_TRUE(com::testing::Settle(1));
    Send("x");
    com::ComPush(1);
    ASSERT_TRUE(com::testing::Settle(1));
    EXPECT_EQ(Out(), "");
    c.release(*dev_);
    EXPECT_TRUE(dev_->WaitForOutput(1));
    EXPECT_EQ(Out(), "x");
  }
}

}  // namespace
