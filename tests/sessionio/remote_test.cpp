// The caller's side over an in-memory serial line: keys, echo, chat from
// both sides, a flood of input, carrier loss, display files and the shell.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fixture.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"
#include "tests/support/env.h"

namespace siotest {
namespace {

using Remote = RemoteOnEither;
INSTANTIATE_TEST_SUITE_P(Lines, Remote, ::testing::Bool(), LineName);
namespace fs = std::filesystem;

// The fake clock, counting the time the door spent waiting. What the door
// handed the driver reaches the line before the clock moves on (else the
// clock would race through the stall period before the driver has run).
// After an hour of it the wait throws: a wait that never ends fails the test
// instead of hanging it.
class WaitClock : public dos::FakeClock {
 public:
  int Wait(std::span<pollfd> fds, double seconds) override {
    com::testing::Settle(1);
    const double before = Now();
    const int n = FakeClock::Wait(fds, seconds);
    waited_ += std::fmod(Now() - before + 86400, 86400);
    if (waited_ > 3600) throw std::runtime_error("the door waited for more than an hour");
    if (event_ && waited_ >= eventAt_) std::exchange(event_, nullptr)();
    return n;
  }
  // Runs `event` once the door has waited `seconds` in all.
  void After(double seconds, std::function<void()> event) {
    eventAt_ = seconds;
    event_ = std::move(event);
  }
  // Seconds waited by `body`.
  double Waited(const std::function<void()>& body) {
    const double before = waited_;
    body();
    return waited_ - before;
  }
  double Total() const { return waited_; }

