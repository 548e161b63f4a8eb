// The driver's operations, rings and timers against an in-memory device.
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "driver/serial/serial.h"
#include "driver/serial/testing.h"

namespace {

using com::testing::MockDevice;

// The letters step by 7 through the alphabet, so seed 0 gives A, H, O, V, C. As 7 and 26 share no
// factor, the pattern repeats only after 26 bytes, and a dropped or swapped byte shows up in a
// comparison. The seed shifts the start and must not be negative, or the bytes may leave the
// letters.
std::string Bytes(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// Gives a test three in-memory devices behind ports 1 to 3. The driver finds them as it would find
// real ones, through the environment: dev[0] is registered as "a" and VERIDIAL_COM1 is set to
// "mock:a". Tests then work both ends, the driver's calls on one side and dev[i] on the other.
class SerialOps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      dev[i] = std::make_shared<MockDevice>();
      std::string name = std::string(1, static_cast<char>('a' + i));
      com::testing::RegisterMock(name, dev[i]);
      setenv(("VERIDIAL_COM" + std::to_string(i + 1)).c_str(), ("mock:" + name).c_str(), 1);
    }
  }
  void TearDown() override {
    // Ports stay bound after a close, and only two can be bound at a time, so without the shutdown
    // a later test could run into -26. The tick source is put back as well, since the XON/XOFF and
    // pacing tests switch it to manual.
    com::ComShutdown();
    com::testing::UseManualTicks(false);
    for (const char* n : {"a", "b", "c"}) com::testing::RegisterMock(n, nullptr);
    for (int i = 1; i <= 3; ++i) unsetenv(("VERIDIAL_COM" + std::to_string(i)).c_str());
  }

  // Starts err at 99 so that a call which never writes it fails the check. A failed ASSERT here
  // leaves only this helper; the calling test carries on with its next line.
  void Open(int port = 1) {
    int err = 99;
    com::ComOpen(port, 9600, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(port);
  }
  int RxCount(int port = 1) {
    int n = -1, err = 0;
    com::ComRxCount(port, n, err);
    EXPECT_EQ(err, 0);
    return n;
  }
  // Reading the status also uses up the count of sent bytes, which ComTxStatus reports once. A
  // test that wants that count must not call this between the sending and its own status call.
  int Waiting(int port = 1) {
    int sent, waiting, err;
    com::ComTxStatus(port, sent, waiting, err);
    return waiting;
  }
  int Send(std::string_view text, int port = 1) {
    int err = 99;
    com::ComSend(port, text, err);
    return err;
  }
  // Lets the service thread run passes until `done` holds (5 s at most).
  bool WaitFor(const std::function<bool()>& done, int port = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before a pass is asked for, so one that already holds returns at
    // once. It runs on the test's thread, and a failed Settle ends the wait early with false.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!com::testing::Settle(port)) return false;
    }
    return true;
  }
  // Packs the eight flags into one byte, the first in bit 7: DCD 0x80, RI 0x40, DSR 0x20, CTS
  // 0x10, then their change flags in the same order from 0x08 down to 0x01. This works only while
  // each flag is 0 or 1.
  int Msr(int port = 1) {
    int b[8], err;
    com::ComModemStatus(port, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], err);
    EXPECT_EQ(err, 0);
    int m = 0;
    for (int i = 0; i < 8; ++i) m |= b[i] << (7 - i);
    return m;
  }

  std::shared_ptr<MockDevice> dev[3];
};

