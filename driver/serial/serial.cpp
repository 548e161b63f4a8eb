// The serial-port driver: port table, two channel records with their rings,
// and one service thread per open port standing in for the UART interrupt
// and the timer tick.
//
// Ring ownership: the caller's thread moves the transmit write position and
// the receive read position, the service thread the other two; the counts are
// atomics changed after the bytes are in place. Everything else the service
// pass touches is guarded by the channel's mutex (the serving guard), which a
// pass holds from start to end and which never waits on I/O: the device is
// non-blocking.
//
// On a connection (Link::WritesAtOnce) the caller's thread writes what is
// ready itself, under the guard, as the serving guard of ComSend serves the
// port: the first text after a quiet spell at once, a burst in writes of
// several rings (a full ring moves to the spill behind it), and whatever
// waits when the program is about to wait.
// What it holds back for a larger write has a time (gatherUntil) by which the
// service thread writes it, and the service thread is woken only when it
// would not look by then; what the device does not take is the service
// thread's to send, as on any line. So a burst costs the service thread
// nothing, and nothing in the ring is ever without its wake-up.
#include "driver/serial/serial.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/platform/program.h"
#include "driver/serial/link.h"
#include "driver/serial/pace.h"
#include "driver/serial/testing.h"

namespace com {

namespace {

constexpr int kPortCount = 16;
constexpr int kXoffTimeout = 546;  // ticks, about 30 seconds
constexpr int kHalfRing = kRingSize / 2;
// More than this arriving while one write goes out is a burst of output (a
// screen, a file) rather than a key's echo: what follows gathers into one
// larger write, for this long at most or until half the ring waits.
constexpr int kLineWorth = 80;
constexpr auto kGather = std::chrono::milliseconds(2);
// A connection's burst goes in writes of up to kBurstWrite: a full ring
// moves into the spill, which is written once the next ring would not fit,
// when the burst's gathering ends or when the program waits. (Writes of one
// ring each cost a socket about twice what large ones do.)
constexpr int kSpillSize = kBurstWrite;

struct PortEntry {
  int base;
  int irq;
};

// Index 0 unused.
PortEntry gTable[kPortCount + 1];
std::string gLastError[kPortCount + 1];
std::mutex gMutex;  // port table, binding, last errors

void DefaultTable() {
  static constexpr PortEntry first[8] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3},
                                         {0x3F8, 4}, {0x2F8, 4}, {0x3E8, 4}, {0x2E8, 4}};
  // Ports 9 to 16 have no row and start as {0x3F8, 4}. The table counts from 1 and the rows from
  // 0, so port 2 takes first[1], {0x2F8, 3}.
  for (int p = 1; p <= kPortCount; ++p) gTable[p] = p <= 8 ? first[p - 1] : PortEntry{0x3F8, 4};
}

// ---- ticks of 1/18.2 second ----

std::atomic<bool> gManualTicks{false};
std::atomic<uint64_t> gManualTick{0};
const auto gEpoch = std::chrono::steady_clock::now();

// Ticks since gEpoch, rounded down: one second is 1e9 * 182 / 1e10 = 18.2, so 18. Integer
// arithmetic keeps the tick from drifting over a long run.
uint64_t NowTicks() {
  if (gManualTicks.load()) return gManualTick.load();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - gEpoch)
                .count();
  return static_cast<uint64_t>(ns) * 182 / 10'000'000'000ULL;
}

// Milliseconds until tick `t` has begun; -1 (wait for a wake-up) with manual ticks.
int MsUntilTick(uint64_t t) {
  if (gManualTicks.load()) return -1;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - gEpoch)
                 .count();
  // Tick t begins at t * 1e10 / 182 ns after gEpoch, the inverse of NowTicks; tick 18 begins at
  // about 989.01 ms.
  long double target = static_cast<long double>(t) * 1e10L / 182.0L;
  long double ms = (target - static_cast<long double>(now)) / 1e6L;
  if (ms <= 0) return 0;
  // Rounded up so that poll does not return just before the tick begins: 9.01 ms left gives 10.
  // Waking early would find no new tick in AdvanceTime and only cost another round.
  return static_cast<int>(ms) + 1;
}

// ---- rings ----

struct Ring {
  std::array<uint8_t, kRingSize> buf{};
  size_t rd = 0;  // owned by the consumer
  size_t wr = 0;  // owned by the producer
  // Tells a full ring from an empty one, as rd equals wr in both. The producer raises it after
  // storing and the consumer lowers it after copying, so neither touches a cell the other still
  // uses.
  std::atomic<int> count{0};
  // Only while both sides are held off (serving guard taken, caller's thread).
  void Clear() {
    count.store(0);
    rd = wr = 0;
  }
};

// An eventfd written only when it is not readable already: a notice while
// the last one is unread costs nothing, so a stream of bytes, changes or
// texts costs one write and one read per wait instead of one per event.
struct Notice {
  int fd = -1;
  std::atomic<bool> raised{false};

  void Raise() {
    if (raised.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  }
  // Before a look at what the notices tell. Cleared only once a read has
  // taken the descriptor's count: a Raise whose write is still on its way
  // leaves it set (its write lands on a raised notice), and one that comes
  // after the read and found it set is seen by that look (the exchange
  // takes its changes with it). Raised therefore always means readable.
  void Take() {
    if (!raised.load(std::memory_order_acquire)) return;
    uint64_t v;
    if (fd >= 0 && read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v))
      raised.exchange(false, std::memory_order_acq_rel);
  }
  // At an open: nothing from before.
  void Reset() {
    uint64_t v;
    if (fd >= 0) (void)!read(fd, &v, sizeof v);
    raised.store(false);
  }
};

struct Channel {
  // 0: free. Set under gMutex once the record is ready, read without it by
  // the operations on a bound port.
  std::atomic<int> port{0};
  std::string device;
  int base = 0, irq = 0;
  bool setUp = false;  // "registers set up": after the first ComOpen
  LineSettings settings;
  // Atomic because the caller's operations test it without taking the guard.
  std::atomic<bool> open{false};
  std::unique_ptr<Link> link;

