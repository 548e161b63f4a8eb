// The clock, behind one interface so that tests can set the time, and the one
// blocking wait of the programs.
//
// Every wait of the door goes through Clock::Wait: it blocks in poll() until
// one of the given descriptors is ready or the time-out passes. A FakeClock
// does not sleep: when nothing is ready it moves its time forward by the
// time-out, so tests run through minutes of waiting at once.
#pragma once

#include <poll.h>

#include <span>
#include <string>

namespace dos {

struct Date {
  int year = 1993;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since midnight with fractions, 0 <= t < 86400.
  virtual double Now() = 0;
  virtual Date Today() = 0;
  // Waits until a descriptor in `fds` is ready or `seconds` have passed.
  // Returns poll()'s count (0 on time-out). EINTR counts as a time-out.
  virtual int Wait(std::span<pollfd> fds, double seconds) = 0;
};

// The local time of the host.
class SystemClock : public Clock {
 public:
  double Now() override;
  Date Today() override;
  int Wait(std::span<pollfd> fds, double seconds) override;
};

// A settable clock for tests; it crosses midnight into the next day.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int h = 12, int m = 0, double s = 0, Date d = {});
  void Set(int h, int m, double s);
  void SetDate(Date d) { date_ = d; }
  void Advance(double seconds);
  double Now() override { return now_; }
  Date Today() override { return date_; }
  // Polls without blocking; nothing ready: advances by `seconds`, returns 0.
  int Wait(std::span<pollfd> fds, double seconds) override;

 private:
  double now_;
  Date date_;
};

// The program's clock (a SystemClock unless a test installed another).
Clock& TheClock();
// Installs a clock (not owned); nullptr goes back to the system clock.
void SetClock(Clock* c);

// Whole seconds since midnight (rounded down).
long SecondsNow();
// "hh:mm:ss" and "hh:mm" of now; "mm-dd-yyyy" of today.
std::string TimeText();
std::string TimeShort();
std::string DateText();

}  // namespace dos