// The error numbers are the ones the door's messages show ("Error -9
// opening comm port"); each has its words.
TEST(SerialErrors, NumbersAndTexts) {
  const struct {
    int err;
    int number;
    const char* text;
  } cases[] = {
      {com::kComOk, 0, ""},
      {com::kBadPort, -1, "port outside 1..16"},
      {com::kBadRate, -2, "rate code not accepted"},
      {com::kBadParity, -3, "parity code above 4"},
      {com::kBadStopBits, -4, "stop bits other than 1 or 2"},
      {com::kBadDataBits, -5, "data bits outside 5..8"},
      {com::kNotOpen, -7, "port not open"},
      {com::kRingFull, -8, "text does not fit the free transmit ring"},
      {com::kNoDevice, -9, "no device at the port"},
      {com::kNotSetUp, -13, "port not set up yet"},
      {com::kBadIrq, -14, "IRQ above 15"},
      {com::kSplitRefused, -19, "buffer split refused"},
      {com::kChannelsBound, -26, "both channel records bound to other ports"},
      {com::kStillOpen, -27, "port still open"},
      {-6, -6, "unknown error"},
  };
  // Checks the constant against its literal number, so renumbering breaks the test even if the
  // texts move along with it. The last row, -6, is a gap in the numbering and must get the
  // fallback text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err, c.number);
    EXPECT_STREQ(com::ComErrorText(c.err), c.text) << c.number;
  }
}

TEST_F(SerialOps, BindingErrors) {
  int err = 0;
  for (int port : {0, 17, -1}) {
    com::ComDtrOn(port, err);
    EXPECT_EQ(err, -1) << port;
  }
  // Switching CTS flow on binds a port without opening it. Ports 1 and 2 take both channel records
  // here, which leaves none for port 3.
  com::ComCtsFlowOn(1, err);
  EXPECT_EQ(err, 0);
  com::ComCtsFlowOn(2, err);
  EXPECT_EQ(err, 0);
  com::ComCtsFlowOn(3, err);
  EXPECT_EQ(err, -26);
  // Closing does not unbind; the end of the program does.
  Open(1);
  com::ComClose(1, err);
  com::ComCtsFlowOn(3, err);
  EXPECT_EQ(err, -26);
  com::ComShutdown();
  com::ComCtsFlowOn(3, err);
  EXPECT_EQ(err, 0);
}