  std::mutex guard;
  bool suspended = false;
  bool ctsFlow = false;
  bool txHold = false;
  bool xonxoff = false;
  uint8_t xonChar = 0x11, xoffChar = 0x13;
  bool xoffReceived = false;
  uint64_t xoffTicks = 0;
  int pacingTicks = 0;
  uint64_t pacingCountdown = 0;
  bool dtr = false, rts = false;
  int prevLines = 0;
  bool linkLost = false;
  // What waits in the transmit ring and why it waits: the device did not
  // take it (wait until it is writable), or the link's pace holds it until
  // paceAt. Both are set by the Transmit that left the bytes, and only by
  // it, so that whatever it declines to send has its wake-up armed.
  bool writeBlocked = false;
  std::optional<PaceClock::time_point> paceAt;
  // A burst being gathered: what waits goes at this time, or at once when
  // half the ring is full (ComSend wakes the thread then) or the program
  // waits (ComPush). `gathering` tells the program's thread without the
  // guard; `pushed` is its request.
  std::optional<PaceClock::time_point> gatherUntil;
  std::atomic<bool> gathering{false}, pushed{false};
  // A connection, which the program's thread writes itself (see the top).
  bool direct = false;
  // The time by which the service thread looks at the ring again without
  // being woken (its wait ends then at the latest); max: not before a wake.
  PaceClock::time_point lookBy = PaceClock::time_point::max();
  // The caller's thread's own: a text that finds the ring empty before this
  // time follows another closely (a burst) and waits to be gathered; one
  // after it starts sending at once.
  PaceClock::time_point quietAt = PaceClock::time_point::min();
  // Bytes taken off a connection's full ring, older than any in it, not yet
  // written: spill[spillRd, spillRd + spillCount). Written before the ring,
  // counted as waiting as the ring's are (ComTxStatus), and they keep the
  // service thread's wake-up as the ring's do. Under the guard; the count
  // is also read without it.
  std::vector<uint8_t> spill;
  size_t spillRd = 0;
  std::atomic<int> spillCount{0};
  std::atomic<long> wakeUps{0};
  std::atomic<bool> asleep{false};  // in its wait, what wakes it decided (tests)
  int heldByte = -1;  // the byte "still in the UART" while suspended
  uint64_t lastTick = 0;

  Ring rx, tx;
  // Line states in bits 4 to 7 and their change bits in bits 0 to 3, as ComModemStatus unpacks
  // them.
  std::atomic<int> msr{0};
  std::atomic<long> bytesSent{0};
  std::atomic<int> overruns{0};

  Notice wake;   // wakes the service thread
  Notice event;  // ComEventFd
  std::thread thread;
  bool stop = false;  // under guard

  std::mutex settleM;
  std::condition_variable settleCv;
  // Ticket numbers for testing::Settle: a request is met once settleDone has reached its number.
  uint64_t settleReq = 0, settleDone = 0;
};

Channel gCh[2];

// ---- the service pass (what the interrupt handler and the tick did) ----

void AdvanceTime(Channel& c) {
  uint64_t now = NowTicks();
  // Nothing to do within the same tick; the test also keeps the unsigned subtraction below from
  // wrapping if the clock reads earlier than lastTick.
  if (now <= c.lastTick) return;
  uint64_t el = now - c.lastTick;
  c.lastTick = now;
  c.xoffTicks += el;
  // An XOFF never followed by an XON is dropped after the time-out, so a lost XON cannot stop
  // sending for good: 540 ticks plus 10 elapsed is 550, past 546, and the gate opens.
  if (c.xonxoff && c.xoffTicks >= kXoffTimeout) {
    c.xoffTicks = 0;
    c.xoffReceived = false;
  }
  // Stops at 0 instead of wrapping: a countdown of 3 with 5 ticks elapsed gives 0.
  c.pacingCountdown = c.pacingCountdown > el ? c.pacingCountdown - el : 0;
}

// Takes a new reading of the lines, with change bits as the UART sets them:
// changed since the driver's previous reading.
void TakeModemStatus(Channel& c, int lines) {
  int l = lines & kLineBits;
  int d = lines & 0x0F;
  int ch = l ^ c.prevLines;
  if (ch & kCts) d |= kCtsChanged;
  if (ch & kDsr) d |= kDsrChanged;
  if (ch & kDcd) d |= kDcdChanged;
  if ((c.prevLines & kRi) && !(l & kRi)) d |= kRiTrailing;
  c.prevLines = l;
  c.msr.store(l | d);
  if (ch) c.event.Raise();
}

void LoseLink(Channel& c) {
  if (c.linkLost) return;
  c.linkLost = true;
  TakeModemStatus(c, 0);
  c.event.Raise();
}

void Store(Channel& c, const uint8_t* b, size_t n) {
  int room = kRingSize - c.rx.count.load(std::memory_order_acquire);
  int put = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = b[i];
    if (c.xonxoff) {
      if (x == c.xoffChar) {
        c.xoffReceived = true;
        c.xoffTicks = 0;
        continue;
      }
      if (x == c.xonChar) {
        c.xoffReceived = false;
        c.xoffTicks = 0;
        continue;
      }
      if (c.xoffReceived) continue;
    }
    if (put >= room) {
      c.overruns.fetch_add(1);
      continue;
    }
    c.rx.buf[c.rx.wr] = x;
    c.rx.wr = (c.rx.wr + 1) % kRingSize;
    ++put;
  }
  if (put > 0) {
    c.rx.count.fetch_add(put, std::memory_order_release);
    c.event.Raise();
  }
}

// Empties the device in blocks until it has nothing more, the link is lost, or 64 blocks of 1024
// bytes have been taken; what is left waits for the next pass.
void Receive(Channel& c) {
  uint8_t buf[1024];
  // Bounded so that one busy direction cannot starve the other.
  for (int i = 0; i < 64 && !c.linkLost; ++i) {
    ssize_t n = c.link->Read(buf, sizeof buf);
    if (n == kLinkLost) {
      LoseLink(c);
      return;
    }
    if (n <= 0) return;
    if (c.suspended) {
      // While suspended the device is still read, but only the newest byte survives: "ABC"
      // arriving leaves "C" for ComResume to deliver.
      c.heldByte = buf[n - 1];
      continue;
    }
    // A line change that came before these bytes (DCD dropping before the
    // modem's NO CARRIER) is seen before the bytes are.
    TakeModemStatus(c, c.link->ModemLines());
    Store(c, buf, static_cast<size_t>(n));
  }
}

