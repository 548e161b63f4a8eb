#include "driver/serial/pace.h"

#include <algorithm>
#include <atomic>

namespace com {

namespace {

std::atomic<bool> gFake{false};
std::atomic<int64_t> gFakeNs{0};    // the fake clock's time since the epoch
std::atomic<int64_t> gFakeStep{0};  // added at each reading

constexpr int64_t kBatchNs = 20'000'000;  // 20 ms of the line

}  // namespace

PaceClock::time_point PaceNow() {
  if (!gFake.load()) return PaceClock::now();
  return PaceClock::time_point(std::chrono::nanoseconds(gFakeNs.fetch_add(gFakeStep.load())));
}

bool PaceClockIsFake() { return gFake.load(); }

void SetFakePaceClock(bool on, PaceClock::time_point at, std::chrono::nanoseconds step) {
  gFakeNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  gFakeStep.store(step.count());
  gFake.store(on);
}

void Pace::SetRate(long bitsPerSecond) {
  rate_ = std::max<int64_t>(0, bitsPerSecond);
  credit_ = rate_ > 0 ? Burst() : 0;
  refilled_ = PaceNow();
  readyAt_.reset();
}

int64_t Pace::Batch() const { return std::max(kByte, kBatchNs * rate_); }

size_t Pace::Take(size_t n) {
  readyAt_.reset();
  if (rate_ <= 0 || n == 0) return n;
  const PaceClock::time_point now = PaceNow();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_).count();
  // A second fills any burst: longer spells need no sum (nor overflow one).
  if (ns >= 1'000'000'000)
    credit_ = Burst();
  else if (ns > 0)
    credit_ = std::min(credit_ + ns * rate_, Burst());
  if (ns > 0) refilled_ = now;
  // A whole batch when more than one waits, else all of what waits.
  const int64_t offered = static_cast<int64_t>(std::min<size_t>(n, 1'000'000)) * kByte;
  size_t k = 0;
  if (credit_ >= std::min(offered, Batch())) {
    k = std::min<size_t>(n, static_cast<size_t>(credit_ / kByte));
    credit_ -= static_cast<int64_t>(k) * kByte;
  }
  if (k < n) {
    const int64_t want = std::min(offered - static_cast<int64_t>(k) * kByte, Batch());
    readyAt_ = now + std::chrono::nanoseconds((want - credit_ + rate_ - 1) / rate_);
  }
  return k;
}

}  // namespace com