TEST_F(SerialOps, UnreachableDeviceLeavesPortUnbound) {
  int err = 0;
  dev[0]->reachable = false;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  EXPECT_NE(com::ComLastError(1).find("mock:a"), std::string::npos) << com::ComLastError(1);
  // Unbound: two other ports still find both channel records free.
  com::ComCtsFlowOn(2, err);
  EXPECT_EQ(err, 0);
  com::ComCtsFlowOn(3, err);
  EXPECT_EQ(err, 0);
  // Ports 2 and 3 now hold both channel records. Without this shutdown, opening port 1 would fail
  // with -26 whatever its device does.
  com::ComShutdown();
  dev[0]->reachable = true;
  Open(1);
  // One open in all: the earlier attempt on the unreachable device never got as far as opening it.
  EXPECT_EQ(dev[0]->opens, 1);

  // A device found at binding that then refuses to open: -9, not open.
  dev[1]->openFails = true;
  com::ComOpen(2, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  int n;
  com::ComRxCount(2, n, err);
  EXPECT_EQ(err, -7);
  unsetenv("VERIDIAL_COM4");
  setenv("VERIDIAL_COM4", "mock:nothing-here", 1);
  // Frees the records used by ports 1 and 2, so that the -9 for port 4 comes from the unregistered
  // device name and not from a lack of records.
  com::ComShutdown();
  com::ComOpen(4, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  // TearDown clears only the variables of ports 1 to 3, so this one would leak into later tests.
  unsetenv("VERIDIAL_COM4");
}

TEST_F(SerialOps, SetPort) {
  struct {
    int port, base, irq, err;
    int keptBase;  // the base address stored (16 bits)
  } cases[] = {
      {1, 0x2E8, 15, 0, 0x2E8},
      {1, 0x3F8, 16, -14, 0},  // refused: the entry stays as it was
      {2, 0x1234, 0, 0, 0x1234},
      {2, 0x12345, 3, 0, 0x2345},
      {17, 0x2E8, 4, -1, 0},
      {0, 0x2E8, 4, -1, 0},
  };
  // The rows run in order on one table, so each starts from what the last one left. Row 2 is
  // refused with -14 and must still find the 0x2E8 of row 1. In row 4 the base 0x12345 loses its
  // top digit and is kept as 0x2345.
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.port << " " << std::hex << c.base << " " << std::dec << c.irq);
    int beforeBase = -1, beforeIrq = -1;
    bool inTable = com::testing::PortTableEntry(c.port, beforeBase, beforeIrq);
    int err = 99;
    com::ComSetPort(c.port, c.base, c.irq, err);
    EXPECT_EQ(err, c.err);
    int base = -1, irq = -1;
    // A port outside the table, such as 0 or 17, must still be outside it after the call. There is
    // then no entry to compare, and the row ends here.
    EXPECT_EQ(com::testing::PortTableEntry(c.port, base, irq), inTable);
    if (!inTable) continue;
    EXPECT_EQ(base, c.err == 0 ? c.keptBase : beforeBase);
    EXPECT_EQ(irq, c.err == 0 ? c.irq : beforeIrq);
  }
  // A port whose device cannot be reached still takes the table entry.
  dev[2]->reachable = false;
  com::ComShutdown();
  int err = 99;
  com::ComSetPort(3, 0x3E8, 5, err);
  EXPECT_EQ(err, 0);
  int base, irq;
  ASSERT_TRUE(com::testing::PortTableEntry(3, base, irq));
  EXPECT_EQ(base, 0x3E8);
  EXPECT_EQ(irq, 5);

  // PS/2 addresses for ports 3 to 8, IRQ 3 for ports 2 to 16; port 1 and
  // the addresses of the others stay.
  int base1, irq1, base2, irq2, base9, irq9;
  com::testing::PortTableEntry(1, base1, irq1);
  com::testing::PortTableEntry(2, base2, irq2);
  com::testing::PortTableEntry(9, base9, irq9);
  com::ComUsePs2Ports();
  // Indexed by port minus 3: port 3 gets 0x3220 and port 8, the last, gets 0x5228.
  const int ps2[] = {0x3220, 0x3228, 0x4220, 0x4228, 0x5220, 0x5228};
  for (int p = 1; p <= 16; ++p) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(com::testing::PortTableEntry(p, base, irq));
    if (p == 1) {
      EXPECT_EQ(base, base1);
      EXPECT_EQ(irq, irq1);
      continue;
    }
    EXPECT_EQ(irq, 3);
    if (p >= 3 && p <= 8) {
      EXPECT_EQ(base, ps2[p - 3]);
    }
  }
  // Ports 2 and 9 sit just outside the range 3 to 8, so a range that is off by one at either end
  // shows here.
  com::testing::PortTableEntry(2, base, irq);
  EXPECT_EQ(base, base2);
  com::testing::PortTableEntry(9, base, irq);
  EXPECT_EQ(base, base9);
}

// These four calls ask whether the port was ever set up, not whether it is open. They give -13
// before the first open, yet ComDtrOn succeeds after a close, where the calls that need an open
// port give -7.
TEST_F(SerialOps, ModemControlBeforeFirstOpen) {
  int err = 0;
  for (auto op : {com::ComDtrOn, com::ComDtrOff, com::ComRtsOn, com::ComRtsOff}) {
    op(1, err);
    EXPECT_EQ(err, -13);
  }
  Open();
  EXPECT_TRUE(dev[0]->dtr);
  EXPECT_TRUE(dev[0]->rts);
  com::ComClose(1, err);
  com::ComDtrOn(1, err);
  EXPECT_EQ(err, 0);  // set up once: no longer -13
}