// True while a hold, a received XOFF or a dropped CTS stops sending. CTS is judged here only if
// the link does not handle it itself, and from the last reading in msr, so Pass refreshes that
// first.
bool TxGated(Channel& c) {
  if (c.txHold) return true;
  if (c.xonxoff && c.xoffReceived) return true;
  if (c.ctsFlow && !c.link->HandlesCtsFlow() && !(c.msr.load() & kCts)) return true;
  return false;
}

// Takes `n` bytes off the transmit ring as sent. A ring that emptied or fell
// below half full is an event for the program's waits, unless the program's
// own thread sent them outside a wait (`notify` false): it is not waiting.
void Consume(Channel& c, int n, bool notify) {
  c.tx.rd = (c.tx.rd + n) % kRingSize;
  int before = c.tx.count.fetch_sub(n, std::memory_order_acq_rel);
  c.bytesSent.fetch_add(n);
  int after = before - n;
  if (notify && (after == 0 || (before >= kHalfRing && after < kHalfRing))) c.event.Raise();
}

// What waits for the device: the ring and a connection's spill.
int TxPending(const Channel& c) {
  return c.tx.count.load(std::memory_order_acquire) + c.spillCount.load(std::memory_order_acquire);
}

void DropSpill(Channel& c) {
  c.spill.clear();
  c.spillRd = 0;
  c.spillCount.store(0, std::memory_order_release);
}

// Moves the ring's first `n` bytes behind the spill's (the ring's reader,
// under the guard). Off the ring, not yet sent: the sent count is the
// spill's write's.
void RingToSpill(Channel& c, int n) {
  if (c.spill.capacity() < static_cast<size_t>(kSpillSize)) c.spill.reserve(kSpillSize);
  const size_t first = std::min<size_t>(n, kRingSize - c.tx.rd);
  c.spill.insert(c.spill.end(), &c.tx.buf[c.tx.rd], &c.tx.buf[c.tx.rd] + first);
  c.spill.insert(c.spill.end(), &c.tx.buf[0], &c.tx.buf[0] + (n - first));
  c.spillCount.fetch_add(n, std::memory_order_acq_rel);
  c.tx.rd = (c.tx.rd + n) % kRingSize;
  c.tx.count.fetch_sub(n, std::memory_order_acq_rel);
}

// Writes the spill as far as the device takes it: true once it is empty.
// Its end, with the ring empty, is an event as the ring's is (Consume).
bool FlushSpill(Channel& c, bool notify) {
  while (c.spillCount.load(std::memory_order_relaxed) > 0) {
    const int n = c.spillCount.load(std::memory_order_relaxed);
    const ssize_t w = c.link->Write(&c.spill[c.spillRd], static_cast<size_t>(n));
    if (w == kLinkLost) {
      LoseLink(c);
      c.bytesSent.fetch_add(n);
      DropSpill(c);
      break;
    }
    if (w > 0) {
      c.spillRd += static_cast<size_t>(w);
      c.spillCount.fetch_sub(static_cast<int>(w), std::memory_order_acq_rel);
      c.bytesSent.fetch_add(w);
    }
    if (w < n) {
      c.writeBlocked = true;
      return false;
    }
  }
  DropSpill(c);
  if (notify && c.tx.count.load(std::memory_order_acquire) == 0) c.event.Raise();
  return true;
}

void EndGathering(Channel& c) {
  c.gatherUntil.reset();
  c.gathering.store(false);
  c.pushed.store(false);
}

// Sends what waits, as far as the device takes it and nothing holds it.
// `now`: the program's thread writes, so a burst gathered goes now as well;
// `notify`: see Consume.
void Transmit(Channel& c, bool now = false, bool notify = true) {
  c.writeBlocked = false;
  c.paceAt.reset();
  if (c.linkLost) {
    // Nobody is listening: the bytes go out to nowhere, as a UART sends
    // without a carrier, so a waiting sender is never stuck.
    if (c.spillCount.load() > 0) {
      c.bytesSent.fetch_add(c.spillCount.load());
      DropSpill(c);
    }
    int n = c.tx.count.load(std::memory_order_acquire);
    if (n > 0) Consume(c, n, notify);
    EndGathering(c);
    return;
  }
  if (c.link->WantsWrite()) c.link->FlushPending();
  if (c.pacingCountdown > 0 || TxGated(c)) {
    // Held for other reasons, each with its own wake-up: no gathering.
    EndGathering(c);
    return;
  }
  for (;;) {
    int n = c.tx.count.load(std::memory_order_acquire);
    if (n == 0 && c.spillCount.load(std::memory_order_relaxed) == 0) {
      EndGathering(c);
      return;
    }
    if (c.gatherUntil) {
      // (A connection's program thread writes a full ring itself.)
      if (!now && (c.direct || n < kHalfRing) && !c.pushed.exchange(false) && PaceNow() < *c.gatherUntil)
        return;
      EndGathering(c);
    }
    // The spill first: it is older than the ring (which goes with it, in
    // the same write, where it fits).
    if (c.spillCount.load(std::memory_order_relaxed) > 0) {
      if (n > 0 && c.spillCount.load(std::memory_order_relaxed) + n <= kSpillSize) RingToSpill(c, n);
      if (!FlushSpill(c, notify)) return;
      if (c.linkLost) {
        Transmit(c, now, notify);
        return;
      }
      continue;
    }
    size_t chunk = std::min<size_t>(n, kRingSize - c.tx.rd);
    if (c.pacingTicks > 0) chunk = 1;
    ssize_t w = c.link->Write(&c.tx.buf[c.tx.rd], chunk);
    if (w == kLinkLost) {
      LoseLink(c);
      Transmit(c, now, notify);
      return;
    }
    if (w > 0) Consume(c, static_cast<int>(w), notify);
    if (w > 0 && c.pacingTicks > 0) {
      c.pacingCountdown = c.pacingTicks;
      return;
    }
    // A short write ends this flush: the rest (and the wrapped part) waits
    // for the time the link's pace named, or for the device to take more.
    if (static_cast<size_t>(w) < chunk) {
      c.paceAt = c.link->PacedUntil();
      c.writeBlocked = !c.paceAt;
      return;
    }
    // (A connection's bursts are gathered by the program's thread itself.)
    const int waiting = c.tx.count.load(std::memory_order_acquire);
    if (!c.direct && waiting - (n - static_cast<int>(w)) > kLineWorth && waiting < kHalfRing) {
      c.gatherUntil = PaceNow() + kGather;
      c.gathering.store(true);
      return;
    }
  }
}

