// The sysop's controls in-process, on the fake clock: the quiet hours and
// the dial limit's day, the settings' checks, the refusal log's line, and
// the never-call list's file as the link rule reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "driver/platform/appendlock.h"
#include "driver/platform/records.h"
#include "tests/app/app_fixture.h"
#include "tests/support/env.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"

namespace apptest {
namespace {

using siotest::Ending;
using siotest::Outcome;
namespace fs = std::filesystem;

class Controls : public RemoteApp {
 protected:
  void SetUp() override {
    RemoteApp::SetUp();
    S.GRAPHICS = 0;
    S.NODE = 3;
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "0123";
    A.REFUSALS = true;
    A.STAGE = "callback";
    Write("VERIDIAL.LOG", "");
    At({2026, 12, 25}, 12, 0, 0);
  }
  // The clock at that day and time, the caller's time limit starting there.
  void At(dos::Date d, int h, int m, int s) {
    clock_.SetDate(d);
    clock_.Set(h, m, s);
    StartTimeLimit();
  }
  // What reached the caller from here on.
  std::string SentSince(std::size_t from) { return Sent().substr(from); }
};

struct QuietCase {
  const char* quiet;
  int h, m, s;
  bool refused;
};

TEST_F(Controls, QuietHoursRefuseTheCallbackInsideAndOnlyInside) {
  const QuietCase cases[] = {
      {"22-08", 21, 59, 59, false}, {"22-08", 22, 0, 0, true},   {"22-08", 0, 0, 0, true},
      {"22-08", 7, 59, 59, true},   {"22-08", 8, 0, 0, false},   {"22-08", 12, 0, 0, false},
      // Hours that do not cross midnight.
      {"1-5", 0, 59, 59, false},    {"1-5", 1, 0, 0, true},      {"1-5", 4, 59, 59, true},
      {"1-5", 5, 0, 0, false},      {"23-0", 23, 30, 0, true},   {"23-0", 0, 0, 0, false},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(std::string(c.quiet) + " at " + std::to_string(c.h) + ":" + std::to_string(c.m));
    Write("VERIDIAL.LOG", "");
    A.REFUSALSLOGGED.clear();  // a session of its own
    S.QUIETHOURS = c.quiet;
    At({2026, 12, 25}, c.h, c.m, c.s);
    const std::size_t before = Sent().size();
    const Ending ending = Outcome([] { CheckQuietHours(); });
    if (!c.refused) {
      EXPECT_EQ(ending, Ending::Returned);
      EXPECT_EQ(Read("VERIDIAL.LOG"), "");
      EXPECT_EQ(SentSince(before), "");
      continue;
    }
    EXPECT_EQ(ending, Ending::ProgramEnd);
    EXPECT_NE(SentSince(before).find("Sorry, no callbacks are made between "), std::string::npos) << SentSince(before);
    const std::string from = c.quiet[0] == '1' ? "01" : c.quiet[1] == '2' ? "22" : "23";
    const std::string to = c.quiet[0] == '1' ? "05" : c.quiet[1] == '2' ? "08" : "00";
    EXPECT_TRUE(siotest::ShownFromARow("Sorry, no callbacks are made between " + from + ":00 and " + to + ":00.") &&
                siotest::ShownFromARow("Please call again after " + to + ":00."))
        << siotest::Screen();
    const std::string line = Read("VERIDIAL.LOG");
    EXPECT_NE(line.find(",3,\"JOHN DOE\",\"312-555-0123\",\"quiet hours\"\r\n"), std::string::npos) << line;
    EXPECT_EQ(LogText(), "") << "the caller log keeps its lines";
    A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);  // the ending closed it
  }
}

// The dial limit's day: the dialings of the last 24 hours count, older and
// garbled lines go when the file is rewritten, and a refusal tells when the
// number may be called again.
TEST_F(Controls, DialLimitCountsTheLast24HoursAcrossTheDate) {
  S.MAXDIALS = "2";
  clock_.Set(12, 0, 0);
  Write("VERIDIAL.DIA",
        "12-24-2026,12:00:00,3125550123,1\r\n"   // a day old: gone
        "12-24-2026,12:00:30,3125550123,2\r\n"   // counts
        "12-25-2026,11:00:00,3125550999,1\r\n"   // another number: kept, not counted
        "garbage\r\n"
        "12-27-2026,12:00:00,3125550123,1\r\n");  // days ahead (a wrong clock): gone
  EXPECT_EQ(TakeDialling(), "");
  EXPECT_EQ(Read("VERIDIAL.DIA"),
            "12-24-2026,12:00:30,3125550123,2\r\n12-25-2026,11:00:00,3125550999,1\r\n"
            "12-25-2026,12:00:00,3125550123,3\r\n");
  // The limit is reached: refused, and the file stays as it is.
  clock_.Set(12, 0, 10);
  EXPECT_EQ(TakeDialling(),
            "@X0CSorry@X0E, @X02(@X05312@X06-@X05555@X06-@X050123@X02)@X0E has been called @X0C2@X0E times in 24 "
            "hours.\n@X0BPlease call again after @X0F12:01@X0B.");
  EXPECT_EQ(Read("VERIDIAL.DIA").size(), 102u);
  // Half a minute on the oldest is a day old.
  clock_.Set(12, 0, 31);
  EXPECT_EQ(TakeDialling(), "");
  EXPECT_EQ(Read("VERIDIAL.DIA"),
            "12-25-2026,11:00:00,3125550999,1\r\n12-25-2026,12:00:00,3125550123,3\r\n"
            "12-25-2026,12:00:31,3125550123,3\r\n");
  // Over midnight into a new year the day still counts.
  S.MAXDIALS = "1";
  At({2027, 1, 1}, 0, 30, 0);
  Write("VERIDIAL.DIA", "12-31-2026,23:00:00,3125550123,1\r\n");
  const std::string why = TakeDialling();
  EXPECT_NE(why.find("@X0C1@X0E time in 24 hours.\n@X0BPlease call again after @X0F23:00@X0B."),
            std::string::npos)
      << why;
}

// The file is read as it streams, at any size (here some 5 MiB, more than a
// door once read whole), and what is older than the window goes whenever it
// is read, a refusal's reading too.
TEST_F(Controls, TheDialFileOfAnySizeIsPrunedAtEveryReading) {
  S.MAXDIALS = "1";
  std::string old;
  for (int i = 0; i < 150000; ++i) old += "12-23-2026,12:00:00,3125550" + std::to_string(100 + i % 900) + ",1\r\n";
  const std::string recent = "12-25-2026,11:00:00,3125550123,1\r\n";
  Write("VERIDIAL.DIA", old + recent);
  ASSERT_GT(old.size(), 4u << 20);
  EXPECT_NE(TakeDialling().find("has been called @X0C1@X0E time in 24 hours"), std::string::npos);
  EXPECT_EQ(Read("VERIDIAL.DIA"), recent) << "refused, and the old lines are gone";
  // Nothing to drop and a refusal: the file is not written at all.
  struct stat before, after;
  ASSERT_EQ(stat("VERIDIAL.DIA", &before), 0);
  EXPECT_NE(TakeDialling(), "");
  ASSERT_EQ(stat("VERIDIAL.DIA", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A dialing with nothing to drop is appended, the file kept.
  S.SUFFIX = "0124";
  EXPECT_EQ(TakeDialling(), "");
  ASSERT_EQ(stat("VERIDIAL.DIA", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Read("VERIDIAL.DIA"), recent + "12-25-2026,12:00:00,3125550124,3\r\n");
}

// A line of VERIDIAL.DIA that is not one the door writes (date, time, the
// ten digits, the node) counts for no dialing, however much of the number
// it holds, and goes when the door rewrites the file.
TEST_F(Controls, DialLinesNotOfTheDoorsFormAreNeitherCountedNorKept) {
  S.MAXDIALS = "1";
  const char* lines[] = {
      "12-25-2026,11:00:00,3125550123",            // no node
      "12-25-2026,11:00:00,3125550123,1,2",        // one item more
      "12-25-2026x,11:00:00,3125550123,1",         // more after the date
      "12-25-2026,11:00:00x,3125550123,1",         // more after the time
      // Fields out of their range, each of which would otherwise come to an
      // hour ago (month 24 of 2025, the 55th of November, ...).
      "24-25-2025,11:00:00,3125550123,1",
      "11-55-2026,11:00:00,3125550123,1",
      "12-24-2026,35:00:00,3125550123,1",
      "12-25-2026,10:60:00,3125550123,1",
      "12-25-2026,10:59:60,3125550123,1",
      "3125550123",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Write("VERIDIAL.DIA", std::string(line) + "\r\n");
    EXPECT_EQ(TakeDialling(), "");
    EXPECT_EQ(Read("VERIDIAL.DIA"), "12-25-2026,12:00:00,3125550123,3\r\n");
  }
}

TEST_F(Controls, ADialLimitRefusalIsShownLoggedAndEndsTheSession) {
  S.MAXDIALS = "1";
  Write("VERIDIAL.DIA", "12-25-2026,11:00:00,3125550123,1\r\n");
  const std::size_t before = Sent().size();
  EXPECT_EQ(Outcome([] { CheckDialLimit(); }), Ending::ProgramEnd);
  EXPECT_NE(SentSince(before).find("Sorry, (312-555-0123) has been called 1 time in 24 hours.\r\nPlease call again "
                                   "after 11:00 tomorrow."),
            std::string::npos)
      << SentSince(before);
  EXPECT_EQ(Read("VERIDIAL.LOG"), "12-25-2026,12:00:00,3,\"JOHN DOE\",\"312-555-0123\",\"dial limit\"\r\n");
}

// Another node's lock of the dial state is waited out for some seconds;
// one that stays ends the callback with the lock's error, nothing dialled.
TEST_F(Controls, ABusyDialStateIsWaitedForThenGivesUp) {
  S.MAXDIALS = "1";
  Write("VERIDIAL.DIA", "");
  dos::AppendLock other("VERIDIAL.DIA");
  const double wait = dos::LockWait();
  dos::SetLockWait(2);
  const auto before = std::chrono::steady_clock::now();
  int code = 0;
  try {
    TakeDialling();
  } catch (const dos::DosError& e) {
    code = e.code();
  }
  dos::SetLockWait(wait);
  EXPECT_EQ(code, 70);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
  EXPECT_EQ(Read("VERIDIAL.DIA"), "");
}

TEST(ControlSettings, BadValuesAreNamed) {
  const std::pair<const char*, const char*> good[] = {{"", ""}, {"3", "22-08"}, {"9999", "8-22"}, {"1", "0-23"}};
  const std::pair<const char*, const char*> bad[] = {{"0", ""},  {"x", ""},      {"-1", ""},     {"10000", ""},
                                                     {"", "22-22"}, {"", "24-08"}, {"", "22"},    {"", "22-8x"},
                                                     {"", "-08"}, {"", "22-"},    {"", "022-08"}};
  for (const auto& [max, quiet] : good) {
    S.MAXDIALS = max;
    S.QUIETHOURS = quiet;
    EXPECT_EQ(CheckControlSettings(), "") << max << " " << quiet;
  }
  for (const auto& [max, quiet] : bad) {
    S.MAXDIALS = max;
    S.QUIETHOURS = quiet;
    const std::string why = CheckControlSettings();
    EXPECT_NE(why.find(*max ? std::string("MAXDIALS=") + max : std::string("QUIET=") + quiet), std::string::npos)
        << why;
  }
  S.MAXDIALS.clear();
  S.QUIETHOURS.clear();
}

// A caller's name holds whatever the BBS let them type: the line stays one
// line, its items read back as six, and no byte of it steers a terminal.
TEST_F(Controls, ARefusalLineStaysOneLineWhateverTheData) {
  S.USERNAME = std::string("JO\"HN\r\nDOE, X\x1b[2J\x7f", 18);
  LogRefusal("duplicate of MA\"RY\x01");
  const std::string line = Read("VERIDIAL.LOG");
  EXPECT_EQ(line, "12-25-2026,12:00:00,3,\"JO'HN??DOE, X?[2J?\",\"312-555-0123\",\"duplicate of MA'RY?\"\r\n");
  dos::TextFile f;
  f.Open("VERIDIAL.LOG", dos::TextFile::Mode::Read);
  std::vector<std::string> items;
  while (!f.Eof()) items.push_back(f.ReadItem());
  EXPECT_EQ(items, (std::vector<std::string>{"12-25-2026", "12:00:00", "3", "JO'HN??DOE, X?[2J?", "312-555-0123",
                                             "duplicate of MA'RY?"}));
}

// A caller who types 911 again and again writes its line once; the same
// reason at another prompt, or for another number, is a line of its own; a
// session writes a bounded number of lines, the last saying that more were
// left out.
TEST_F(Controls, ASessionsRefusalLinesAreBounded) {
  auto lines = [this] {
    const std::string log = Read("VERIDIAL.LOG");
    return std::count(log.begin(), log.end(), '\n');
  };
  A.STAGE = "area code";
  for (int i = 0; i < 500; ++i) LogForbiddenCode("911");
  EXPECT_EQ(lines(), 1);
  LogForbiddenCode("976");
  EXPECT_EQ(lines(), 2);
  A.STAGE = "exchange";
  for (int i = 0; i < 10; ++i) LogForbiddenCode("312-976");
  EXPECT_EQ(lines(), 3);
  for (int i = 0; i < 40; ++i) LogRefusal("reason " + std::to_string(i));
  EXPECT_EQ(lines(), 16);
  const std::string log = Read("VERIDIAL.LOG");
  EXPECT_NE(log.find("\"reason 11\"\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"reason 12\""), std::string::npos) << log;
  EXPECT_NE(log.rfind("\"more refusals of this session left out\"\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 42), "\"more refusals of this session left out\"\r\n");
}

// A name a spreadsheet would take for a formula gets a ' before it.
TEST_F(Controls, ANameLikeAFormulaIsWrittenAsText) {
  const std::pair<const char*, const char*> names[] = {
      {"=HYPERLINK(\"x\")", "'=HYPERLINK('x')"}, {"+1", "'+1"}, {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
      {"JOHN=DOE", "JOHN=DOE"}, {"'QUOTED", "'QUOTED"}};
  for (const auto& [name, written] : names) {
    SCOPED_TRACE(name);
    Write("VERIDIAL.LOG", "");
    A.REFUSALSLOGGED.clear();
    A.REFUSALLINES = 0;
    S.USERNAME = name;
    LogRefusal("long distance", "213");
    EXPECT_EQ(Read("VERIDIAL.LOG"),
              std::string("12-25-2026,12:00:00,3,\"") + written + "\",\"213\",\"long distance\"\r\n");
  }
  S.USERNAME = "JOHN DOE";
}

TEST_F(Controls, TheRefusalLogIsWrittenOnlyWhereTheSysopAskedForIt) {
  fs::remove("VERIDIAL.LOG");
  LogRefusal("long distance", "213");
  EXPECT_FALSE(fs::exists("VERIDIAL.LOG")) << "no file and no option: no log";
  S.REFUSALFILE = "logs/Refused.Log";
  fs::create_directories("logs");
  LogRefusal("long distance", "213");
  EXPECT_EQ(Read("logs/Refused.Log"), "12-25-2026,12:00:00,3,\"JOHN DOE\",\"213\",\"long distance\"\r\n");
  // Before the level check nothing is written.
  A.REFUSALS = false;
  LogRefusal("long distance", "213");
  EXPECT_EQ(Read("logs/Refused.Log"), "12-25-2026,12:00:00,3,\"JOHN DOE\",\"213\",\"long distance\"\r\n");
  S.REFUSALFILE.clear();
}

// The never-call list is read by the link rule and never through anything
// but a regular file; one the door cannot read stops the session (error)
// rather than let a number on it be dialled.
TEST_F(Controls, TheNeverCallListsFile) {
  auto error = [](const std::string& digits) {
    try {
      OnNeverCallList(digits);
    } catch (const dos::DosError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_FALSE(OnNeverCallList("312")) << "no list";
  S.NEVERFILE = "lists/NEVER.TXT";
  EXPECT_EQ(error("312"), 53) << "a list the sysop named must be there";
  fs::create_directories("lists");
  ASSERT_EQ(mkfifo("lists/NEVER.TXT", 0644), 0);
  EXPECT_EQ(error("312"), 75) << "a FIFO: refused at once, not waited on";
  fs::remove("lists/NEVER.TXT");
  Write("lists/NEVER.TXT", "# fiction\r\n312 555 01xx  # the film numbers\r\nnonsense\r\n" + std::string(300, '9') +
                               "\r\n9x9\n");
  EXPECT_TRUE(OnNeverCallList("3125550123"));
  EXPECT_FALSE(OnNeverCallList("3125550223"));
  EXPECT_TRUE(OnNeverCallList("909"));
  EXPECT_TRUE(siotest::ShownFromARow(
      "lists/NEVER.TXT line 3 \"nonsense\" is no number, area code, exchange or pattern: left out"))
      << siotest::Screen();
  EXPECT_EQ(Read("VERIDIAL.LOG"), "12-25-2026,12:00:00,3,\"JOHN DOE\",\"312-555-0123\",\"never-call list\"\r\n"
                                  "12-25-2026,12:00:00,3,\"JOHN DOE\",\"909\",\"never-call list\"\r\n");
  if (doortest::IsRoot()) {
    Write("elsewhere.txt", "312\r\n");
    S.NEVERFILE = "lists/LINKED.TXT";
    doortest::PlantLinkOfAnotherUser(dir_ / "elsewhere.txt", dir_ / "lists" / "LINKED.TXT");
    EXPECT_EQ(error("312"), 70) << "a link of another user is not followed";
  }
  S.NEVERFILE.clear();
}

// An ending that is no refusal of the door's own (the keyboard time-out
// here) leaves its line too, naming where the caller was; a bad setting
// ends the door at start-up before anything is logged.
TEST_F(DoorMainTest, ASessionThatEndsOtherwiseLeavesItsLine) {
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
  Write(dir_ / "VERIDIAL.LOG", "");
  Run({}, " 312\r5");
  const std::string line = Read(dir_ / "VERIDIAL.LOG");
  EXPECT_NE(line.find(",\"JOHN DOE\",\"312\",\"session ended at exchange\"\r\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line";

  TearDown();
  SetUp();
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
  Write(dir_ / "VERIDIAL.LOG", "");
  Run({}, " ", "DOOR.CFG LOCAL MAXDIALS=0");
  EXPECT_NE(siotest::Screen(25).find("MAXDIALS=0: it must be a whole number"), std::string::npos) << siotest::Screen(25);
  EXPECT_FALSE(Logged());
  EXPECT_EQ(Read(dir_ / "VERIDIAL.LOG"), "");
}

struct NeverLine {
  const char* name;
  std::string line;
  std::vector<std::string> refused, dialled;  // digits as the fields give them: 3, 6 or 10
};

// The forms a sysop writes: the long-distance 1 before a number, the
// separators, a description after the entry, a byte-order mark at the start;
// a line that is none of them is left out and named, never read as another
// number.
TEST_F(Controls, NeverCallLinesInTheFormsSysopsWrite) {
  const NeverLine cases[] = {
      {"eleven digits with the 1", "1-312-555-2000", {"3125552000"}, {"3125552001", "312", "312555"}},
      {"the 1 without separators", "13125552000", {"3125552000"}, {"1312555200"}},
      {"the 1 and brackets", "1 (312) 555-2000", {"3125552000"}},
      {"an area code with the 1", "1-900", {"900"}, {"190"}},
      {"an exchange with the 1", "1.312.555", {"312555"}, {"312"}},
      {"a description after blanks", "3125550123        a whole number", {"3125550123"}},
      {"a description of a pattern that starts with an x", "xxx-555-01xx      x stands for any digit",
       {"2125550142", "9995550100"}, {"2125550200"}},
      {"a description after an exchange", "312-555 Chicago, downtown", {"312555"}, {"312"}},
      {"a description that starts with a digit", "3125552000 2nd line", {"3125552000"}},
      {"a tab before the description", "900\tpremium", {"900"}},
      // Left out, whatever part of them looks like a number.
      {"a local seven-digit number", "1 555 0123", {}, {"555", "5550123"}},
      {"a digit too many", "312-555-20001", {}, {"3125552000"}},
      {"a number and a word of digits", "312 555 0123 5", {}, {"3125550123"}},
      {"text without a blank", "3125550123home", {}, {"3125550123"}},
      {"a word", "nonsense", {}, {}},
  };
  for (const NeverLine& c : cases) {
    SCOPED_TRACE(c.name);
    A.NEVERLIST.reset();  // a new session
    Write("VERIDIAL.NEV", "# the list\r\n" + c.line + "\r\n");
    testing::internal::CaptureStderr();
    for (const std::string& d : c.refused) EXPECT_TRUE(OnNeverCallList(d)) << d;
    for (const std::string& d : c.dialled) EXPECT_FALSE(OnNeverCallList(d)) << d;
    if (c.refused.empty()) OnNeverCallList("212");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string named = "VERIDIAL.NEV line 2 \"" + c.line +
                              "\" is no number, area code, exchange or pattern: left out";
    // A line left out is named on the sysop's screen (a line that long
    // breaks at a blank) and standard error.
    std::string screen = siotest::Screen();
    std::replace(screen.begin(), screen.end(), '\n', ' ');
    EXPECT_EQ(screen.find(named) != std::string::npos, c.refused.empty()) << siotest::Screen();
    EXPECT_EQ(err, c.refused.empty() ? "veridial: " + named + "\n" : "") << err;
    int cleared = 0;
    win::WinClear(1, cleared);
  }
  // A byte-order mark begins the first line of a list an editor saved as UTF-8.
  A.NEVERLIST.reset();
  Write("VERIDIAL.NEV", "\xEF\xBB\xBF" "3125552000\r\n\xEF\xBB\xBF" "900\r\n");
  EXPECT_TRUE(OnNeverCallList("3125552000"));
  EXPECT_FALSE(OnNeverCallList("900")) << "only the file's start holds the mark";
}

// The list is read once a session, at its first look: the lines left out
// are named then, each of them, and not again; a list changed meanwhile
// counts from the next session on.
TEST_F(Controls, TheNeverCallListIsReadOnceASession) {
  std::string list = "3125552000\r\n";
  for (int i = 0; i < 25; ++i) list += "bad line " + std::to_string(i) + "\r\n";
  Write("VERIDIAL.NEV", list);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(OnNeverCallList("312"));
  EXPECT_FALSE(OnNeverCallList("312555"));
  EXPECT_TRUE(OnNeverCallList("3125552000"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Twenty lines named one by one, then how many more: a screenful.
  std::string want;
  for (int i = 0; i < 20; ++i) {
    want += "veridial: VERIDIAL.NEV line " + std::to_string(i + 2) + " \"bad line " + std::to_string(i) +
            "\" is no number, area code, exchange or pattern: left out\n";
  }
  want += "veridial: VERIDIAL.NEV: 5 more lines left out; veridial --check lists every one\n";
  EXPECT_EQ(err, want);
  Write("VERIDIAL.NEV", "312\r\n");
  EXPECT_FALSE(OnNeverCallList("312")) << "read again within the session";
  A.NEVERLIST.reset();
  EXPECT_TRUE(OnNeverCallList("312")) << "the next session reads the list as it is now";
}

// The README's example of the list, copied as it stands, refuses every
// number it names and leaves no line out.
TEST_F(Controls, TheReadmesNeverCallExampleRefusesWhatItNames) {
  const std::string readme = Read(fs::path(VERIDIAL_SOURCE_DIR) / "README.md");
  const std::size_t section = readme.find("**The never-call list**");
  ASSERT_NE(section, std::string::npos);
  // The first block indented by four blanks after it.
  std::size_t at = readme.find("\n\n    ", section);
  ASSERT_NE(at, std::string::npos);
  std::string example;
  for (at += 2; readme.compare(at, 4, "    ") == 0;) {
    const std::size_t end = readme.find('\n', at);
    example += readme.substr(at + 4, end - at - 4) + "\r\n";
    at = end + 1;
  }
  Write("VERIDIAL.NEV", example);
  testing::internal::CaptureStderr();
  for (const char* digits : {"3125550123", "3125552000", "900", "312555", "2125550142"}) {
    EXPECT_TRUE(OnNeverCallList(digits)) << digits << " in\n" << example;
  }
  for (const char* digits : {"3135550200", "901", "312556", "2125550242"}) {
    EXPECT_FALSE(OnNeverCallList(digits)) << digits << " in\n" << example;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a line left out";
}

// A list longer than a session holds is refused as one that cannot be read:
// the door does not dial past it.
TEST_F(Controls, ANeverCallListTooLongToHoldEndsTheSession) {
  std::string list;
  list.reserve(22 << 20);
  for (long i = 0; i <= 1L << 22; ++i) list += "3125550000\n";
  Write("VERIDIAL.NEV", list);
  list.clear();
  try {
    OnNeverCallList("312");
    ADD_FAILURE() << "no error";
  } catch (const dos::DosError& e) {
    EXPECT_EQ(std::string(e.what()), "VERIDIAL.NEV holds more than 4194304 entries, the most the door keeps");
  }
}

// A caller who is verified has attempted nothing to refuse: the refusal
// log gets no line, not even the one of a session that ends otherwise.
TEST_F(DoorMainTest, AVerifiedCallerLeavesNoRefusalLine) {
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
  Write(dir_ / "VERIDIAL.LOG", "");
  doortest::ScopedEnv password("VERIDIAL_LOCAL_PASSWORD", "SECRET");
  // The number, the callback, the new call's log-on and the password.
  Run({}, " 312\r555\r0123\rc\rjohn doe\ry\rsecret\r");
  EXPECT_NE(Log().find("OLD LEVEL 0 NEW LEVEL 20\r\n"), std::string::npos) << Log() << siotest::Screen(25);
  EXPECT_EQ(Read(dir_ / "VERIDIAL.NUM"), "\"3125550123\",\"JOHN DOE\"\r\n");
  EXPECT_EQ(Read(dir_ / "VERIDIAL.LOG"), "");
}

// The refusal line says how a session that the door traps ended: the
// sysop's F8 sent the caller back to the BBS, the BBS's hang-up signal (or a
// dropped carrier) lost the caller. A local session has no carrier to tell
// them apart by.
TEST_F(DoorMainTest, TheRefusalLineSaysHowTheSessionEnded) {
  struct Case {
    const char* name;
    std::function<std::string()> atAreaCode;  // the key, or what happens instead
    const char* reason;
  } cases[] = {
      {"F8", [] { return siotest::kF8; }, "sent back to the BBS by the sysop at area code"},
      {"the hang-up signal",
       [] {
         dos::SetHangupForTest(true);
         return std::string();
       },
       "carrier lost at area code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
    Write(dir_ / "VERIDIAL.LOG", "");
    bool once = false;
    Run({}, " ", "DOOR.CFG LOCAL", [&] { return std::exchange(once, true) ? std::string() : c.atAreaCode(); });
    dos::SetHangupForTest(false);
    const std::string line = Read(dir_ / "VERIDIAL.LOG");
    EXPECT_TRUE(line.ends_with(",\"JOHN DOE\",\"\",\"" + std::string(c.reason) + "\"\r\n")) << line;
    EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line";
    EXPECT_NE(Log().find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace apptest