TEST_F(SerialOps, OperationsNeedAnOpenPort) {
  int a, b, c, d, e, f, g, h, err;
  std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"send", [&] { com::ComSend(1, "x", err); }},
      {"read", [&] { com::ComRead(1, 10, err); }},
      {"rxcount", [&] { com::ComRxCount(1, a, err); }},
      {"txstatus", [&] { com::ComTxStatus(1, a, b, err); }},
      {"cleartx", [&] { com::ComClearTx(1, err); }},
      {"clearrx", [&] { com::ComClearRx(1, err); }},
      {"suspend", [&] { com::ComSuspend(1, err); }},
      {"resume", [&] { com::ComResume(1, err); }},
      {"status", [&] { com::ComModemStatus(1, a, b, c, d, e, f, g, h, err); }},
      {"close", [&] { com::ComClose(1, err); }},
  };
  for (auto& [name, op] : ops) {
    // Reset before each call, so that a -7 left by the previous operation cannot pass for this
    // one's result.
    err = 0;
    op();
    EXPECT_EQ(err, -7) << name;
  }
  EXPECT_EQ(com::ComEventFd(1), -1);
  Open();
  com::ComClose(1, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(dev[0]->closes, 1);
  com::ComClose(1, err);
  EXPECT_EQ(err, -7);
  // The second close is refused before it reaches the device, so the count stays at 1.
  EXPECT_EQ(dev[0]->closes, 1);
}

TEST_F(SerialOps, RefusedOpenTouchesNothing) {
  // Each case has every later value wrong as well, so the first check must win.
  struct {
    int rate, parity, stop, data, err;
  } cases[] = {
      {1234, 5, 3, 9, -2}, {38400, 0, 1, 8, -2}, {-1152, 5, 3, 9, -3},
      {2400, -1, 1, 8, -3}, {2400, 4, 0, 4, -4},  {2400, 0, 2, 4, -5}, {2400, 0, 1, 9, -5},
  };
  // The checks run in the order rate, parity, stop bits, data bits. The row 2400, 4, 0, 4 shows
  // it: parity 4 is still accepted, so the stop bits give -4 before the bad data bits are looked
  // at. 38400 is refused because that rate has its own code, -384.
  for (auto& c : cases) {
    int err = 99;
    com::ComOpen(1, c.rate, c.parity, c.stop, c.data, err);
    EXPECT_EQ(err, c.err) << c.rate << "," << c.parity << "," << c.stop << "," << c.data;
  }
  // All four values are checked before the device is opened or configured, so a refused call
  // leaves it as it was.
  EXPECT_EQ(dev[0]->opens, 0);
  EXPECT_EQ(dev[0]->configures, 0);
  int n, err;
  com::ComRxCount(1, n, err);
  EXPECT_EQ(err, -7);
}

TEST_F(SerialOps, AcceptedRateCodes) {
  struct {
    int code;
    long rate;
  } cases[] = {{50, 50},     {75, 75},       {110, 110},     {134, 134},   {150, 150},
               {300, 300},   {600, 600},     {1200, 1200},   {1800, 1800}, {2000, 2000},
               {2400, 2400}, {4800, 4800},   {9600, 9600},   {14400, 14400}, {19200, 19200},
               {-384, 38400}, {-576, 57600}, {-1152, 115200}};
  // Codes up to 19200 are the rate itself. The faster ones are the rate divided by 100 and
  // negated, so -1152 means 115200. The other settings are 2, 2 and 7, unlike the 0, 1 and 8 used
  // by Open, to show that they are passed on.
  for (auto& c : cases) {
    int err = 99;
    com::ComOpen(1, c.code, 2, 2, 7, err);
    ASSERT_EQ(err, 0) << c.code;
    EXPECT_EQ(dev[0]->settings.rate, c.rate);
    EXPECT_EQ(dev[0]->settings.parity, 2);
    EXPECT_EQ(dev[0]->settings.stopBits, 2);
    EXPECT_EQ(dev[0]->settings.dataBits, 7);
    com::ComClose(1, err);
  }
}