// Milliseconds from the pacing clock's now until `at`, rounded up; -1 (wait
// for the test to move it) for a time the fake clock has not reached.
int MsUntilPace(PaceClock::time_point at) {
  const PaceClock::time_point now = PaceNow();
  if (at <= now) return 0;
  if (PaceClockIsFake()) return -1;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now).count();
  return static_cast<int>(std::min<int64_t>((ns + 999'999) / 1'000'000, 60'000));
}

// The order matters: time first, so expired gates are open for this pass; then input, so an XOFF
// just received stops the sending below; then the lines, so Transmit judges CTS by a fresh
// reading.
void Pass(Channel& c) {
  AdvanceTime(c);
  if (!c.link) return;
  Receive(c);
  if (c.suspended) return;
  if (!c.linkLost) TakeModemStatus(c, c.link->ModemLines());
  Transmit(c);
}

// Poll time-out: until the next tick that matters, or none.
int Timeout(Channel& c) {
  uint64_t next = UINT64_MAX;
  bool txWaiting = TxPending(c) > 0 && !c.suspended;
  if (txWaiting && c.pacingCountdown > 0) next = std::min(next, c.lastTick + c.pacingCountdown);
  if (txWaiting && c.xonxoff && c.xoffReceived)
    next = std::min(next, c.lastTick + (kXoffTimeout - std::min<uint64_t>(c.xoffTicks, kXoffTimeout)));
  if (c.link && !c.linkLost && !c.suspended && c.link->NeedsLinePolling())
    next = std::min(next, c.lastTick + 2);
  // The time the last Transmit was told, never decided again here.
  int paced = txWaiting && c.paceAt ? MsUntilPace(*c.paceAt) : -1;
  if (txWaiting && c.gatherUntil) {
    const int ms = MsUntilPace(*c.gatherUntil);
    paced = paced < 0 ? ms : ms < 0 ? paced : std::min(paced, ms);
  }
  if (next == UINT64_MAX) return paced;
  const int ms = MsUntilTick(next);
  return paced < 0 ? ms : ms < 0 ? paced : std::min(ms, paced);
}

void ServiceLoop(Channel* cp) {
  Channel& c = *cp;
  for (;;) {
    pollfd fds[3];
    int n = 1;
    int timeout;
    fds[0] = {c.wake.fd, POLLIN, 0};
    {
      std::lock_guard<std::mutex> g(c.guard);
      if (c.stop) return;
      if (c.link && !c.linkLost) {
        short ev = POLLIN;
        const bool txReady = TxPending(c) > 0 && !c.suspended && !TxGated(c);
        const bool wantOut = (txReady && c.writeBlocked) || c.link->WantsWrite();
        const int out = c.link->WriteFd();
        if (wantOut && out == c.link->Fd()) ev |= POLLOUT;
        fds[1] = {c.link->Fd(), ev, 0};
        n = 2;
        if (wantOut && out != c.link->Fd()) fds[n++] = {out, POLLOUT, 0};
      }
      timeout = Timeout(c);
      // The gathering's end is within the wait's time (Timeout), or the
      // program moves the fake clock, which wakes the port.
      c.lookBy = c.gatherUntil && TxPending(c) > 0 && !c.suspended ? *c.gatherUntil
                                                                       : PaceClock::time_point::max();
    }
    c.asleep.store(true);
    (void)poll(fds, n, timeout);
    c.asleep.store(false);
    c.wake.Take();
    uint64_t req, done;
    {
      std::lock_guard<std::mutex> g(c.settleM);
      req = c.settleReq;
      done = c.settleDone;
    }
    {
      std::lock_guard<std::mutex> g(c.guard);
      if (c.stop) return;
      // A pass a test waits for sends what is ready, gathered or not.
      if (req != done) c.pushed.store(true);
      Pass(c);
    }
    {
      std::lock_guard<std::mutex> g(c.settleM);
      c.settleDone = req;
    }
    c.settleCv.notify_all();
  }
}

void Wake(Channel& c) {
  c.wakeUps.fetch_add(1, std::memory_order_relaxed);
  c.wake.Raise();
}

// A connection's program thread: writes what is ready, burst or not. What
// the device does not take, or what flow control holds, is the service
// thread's from here on: it is woken to wait for it. Bytes the service
// thread waits to send already (the device full, the link's pace) stay its.
void WriteNowGuarded(Channel& c, bool notify) {
  if (c.stop || !c.link || c.suspended) return;  // ComResume wakes the thread
  if (c.writeBlocked || c.paceAt) return;
  Transmit(c, true, notify);
  if (c.tx.count.load(std::memory_order_acquire) == 0) {
    // Both sides held off (the guard, and this is the writer's thread):
    // the next burst fills the ring from its start, for one write.
    c.tx.rd = c.tx.wr = 0;
    if (c.spillCount.load(std::memory_order_relaxed) == 0) return;
  }
  // Left over (the device full, flow control, the pacing ticks): the
  // service thread's wait must now include it (POLLOUT, a time-out).
  Wake(c);
}

void WriteNow(Channel& c, bool notify) {
  std::lock_guard<std::mutex> g(c.guard);
  WriteNowGuarded(c, notify);
}