 private:
  double waited_ = 0;
  double eventAt_ = 0;
  std::function<void()> event_;
};

TEST_P(Remote, CallerKeysAreFilteredAndEchoed) {
  struct Case {
    const char* chars;
    int limit;
    const char* echo;
    const char* typed;
    const char* answer;
    const char* echoed;  // what the caller gets back after the prompt
  } cases[] = {
      {"0123456789", 3, "", "1A234\r", "123", "123\r\n"},
      {"YNyn", -1, "", "y", "y", "y\r\n"},
      {nullptr, 0, "*", "pass\r", "pass", "****\r\n"},
      {nullptr, 0, "", "ab\bc\r", "ac", "ab\b \bc\r\n"},
      {nullptr, 0, "", "\x80\xff\x01q\r", "q", "q\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    S.INPUTCHARS = c.chars ? c.chars : S.ALLCHARS;
    S.ECHOCHAR = c.echo;
    const std::size_t before = Sent().size();
    Caller(c.typed);
    ASSERT_EQ(Outcome([&] { InputLine("? ", 0, c.limit, 14); }), Ending::Returned);
    EXPECT_EQ(S.INPUTTEXT, c.answer);
    EXPECT_EQ(Sent().substr(before), std::string("? ") + c.echoed);
  }
}

// The BBS's modem leaves data mode on three '+' with a second of quiet
// before and after, and the door echoes a caller's keys at once: three '+'
// in a row never leave for the caller without a NUL right after the third,
// which breaks the quiet after them. The caller's terminal shows nothing for
// a NUL and the sysop's screen never gets one.
TEST_P(Remote, ThreeModemEscapesInARowAreFollowedByANul) {
  using namespace std::string_literals;
  const auto prompt = [this](const std::string& typed) {
    Caller(typed);
    InputLine("? ", 0, 0, 14);
  };
  const std::string prompted = "\x1b[1;33;40m? \x1b[1;36;40m\x1b[1;36;40m";
  struct Case {
    const char* what;
    int graphics;
    std::function<void()> send;
    std::string sent;   // what the caller's line carried
    std::string shown;  // the sysop's screen row, for a prompt
  } cases[] = {
      {"echo at a prompt", 0, [&] { prompt("+++\r"); }, "? +++\0\r\n"s, "? +++"},
      {"echo after the prompt's colours", 1, [&] { prompt("+++\r"); }, prompted + "+++\0\r\n"s, "? +++"},
      {"a run of eight keys", 0, [&] { prompt("++++++++\r"); }, "? +++\0+++\0++\r\n"s, "? ++++++++"},
      {"a password shown as pluses", 0,
       [&] {
         S.ECHOCHAR = "+";
         prompt("abc\r");
         S.ECHOCHAR.clear();
       },
       "? +++\0\r\n"s, "? +++"},
      {"an erased key between", 0, [&] { prompt("++\b+\r"); }, "? ++\b \b+\r\n", "? ++"},
      {"another key between", 0, [&] { prompt("++a++\r"); }, "? ++a++\r\n", "? ++a++"},
      {"texts sent one after another", 0,
       [] {
         SendText("a+");
         SendText("+");
         SendText("+b");
       },
       "a+++\0b"s},
      {"inside a text with codes", 0, [] { ShowText("1+++@X0A2", 0, 0, -5); }, "1+++\0" "2"s},
      {"a colour sequence between", 1,
       [] {
         SendText("x++");
         SendColor(10, 0);
         SendText("+");
       },
       "x++\x1b[1;32;40m+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S.GRAPHICS = static_cast<float>(c.graphics);
    int err = 0;
    win::WinClear(1, err);
    const std::size_t before = Sent().size();
    c.send();
    EXPECT_EQ(Sent().substr(before), c.sent);
    if (!c.shown.empty()) {
      EXPECT_EQ(Row(CursorRow() - 1), c.shown);
    }
    EXPECT_EQ(Screen().find('\0'), std::string::npos);
  }
}

TEST_P(Remote, LocalKeyWinsWhenBothArrive) {
  Caller("r");
  Type({"l", "\r"});
  S.INPUTCHARS = "lr";
  InputLine("? ", 0, -1, 14);
  EXPECT_EQ(S.INPUTTEXT, "l");
  EXPECT_EQ(RxWaiting(), 1);
}

TEST_P(Remote, FloodBeyondTheRingIsReadThroughAndNeverSticks) {
  // More than the receive ring holds, all of it ignored (above 127); the
  // overflow is lost on the line. Once the ring is empty the caller types.
  Caller(std::string(3 * com::kRingSize, '\xEE'));
  bool typed = false;
  win::SetLocalKeySource([&]() -> std::string {
    if (!typed && RxWaiting() == 0) {
      typed = true;
      Caller("ok\r");
    }
    return {};
  });
  EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::Returned);
  EXPECT_EQ(S.INPUTTEXT, "ok");
  EXPECT_EQ(clock_.Now(), At(12, 0)) << "a busy line never waited for the clock";
}

TEST_P(Remote, CarrierLossWhileWaiting) {
  for (float trap : {1.0f, 0.0f}) {
    SCOPED_TRACE(trap);
    S.BAUD = 115200;
    S.TRAPCARRIER = trap;
    int err = 0;
    win::WinClear(1, err);  // no message of the pass before
    dev_->SetLines(0x10 | 0x20 | 0x80);
    ASSERT_TRUE(com::testing::Settle(1));
    clock_.Set(12, 0, 0);
    Keys({{At(12, 0, 5), "", [this] {
             dev_->SetLines(0x10 | 0x20);  // DCD gone
             com::testing::Settle(1);
             com::testing::Settle(1);
           }}});
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }),
              trap == 1 ? Ending::CarrierError : Ending::ProgramEnd);
    // Noticed by the prompt's own look at the line, within the second: not
    // by the keyboard time-out five minutes on.
    EXPECT_LT(clock_.Now(), At(12, 0, 6));
    EXPECT_EQ(S.BAUD, 1);
    EXPECT_NE(Screen().find("Carrier Dropped..."), std::string::npos);
  }
}