// ComOpen starts with nothing from before, whether the port is fresh or
// opened again without a close (the door's second start-up after a
// callback): neither what the device holds nor what the rings hold.
TEST_F(SerialOps, OpenStartsWithNothingFromBefore) {
  dev[0]->Feed("z");  // typed before the door started
  Open();
  // Gives the service thread a pass in which a stale byte could still arrive. Without it a count
  // of 0 would prove nothing.
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(RxCount(), 0);

  dev[0]->Feed("\r\nCONNECT 9600");  // read into the ring
  ASSERT_TRUE(WaitFor([&] { return RxCount() == 14; }));
  // Keeps the next bytes in the device, so the second open meets both kinds of leftovers: 14 bytes
  // in the ring and 2 not yet read.
  dev[0]->HoldInput(true);
  dev[0]->Feed("\r\n");  // still in the device
  Open();
  dev[0]->HoldInput(false);
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(RxCount(), 0);
  dev[0]->Feed("secret\r");
  ASSERT_TRUE(WaitFor([&] { return RxCount() == 7; }));
  int err;
  EXPECT_EQ(com::ComRead(1, 100, err), "secret\r");
}

TEST_F(SerialOps, SendIsAllOrNothing) {
  Open();
  // With output held, nothing drains between the calls and the counts are exact: 8000 + 192 fills
  // the 8192 bytes of the ring. An empty text is accepted even then, as it needs no room.
  com::testing::SetTxHold(1, true);
  std::string first = Bytes(8000), second = Bytes(192, 3);
  EXPECT_EQ(Send(first), 0);
  EXPECT_EQ(Send(second), 0);  // exactly the free space
  EXPECT_EQ(Waiting(), 8192);
  EXPECT_EQ(Send("x"), -8);
  EXPECT_EQ(Waiting(), 8192);
  EXPECT_EQ(Send(""), 0);
  int err;
  com::ComClearTx(1, err);
  EXPECT_EQ(Waiting(), 0);
  EXPECT_EQ(Send(Bytes(8191)), 0);
  EXPECT_EQ(Send("ab"), -8);  // one byte too many: nothing of it queued
  EXPECT_EQ(Waiting(), 8191);
  EXPECT_EQ(Send(std::string(9000, 'z')), -8);
  com::testing::SetTxHold(1, false);
  // Waits on the device's output and not on Waiting(), which would use up the sent count checked
  // below.
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output().size() == 8191; }));
  EXPECT_EQ(dev[0]->Output(), Bytes(8191));
  int sent, waiting;
  com::ComTxStatus(1, sent, waiting, err);
  EXPECT_EQ(sent, 8191);
  EXPECT_EQ(waiting, 0);
  com::ComTxStatus(1, sent, waiting, err);
  EXPECT_EQ(sent, 0);  // reported once
}

TEST_F(SerialOps, FullReceiveRingDropsAndCounts) {
  Open();
  std::string in = Bytes(8193);
  dev[0]->Feed(in);
  // The ring keeps the oldest 8192 bytes and drops the newcomers, counting each one: 1 of the
  // 8193, then the 4 of "more", which makes 5.
  ASSERT_TRUE(WaitFor([&] { return com::testing::OverrunCount(1) == 1; }));
  EXPECT_EQ(RxCount(), 8192);
  dev[0]->Feed("more");
  ASSERT_TRUE(WaitFor([&] { return com::testing::OverrunCount(1) == 5; }));
  EXPECT_EQ(RxCount(), 8192);
  std::string got;
  int err;
  while (got.size() < 8192) {
    std::string part = com::ComRead(1, 5000, err);
    // A read returns at most 1024 bytes, so emptying the ring takes 8 reads. The check also ends
    // the test if a read comes back empty, which would otherwise loop forever.
    ASSERT_EQ(part.size(), std::min<size_t>(1024, 8192 - got.size()));
    got += part;
  }
  EXPECT_EQ(got, in.substr(0, 8192));
}

