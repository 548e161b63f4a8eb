// The line's own pace, for a link that would otherwise hand bytes over as
// fast as the network takes them (a network serial port): no faster than the
// line's rate, as a UART sends them, in batches of 20 ms, and no more than
// two batches at once after a quiet spell.
//
// Each decision is one reading of the pacing clock: Take tells how many bytes
// go now and, when it holds some back, the time at which it takes more, so
// that whoever waits for that time never looks at the clock a second time to
// decide whether to wait at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace com {

using PaceClock = std::chrono::steady_clock;

// The pacing clock: the steady clock, or a test's fake one (testing.h).
PaceClock::time_point PaceNow();
// True while the fake clock stands in: a time it has not reached comes only
// when the test moves it.
bool PaceClockIsFake();
// The fake clock: on at `at`, each reading then adding `step`; off: the
// steady clock again.
void SetFakePaceClock(bool on, PaceClock::time_point at, std::chrono::nanoseconds step);

class Pace {
 public:
  // Bits per second, ten to a byte; 0 or less: no pace. Starts with a full
  // burst (a line that has been quiet).
  void SetRate(long bitsPerSecond);
  // Of `n` bytes offered, the number that go now, taken from the credit.
  // When that is fewer than n, ReadyAt() is the time at which more go
  // (from the same reading of the clock); otherwise it is empty.
  size_t Take(size_t n);
  std::optional<PaceClock::time_point> ReadyAt() const { return readyAt_; }

 private:
  // Credit in billionths of a bit: a nanosecond of the line is `rate_` of
  // them, so the sums are exact.
  static constexpr int64_t kByte = 10'000'000'000;
  int64_t Batch() const;
  int64_t Burst() const { return 2 * Batch(); }

  int64_t rate_ = 0;
  int64_t credit_ = 0;
  PaceClock::time_point refilled_{};
  std::optional<PaceClock::time_point> readyAt_;
};

}  // namespace com
