// The callback in-process: the dial text and its settings, the hang-up and
// the dialling over an in-memory line with the fake clock, the password
// check, and a local session that skips the dialling.
#include <fcntl.h>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <functional>

#include "driver/platform/strings.h"
#include "driver/platform/unique_fd.h"
#include "app/users.h"
#include "framework/door.h"
#include "sessionio/output.h"
#include "tests/app/app_fixture.h"
#include "tests/support/at_data.h"
#include "tests/support/doorsys.h"

namespace apptest {
namespace {

using siotest::Ending;
using siotest::Outcome;

// The caller of the in-process callbacks: JOHN DOE on COM1 at 115200 bit/s,
// without ANSI.
const std::vector<std::string> kDoorSys =
    doortest::DoorSysLines({{2, "115200"}, {11, "CHICAGO"}, {12, "1"}, {13, "2"}, {20, "NG"}, {23, "A"}});

// Settings of the door for one test, put back afterwards.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DialText, ByItsRulesAndTheSettings) {
  struct Case {
    const char* area;
    const char* ldflag;
    const char* prefixSetting;  // nullptr: not set
    const char* digitsSetting;
    const char* dialled;
  } cases[] = {
      {"312", "", nullptr, nullptr, "555-0123"},
      {"312", "Y", nullptr, nullptr, "1-312-555_0123"},
      {"213", "", nullptr, nullptr, "1-213-555_0123"},
      {"213", "Y", nullptr, nullptr, "1-213-555_0123"},
      {"312", "", nullptr, "7", "555-0123"},
      {"312", "", nullptr, "10", "312-555-0123"},
      {"213", "", nullptr, "10", "1-213-555_0123"},  // long distance is as it was
      {"312", "Y", nullptr, "10", "1-312-555_0123"},
      {"312", "", "9,", nullptr, "9,555-0123"},
      {"213", "", "*70,", nullptr, "*70,1-213-555_0123"},
      {"312", "", "9,", "10", "9,312-555-0123"},
  };
  ResetSession();
  S.LOCALAREA = "312";
  S.LDPREFIX = "1";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  for (const Case& c : cases) {
    Env env{{"VERIDIAL_DIAL_PREFIX", c.prefixSetting}, {"VERIDIAL_LOCAL_DIGITS", c.digitsSetting}};
    S.AREACODE = c.area;
    EXPECT_EQ(DialText(c.ldflag), c.dialled) << c.area << " " << c.ldflag;
  }
}

TEST(DialText, LocalDigitsOtherThanSevenOrTenAreRefused) {
  for (const char* good : {"7", "10"}) {
    Env env{{"VERIDIAL_LOCAL_DIGITS", good}};
    EXPECT_EQ(CheckDialSettings(), "") << good;
  }
  for (const char* bad : {"8", "11", "07", "ten", " 7"}) {
    Env env{{"VERIDIAL_LOCAL_DIGITS", bad}};
    EXPECT_EQ(CheckDialSettings(),
              std::string("VERIDIAL_LOCAL_DIGITS is \"") + bad + "\": it must be 7 (exchange and number) or 10 (area code too)");
  }
}

// The callback of a remote caller over the in-memory line: the caller's
// modem hangs up when DTR drops and answers (carrier) once it has been
// dialled `answerOnTry` times (0: never); the caller types `passwords` in
// turn at the password prompt.
class CallbackFlow : public RemoteApp {
 protected:
  void SetUp() override {
    RemoteApp::SetUp();
    doortest::Write("DOOR.CFG", "DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
    doortest::Write("DOOR.SYS", doortest::Join(kDoorSys));
    SetCommandLine("DOOR.CFG");
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "0123";
    S.BBSNAME = "The Test BBS";
    S.FIRSTNAME = "JOHN ";
    clock_ = std::make_unique<ScriptedClock>(12, 0, 0);
    dos::SetClock(clock_.get());
    clock_->onWait = [this] { PlayModem(); };
  }
  void TearDown() override {
    dos::SetClock(nullptr);
    RemoteApp::TearDown();
  }
  // A case of its own: the caller on the line again, nothing typed, an
  // empty caller log; what the door sent before does not count.
  void StartCase() {
    carrier_ = true;
    dev_->SetLines(0xB0);
    com::testing::Settle(1);
    typed_ = 0;
    base_ = dev_->Output().size();
    A.LOG.Close();
    doortest::Write("CALLERS.LOG", "");
    A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
    A.REFUSALSLOGGED.clear();  // a session of its own: its refusal lines are all written
    A.REFUSALLINES = 0;
  }
  void PlayModem() {
    // What the door handed the driver reaches the line first: the fake
    // clock would otherwise race through a prompt's minutes before the
    // caller has seen it.
    com::testing::Settle(1);
    const std::string out = dev_->Output().substr(base_);
    if (holdCts_ && dev_->dtr && LogText().find("User failed") != std::string::npos) {
      holdCts_ = false;  // the door waits for its last answer to go: let it
      dev_->SetLines(0xB0);
      com::testing::Settle(1);
    }
    if (bytesPerSecond > 0) {
      if (!dev_->dtr) {  // hung up: the rest at the port's pace
        bytesPerSecond = 0;
        dev_->AddRoom(1L << 30);
      } else {
        const double now = clock_->Now();
        if (roomSince_ < 0) roomSince_ = now;
        const long room = static_cast<long>((now - roomSince_) * bytesPerSecond);
        dev_->AddRoom(room - roomGiven_);
        roomGiven_ = room;
      }
      com::testing::Settle(1);
    }
    looks.push_back({clock_->Now(), dev_->dtr, out, LogText(), siotest::Screen()});
    if (!dev_->dtr && carrier_ && hangsUp) {
      carrier_ = false;
      dev_->SetLines(0x30);  // hung up
      com::testing::Settle(1);
    }
    const std::size_t dialled = Occurrences(out, "ATDT");
    if (dialled > 0 && onDial) std::exchange(onDial, nullptr)();
    if (!carrier_ && dev_->dtr && carrierBeforeDial && dialled == 0) {
      carrier_ = true;  // someone else's call, or a line that rose by itself
      dev_->SetLines(0xB0);
      com::testing::Settle(1);
    }
    if (!carrier_ && answerOnTry > 0 && dialled >= static_cast<std::size_t>(answerOnTry) && dev_->dtr) {
      carrier_ = true;
      dev_->Feed("CONNECT 115200\r\n");  // the modem's own words come first
      dev_->SetLines(0xB0);
      com::testing::Settle(1);
      com::testing::Settle(1);
    }
    const std::size_t shown = out.find("Your one-time code is ");
    if (shown != std::string::npos && code_.empty()) {
      code_ = out.substr(out.find_first_of("0123456789", shown), 6);
      codeOnScreen_ = siotest::Screen().find(code_) != std::string::npos;
      maskedOnScreen_ = siotest::Screen().find("Your one-time code is ******") != std::string::npos;
    }
    const std::size_t prompts =
        Occurrences(out, "What is your password? :") + Occurrences(out, "What is your code?     :");
    if (prompts > typed_ && typed_ < passwords.size()) {
      if (holdLastAnswer && typed_ + 1 == passwords.size()) {
        holdCts_ = true;  // what the door answers now waits in its ring
        dev_->SetLines(0xA0);
      }
      dev_->Feed(AsTyped(passwords[typed_++]) + "\r");
      com::testing::Settle(1);
      com::testing::Settle(1);
    }
  }
  // Typed as the code the door showed, its first five digits, or the code
  // and one digit more.
  static constexpr const char* kShownCode = "<the code>";
  static constexpr const char* kCodeFive = "<the code's first five digits>";
  static constexpr const char* kCodeAndADigit = "<the code and a digit>";
  std::string AsTyped(const std::string& typed) const {
    if (typed == kShownCode) return code_;
    if (typed == kCodeFive) return code_.substr(0, 5);
    if (typed == kCodeAndADigit) return code_ + "7";
    return typed;
  }
  static std::size_t Occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  // What the caller's side looked like at each of the door's waits.
  struct Look {
    double at;
    bool dtr;
    std::string sent, log, screen;
  };
  std::vector<Look> looks;
  // The first look that `pred` holds for, or nullptr.
  const Look* FirstLook(const std::function<bool(const Look&)>& pred) const {
    for (const Look& l : looks)
      if (pred(l)) return &l;
    return nullptr;
  }

  int answerOnTry = 1;
  std::function<void()> onDial;  // runs once, at the first dial
  long bytesPerSecond = 0;  // > 0: the caller's line is this slow until the hang-up
  double roomSince_ = -1;
  long roomGiven_ = 0;
  bool hangsUp = true;             // the modem drops its carrier with DTR
  bool carrierBeforeDial = false;  // the carrier is up again before the dial
  bool holdLastAnswer = false;  // CTS off from the last password on, until the door waits for its output
  bool holdCts_ = false;
  std::vector<std::string> passwords = {"secret"};
  std::unique_ptr<ScriptedClock> clock_;
  bool carrier_ = true;
  std::size_t typed_ = 0;
  std::size_t base_ = 0;
  std::string code_;
  bool codeOnScreen_ = false, maskedOnScreen_ = false;
};

// A DOOR32.SYS caller (comm type 1 on COM1): the code instead of the
// password, shown to the caller only, four tries, the same log lines, and
// the record to raise in the log.
TEST_F(CallbackFlow, Door32CallerGivesTheOneTimeCode) {
  doortest::Write("DOOR.CFG", "door32.sys\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  doortest::Write("door32.sys", "1\r\n1\r\n115200\r\nSome BBS\r\n7\r\nJOHN DOE\r\nJD\r\n10\r\n60\r\n0\r\n1\r\n");
  S.DROPTYPE = "DOOR32";
  struct Case {
    std::vector<std::string> typed;
    Ending ending;
    std::size_t incorrect;
  } cases[] = {
      {{"SECRET", kShownCode}, Ending::Returned, 1},
      {{"111111", "222222", "333333", "444444"}, Ending::ProgramEnd, 4},
      // Nothing, a part of the code, or more than it, is not the code.
      {{"", kCodeFive, kCodeAndADigit, kShownCode}, Ending::Returned, 3},
  };
  std::string codes;
  for (const Case& c : cases) {
    passwords = c.typed;
    code_.clear();
    StartCase();
    S.DROPTYPE = "DOOR32";
    const std::size_t before = Sent().size();
    EXPECT_EQ(Outcome([] { Callback(""); }), c.ending);
    const std::string sent = Sent().substr(before);
    ASSERT_EQ(code_.size(), 6u) << sent;
    codes += code_ + " ";
    EXPECT_NE(sent.find("Your one-time code is " + code_ + " - I will ask for it when I call you back.\r\n"),
              std::string::npos)
        << sent;
    EXPECT_FALSE(codeOnScreen_);
    EXPECT_TRUE(maskedOnScreen_);
    EXPECT_EQ(Occurrences(sent, "What is your code?     :"), c.typed.size()) << sent;
    EXPECT_EQ(Occurrences(sent, "What is your password?"), 0u);
    EXPECT_EQ(Occurrences(sent, "Incorrect Code!\r\n"), c.incorrect) << sent;
    const std::string log = LogText();
    EXPECT_EQ(log.find(code_), std::string::npos) << log;
    if (c.ending == Ending::ProgramEnd) {
      EXPECT_EQ(log, "User failed password check \r\n");
    } else {
      EXPECT_NE(log.find("OLD LEVEL 10 NEW LEVEL 20\r\nRaise user record 7, JOHN DOE (JD), to level 20\r\n"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(S.INPUTTEXT, "") << "the typed code is not kept";
  }
  // Each callback draws a code of its own.
  EXPECT_NE(codes.substr(0, 6), codes.substr(7, 6));
}

// The code is six digits whatever the random word: one below 100000 keeps
// its leading zeros, shown and asked for, and the number without them is
// not the code. A word from the last, incomplete million is drawn again, so
// that no code is likelier than another.
int g_draws = 0;
bool LastMillionThenFortyTwo(uint32_t& word) {
  word = g_draws++ == 0 ? 4'294'000'000U : 42;
  return true;
}

TEST_F(CallbackFlow, OneTimeCodeKeepsItsLeadingZeros) {
  doortest::Write("DOOR.CFG", "door32.sys\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  doortest::Write("door32.sys", "1\r\n1\r\n115200\r\nSome BBS\r\n7\r\nJOHN DOE\r\nJD\r\n10\r\n60\r\n0\r\n1\r\n");
  S.DROPTYPE = "DOOR32";
  g_draws = 0;
  SetRandomSource(LastMillionThenFortyTwo);
  passwords = {"42", kShownCode};
  const Ending ending = Outcome([] { Callback(""); });
  SetRandomSource(nullptr);
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_EQ(g_draws, 2);
  EXPECT_EQ(code_, "000042");
  const std::string sent = Sent();
  EXPECT_NE(sent.find("Your one-time code is 000042 - I will ask"), std::string::npos) << sent;
  EXPECT_EQ(Occurrences(sent, "Incorrect Code!\r\n"), 1u) << sent;
}

// DOOR32.SYS is read once: the new call takes the caller of the first
// start-up, whatever stands at the name by then (a BBS may delete the file
// when the door's process ends, or write another user's).
TEST_F(CallbackFlow, Door32SysIsReadOnce) {
  const std::string door32 = "1\r\n1\r\n115200\r\nSome BBS\r\n7\r\nJOHN DOE\r\nJD\r\n10\r\n60\r\n0\r\n1\r\n";
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"deleted during the callback", [] { std::filesystem::remove("door32.sys"); }},
      {"another user's by then",
       [] {
         doortest::Write("door32.sys", "1\r\n1\r\n115200\r\nSome BBS\r\n1\r\nSysop Pat\r\nSYSOP\r\n100\r\n60\r\n0\r\n1\r\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doortest::Write("DOOR.CFG", "door32.sys\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
    doortest::Write("door32.sys", door32);
    StartCase();
    code_.clear();
    passwords = {kShownCode};
    StartDoor();  // the first start-up, as the door's main line runs it
    onDial = c.change;
    EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
    EXPECT_EQ(S.USERNAME, "JOHN DOE");
    EXPECT_NE(LogText().find("OLD LEVEL 10 NEW LEVEL 20\r\nRaise user record 7, JOHN DOE (JD), to level 20\r\n"),
              std::string::npos)
        << LogText();
  }
}

// The other drop files are read again for the new call, and it goes on only
// for the caller the first read named: a file gone (a BBS that deletes it
// when the door's process ends), garbled, or naming another caller (by name
// or record number) ends the session with its log line and the hang-up,
// the closing lines shown, no password asked, nobody raised.
TEST_F(CallbackFlow, SecondReadOfTheDropFileNamesTheSameCallerOrEnds) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* why;  // nullptr: the new call goes on
  } cases[] = {
      {"unchanged", [] {}, nullptr},
      {"deleted", [] { std::filesystem::remove("DOOR.SYS"); }, "the drop file could not be read again"},
      {"garbled", [] { doortest::Write("DOOR.SYS", doortest::Join(doortest::With(kDoorSys, {{15, "GR"}}))); },
       "the drop file could not be read again"},
      {"another caller's name",
       [] { doortest::Write("DOOR.SYS", doortest::Join(doortest::With(kDoorSys, {{10, "MARY ROE"}}))); },
       "the drop file names another caller: MARY ROE, record 7"},
      {"another record number",
       [] { doortest::Write("DOOR.SYS", doortest::Join(doortest::With(kDoorSys, {{26, "8"}}))); },
       "the drop file names another caller: JOHN DOE, record 8"},
  };
  A.REFUSALS = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doortest::Write("DOOR.SYS", doortest::Join(kDoorSys));
    doortest::Write("VERIDIAL.LOG", "");
    StartCase();
    StartDoor();  // the first start-up, as the door's main line runs it
    onDial = c.change;
    EXPECT_EQ(Outcome([] { Callback(""); }), c.why ? Ending::ProgramEnd : Ending::Returned);
    const std::string sent = Sent().substr(base_);
    EXPECT_EQ(S.USERNAME, "JOHN DOE");
    EXPECT_EQ(S.USERRECNO, 7);
    if (!c.why) {
      EXPECT_NE(LogText().find("OLD LEVEL 10 NEW LEVEL 20\r\n"), std::string::npos) << LogText();
      continue;
    }
    EXPECT_EQ(LogText(), "Callback failed - " + std::string(c.why) + "\r\n");
    EXPECT_TRUE(doortest::Read("VERIDIAL.LOG").ends_with(",\"callback failed - " + std::string(c.why) + "\"\r\n"))
        << doortest::Read("VERIDIAL.LOG");
    EXPECT_EQ(sent.find("What is your password?"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Veridial."), std::string::npos) << sent;
    EXPECT_FALSE(dev_->dtr) << "hung up";
  }
}

TEST_F(CallbackFlow, HangsUpDialsAndChecksThePassword) {
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  const std::string sent = Sent();
  const std::string announcement =
      "\r\n\r\nDropping carrier and calling you back.\r\nPlease do not answer voice.\r\n"
      "Simply type 'ATA' at the terminal mode to answer the call.\r\n\r\n\r\nDisconnecting you, JOHN \r\n";
  EXPECT_EQ(sent.substr(0, announcement.size()), announcement);
  // Each command with its CR and nothing after it while the modem works on
  // it: an LF arriving while it dials would abort the call.
  EXPECT_NE(sent.find("\fATZ\rATDT555-0123\r"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("ATZ\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("ATDT555-0123\r\n"), std::string::npos) << sent;
  EXPECT_EQ(Occurrences(sent, "ATDT"), 1u);
  // The sysop's screen shows each command as a line of its own.
  const Look* dialled = FirstLook([](const Look& l) { return l.sent.find("ATDT") != std::string::npos; });
  ASSERT_TRUE(dialled);
  EXPECT_EQ(dialled->screen.rfind("ATZ\nATDT555-0123\n", 0), 0u) << dialled->screen;
  // The new call: a clear screen, the greeting, the prompt with its guide;
  // the modem's CONNECT never counts as a try.
  EXPECT_NE(sent.find("\fYou are Connected with Veridial\r\n\r\n\r\nThis is The Test BBS calling for JOHN \r\n"
                      "                       <--------------->\r\nWhat is your password? :******\r\n"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Incorrect Password!"), std::string::npos);
  EXPECT_EQ(doortest::Row(25), "   Callers Security (10)                      New Level for user (20)");
  EXPECT_EQ(S.IGNORECARRIER, 0);
  EXPECT_TRUE(dev_->dtr);
  EXPECT_NE(LogText().find("Number I called 312-555-0123\r\nOLD LEVEL 10 NEW LEVEL 20\r\n"), std::string::npos);
}

TEST_F(CallbackFlow, RedialsOnceThenGivesUp) {
  struct Case {
    int answerOnTry;
    Ending ending;
  } cases[] = {{2, Ending::Returned}, {0, Ending::ProgramEnd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answerOnTry);
    answerOnTry = c.answerOnTry;
    StartCase();
    const std::size_t before = Sent().size();
    const double start = clock_->Now();
    EXPECT_EQ(Outcome([] { Callback(""); }), c.ending);
    const std::string sent = Sent().substr(before);
    EXPECT_EQ(Occurrences(sent, "ATZ\r"), 2u) << sent;
    EXPECT_EQ(Occurrences(sent, "ATDT555-0123\r"), 2u) << sent;
    EXPECT_EQ(Occurrences(sent, "ATDT555-0123\r\r\nCaller did not Connect, Redialing Number \r\n\r\nATZ\r"), 1u)
        << sent;
    EXPECT_EQ(Occurrences(sent, "ATZ\r\n") + Occurrences(sent, "ATDT555-0123\r\n"), 0u) << sent;
    if (c.ending == Ending::ProgramEnd) {
      // Two tries of 1 + 3 + 1 + 40 seconds after the hang-up's 2 + 3.
      EXPECT_GE(clock_->Now() - start, 95);
      EXPECT_EQ(LogText(), "");
      EXPECT_FALSE(dev_->dtr) << "EndSession hangs up";
    }
  }
}

TEST_F(CallbackFlow, FourTriesAtThePassword) {
  struct Case {
    std::vector<std::string> typed;
    Ending ending;
    std::size_t incorrect;
  } cases[] = {
      {{"a", "b", "c", "SeCrEt"}, Ending::Returned, 3},
      {{"a", "b", "c", "d"}, Ending::ProgramEnd, 4},
  };
  for (const Case& c : cases) {
    passwords = c.typed;
    StartCase();
    const std::size_t before = Sent().size();
    EXPECT_EQ(Outcome([] { Callback(""); }), c.ending);
    const std::string sent = Sent().substr(before);
    EXPECT_EQ(Occurrences(sent, "Incorrect Password!\r\n"), c.incorrect) << sent;
    if (c.ending == Ending::ProgramEnd) EXPECT_EQ(LogText(), "User failed password check \r\n");
    else EXPECT_EQ(LogText().find("User failed"), std::string::npos);
  }
}

// A callback must see its own call: the carrier falls with the hang-up and
// rises after the dial. A line that never drops it (no modem lines, a modem
// that ignores DTR), or one that is up again before the dial, fails the
// callback: its log line, no password asked, nothing recorded.
TEST_F(CallbackFlow, CallbackThatCannotSeeItsOwnCallFails) {
  struct Case {
    const char* name;
    bool hangsUp, carrierBeforeDial;
    const char* logged;
    bool dialled;
  } cases[] = {
      {"the carrier never falls", false, false, "Callback failed - carrier did not drop\r\n", false},
      {"the carrier is up before the dial", true, true, "Callback failed - carrier before the dial\r\n", false},
  };
  A.REFUSALS = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCase();
    doortest::Write("VERIDIAL.LOG", "");
    hangsUp = c.hangsUp;
    carrierBeforeDial = c.carrierBeforeDial;
    EXPECT_EQ(Outcome([] { Callback(""); }), Ending::ProgramEnd);
    const std::string sent = Sent().substr(base_);
    EXPECT_EQ(LogText(), c.logged);
    // The refusal log's reason is the caller log's line in lower case.
    std::string reason = c.logged;
    reason = "\"c" + reason.substr(1, reason.size() - 3) + "\"\r\n";
    EXPECT_TRUE(doortest::Read("VERIDIAL.LOG").ends_with(reason)) << doortest::Read("VERIDIAL.LOG");
    EXPECT_EQ(sent.find("ATDT") != std::string::npos, c.dialled) << sent;
    EXPECT_EQ(sent.find("What is your password?"), std::string::npos) << sent;
    EXPECT_FALSE(dev_->dtr) << "the session ends with a hang-up";
  }
}

// At 300 bit/s the announcement takes longer than the 2 s before the
// hang-up: the caller still has it whole when DTR drops.
TEST_F(CallbackFlow, AnnouncementArrivesWholeOnASlowLine) {
  S.BAUD = 300;
  bytesPerSecond = 30;
  dev_->AddRoom(0);
  const double start = clock_->Now();
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  const Look* drop = FirstLook([](const Look& l) { return !l.dtr; });
  ASSERT_TRUE(drop);
  EXPECT_NE(drop->sent.find("Disconnecting you, JOHN \r\n"), std::string::npos) << drop->sent;
  EXPECT_GT(drop->at - start, 5.0) << "the announcement took its time";
}

// The modem gets 3 s between its reset and the dial command.
TEST_F(CallbackFlow, ThreeSecondsBetweenResetAndDial) {
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  const Look* reset = FirstLook([](const Look& l) { return l.sent.find("ATZ\r") != std::string::npos; });
  const Look* dial = FirstLook([](const Look& l) { return l.sent.find("ATDT") != std::string::npos; });
  ASSERT_TRUE(reset && dial);
  // Whole-second steps of the clock: more than 2 s, at most 3.
  EXPECT_GT(dial->at - reset->at, 2.0);
  EXPECT_LE(dial->at - reset->at, 3.01);
}

// After the fourth wrong password, in this order: the log line, the caller
// has the fourth "Incorrect Password!" whole (even when the line holds it
// back for a while), DTR low, 5 s, the closing credits.
TEST_F(CallbackFlow, FourthWrongPasswordThenTheHangUp) {
  passwords = {"a", "b", "c", "d"};
  holdLastAnswer = true;
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::ProgramEnd);
  const Look* drop = FirstLook([](const Look& l) {  // not the hang-up before the dialling
    return !l.dtr && l.sent.find("What is your password? :") != std::string::npos;
  });
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->log, "User failed password check \r\n");
  EXPECT_EQ(Occurrences(drop->sent, "Incorrect Password!\r\n"), 4u) << drop->sent;
  EXPECT_EQ(drop->sent.find("Veridial."), std::string::npos) << "the credits come after the pause";
  const Look* credits = FirstLook([](const Look& l) { return l.sent.find("Veridial.") != std::string::npos; });
  ASSERT_TRUE(credits);
  EXPECT_GT(credits->at - drop->at, 4.0);
  EXPECT_LE(credits->at - drop->at, 5.01);
  EXPECT_FALSE(dev_->dtr);
}

// The caller's first name and the BBS's name are data: the announcement
// and the new call's greeting show them as they stand. The new call reads
// both again, from the configuration and the drop file.
class CallbackNames : public CallbackFlow, public ::testing::WithParamInterface<doortest::AtData> {};

TEST_P(CallbackNames, AnnouncementAndGreetingShowThemAsTheyStand) {
  const std::string& d = GetParam().data;
  doortest::Write("DOOR.CFG", "DOOR.SYS\r\n" + d + "\r\nPat\r\nSysop\r\n");
  std::string sys = doortest::Read("DOOR.SYS");
  sys.replace(sys.find("JOHN DOE"), 8, d);
  doortest::Write("DOOR.SYS", sys);
  S.FIRSTNAME = d;
  // The drop file's first name is the name up to and with its first blank.
  const std::string first = d.find(' ') == std::string::npos ? d : d.substr(0, d.find(' ') + 1);
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  EXPECT_EQ(S.FIRSTNAME, first);
  const std::string sent = Sent();
  EXPECT_NE(sent.find("\r\n\r\nDisconnecting you, " + d + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\fYou are Connected with Veridial\r\n\r\n\r\nThis is " + d + " calling for " + first +
                      "\r\n                       <--------------->\r\nWhat is your password? :"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Press ["), std::string::npos);
  EXPECT_NE(siotest::Screen().find("This is " + d + " calling for " + dos::TrimRight(first) + "\n"),
            std::string::npos)
      << siotest::Screen();
}

INSTANTIATE_TEST_SUITE_P(Data, CallbackNames, ::testing::ValuesIn(doortest::AtDataCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "@" is a dial modifier of the modem (wait for quiet answer): a dial
// setting with one reaches the modem whole.
TEST_F(CallbackFlow, DialSettingWithAnAtReachesTheModemWhole) {
  Env env{{"VERIDIAL_DIAL_PREFIX", "9@"}};
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  EXPECT_NE(Sent().find("\fATZ\rATDT9@555-0123\r"), std::string::npos) << Sent();
}

TEST_F(LocalApp, LocalSessionSkipsTheDiallingAndComparesThePassword) {
  doortest::Write("DOOR.CFG", "DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  SetCommandLine("DOOR.CFG LOCAL");
  struct Case {
    const char* stored;  // the local log-on's password setting
    const char* typed;
    bool right;
  } cases[] = {
      {"SECRET", "secret", true},         {"secret", "SECRET", true},  // case does not count
      {"SECRET", "SECRET   ", true},      {"SECRET  ", "SECRET", true},  // nor trailing blanks
      {"SECRET", " SECRET", false},       {"SECRET", "SECRE", false},
      {"SECRETSECRET", "SECRETSECRETX", false},  // the stored one holds 12 at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Env env{{"VERIDIAL_LOCAL_PASSWORD", c.stored}};
    // The second log-on, then the password (and the right one after a
    // wrong try, so that the session goes on).
    Type(Chars(std::string("john doe\rn\r") + c.typed + "\r" + (c.right ? "" : std::string(c.stored) + "\r")));
    EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
    const std::string screen = siotest::Screen();
    EXPECT_EQ(screen.find("ATZ"), std::string::npos);
    EXPECT_NE(screen.find("You are Connected with Veridial"), std::string::npos);
    EXPECT_EQ(screen.find("Incorrect Password!") != std::string::npos, !c.right) << screen;
  }
}

// The password prompt's mask and capitals hold for it and for the goodbye
// screen after it (a key it asks for comes back in capitals), and are gone
// once the callback is over.
TEST_F(LocalApp, ThePasswordsOptionsEndWithTheCallback) {
  doortest::Write("DOOR.CFG", "DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n");
  doortest::Write("goodbye", "Bye@WAIT@\r\n");
  SetCommandLine("DOOR.CFG LOCAL");
  Env env{{"VERIDIAL_LOCAL_PASSWORD", "SECRET"}};
  Type(Chars("john doe\rn\rsecret\rq"));
  EXPECT_EQ(Outcome([] { Callback(""); }), Ending::Returned);
  EXPECT_EQ(S.INPUTTEXT, "Q") << "the goodbye screen's key, in capitals";
  EXPECT_EQ(S.ECHOCHAR, "");
  EXPECT_EQ(S.UPCASEINPUT, 0);
  EXPECT_EQ(S.INPUTCHARS, S.ALLCHARS);
}
}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// The whole door in-process for a remote caller, who answers its prompts in
// turn; at one of them the carrier goes instead.
class CarrierAtPrompts : public siotest::RemoteTest {
 protected:
  struct Step {
    const char* prompt;
    std::string answer;  // typed once the prompt has come
  };

  void SetUp() override {
    RemoteTest::SetUp();
    A = AppState{};
    doortest::Write("DOOR.CFG", "DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n.\r\n312\r\n1\r\n"
                                "Y\r\nY\r\nx\r\n10,20\r\n");
    std::vector<std::string> lines = kDoorSys;
    for (int n = 32; n <= 52; ++n) lines.push_back("line " + std::to_string(n));
    doorSys_.clear();
    for (const auto& l : lines) doorSys_ += l + "\r\n";
    doortest::Write("DOOR.SYS", doorSys_);
    SetCommandLine("DOOR.CFG");
    ResetScript();
    clock_ = std::make_unique<ScriptedClock>(12, 0, 0);
    dos::SetClock(clock_.get());
    clock_->onWait = [this] { Play(); };
  }
  void TearDown() override {
    dos::SetClock(nullptr);
    A.LOG.Close();
    RemoteTest::TearDown();
  }
  void Play() {
    com::testing::Settle(1);
    const std::string out = dev_->Output();
    if (!dev_->dtr && carrier_) {  // the door hung up for the callback
      carrier_ = false;
      dev_->SetLines(0x30);
      com::testing::Settle(1);
    } else if (!carrier_ && !lost_ && dev_->dtr && out.find("ATDT", pos_) != std::string::npos) {
      carrier_ = true;  // the callback is answered
      dev_->SetLines(0xB0);
      com::testing::Settle(1);
    }
    if (next_ > steps_.size() || lost_) return;
    const char* prompt = next_ < steps_.size() ? steps_[next_].prompt : lostAt_;
    const auto at = out.find(prompt, pos_);
    if (at == std::string::npos) return;
    pos_ = at + 1;
    if (next_ == steps_.size()) {
      // Someone changed door.sys meanwhile: the restore must undo it.
      doortest::Write("DOOR.SYS", "changed\r\n");
      dev_->SetLines(0x30);
      lost_ = true;
    } else {
      dev_->Feed(steps_[next_].answer);
    }
    ++next_;
    com::testing::Settle(1);
    com::testing::Settle(1);
  }

  std::vector<Step> steps_;
  const char* lostAt_ = "";
  std::size_t next_ = 0, pos_ = 0;
  bool carrier_ = true, lost_ = false;
  // SetUp runs again for each case: the script starts over.
  void ResetScript() {
    steps_.clear();
    next_ = pos_ = 0;
    carrier_ = true;
    lost_ = false;
  }
  std::string doorSys_;
  std::unique_ptr<ScriptedClock> clock_;
};

TEST_F(CarrierAtPrompts, EveryPromptEndsThroughTheErrorHandler) {
  const std::vector<Step> path = {{"Press [", " "},
                                  {"Press [", " "},
                                  {"Area code : ", "312\r"},
                                  {"Prefix (exchange) : ", "555\r"},
                                  {"Suffix (last four Digits) : ", "0123\r"},
                                  {"(Y/N) ", "n\r"},
                                  {"(R)e-enter number", "c\r"},
                                  {"What is your password? :", ""}};
  for (std::size_t lostAt = 0; lostAt < path.size(); ++lostAt) {
    SCOPED_TRACE(path[lostAt].prompt + std::string(" (step ") + std::to_string(lostAt) + ")");
    if (lostAt > 0) {  // each case in a fresh directory with a fresh line
      TearDown();
      SetUp();
    }
    steps_.assign(path.begin(), path.begin() + static_cast<long>(lostAt));
    lostAt_ = path[lostAt].prompt;
    EXPECT_THROW(DoorMain(), dos::ProgramEnd);
    EXPECT_TRUE(lost_) << "the prompt came";
    const std::string log = doortest::Read("CALLERS.LOG");
    EXPECT_EQ(log.substr(log.find("1993\r\n") + 6), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n") << log;
    EXPECT_EQ(doortest::Read("DOOR.SYS"), doorSys_);
    EXPECT_FALSE(std::filesystem::exists("DOOR.VDB"));
    EXPECT_EQ(doortest::Read(kNumbersFile), "");
  }
}

// ---- every caller text within the caller's 79 columns ----------------------

// The longest values the texts carry. Names and the BBS's name have no bound
// in the files they come from; these are far beyond any real one.
const std::string kLongBoard = "The Longest Bulletin Board System Name That Any Sysop Ever Gave A Board Of Theirs";
const std::string kLongName = "BARTHOLOMEW-MAXIMILIAN-ALEXANDER VON DER HOHENSTEIN-WOLKENBURG THE THIRD";

// What the caller's terminal shows: colour sequences dropped, a line ended
// by CR or LF (a form feed starts a new screen), BS taking back a column.
std::vector<std::string> ScreenLines(const std::string& sent) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const char c = sent[i];
    if (c == '\x1b' && i + 1 < sent.size() && sent[i + 1] == '[') {
      for (i += 2; i < sent.size() && !std::isalpha(static_cast<unsigned char>(sent[i]));) ++i;
    } else if (c == '\r' || c == '\n' || c == '\f') {
      if (!lines.back().empty()) lines.emplace_back();
    } else if (c == '\b') {
      if (!lines.back().empty()) lines.back().pop_back();
    } else if (static_cast<unsigned char>(c) >= 32) {
      lines.back() += c;
    }
  }
  return lines;
}

// The door's own words in a text of the sources: colour codes dropped, each
// stretch between codes and macros that holds a word.
std::vector<std::string> Words(const std::string& literal) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    if (piece.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      out.push_back(piece);
    piece.clear();
  };
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 2, "@X") == 0 && i + 3 < literal.size()) {
      flush();
      i += 3;
    } else if (literal[i] == '@') {
      flush();
      const std::size_t end = literal.find('@', i + 1);
      i = end == std::string::npos ? literal.size() : end;
    } else {
      piece += literal[i];
    }
  }
  flush();
  return out;
}

// Every string that starts a caller text in the door's sources: the first
// literal of each call that shows one, and the controls' refusals.
std::vector<std::pair<std::string, std::string>> CallerTextsInTheSources() {
  const std::regex call(R"re((ShowText|ShowNoColor|ShowRainbow|ShowFailureText|InputLine|RefuseCallback|centred|return)\(?\s*"((?:[^"\\]|\\.)*)")re");
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* dir : {"app", "framework", "sessionio"}) {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VERIDIAL_SOURCE_DIR) / dir)) {
      if (e.path().extension() != ".cpp") continue;
      const std::string source = doortest::Read(e.path());
      for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
        const std::string kind = (*m)[1], text = (*m)[2];
        // A return of a literal is a caller text only where it is a refusal.
        if (kind == "return" && text.rfind("@X0CSorry", 0) != 0) continue;
        texts.emplace_back(e.path().filename().string(), text);
      }
    }
  }
  return texts;
}

TEST_F(CallbackFlow, EveryCallerTextFitsTheScreen) {
  doortest::Write("DOOR.CFG", "DOOR.SYS\r\n" + kLongBoard + "\r\nPat\r\nSysop\r\n");
  doortest::Write("DOOR.SYS", doortest::Join(doortest::DoorSysLines(
                                  {{2, "115200"}, {10, kLongName}, {20, "NG"}, {23, "A"}})));
  S.BBSNAME = kLongBoard;
  S.USERNAME = kLongName;
  S.FIRSTNAME = kLongName.substr(0, kLongName.find(' ') + 1);
  A.REFUSALS = true;
  struct Case {
    const char* what;
    std::function<void()> setUp;  // data and files, the caller's keys
    std::function<void()> show;                // the door's code that shows the texts
  };
  auto typed = [this](const std::string& keys) {
    dev_->Feed(keys);
    com::testing::Settle(1);
    com::testing::Settle(1);
  };
  dos::UniqueFd otherCallback;
  const Case cases[] = {
      {"the welcome screen", [typed] { typed(" "); }, [] { ShowWelcome(); }},
      {"the number entry and the long-distance question",
       [typed] {
         S.ASKLD = "Y";
         typed("312\r555\r0123\ry\r");
       },
       [] {
         std::string ld;
         EnterNumber(ld);
       }},
      {"the long-distance refusal and a display file missing",
       [typed] {
         S.ASKLD = "N";
         S.ALLOWLD = "N";
         typed("  213\r     ");  // and the keys of the display file's prompts
       },
       [] {
         std::string ld;
         EnterNumber(ld);
       }},
      {"the search, not found, and the re-enter question",
       [typed] {
         S.ALLOWLD = "Y";
         doortest::Write("VERIDIAL.NUM", "\"3125559999\",\"ANN LEE\"\r\n");
         typed("c\r");
       },
       [] {
         SearchNumbers();
         AskReenter();
       }},
      {"a duplicate of the longest name",
       [] {
         doortest::Write("VERIDIAL.NUM", "\"3125550123\",\"MARY-ELIZABETH-ANTOINETTE VON DER HOHENSTEIN-WOLKENBURG THE "
                                         "SECOND\"\r\n");
       },
       [] { SearchNumbers(); }},
      {"the quiet hours", [] { S.QUIETHOURS = "11-13"; }, [] { CheckQuietHours(); }},
      {"the dial limit at its highest count",
       [] {
         S.QUIETHOURS.clear();
         S.MAXDIALS = "9999";
         std::string dials;
         for (int i = 0; i < 9999; ++i) dials += dos::DateText() + "," + dos::TimeText() + ",3125550123,1\r\n";
         doortest::Write("VERIDIAL.DIA", dials);
       },
       [] { CheckDialLimit(); }},
      {"the callback, four wrong passwords",
       [this] {
         S.MAXDIALS.clear();
         passwords = {"a", "b", "c", "d"};
       },
       [] { Callback(""); }},
      {"a DOOR32.SYS caller's one-time code",
       [this] {
         doortest::Write("DOOR.CFG", "door32.sys\r\n" + kLongBoard + "\r\nPat\r\nSysop\r\n");
         doortest::Write("door32.sys", "1\r\n1\r\n115200\r\nSome BBS\r\n7\r\n" + kLongName + "\r\nJD\r\n10\r\n60\r\n0\r\n1\r\n");
         S.DROPTYPE = "DOOR32";
         passwords = {"1", "2", "3", "4"};
       },
       [] { Callback(""); }},
      {"no callback over telnet", [] {}, [] { RefuseStreamCallback(); }},
      {"another callback of the node under way",
       [&otherCallback] {
         // Another process's lock of the node: another open of the file.
         otherCallback.reset(open("VERIDIAL.CBK", O_RDWR | O_CREAT, 0600));
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = std::max(0L, std::lround(S.NODE));
         lock.l_len = 1;
         ASSERT_EQ(fcntl(otherCallback.get(), F_OFD_SETLK, &lock), 0);
       },
       [] { TakeNodeCallbackLock(); }},
      {"the carrier-drop handling", [] {}, [] { ErrorHandler(255); }},
      {"a failure in the door's own words", [] {},
       [] {
         ShowFailureText("Not running PCBoard 14.x");
         S.DROPTYPE = "PCB14";
         A.USERFILE.clear();
         (void)ReadUserRecord();
         A.USERFILE = "NOSUCH";
         (void)ReadUserRecord();
       }},
      {"the door exit's own closing", [] { S.CLOSELINE1.clear(); }, [] { CloseDoor(); }},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    // The line as a session has it (an ending before hung up and stopped
    // watching the carrier).
    SetDTR(1);
    S.IGNORECARRIER = 0;
    S.TRAPCARRIER = 1;
    S.AREACODE = "312";
    c.setUp();
    const std::size_t before = Sent().size();
    Outcome(c.show);
    const std::string sent = Sent().substr(before);
    EXPECT_NE(sent, "") << "nothing was shown";
    for (const std::string& line : ScreenLines(sent)) EXPECT_LE(line.size(), 79u) << "\"" << line << "\"";
    all += sent;
  }
  // Every caller text of the sources was among them. The dialling goes to
  // the modem, not to a caller; the sysop's own texts of session I/O (chat,
  // the shell, the time warnings, the sysop's return) carry no data but the
  // BBS's name and the time, and are walked where their keys are tested.
  std::string joined;
  for (const std::string& l : ScreenLines(all)) joined += l + " ";
  const std::vector<std::string> notHere = {"ATZ", "ATDT", "Caller did not Connect, Redialing Number",
                                            "Sysop has exited to DOS, please wait...", "Thank you for waiting!",
                                            "Sysop requested you return to", "Sysop started chat at",
                                            "Sysop ended chat at", "Sorry, but your keyboard time has expired!",
                                            "Sorry, but your time is up!"};
  for (const auto& [file, literal] : CallerTextsInTheSources()) {
    for (const std::string& words : Words(literal)) {
      bool excluded = false;
      for (const std::string& n : notHere) excluded = excluded || words.rfind(n, 0) == 0 || n.rfind(words, 0) == 0;
      if (excluded) continue;
      EXPECT_NE(joined.find(words), std::string::npos) << file << ": \"" << literal << "\" was not walked";
    }
  }
}

// The sysop's F8 at a prompt sends the caller back to the BBS: the error
// handler's ending without the hang-up, the line left up for the BBS, and
// the refusal log names it.
TEST_F(CarrierAtPrompts, F8SendsTheCallerBackOnALineThatStaysUp) {
  doortest::Write("VERIDIAL.LOG", "");
  steps_ = {{"Press [", " "}, {"Press [", " "}};
  lostAt_ = "no such prompt";
  bool pressed = false;
  win::SetLocalKeySource([&]() -> std::string {
    if (pressed || dev_->Output().find("Area code : ") == std::string::npos) return {};
    pressed = true;
    return siotest::kF8;
  });
  EXPECT_THROW(DoorMain(), dos::ProgramEnd);
  win::SetLocalKeySource(nullptr);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(dev_->dtr) << "not hung up";
  const std::string refusal = doortest::Read("VERIDIAL.LOG");
  EXPECT_TRUE(refusal.ends_with(",\"JOHN DOE\",\"\",\"sent back to the BBS by the sysop at area code\"\r\n"))
      << refusal;
  const std::string log = doortest::Read("CALLERS.LOG");
  EXPECT_EQ(log.substr(log.find("1993\r\n") + 6), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n") << log;
  EXPECT_NE(Sent().find("Sysop requested you return to The Test BBS..."), std::string::npos);
}

// The caller lost while the door exit shows its closing lines, after the
// time limit or the keyboard time-out, at 300 bit/s: the loss reaches the
// error handler as any other does. The BBS's hang-up signal comes during the
// exit's last send (its write-back done, the closing lines still going
// out); the carrier drops between the first closing line's checks.
TEST_F(CarrierAtPrompts, LossDuringTheDoorExitEndsThroughTheErrorHandler) {
  struct Case {
    const char* name;
    const char* minutes;  // DOOR.SYS line 19
    bool signal;          // the hang-up signal, else the carrier
    const char* ending;
  } cases[] = {
      {"time up, hang-up signal during the last send", "3", true, "Sorry, but your time is up!"},
      {"time up, carrier drop during the closing lines", "3", false, "Sorry, but your time is up!"},
      {"keyboard time-out, hang-up signal during the last send", "60", true,
       "Sorry, but your keyboard time has expired!"},
      {"keyboard time-out, carrier drop during the closing lines", "60", false,
       "Sorry, but your keyboard time has expired!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<std::string> lines = doortest::With(kDoorSys, {{2, "300"}, {19, c.minutes}});
    for (int n = 32; n <= 52; ++n) lines.push_back("line " + std::to_string(n));
    doorSys_ = doortest::Join(lines);
    doortest::Write("DOOR.SYS", doorSys_);
    // The caller passes the two key prompts, then types nothing more.
    steps_ = {{"Press [", " "}, {"Press [", " "}};
    lostAt_ = "no such prompt";
    // 300 bit/s: 30 bytes a second of the fake clock reach the caller, and
    // the modem holds no more than a second's worth.
    double last = -1;
    dev_->AddRoom(0);
    bool lost = false, writtenBack = false, closing = false;
    auto exiting = [] { return siotest::Screen().find("Sorry, but your") != std::string::npos; };
    clock_->onWait = [&] {
      if (c.signal && !lost && exiting()) {
        lost = true;
        writtenBack = doortest::Read("DOOR.SYS") != doorSys_;
        int sent = 0, waiting = 0, err = 0;
        com::ComTxStatus(1, sent, waiting, err);
        closing = waiting > 0;
        dos::SetHangupForTest(true);
      }
      const double now = clock_->FakeClock::Now();
      const long room = last < 0 ? 0 : std::lround((now - last) * 30);
      last = now;
      {
        std::lock_guard<std::mutex> hold(dev_->m);
        dev_->room = std::min(dev_->room + room, 30L);
      }
      dev_->AddRoom(0);
      Play();
    };
    clock_->onRead = [&] {
      if (c.signal || lost || !exiting()) return;
      lost = true;
      doortest::Write("DOOR.SYS", "changed\r\n");  // the restore must undo it
      dev_->SetLines(0x30);
      com::testing::Settle(1);
    };
    EXPECT_THROW(DoorMain(), dos::ProgramEnd);
    dos::SetHangupForTest(false);
    clock_->onRead = nullptr;
    clock_->onWait = nullptr;
    ASSERT_TRUE(lost) << siotest::Screen(25);
    // The closing lines shown before the loss: both of them before the last
    // send, the first alone when the carrier went while it was shown.
    const std::string screen = siotest::Screen();
    const std::size_t from = screen.find(c.ending), to = screen.find("Carrier Dropped...");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << screen;
    const auto closingLines = std::count(screen.begin() + from, screen.begin() + to, '\xFF');
    EXPECT_EQ(closingLines, c.signal ? 2 : 1) << screen;
    if (c.signal) {
      EXPECT_TRUE(writtenBack) << "the exit's write-back came before its last send";
      EXPECT_TRUE(closing) << "the closing lines were still going out";
    }
    const std::string log = doortest::Read("CALLERS.LOG");
    EXPECT_EQ(log.substr(log.find("1993\r\n") + 6), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n") << log;
    EXPECT_NE(siotest::Screen().find("Carrier drop handling is being done now."), std::string::npos)
        << siotest::Screen();
    EXPECT_EQ(doortest::Read("DOOR.SYS"), doorSys_);
    EXPECT_FALSE(std::filesystem::exists("DOOR.VDB"));
  }
}

}  // namespace
}  // namespace apptest