TEST_F(SerialOps, ReadTakesAtMostAskedAndAtMost1024) {
  struct {
    int waiting, asked, got, left;
  } cases[] = {{300, 255, 255, 45}, {1500, 2000, 1024, 476}, {0, 10, 0, 0}, {5, 0, 0, 5}};
  Open();
  for (auto& c : cases) {
    int err;
    // Throws away what the case before left in the ring, 45 bytes after the first and 476 after
    // the second, so that the wait below counts only this case's input.
    com::ComClearRx(1, err);
    std::string in = Bytes(c.waiting, c.asked);
    dev[0]->Feed(in);
    ASSERT_TRUE(WaitFor([&] { return RxCount() == c.waiting; }));
    std::string got = com::ComRead(1, c.asked, err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, in.substr(0, c.got));
    EXPECT_EQ(RxCount(), c.left);
  }
}

TEST_F(SerialOps, ShortWritesKeepBytesInOrder) {
  Open();
  // Move the ring's positions near its end so that the next text wraps.
  ASSERT_EQ(Send(Bytes(8000, 1)), 0);
  // With 8000 bytes gone through, 192 places are left before the end of the ring. The next 700
  // bytes split there, and 508 of them go on from its start.
  ASSERT_TRUE(WaitFor([&] { return Waiting() == 0; }));
  // The scripted writes take at most 3 + 100 + 50 + 1 = 154 of the 700 bytes, broken up by writes
  // that take none. The driver must go on from the exact byte it reached, neither repeating nor
  // skipping any.
  dev[0]->ScriptWrites({3, MockDevice::kAgain, 100, 0, 50, MockDevice::kAgain, 1});
  std::string text = Bytes(700, 2);
  ASSERT_EQ(Send(text), 0);
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output().size() == 8700; }));
  EXPECT_EQ(dev[0]->Output(), Bytes(8000, 1) + text);
}

TEST_F(SerialOps, LostLinkIsCarrierLoss) {
  for (bool onWrite : {false, true}) {
    SCOPED_TRACE(onWrite ? "write" : "read");
    Open();
    ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x80) != 0; }));
    int efd = com::ComEventFd(1);
    ASSERT_GE(efd, 0);
    if (onWrite) {
      dev[0]->ScriptWrites({MockDevice::kLost});
      ASSERT_EQ(Send("hello"), 0);
    } else {
      dev[0]->Lose();
    }
    pollfd p{efd, POLLIN, 0};
    // The loss must signal the event descriptor, or a program waiting on it would not wake to find
    // the carrier gone.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x80) == 0; }));
    // Still open for the door's carrier check; what it sends goes nowhere.
    EXPECT_EQ(Send("more"), 0);
    EXPECT_TRUE(WaitFor([&] { return Waiting() == 0; }));
    int err;
    com::ComClose(1, err);
    EXPECT_EQ(err, 0);
    // The next round needs a working link, so the port is unbound before a new device is
    // registered under the same name.
    com::ComShutdown();
    dev[0] = std::make_shared<MockDevice>();
    com::testing::RegisterMock("a", dev[0]);
  }
}

TEST_F(SerialOps, ModemStatusBitsAndChanges) {
  Open();
  EXPECT_EQ(Msr(), 0xB0);  // the lines as found at open, no changes
  // The upper four bits are the new line states and the lower four tell what changed since the row
  // before, so the order of the rows matters. Going from 0x30 to 0xA0 changes DCD and CTS, which
  // adds 0x08 and 0x01 and gives 0xA9.
  struct {
    int lines, expect;
  } steps[] = {
      {0x30, 0x38},  // carrier dropped: DCD changed
      {0x70, 0x70},  // ring on: no change bit for the leading edge
      {0x30, 0x34},  // ring off: trailing edge
      {0xA0, 0xA9},  // carrier on, CTS off
      {0x90, 0x93},  // DSR off, CTS on
  };
  int efd = com::ComEventFd(1);
  for (auto& s : steps) {
    SCOPED_TRACE(s.lines);
    dev[0]->SetLines(s.lines);
    // The pass that sees the change signals; nothing else wakes the thread.
    pollfd p{efd, POLLIN, 0};
    // Ring on must signal too, even though it sets no change bit.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(Msr(), s.expect);
    // The driver's next reading finds no change.
    ASSERT_TRUE(com::testing::Settle(1));
    EXPECT_EQ(Msr(), s.lines);
  }
}