// A connection's full ring in the middle of a burst (the program's thread):
// it moves into the spill, which is written first when the ring would not
// fit. Whatever holds the ring (the device full, flow control) holds this.
void SpillRing(Channel& c) {
  std::lock_guard<std::mutex> g(c.guard);
  if (c.stop || !c.link || c.suspended || c.writeBlocked || c.paceAt || c.linkLost ||
      c.pacingTicks > 0 || TxGated(c)) {
    WriteNowGuarded(c, false);
    return;
  }
  const int n = c.tx.count.load(std::memory_order_acquire);
  if (c.spillCount.load(std::memory_order_relaxed) + n > kSpillSize) {
    // A write now: what the device does not take is the service thread's,
    // at once (no gathering holds it).
    EndGathering(c);
    if (!FlushSpill(c, false)) {
      Wake(c);
      return;
    }
  }
  if (c.linkLost) {
    WriteNowGuarded(c, false);
    return;
  }
  RingToSpill(c, n);
  c.tx.rd = c.tx.wr = 0;  // (this is the ring's writer)
}

// Copies a text into the transmit ring (the caller's thread) and makes it
// visible: the count before it.
int Put(Channel& c, const char* data, int n) {
  // In at most two pieces: up to the ring's end, then from its start.
  const int first = std::min(n, kRingSize - static_cast<int>(c.tx.wr));
  std::memcpy(&c.tx.buf[c.tx.wr], data, first);
  if (first < n) std::memcpy(&c.tx.buf[0], data + first, n - first);
  c.tx.wr = (c.tx.wr + n) % kRingSize;
  return c.tx.count.fetch_add(n, std::memory_order_release);
}

// A connection's text that finds the ring empty (`data`; or null when it is
// in already): after a quiet spell sending starts at once; close behind
// another, it is held for a larger write, its time set before the service
// thread can see it (the guard), and that thread woken only if it would not
// look by then.
void Start(Channel& c, const char* data, int n) {
  const PaceClock::time_point now = PaceNow();
  const bool quiet = now >= c.quietAt;
  c.quietAt = now + kGather;
  std::lock_guard<std::mutex> g(c.guard);
  if (data) Put(c, data, n);
  // The device full: the service thread waits for it already, and sends
  // this with the rest once it takes more.
  if (c.writeBlocked || c.paceAt) return;
  if (quiet) {
    WriteNowGuarded(c, false);
    return;
  }
  c.gatherUntil = now + kGather;
  c.gathering.store(true);
  if (c.lookBy > *c.gatherUntil) Wake(c);
}

// Sets the flag under the guard, wakes the thread out of poll and joins it. The guard must be
// released before the join, because the thread takes it to see the flag.
void StopThread(Channel& c) {
  {
    std::lock_guard<std::mutex> g(c.guard);
    c.stop = true;
  }
  Wake(c);
  if (c.thread.joinable()) c.thread.join();
  // Cleared without the guard, which is fine only because the thread has ended.
  c.stop = false;
}

// ---- binding ----

void Startup() {
  // Runs ahead of any access to the port table; were it to run later, the defaults would overwrite
  // entries already set.
  static std::once_flag once;
  std::call_once(once, [] {
    DefaultTable();
    dos::AtProgramEnd(ComShutdown);
    RegisterTtyEmergencyRestore();
  });
}

std::string gDevice[kPortCount + 1];  // ComSetDevice, over VERIDIAL_COMn

// Looks first at ComSetDevice, then at the environment, where an empty value counts as unset, then
// falls back to the system name: port 1 gives /dev/ttyS0. Called with gMutex held, which guards
// gDevice.
std::string DeviceFor(int port) {
  if (!gDevice[port].empty()) return gDevice[port];
  std::string var = "VERIDIAL_COM" + std::to_string(port);
  const char* v = std::getenv(var.c_str());
  if (v && *v) return v;
  return "/dev/ttyS" + std::to_string(port - 1);
}

Channel* Bound(int port) {
  for (auto& c : gCh)
    if (c.port.load(std::memory_order_acquire) == port) return &c;
  return nullptr;
}

// The first use of a port number: binds it to a free channel record.
[[gnu::noinline]] int BindFirst(int port, Channel*& out) {
  Startup();
  std::lock_guard<std::mutex> g(gMutex);
  if (Channel* c = Bound(port)) {
    out = c;
    return 0;
  }
  Channel* free = nullptr;
  for (auto& c : gCh)
    if (c.port.load() == 0) {
      free = &c;
      break;
    }
  if (!free) return kChannelsBound;
  std::string device = DeviceFor(port);
  std::string error;
  // Stands for the line-status test: a device that cannot be reached leaves
  // the number unbound.
  if (!DeviceReachable(device, error)) {
    gLastError[port] = "COM" + std::to_string(port) + " (" + device + "): " + error;
    return kNoDevice;
  }
  free->device = device;
  if (free->wake.fd < 0) free->wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (free->event.fd < 0) free->event.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  free->port.store(port, std::memory_order_release);
  out = free;
  return 0;
}

// Binds the port number to a channel record (first use).
inline int Bind(int port, Channel*& out) {
  out = nullptr;
  if (port < 1 || port > kPortCount) return kBadPort;
  // Bound already: every text sent comes here, without the table's lock.
  if ((out = Bound(port))) return 0;
  return BindFirst(port, out);
}

// Gate for the operations that need an open port. It binds as a side effect, so asking about a
// port never opened returns kNotOpen but may still take up a channel record.
Channel* OpenChannel(int port, int& err) {
  Channel* c;
  err = Bind(port, c);
  if (err) return nullptr;
  if (!c->open.load()) {
    err = kNotOpen;
    return nullptr;
  }
  return c;
}

bool RateOf(int code, long& rate) {
  static constexpr int codes[] = {50,   75,   110,  134,   150,   300,  600,  1200, 1800,
                                  2000, 2400, 4800, 9600, 14400, 19200, -384, -576, -1152};
  for (int k : codes)
    if (k == code) {
      // Positive codes are the rate itself; negative ones are hundreds with the sign turned, so
      // -384 gives 38400.
      rate = code < 0 ? -code * 100L : code;
      return true;
    }
  return false;
}

