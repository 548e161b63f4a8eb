/*
 * Checks the simulated clock and the real one through the same calls: the date, the seconds since
 * midnight, and a wait on descriptors with a time-out. The simulated clock moves only when told
 * to, or when a wait finds nothing ready, so its results are compared exactly. The real clock is
 * held only to ranges and lower bounds. The text functions take no clock argument and read the one
 * installed with SetClock, so a test that installs its own must take it out again.
 */
#include "driver/platform/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace dos {

bool operator==(const Date& a, const Date& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
// Stands in the namespace of Date so that argument-dependent lookup finds it when gtest prints a
// failed comparison.
std::ostream& operator<<(std::ostream& o, const Date& d) { return o << d.year << '-' << d.month << '-' << d.day; }

namespace {

TEST(FakeClock, AdvanceCrossesMidnightIntoTheNextDay) {
  struct Case {
    Date start;
    double startSeconds, advance;
    Date date;
    double seconds;
  };
  // Seconds past 86400 carry into the date: 86000 + 1000 - 86400 leaves 600 on the next day.
  // Negative advances borrow a day: 1 - 2 gives 86399 on the day before. 1900 has no 29 February,
  // 2000 has one.
  const Case cases[] = {
      {{1993, 6, 15}, 86398, 3, {1993, 6, 16}, 1},
      {{1993, 4, 30}, 86399.5, 0.5, {1993, 5, 1}, 0},
      {{1993, 12, 31}, 86398, 3, {1994, 1, 1}, 1},
      {{1996, 2, 28}, 86000, 1000, {1996, 2, 29}, 600},
      {{1993, 2, 28}, 86000, 1000, {1993, 3, 1}, 600},
      {{2000, 2, 28}, 86000, 1000, {2000, 2, 29}, 600},
      {{1900, 2, 28}, 86000, 1000, {1900, 3, 1}, 600},
      {{1993, 1, 30}, 43200, 2 * 86400 + 10, {1993, 2, 1}, 43210},
      {{1993, 1, 1}, 1, -2, {1992, 12, 31}, 86399},
      {{1993, 3, 1}, 10, -20, {1993, 2, 28}, 86390},
      {{1993, 6, 15}, 100, 50, {1993, 6, 15}, 150},
  };
  for (const auto& c : cases) {
    FakeClock clock(0, 0, c.startSeconds, c.start);
    clock.Advance(c.advance);
    EXPECT_EQ(clock.Today(), c.date) << c.start << " +" << c.advance;
    EXPECT_DOUBLE_EQ(clock.Now(), c.seconds) << c.start << " +" << c.advance;
  }
}

TEST(FakeClock, SetAndTexts) {
  FakeClock clock(9, 5, 7.9, {1993, 1, 2});
  SetClock(&clock);
  // The fraction is cut off, not rounded: 7.9 counts as 7.
  EXPECT_EQ(SecondsNow(), 9 * 3600 + 5 * 60 + 7);
  EXPECT_EQ(TimeText(), "09:05:07");
  EXPECT_EQ(TimeShort(), "09:05");
  EXPECT_EQ(DateText(), "01-02-1993");
  clock.Set(23, 59, 58);
  clock.SetDate({1999, 12, 31});
  EXPECT_EQ(TimeText(), "23:59:58");
  clock.Advance(2.5);
  EXPECT_EQ(TimeText(), "00:00:00");
  EXPECT_EQ(DateText(), "01-01-2000");
  clock.Set(24, 0, 5);  // wraps within the day; the date stays
  EXPECT_EQ(TimeText(), "00:00:05");
  EXPECT_EQ(DateText(), "01-01-2000");
  // The clock is a local of this test, so the installed pointer would dangle after it returns.
  SetClock(nullptr);
  EXPECT_NE(&TheClock(), static_cast<Clock*>(&clock));
}

TEST(FakeClock, WaitAdvancesWhenNothingIsReady) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FakeClock clock(23, 59, 50);
  pollfd fds[1] = {{p[0], POLLIN, 0}};
  // 23:59:50 plus 30 seconds passes midnight, leaving 20 seconds on day 2.
  EXPECT_EQ(clock.Wait(fds, 30), 0);
  EXPECT_DOUBLE_EQ(clock.Now(), 20);
  EXPECT_EQ(clock.Today().day, 2);
  EXPECT_EQ(clock.Wait({}, 1.5), 0);
  EXPECT_DOUBLE_EQ(clock.Now(), 21.5);

  ASSERT_EQ(write(p[1], "k", 1), 1);
  EXPECT_EQ(clock.Wait(fds, 30), 1);
  EXPECT_TRUE(fds[0].revents & POLLIN);
  EXPECT_DOUBLE_EQ(clock.Now(), 21.5);  // a ready descriptor takes no time
  close(p[0]);
  close(p[1]);
}

TEST(SystemClock, NowAndToday) {
  SystemClock clock;
  double now = clock.Now();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, 86400);
  time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  Date d = clock.Today();
  // The day may turn between the two readings; either day is right then.
  bool sameDay = d.year == local.tm_year + 1900 && d.month == local.tm_mon + 1 && d.day == local.tm_mday;
  EXPECT_TRUE(sameDay || local.tm_hour == 0) << d;
}

TEST(SystemClock, WaitWakesOnAReadyDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SystemClock clock;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(p[1], "k", 1), 1);
  });
  pollfd fds[1] = {{p[0], POLLIN, 0}};
  // A time-out instead of the wake-up would take the whole minute and give 0.
  EXPECT_EQ(clock.Wait(fds, 60), 1);
  EXPECT_TRUE(fds[0].revents & POLLIN);
  // Joined before the pipe is closed, so the thread never writes to a closed descriptor.
  writer.join();
  close(p[0]);
  close(p[1]);
}

TEST(SystemClock, WaitTimesOut) {
  SystemClock clock;
  // The write end stays open during the waits; closing it would make poll report a hang-up at
  // once.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pollfd fds[1] = {{p[0], POLLIN, 0}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clock.Wait(fds, 0.05), 0);
  // Only a lower bound, since a busy machine may wake later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(clock.Wait(fds, -1), 0);  // a negative time-out must not block for ever
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace dos