TEST_P(Remote, ChatFromBothSidesInTheirColours) {
  S.GRAPHICS = 1;
  const float limit = S.LOGOFFMINUTE;
  Keys({{0, kF10},
        {0, "h"},
        {0, "", [this] { Caller("yo"); }},
        {0, ""},
        {0, ""},
        {0, "\x1b"},
        {0, "\r"}});
  InputLine("? ", 0, 0, 14);
  const std::string greeting = "Hello, JOHN DOE. This is SAM SYSOP. ";
  // Locally: the sysop's key light green, the caller's light cyan.
  int row = 0;
  for (int r = 1; r <= 22; ++r) {
    if (Row(r).rfind(greeting, 0) == 0) row = r;
  }
  ASSERT_NE(row, 0) << Screen();
  EXPECT_EQ(Row(row), greeting + "hyo");
  const int col = static_cast<int>(greeting.size()) + 1;
  EXPECT_EQ(Attr(row, col), 0x0A);
  EXPECT_EQ(Attr(row, col + 1), 0x0B);
  EXPECT_EQ(Attr(row, col + 2), 0x0B);
  // The caller saw the same: each key after its colour.
  const std::string sent = Sent();
  EXPECT_NE(sent.find("Sysop started chat at 12:00"), std::string::npos);
  EXPECT_NE(sent.find(greeting), std::string::npos);
  EXPECT_NE(sent.find("\x1b[1;32;40mh\x1b[1;36;40my\x1b[1;36;40mo"), std::string::npos);
  EXPECT_NE(sent.find("Sysop ended chat at 12:00"), std::string::npos);
  EXPECT_EQ(S.LOGOFFMINUTE, limit);  // under a minute: nothing given back
}