TEST_F(SerialOps, CtsFlowHoldsOutput) {
  int err;
  com::ComCtsFlowOn(1, err);  // before the open: kept for it
  Open();
  EXPECT_TRUE(dev[0]->ctsFlow);
  dev[0]->SetLines(0xA0);  // CTS off
  // The driver has to notice that CTS is off before the text is queued, or it could go out before
  // the hold takes effect.
  ASSERT_TRUE(WaitFor([&] { return (Msr() & 0x10) == 0; }));
  ASSERT_EQ(Send("held"), 0);
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(dev[0]->Output(), "");
  dev[0]->SetLines(0xB0);
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "held"; }));
  com::ComCtsFlowOff(1, err);
  EXPECT_FALSE(dev[0]->ctsFlow);
  // CTS is off again, as it was when "held" had to wait. Now that flow control is off, the text
  // must go out all the same.
  dev[0]->SetLines(0xA0);
  ASSERT_EQ(Send("free"), 0);
  EXPECT_TRUE(WaitFor([&] { return dev[0]->Output() == "heldfree"; }));
}

TEST_F(SerialOps, DtrAndRtsLeaveTheRings) {
  Open();
  dev[0]->Feed("abc");
  ASSERT_TRUE(WaitFor([&] { return RxCount() == 3; }));
  int err;
  com::ComDtrOff(1, err);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(dev[0]->dtr);
  com::ComRtsOff(1, err);
  EXPECT_FALSE(dev[0]->rts);
  com::ComDtrOn(1, err);
  EXPECT_TRUE(dev[0]->dtr);
  com::ComRtsOn(1, err);
  EXPECT_TRUE(dev[0]->rts);
  // Opening empties the receive ring; switching DTR and RTS must not.
  EXPECT_EQ(RxCount(), 3);
}

TEST_F(SerialOps, SuspendedPortIsNotServed) {
  Open();
  int err;
  com::ComSuspend(1, err);
  ASSERT_EQ(err, 0);
  dev[0]->Feed("typed in the shell");
  // A suspended port still accepts text. It waits in the ring and goes out after the resume.
  ASSERT_EQ(Send("out"), 0);
  ASSERT_TRUE(com::testing::Settle(1));
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(RxCount(), 0);
  EXPECT_EQ(dev[0]->Output(), "");
  com::ComResume(1, err);
  ASSERT_EQ(err, 0);
  // Lost, except the byte the device still held.
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "out"; }));
  // Of the 18 characters typed during the suspension, only the last one, the final letter of
  // "shell", is still there.
  EXPECT_EQ(com::ComRead(1, 100, err), "l");
  dev[0]->Feed("after");
  ASSERT_TRUE(WaitFor([&] { return RxCount() == 5; }));
}

TEST_F(SerialOps, XonXoff) {
  // Ticks now move only when the test advances them, so the time limit on a stop cannot run out on
  // a slow machine.
  com::testing::UseManualTicks(true);
  Open();
  com::testing::SetXonXoff(1, true);
  dev[0]->Feed("\x13");
  ASSERT_TRUE(com::testing::Settle(1));
  ASSERT_EQ(Send("abc"), 0);
  dev[0]->Feed("dropped");  // while stopped, received bytes are dropped
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(dev[0]->Output(), "");
  EXPECT_EQ(RxCount(), 0);
  // The escape ends at \x11 because k is no hex digit; a text starting with a to f would be
  // swallowed into it.
  dev[0]->Feed("\x11kept");
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "abc"; }));
  ASSERT_TRUE(WaitFor([&] { return RxCount() == 4; }));
  int err;
  EXPECT_EQ(com::ComRead(1, 10, err), "kept");  // neither control character stored

  // An XOFF never followed by XON stops output for 546 ticks.
  dev[0]->Feed("\x13");
  // The XOFF has to be taken in before the ticks advance, since the 546 are counted from there. At
  // 545 output is still stopped, and one more tick releases it.
  ASSERT_TRUE(com::testing::Settle(1));
  ASSERT_EQ(Send("late"), 0);
  com::testing::AdvanceTicks(545);
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(dev[0]->Output(), "abc");
  com::testing::AdvanceTicks(1);
  EXPECT_TRUE(WaitFor([&] { return dev[0]->Output() == "abclate"; }));
}