void ResetChannel(Channel& c) {
  c.port.store(0);
  c.device.clear();
  c.base = c.irq = 0;
  c.setUp = false;
  c.suspended = c.ctsFlow = c.txHold = c.xonxoff = c.xoffReceived = false;
  c.xonChar = 0x11;
  c.xoffChar = 0x13;
  c.xoffTicks = 0;
  c.pacingTicks = 0;
  c.pacingCountdown = 0;
  c.dtr = c.rts = false;
  c.prevLines = 0;
  c.linkLost = c.writeBlocked = false;
  c.paceAt.reset();
  EndGathering(c);
  c.direct = false;
  c.heldByte = -1;
  c.rx.Clear();
  c.tx.Clear();
  DropSpill(c);
  c.msr.store(0);
  c.bytesSent.store(0);
  c.overruns.store(0);
}

void CloseChannel(Channel& c) {
  if (c.direct) {
    // What a connection's program thread held back goes, as far as the
    // device takes it: the service thread would have sent it by now.
    std::lock_guard<std::mutex> g(c.guard);
    if (c.link && !c.suspended && !c.writeBlocked && !c.paceAt) Transmit(c, true, false);
  }
  StopThread(c);
  if (c.link) c.link->Close();
  c.link.reset();
  c.open.store(false);
}

void SetModemLine(int port, bool dtrLine, bool on, int& err) {
  Channel* c;
  err = Bind(port, c);
  if (err) return;
  if (!c->setUp) {
    err = kNotSetUp;
    return;
  }
  std::lock_guard<std::mutex> g(c->guard);
  (dtrLine ? c->dtr : c->rts) = on;
  // A connection's held-back bytes go before a hang-up, as they would have
  // gone by the time the program changes a line.
  if (c->open.load() && c->direct && c->link && !c->suspended && !c->writeBlocked && !c->paceAt)
    Transmit(*c, true, false);
  if (c->open.load() && c->link && !c->linkLost) {
    if (dtrLine)
      c->link->SetDtr(on);
    else
      c->link->SetRts(on);
  }
  Wake(*c);
}

// Works before the port is opened too: the flag waits in the record until ComOpen passes it to the
// link.
void SetCtsFlow(int port, bool on, int& err) {
  Channel* c;
  err = Bind(port, c);
  if (err) return;
  std::lock_guard<std::mutex> g(c->guard);
  c->ctsFlow = on;
  c->settings.ctsFlow = on;
  if (c->open.load() && c->link && !c->linkLost) c->link->SetCtsFlow(on);
  Wake(*c);
}

}  // namespace

// ---- the operations ----

void ComSetPort(int port, int base, int irq, int& err) {
  if (port < 1 || port > kPortCount) {
    err = kBadPort;
    return;
  }
  Channel* c;
  (void)Bind(port, c);  // a failed binding does not matter here
  // Checked after the binding attempt, which also ran Startup, so the default table cannot
  // overwrite the entry stored below.
  if (irq > 15) {
    err = kBadIrq;
    return;
  }
  std::lock_guard<std::mutex> g(gMutex);
  gTable[port] = {base & 0xFFFF, irq};
  err = 0;
}

void ComSetDevice(int port, const std::string& device, int& err) {
  if (port < 1 || port > kPortCount) {
    err = kBadPort;
    return;
  }
  Startup();
  std::lock_guard<std::mutex> g(gMutex);
  Channel* c = Bound(port);
  // An open port accepts its present device again, or an empty name, which removes the override;
  // any other device is refused until it is closed.
  if (c && c->open.load() && c->device != (device.empty() ? c->device : device)) {
    err = kStillOpen;
    return;
  }
  gDevice[port] = device;
  // A closed port bound to its old device takes the new one at the next use.
  if (c && !c->open.load()) ResetChannel(*c);
  err = 0;
}

bool ComStreamDevice(const std::string& device) { return IsStreamDevice(device); }

void ComHangUpConnection(const std::string& device) {
  if (IsStreamDevice(device)) HangUpStream(device);
}

void ComForgetConnections() { ForgetStreams(); }

void ComUsePs2Ports() {
  Startup();
  static constexpr int bases[] = {0x3220, 0x3228, 0x4220, 0x4228, 0x5220, 0x5228};
  std::lock_guard<std::mutex> g(gMutex);
  // Ports 1 and 2 keep their bases, and port 3 takes bases[0]. An open channel is unaffected,
  // since ComOpen copied its entry.
  for (int p = 3; p <= 8; ++p) gTable[p].base = bases[p - 3];
  for (int p = 2; p <= kPortCount; ++p) gTable[p].irq = 3;
}

void ComOpen(int port, int rate, int parity, int stopBits, int dataBits, int& err) {
  Channel* c;
  err = Bind(port, c);
  if (err) return;
  {
    std::lock_guard<std::mutex> g(gMutex);
    c->base = gTable[port].base;
    c->irq = gTable[port].irq;
  }
  long bps;
  if (!RateOf(rate, bps)) {
    err = kBadRate;
    return;
  }
  if (parity < 0 || parity > 4) {
    err = kBadParity;
    return;
  }
  if (stopBits != 1 && stopBits != 2) {
    err = kBadStopBits;
    return;
  }
  if (dataBits < 5 || dataBits > 8) {
    err = kBadDataBits;
    return;
  }
  LineSettings s;
  s.rate = bps;
  s.parity = parity;
  s.stopBits = stopBits;
  s.dataBits = dataBits;
  s.ctsFlow = c->ctsFlow;
  std::string error;

  if (c->open.load()) {
    // Opened again without a close: new settings, the saved state stays.
    StopThread(*c);
    if (!c->linkLost && !c->link->Configure(s, error)) {
      std::lock_guard<std::mutex> g(gMutex);
      gLastError[port] = "COM" + std::to_string(port) + " (" + c->device + "): " + error;
    }
  } else {
    auto link = MakeLink(c->device, error);
    if (!link || !link->Open(s, error)) {
      std::lock_guard<std::mutex> g(gMutex);
      gLastError[port] = "COM" + std::to_string(port) + " (" + c->device + "): " + error;
      err = kNoDevice;
      return;
    }
    std::lock_guard<std::mutex> g(gMutex);
    // A note such as "no lock file" is kept; a success clears old failures.
    gLastError[port] = error.empty() ? std::string()
                                     : "COM" + std::to_string(port) + " (" + c->device + "): " + error;
    c->link = std::move(link);
    c->linkLost = false;
  }
  c->settings = s;
  c->setUp = true;
  c->suspended = false;
  c->xoffReceived = false;
  c->xoffTicks = 0;
  c->pacingTicks = 0;
  c->pacingCountdown = 0;
  c->writeBlocked = false;
  c->paceAt.reset();
  EndGathering(*c);
  c->direct = !c->linkLost && c->link->WritesAtOnce();
  c->lookBy = PaceClock::time_point::max();
  c->quietAt = PaceClock::time_point::min();
  c->wakeUps.store(0);
  c->heldByte = -1;
  c->bytesSent.store(0);
  c->overruns.store(0);
  c->dtr = c->rts = true;
  if (!c->linkLost) {
    c->link->SetDtr(true);
    c->link->SetRts(true);
    c->link->SetCtsFlow(c->ctsFlow);
    // Fresh or opened again, the port starts with nothing from before: what
    // the device or the link still holds would answer the first prompt.
    c->link->DropInput();
    c->prevLines = c->link->ModemLines() & kLineBits;
  } else {
    c->prevLines = 0;
  }
  c->rx.Clear();
  c->tx.Clear();
  DropSpill(*c);
  c->msr.store(c->prevLines);
  c->lastTick = NowTicks();
  c->stop = false;
  c->event.Reset();
  c->wake.Reset();
  c->open.store(true);
  c->thread = std::thread(ServiceLoop, c);
  Wake(*c);  // a first pass takes what arrived while opening
}