TEST_P(Remote, DisplayFileRawAnsiReachesTheCallerAndABlankStops) {
  S.GRAPHICS = 1;
  std::string file = "\x1b[2J\x1b[1;31mred\x1b[0m\r\n";
  for (int i = 2; i <= 10; ++i) file += "line " + std::to_string(i) + "\r\n";
  doortest::Write(dir_ / "ARTG", file);
  doortest::Write(dir_ / "ART", "plain\r\n");
  const std::size_t before = Sent().size();
  win::SetLocalKeySource([this]() -> std::string {
    if (Row(CursorRow() - 1) == "line 3") Caller(" ");
    return {};
  });
  ShowFile("ART", 1, 1, 0);
  const std::string sent = Sent().substr(before);
  EXPECT_NE(sent.find("\x1b[2J\x1b[1;31mred\x1b[0m\r\n"), std::string::npos);
  EXPECT_NE(sent.find("line 4\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("line 5"), std::string::npos) << "stopped after the current line";
}

TEST_P(Remote, BigDisplayFileReachesTheCallerWhole) {
  // Far more than the transmit ring, on one line and on many. The line
  // drains at its real pace, so this test waits on the real clock.
  dos::SetClock(nullptr);
  std::string file = std::string(2 * com::kRingSize, 'a') + "\r\n";
  for (int i = 0; i < 200; ++i) file += std::string(70, 'b') + "\r\n";
  doortest::Write(dir_ / "BIG", file);
  const std::size_t before = Sent().size();
  ShowFile("BIG", 0, 0, 0);
  const std::string sent = Sent().substr(before);
  dos::SetClock(&clock_);
  EXPECT_EQ(sent.size(), file.size());
  EXPECT_TRUE(sent == file);
}

TEST_P(Remote, ShellSuspendsThePortAndTheCallerSeesBothMessages) {
  // The shell says it runs on one FIFO and waits for the test's word on
  // another; meanwhile the caller types.
  const fs::path up = dir_ / "up", go = dir_ / "go";
  ASSERT_EQ(mkfifo(up.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  doortest::Write(dir_ / "shell.sh", "#!/bin/sh\necho up > up\nread word < go\n");
  chmod((dir_ / "shell.sh").c_str(), 0755);
  const doortest::ScopedEnv shell("COMSPEC", (dir_ / "shell.sh").string());
  const int upFd = open(up.c_str(), O_RDONLY | O_NONBLOCK);
  const int goFd = open(go.c_str(), O_RDWR);
  ASSERT_GE(upFd, 0);
  ASSERT_GE(goFd, 0);
  int servedDuringShell = -1;
  std::thread caller([&] {
    pollfd p{upFd, POLLIN, 0};
    if (poll(&p, 1, 30000) == 1) {
      dev_->Feed("\x80\x81\x82");  // ignored by InputLine, whenever they come
      com::testing::Settle(1);
      com::testing::Settle(1);
      servedDuringShell = RxWaiting();
    }
    (void)!write(goFd, "\n", 1);
  });
  const std::size_t before = Sent().size();
  Type({kF5, "\r"});
  InputLine("? ", 0, 0, 14);
  caller.join();
  close(upFd);
  close(goFd);
  EXPECT_EQ(servedDuringShell, 0) << "the caller's bytes were served while the shell ran";
  const std::string sent = Sent().substr(before);
  const auto left = sent.find("Sysop has exited to DOS, please wait...");
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(sent.find("Thank you for waiting!", left), std::string::npos);
  // The port is served again afterwards.
  Caller("z\r");
  InputLine("? ", 0, 0, 14);
  EXPECT_EQ(S.INPUTTEXT, "z");
}

// What session I/O gives the caller log and standard error.
std::string g_logged, g_stderr;

// A transmit ring held for good while the carrier stays up (CTS low, a
// stalled network serial server, a peer that does not read): whatever is
// sending gives up after the stall period, and that is an error, not a
// silent drop: the sysop's screen, standard error and the caller log name
// it, the line is hung up and the session ends as for a lost caller.
TEST_P(Remote, StalledRingIsAnErrorThatEndsTheSession) {
  WaitClock clock;
  dos::SetClock(&clock);
  SetLogSink(+[](std::string_view line) { g_logged += std::string(line) + "\n"; });
  SetFailureSink(+[](std::string_view line) { g_stderr += std::string(line) + "\n"; });
  struct Sinks {
    ~Sinks() {
      SetLogSink(nullptr);
      SetFailureSink(nullptr);
    }
  } sinks;
  std::string file;
  for (int i = 0; i < 400; ++i) file += std::string(60, 'f') + "\r\n";
  doortest::Write(dir_ / "LONG", file);
  struct Case {
    const char* what;
    bool ctsLow;  // else the transmit hold
    int trap;
    std::function<void()> send;
    Ending ending;
    const char* waiting;  // bytes, CTS
  } cases[] = {
      {"a text of three rings", false, 0, [] { ShowCodedText(std::string(3 * com::kRingSize, 't')); },
       Ending::ProgramEnd, "[0-9]+ bytes waiting, CTS on"},
      {"a display file of three rings", false, 0, [] { ShowFile("LONG", 0, 0, 0); }, Ending::ProgramEnd,
       "[0-9]+ bytes waiting, CTS on"},
      {"lines of text", false, 0, [] {
         for (int i = 0; i < 3000; ++i) ShowText("line", 0, 1, -5);
       }, Ending::ProgramEnd, "[0-9]+ bytes waiting, CTS on"},
      {"the wait for an empty ring", false, 0, [] {
         SendText("x");
         WaitSent();
       }, Ending::ProgramEnd, "1 bytes waiting, CTS on"},
      {"CTS held low, the application trapping lost callers", true, 1, [] { SendText("prompt? "); WaitSent(); },
       Ending::CarrierError, "8 bytes waiting, CTS off"},
  };
  int err = 0;
  com::ComCtsFlowOn(1, err);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S.BAUD = 115200;
    S.CARRIERLOST = 0;
    S.TRAPCARRIER = static_cast<int16_t>(c.trap);
    g_logged.clear();
    g_stderr.clear();
    com::ComClearTx(1, err);
    com::ComDtrOn(1, err);
    com::testing::SetTxHold(1, !c.ctsLow);
    dev_->SetLines(c.ctsLow ? 0x20 | 0x80 : 0x10 | 0x20 | 0x80);
    ASSERT_TRUE(com::testing::Settle(1));
    ASSERT_TRUE(com::testing::Settle(1));
    Ending ending = Ending::Returned;
    const double waited = clock.Waited([&] { ending = Outcome(c.send); });
    EXPECT_EQ(ending, c.ending);
    EXPECT_GE(waited, 10);
    EXPECT_LT(waited, 20);
    const std::regex line(std::string("Output to the caller stalled: nothing sent for 10 seconds, ") + c.waiting +
                          "; the call is ended\n");
    EXPECT_TRUE(std::regex_match(g_logged, line)) << g_logged;
    EXPECT_EQ(g_stderr, g_logged);
    EXPECT_NE(Screen().find("Output to the caller stalled"), std::string::npos) << Screen();
    EXPECT_EQ(S.BAUD, 1);
    EXPECT_EQ(S.CARRIERLOST, c.trap == 1 ? 0 : 1);
    std::lock_guard<std::mutex> g(dev_->m);
    EXPECT_FALSE(dev_->dtr) << "the line is hung up";
  }
  com::testing::SetTxHold(1, false);
  dev_->SetLines(0x10 | 0x20 | 0x80);
  S.TRAPCARRIER = 0;
  dos::SetClock(&clock_);
}

// A ring held for less than the stall period loses nothing: the text that
// found it full waits and goes once it moves, and a run of '+' split by the
// wait still gets its NUL.
TEST_P(Remote, HeldRingReleasedInTimeLosesNothing) {
  WaitClock clock;
  dos::SetClock(&clock);
  const std::size_t before = Sent().size();
  com::testing::SetTxHold(1, true);
  const std::string full = std::string(com::kRingSize - 2, 'f') + "++";
  SendText(full);
  clock.After(clock.Total() + 8, [] {
    com::testing::SetTxHold(1, false);
    com::testing::Settle(1);
    com::testing::Settle(1);
  });
  const double waited = clock.Waited([] { SendText("+"); });
  EXPECT_GE(waited, 8);
  EXPECT_LT(waited, 10);
  const std::string sent = Sent().substr(before);
  ASSERT_EQ(sent.size(), full.size() + 2);
  EXPECT_EQ(sent.substr(full.size() - 2), std::string("+++\0", 4));
  EXPECT_EQ(S.BAUD, 115200);
  dos::SetClock(&clock_);
}

// A display line whose one piece is longer than the ring (a lone pair of
// "@" far apart in a long ANSI line) is shown, not waited for without end.
TEST_P(Remote, DisplayPieceLongerThanTheRing) {
  WaitClock clock;
  dos::SetClock(&clock);
  doortest::Write(dir_ / "ART", "A@" + std::string(com::kRingSize + 100, 'x') + "@B\r\n");
  const std::size_t before = Sent().size();
  ShowFile("ART", 0, 0, 0);
  EXPECT_EQ(Sent().substr(before), "AB\r\n");
  dos::SetClock(&clock_);
}

// The carrier is watched while a sender waits for room in the ring: its
// loss is noticed within the second, not after the stuck period.
TEST_P(Remote, CarrierLossWhileWaitingForRoom) {
  WaitClock clock;
  dos::SetClock(&clock);
  doortest::Write(dir_ / "WIDE", std::string(2 * com::kRingSize, 'w') + "\r\n");
  const std::function<void()> senders[] = {
      [] { ShowCodedText(std::string(2 * com::kRingSize, 't')); },
      [] { ShowFile("WIDE", 0, 0, 0); },
      [] {
        for (int i = 0; i < 3000; ++i) SendText("line\r\n");
      },
  };
  com::testing::SetTxHold(1, true);
  for (std::size_t i = 0; i < std::size(senders); ++i) {
    SCOPED_TRACE(i);
    S.BAUD = 115200;
    int err = 0;
    com::ComClearTx(1, err);
    dev_->SetLines(0x10 | 0x20 | 0x80);
    ASSERT_TRUE(com::testing::Settle(1));
    WaitSent();  // the door sees the ring empty: not stuck
    const double start = clock.Total();
    clock.After(start + 3, [this] {
      dev_->SetLines(0x10 | 0x20);  // DCD gone
      com::testing::Settle(1);
      com::testing::Settle(1);
    });
    EXPECT_EQ(Outcome(senders[i]), Ending::ProgramEnd);
    EXPECT_EQ(S.BAUD, 1);
    EXPECT_LT(clock.Total() - start, 5);
  }
  dos::SetClock(&clock_);
}

// A ring that moves (the driver reports bytes sent) is waited for as long
// as it moves, the stall period counted anew from each move: a byte every
// nine seconds keeps the session; once nothing moves for the period, it
// ends.
TEST_P(Remote, RingThatMovesIsWaitedForAsLongAsItMoves) {
  WaitClock clock;
  dos::SetClock(&clock);
  SetLogSink(+[](std::string_view line) { g_logged += std::string(line) + "\n"; });
  struct Back {
    ~Back() {
      com::testing::UseManualTicks(false);
      SetLogSink(nullptr);
    }
  } back;
  g_logged.clear();
  // One byte per tick, and the ticks stand still but for the steps below.
  com::testing::UseManualTicks(true);
  com::testing::SetPacing(1, 1);
  int ticks = 0;
  std::function<void()> tick = [&] {
    com::testing::AdvanceTicks(1);
    com::testing::Settle(1);
    com::testing::Settle(1);
    if (++ticks < 20) clock.After(clock.Total() + 9, tick);
  };
  clock.After(clock.Total() + 9, tick);
  const std::string moving(21, 'm');
  const double waited = clock.Waited([&] {
    SendText(moving);
    WaitSent();
  });
  EXPECT_GE(waited, 20 * 9);
  EXPECT_LT(waited, 21 * 9);
  EXPECT_EQ(g_logged, "");
  EXPECT_EQ(S.BAUD, 115200);
  EXPECT_EQ(dev_->Output().substr(dev_->Output().size() - moving.size()), moving);
  // Nothing moves any more: the stall period, then the end.
  const double still = clock.Waited([] {
    EXPECT_EQ(Outcome([] {
                SendText("ab");
                WaitSent();
              }),
              Ending::ProgramEnd);
  });
  EXPECT_GE(still, 10);
  EXPECT_LT(still, 20);
  EXPECT_NE(g_logged.find("Output to the caller stalled: nothing sent for 10 seconds"), std::string::npos)
      << g_logged;
  dos::SetClock(&clock_);
}

TEST_P(Remote, PagePromptAnsweredByTheCaller) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "Line " + std::to_string(i) + "\r\n";
  doortest::Write(dir_ / "PAGES", text);
  win::SetLocalKeySource([this]() -> std::string {
    if (Row(CursorRow()).rfind("More [Y]es", 0) == 0 && RxWaiting() == 0) Caller("n");
    return {};
  });
  const std::size_t before = Sent().size();
  ShowFile("PAGES", 1, 1, 0);
  const std::string sent = Sent().substr(before);
  EXPECT_NE(sent.find("Line 24\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Line 25"), std::string::npos);
  // The prompt and the key are erased on the caller's screen too.
  const std::string prompt = "More [Y]es, [N]o, [C]ontinous? n";
  std::string erase;
  for (std::size_t i = 0; i < prompt.size(); ++i) erase += "\b \b";
  EXPECT_NE(sent.find(prompt + erase), std::string::npos);
}

}  // namespace
}  // namespace siotest
