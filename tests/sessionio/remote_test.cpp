// The caller's side over an in-memory serial line: keys, echo, chat from
// both sides, a flood of input, carrier loss, display files and the shell.
#include "fixture.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"

namespace siotest {
namespace {

using Remote = RemoteTest;

TEST_F(Remote, CallerKeysAreFilteredAndEchoed) {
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

TEST_F(Remote, LocalKeyWinsWhenBothArrive) {
  Caller("r");
  Type({"l", "\r"});
  S.INPUTCHARS = "lr";
  InputLine("? ", 0, -1, 14);
  EXPECT_EQ(S.INPUTTEXT, "l");
  EXPECT_EQ(RxWaiting(), 1);
}

TEST_F(Remote, FloodBeyondTheRingIsReadThroughAndNeverSticks) {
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

TEST_F(Remote, CarrierLossWhileWaiting) {
  for (float trap : {1.0f, 0.0f}) {
    SCOPED_TRACE(trap);
    S.BAUD = 115200;
    S.TRAPCARRIER = trap;
    dev_->SetLines(0x10 | 0x20 | 0x80);
    ASSERT_TRUE(com::testing::Settle(1));
    Keys({{At(12, 0, 5), "", [this] {
             dev_->SetLines(0x10 | 0x20);  // DCD gone
             com::testing::Settle(1);
             com::testing::Settle(1);
           }}});
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }),
              trap == 1 ? Ending::CarrierError : Ending::ProgramEnd);
    EXPECT_EQ(S.BAUD, 1);
    EXPECT_NE(Screen().find("Carrier Dropped..."), std::string::npos);
  }
}

TEST_F(Remote, ChatFromBothSidesInTheirColours) {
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

TEST_F(Remote, DisplayFileRawAnsiReachesTheCallerAndABlankStops) {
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

TEST_F(Remote, BigDisplayFileReachesTheCallerWhole) {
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

TEST_F(Remote, ShellSuspendsThePortAndTheCallerSeesBothMessages) {
  setenv("COMSPEC", "/bin/true", 1);
  const std::size_t before = Sent().size();
  Type({kF5, "\r"});
  InputLine("? ", 0, 0, 14);
  unsetenv("COMSPEC");
  const std::string sent = Sent().substr(before);
  const auto left = sent.find("Sysop has exited to DOS, please wait...");
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(sent.find("Thank you for waiting!", left), std::string::npos);
  // The port is served again afterwards.
  Caller("z\r");
  InputLine("? ", 0, 0, 14);
  EXPECT_EQ(S.INPUTTEXT, "z");
}

TEST_F(Remote, PagePromptAnsweredByTheCaller) {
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
