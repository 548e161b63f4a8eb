#include "driver/platform/clock.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

namespace dos {

namespace {

// poll()'s time-out: milliseconds rounded up, never negative (that would
// block for ever), at most INT_MAX.
int TimeoutMs(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return month >= 1 && month <= 12 ? days[month - 1] : 31;
}

Date NextDay(Date d) {
  if (++d.day > DaysIn(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

Date PreviousDay(Date d) {
  if (--d.day < 1) {
    if (--d.month < 1) {
      d.month = 12;
      --d.year;
    }
    d.day = DaysIn(d.year, d.month);
  }
  return d;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

double SystemClock::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local time of day changes only with the second (a zone's change
  // included): it is worked out once per second, not on every look.
  thread_local time_t lastSecond = -1;
  thread_local double lastOfDay = 0;
  if (ts.tv_sec != lastSecond) {
    tm t;
    localtime_r(&ts.tv_sec, &t);
    lastSecond = ts.tv_sec;
    lastOfDay = t.tm_hour * 3600.0 + t.tm_min * 60.0 + t.tm_sec;
  }
  double s = lastOfDay + ts.tv_nsec / 1e9;
  return s < 86400.0 ? s : 86399.999;  // a leap second stays in the day
}

Date SystemClock::Today() {
  time_t now = time(nullptr);
  thread_local time_t lastSecond = -1;
  thread_local Date lastDate;
  if (now != lastSecond) {
    tm t;
    localtime_r(&now, &t);
    lastSecond = now;
    lastDate = Date{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
  }
  return lastDate;
}

int SystemClock::Wait(std::span<pollfd> fds, double seconds) {
  for (pollfd& p : fds) p.revents = 0;
  int n = poll(fds.data(), fds.size(), TimeoutMs(seconds));
  if (n < 0) {
    for (pollfd& p : fds) p.revents = 0;
    return 0;  // EINTR (a signal) wakes the caller like a time-out
  }
  return n;
}

FakeClock::FakeClock(int h, int m, double s, Date d) : now_(0), date_(d) { Set(h, m, s); }

// Sets the time of day only; out-of-range values wrap within the day.
void FakeClock::Set(int h, int m, double s) {
  double t = h * 3600.0 + m * 60.0 + s;
  if (!std::isfinite(t)) t = 0;
  t = std::fmod(t, 86400.0);
  now_ = t < 0 ? t + 86400.0 : t;
  if (now_ >= 86400.0) now_ = 0;
}

void FakeClock::Advance(double seconds) {
  if (!std::isfinite(seconds)) return;
  now_ += seconds;
  if (now_ >= 86400.0 || now_ < 0) {
    double days = std::floor(now_ / 86400.0);
    now_ -= days * 86400.0;
    if (now_ >= 86400.0) now_ = 0;  // rounding of a value just below a day
    for (; days > 0; --days) date_ = NextDay(date_);
    for (; days < 0; ++days) date_ = PreviousDay(date_);
  }
}

int FakeClock::Wait(std::span<pollfd> fds, double seconds) {
  for (pollfd& p : fds) p.revents = 0;
  int n = poll(fds.data(), fds.size(), 0);
  if (n > 0) return n;
  for (pollfd& p : fds) p.revents = 0;
  if (seconds > 0) Advance(seconds);
  return 0;
}

Clock& TheClock() {
  static SystemClock system;
  Clock* c = g_clock.load();
  return c ? *c : system;
}

void SetClock(Clock* c) { g_clock.store(c); }

long SecondsNow() { return static_cast<long>(std::floor(TheClock().Now())); }

std::string TimeText() {
  long s = SecondsNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string TimeShort() {
  long s = SecondsNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 3600, s / 60 % 60);
  return buf;
}

std::string DateText() {
  Date d = TheClock().Today();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.month, d.day, d.year);
  return buf;
}

}  // namespace dos