void ComSend(int port, std::string_view text, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  if (text.empty()) return;
  int n = static_cast<int>(std::min<size_t>(text.size(), kRingSize + 1));
  int waiting = c->tx.count.load(std::memory_order_acquire);
  if (waiting + n > kRingSize) {
    // A connection's full ring goes in one write, and the text after it.
    if (c->direct && n <= kRingSize) {
      SpillRing(*c);
      waiting = c->tx.count.load(std::memory_order_acquire);
    }
    if (waiting + n > kRingSize) {
      err = kRingFull;
      return;
    }
  }
  if (c->direct) {
    // An empty ring stays empty until this text is in (this thread is its
    // only writer).
    if (waiting == 0) {
      Start(*c, text.data(), n);
      return;
    }
    // Bytes in the ring have their wake-up: this text goes with them,
    // unless the service thread has sent them meanwhile.
    if (Put(*c, text.data(), n) == 0) Start(*c, nullptr, n);
    return;
  }
  const int before = Put(*c, text.data(), n);
  // An empty ring starts sending at once; half a ring ends a gathering.
  if (before == 0 || (before < kHalfRing && before + n >= kHalfRing)) Wake(*c);
}

void ComPush(int port) {
  int err = 0;
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  if (c->direct) {
    // Written before the program waits; the wait then sees what emptied.
    if (TxPending(*c) > 0) WriteNow(*c, true);
    return;
  }
  if (!c->gathering.load()) return;
  c->pushed.store(true);
  Wake(*c);
}

std::string ComRead(int port, int largest, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return {};
  c->event.Take();
  int n = std::min({c->rx.count.load(std::memory_order_acquire), largest, kMaxRead});
  if (n <= 0) return {};
  std::string out;
  out.resize(n);
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<char>(c->rx.buf[c->rx.rd]);
    c->rx.rd = (c->rx.rd + 1) % kRingSize;
  }
  c->rx.count.fetch_sub(n, std::memory_order_release);
  return out;
}

void ComRxCount(int port, int& count, int& err) {
  count = 0;
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  c->event.Take();
  count = c->rx.count.load(std::memory_order_acquire);
}

void ComTxStatus(int port, int& sent, int& waiting, int& err) {
  sent = waiting = 0;
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  c->event.Take();
  sent = static_cast<int>(c->bytesSent.exchange(0));
  waiting = TxPending(*c);
}

void ComClearTx(int port, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  std::lock_guard<std::mutex> g(c->guard);
  c->tx.Clear();
  DropSpill(*c);
}

void ComClearRx(int port, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  std::lock_guard<std::mutex> g(c->guard);
  c->rx.Clear();
}

void ComSuspend(int port, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  std::lock_guard<std::mutex> g(c->guard);
  c->suspended = true;
  c->heldByte = -1;
}

void ComResume(int port, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  std::lock_guard<std::mutex> g(c->guard);
  if (!c->suspended) return;
  c->suspended = false;
  if (c->heldByte >= 0) {
    uint8_t b = static_cast<uint8_t>(c->heldByte);
    c->heldByte = -1;
    // The caller's thread acts as the producer here, which the guard permits. Going through Store,
    // the byte meets the same XON/XOFF and overrun handling as any other.
    Store(*c, &b, 1);
  }
  Wake(*c);  // the next pass serves whatever became pending
}

void ComCtsFlowOn(int port, int& err) { SetCtsFlow(port, true, err); }
void ComCtsFlowOff(int port, int& err) { SetCtsFlow(port, false, err); }
void ComDtrOn(int port, int& err) { SetModemLine(port, true, true, err); }
void ComDtrOff(int port, int& err) { SetModemLine(port, true, false, err); }
void ComRtsOn(int port, int& err) { SetModemLine(port, false, true, err); }
void ComRtsOff(int port, int& err) { SetModemLine(port, false, false, err); }

void ComModemStatus(int port, int& dcd, int& ri, int& dsr, int& cts, int& dcdChanged,
                    int& riTrailing, int& dsrChanged, int& ctsChanged, int& err) {
  dcd = ri = dsr = cts = dcdChanged = riTrailing = dsrChanged = ctsChanged = 0;
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  c->event.Take();
  int m = c->msr.load();
  dcd = (m >> 7) & 1;
  ri = (m >> 6) & 1;
  dsr = (m >> 5) & 1;
  cts = (m >> 4) & 1;
  dcdChanged = (m >> 3) & 1;
  riTrailing = (m >> 2) & 1;
  dsrChanged = (m >> 1) & 1;
  ctsChanged = m & 1;
}