TEST_F(SerialOps, PacingSendsOneBytePerInterval) {
  com::testing::UseManualTicks(true);
  Open();
  com::testing::SetPacing(1, 2);
  ASSERT_EQ(Send("abc"), 0);
  // The first byte goes out at once, and the interval of 2 ticks applies between bytes: "b" is due
  // at tick 2 and "c" at tick 4.
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "a"; }));
  com::testing::AdvanceTicks(1);
  ASSERT_TRUE(com::testing::Settle(1));
  EXPECT_EQ(dev[0]->Output(), "a");
  com::testing::AdvanceTicks(1);
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "ab"; }));
  com::testing::AdvanceTicks(2);
  EXPECT_TRUE(WaitFor([&] { return dev[0]->Output() == "abc"; }));
}

TEST_F(SerialOps, EventFdWakesAWaitAndIsClearedByStatusCalls) {
  Open();
  int efd = com::ComEventFd(1);
  ASSERT_GE(efd, 0);
  // Called only for its side effect: it clears a signal that the open may have left, so the
  // zero-timeout poll below starts from a quiet descriptor.
  RxCount();
  pollfd p{efd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  dev[0]->Feed("k");
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(RxCount(), 1);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_EQ(Send("text"), 0);  // the ring drains: readable again
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(Waiting(), 0);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  dev[0]->SetLines(0x30);
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(Msr() & 0x80, 0);
}

// A modem drops DCD and then sends NO CARRIER: whoever sees the bytes must
// already see the carrier gone, or a door takes the text for a caller's key.
TEST_F(SerialOps, LineChangeIsSeenBeforeTheBytesAfterIt) {
  Open();
  for (int round = 0; round < 200; ++round) {
    {
      // Lines and input change together under the device's lock, so the service thread cannot see
      // one without the other. The order in which the driver publishes them is then all that is
      // tested.
      std::lock_guard<std::mutex> g(dev[0]->m);
      dev[0]->lines = 0x10 | 0x20 | (round % 2 ? 0x80 : 0);  // DCD off on even rounds
      dev[0]->input += "\r\nNO CARRIER\r\n";
    }
    // Adds no bytes. The fields were written directly, so a call on the device is still needed to
    // make the service thread look.
    dev[0]->Feed("");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Spins on the count without calling Settle, which would let the pass finish and hide a moment
    // when the bytes are visible but the line change is not. The status is read straight after,
    // and 200 rounds give such a moment many chances to show.
    while (RxCount() == 0 && std::chrono::steady_clock::now() < end) {
    }
    int dcd, ri, dsr, cts, d1, d2, d3, d4, err;
    com::ComModemStatus(1, dcd, ri, dsr, cts, d1, d2, d3, d4, err);
    ASSERT_EQ(dcd, round % 2) << "round " << round;
    int e = 0;
    com::ComClearRx(1, e);
  }
}

TEST_F(SerialOps, TwoPortsAtOnce) {
  Open(1);
  Open(2);
  ASSERT_EQ(Send("one", 1), 0);
  ASSERT_EQ(Send("two", 2), 0);
  dev[1]->Feed("xy");
  ASSERT_TRUE(WaitFor([&] { return dev[0]->Output() == "one"; }, 1));
  ASSERT_TRUE(WaitFor([&] { return dev[1]->Output() == "two"; }, 2));
  ASSERT_TRUE(WaitFor([&] { return RxCount(2) == 2; }, 2));
  // The two bytes fed to the second device must not turn up in the first port's ring.
  EXPECT_EQ(RxCount(1), 0);
}

}  // namespace