int ComCarrier(int port) {
  int err = 0;
  Channel* c = OpenChannel(port, err);
  if (!c) return 0;
  c->event.Take();
  return (c->msr.load() & kDcd) ? 1 : 0;
}

void ComClose(int port, int& err) {
  Channel* c = OpenChannel(port, err);
  if (!c) return;
  // Does not wait for the transmit ring to empty; a caller who needs the last bytes out watches
  // the waiting count of ComTxStatus first.
  CloseChannel(*c);
}

void ComShutdown() {
  // Held through the joins; ServiceLoop itself takes only the guard and settleM, so its thread can
  // still finish.
  std::lock_guard<std::mutex> g(gMutex);
  for (auto& c : gCh) {
    if (c.open.load()) CloseChannel(c);
    ResetChannel(c);
  }
}

int ComEventFd(int port) {
  if (port < 1 || port > kPortCount) return -1;
  std::lock_guard<std::mutex> g(gMutex);
  Channel* c = Bound(port);
  return c && c->open.load() ? c->event.fd : -1;
}

std::string ComLastError(int port) {
  if (port < 1 || port > kPortCount) return {};
  std::lock_guard<std::mutex> g(gMutex);
  return gLastError[port];
}

const char* ComErrorText(int err) {
  static constexpr struct {
    ComError err;
    const char* text;
  } kTexts[] = {
      {kComOk, ""},
      {kBadPort, "port outside 1..16"},
      {kBadRate, "rate code not accepted"},
      {kBadParity, "parity code above 4"},
      {kBadStopBits, "stop bits other than 1 or 2"},
      {kBadDataBits, "data bits outside 5..8"},
      {kNotOpen, "port not open"},
      {kRingFull, "text does not fit the free transmit ring"},
      {kNoDevice, "no device at the port"},
      {kNotSetUp, "port not set up yet"},
      {kBadIrq, "IRQ above 15"},
      {kSplitRefused, "buffer split refused"},
      {kChannelsBound, "both channel records bound to other ports"},
      {kStillOpen, "port still open"},
  };
  for (const auto& t : kTexts)
    if (t.err == err) return t.text;
  return "unknown error";
}

// ---- test hooks ----

namespace testing {

namespace {
Channel* Find(int port) {
  std::lock_guard<std::mutex> g(gMutex);
  return Bound(port);
}
}  // namespace

void UseManualTicks(bool on) {
  // Seeded from the current time before the switch, so manual time starts where the real clock
  // stands.
  gManualTick.store(NowTicks());
  gManualTicks.store(on);
  for (auto& c : gCh) {
    std::lock_guard<std::mutex> g(c.guard);
    c.lastTick = NowTicks();
  }
}

void AdvanceTicks(int ticks) {
  // Passing time only takes effect in a pass, and with manual ticks poll has no tick time-out, so
  // open channels are woken by hand.
  gManualTick.fetch_add(ticks);
  for (auto& c : gCh)
    if (c.open.load()) Wake(c);
}

void UseFakePaceClock(std::chrono::steady_clock::time_point at, std::chrono::nanoseconds step) {
  SetFakePaceClock(true, at, step);
  for (auto& c : gCh)
    if (c.open.load()) Wake(c);
}

void UseRealPaceClock() {
  SetFakePaceClock(false, {}, {});
  for (auto& c : gCh)
    if (c.open.load()) Wake(c);
}

std::optional<std::chrono::steady_clock::time_point> PacedUntil(int port) {
  Channel* c = Find(port);
  if (!c || !c->open.load()) return std::nullopt;
  std::lock_guard<std::mutex> g(c->guard);
  return c->paceAt;
}

bool Gathering(int port) {
  Channel* c = Find(port);
  return c && c->open.load() && c->gathering.load();
}

long WakeUps(int port) {
  Channel* c = Find(port);
  return c && c->open.load() ? c->wakeUps.load() : 0;
}

bool WaitUntilAsleep(int port) {
  Channel* c = Find(port);
  if (!c || !c->open.load()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!c->asleep.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Settle(int port) {
  Channel* c = Find(port);
  if (!c || !c->open.load()) return false;
  std::unique_lock<std::mutex> lk(c->settleM);
  // Waits for a pass that began after this request: with settleReq at 4 the target is 5, and a
  // pass already under way reports 4 at most. False after 5 seconds or if the port is not open.
  uint64_t target = ++c->settleReq;
  Wake(*c);
  return c->settleCv.wait_for(lk, std::chrono::seconds(5), [&] { return c->settleDone >= target; });
}

void SetPacing(int port, int ticks) {
  if (Channel* c = Find(port)) {
    std::lock_guard<std::mutex> g(c->guard);
    // 0 ends pacing, though a countdown already running still has to expire.
    c->pacingTicks = ticks;
    Wake(*c);
  }
}

void SetXonXoff(int port, bool on) {
  if (Channel* c = Find(port)) {
    std::lock_guard<std::mutex> g(c->guard);
    // Switching off also lifts a received XOFF, as TxGated tests this flag first.
    c->xonxoff = on;
    Wake(*c);
  }
}

void SetTxHold(int port, bool on) {
  if (Channel* c = Find(port)) {
    std::lock_guard<std::mutex> g(c->guard);
    c->txHold = on;
    Wake(*c);
  }
}

int OverrunCount(int port) {
  Channel* c = Find(port);
  // Only the low eight bits are returned, so 300 overruns read as 44.
  return c ? (c->overruns.load() & 0xFF) : 0;
}

bool PortTableEntry(int port, int& base, int& irq) {
  if (port < 1 || port > kPortCount) return false;
  // Fills in the default table if nothing has used the driver yet.
  Startup();
  std::lock_guard<std::mutex> g(gMutex);
  base = gTable[port].base;
  irq = gTable[port].irq;
  return true;
}

long LinkAnswer(int port, int code) {
  Channel* c = Find(port);
  if (!c || !c->open.load()) return -1;
  // Keeps the service thread from using the link during the query.
  std::lock_guard<std::mutex> g(c->guard);
  return c->link ? c->link->Answer(code) : -1;
}

}  // namespace testing

}  // namespace com
