// The verified-numbers file: the search as the caller sees it, files of
// every shape a sysop may leave behind, the duplicate's refusal, the
// recorded number, and the errors that end a session with their log lines.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "driver/platform/appendlock.h"
#include "tests/app/app_fixture.h"
#include "tests/support/at_data.h"
#include "tests/support/skip.h"

namespace apptest {
namespace {

using siotest::Ending;
using siotest::Outcome;

namespace fs = std::filesystem;

// What the caller receives (ANSI, black background) for the search of
// 312-555-0123 up to "Looking for Number".
const std::string kSearchHead =
    "\x1b[1;33;40mChecking previous verification records for \x1b[0;32;40m(\x1b[0;35;40m312"
    "\x1b[0;33;40m-\x1b[0;35;40m555\x1b[0;33;40m-\x1b[0;35;40m0123\x1b[0;32;40m)\x1b[1;32;40m, Please Wait "
    "\r\n\x1b[1;33;40m\x1b[0;32;40mLooking for Number";
const std::string kDot = "\x1b[1;33;40m\x1b[1;31;40m.";
const std::string kNotFound = "\x1b[1;33;40m\x1b[1;31;40m.\x1b[1;36;40m Not Found \a\r\n\r\n";

std::string Record(const std::string& number, const std::string& name) {
  return "\"" + number + "\",\"" + name + "\"\r\n";
}
std::string Records(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += Record("31255599" + std::to_string(10 + i), "CALLER " + std::to_string(i));
  return s;
}

// Records whose names take `nameSize` bytes each, to make a file large.
std::string PaddedRecords(int n, std::size_t nameSize) {
  std::string s;
  for (int i = 0; i < n; ++i) s += Record("21255500" + std::to_string(10 + i % 90), std::string(nameSize, 'P'));
  return s;
}

// The search as the door runs it; `code` gets the code of an error it raises.
Ending RunSearch(int& code) {
  return Outcome([&code] {
    try {
      SearchNumbers();
    } catch (const dos::DosError& e) {
      code = e.code();
      throw;
    }
  });
}

struct SearchCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file
  // Found: the stored name the refusal names. Otherwise "Not Found" comes,
  // unless `dots` is -1 (an empty file: no "Not Found" at all).
  std::optional<std::string> found;
  int dots = 0;   // the dots before "Not Found" or before the refusal
  int error = 0;  // a DosError the search raises
  std::string caller = "JOHN DOE";
};

// Named in test listings by its name.
inline void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

std::vector<SearchCase> SearchCases() {
  // The session's caller is JOHN DOE.
  const std::string me = Record("3125550123", "JOHN DOE");
  const std::string mary = Record("3125550123", "MARY ROE");
  return {
      {"no file: created, nothing to look through", std::nullopt, std::nullopt, -1},
      {"empty file", "", std::nullopt, -1},
      {"one other record", Record("3125550124", "X"), std::nullopt, 0},
      {"seven records, one dot", Records(7), std::nullopt, 1},
      {"thirteen records, one dot", Records(13), std::nullopt, 1},
      {"fourteen records, two dots", Records(14), std::nullopt, 2},
      // A big file costs the caller a bounded number of dots: one for every
      // seventh record up to the 150th, then one for every 4 MiB searched.
      {"1050 records, 150 dots", Records(1050), std::nullopt, 150},
      {"1057 records, no dot past the 150th", Records(1057), std::nullopt, 150},
      {"4200 records of 4 MiB and more, one dot more", PaddedRecords(4200, 1000), std::nullopt, 151},
      // The dots of the records before a match come before the refusal.
      {"a match on the twentieth record, after two dots", Records(19) + Record("3125550123", "MARY ROE"), "MARY ROE",
       2},
      // The search stops at the match: the broken tail after it is never read.
      {"match on the third of ten", Records(2) + Record("3125550123", "MARY ROE") + Records(7, 2) + "\"31255",
       "MARY ROE"},
      {"the name is cut at a double quote", Record("3125550123", "JO\"HN DOE"), "JO"},
      {"a comma inside the quoted name", Record("3125550123", "DOE, JOHN"), "DOE, JOHN"},
      {"LF-only line ends", "\"3125550124\",\"A\"\n\"3125550123\",\"B\"\n", "B"},
      {"no final line end", "\"3125550124\",\"A\"\r\n\"3125550123\",\"B\"", "B"},
      {"a Ctrl-Z ends the file", Records(6) + "\x1a" + mary, std::nullopt, 0},
      {"NUL bytes in a name", Record("3125550124", std::string("A\0B", 3)) + mary, std::string("MARY ROE")},
      // The caller's own record (a verification whose write-back never
      // ended) is no duplicate; another name's record of the number is.
      {"the caller's own record", Records(3) + me + Records(3, 3), std::nullopt, 1},
      {"the caller's own record, then another name's", me + Records(2) + mary, "MARY ROE"},
      {"another name's record, then the caller's own", mary + me, "MARY ROE"},
      {"the own name in another case is another name", Record("3125550123", "John Doe") + me, "John Doe"},
      // A double quote of the name is recorded as ': that record is the caller's own.
      {"the caller's own record of a name with double quotes", Record("3125550123", "JOHN 'JD' DOE"),
       std::nullopt, 0, 0, "JOHN \"JD\" DOE"},
      {"a record without a name", Record("3125550123", ""), ""},
      // A quoted blank is part of the item; blanks around an unquoted one are not.
      {"the number item compares exactly", Record("3125550123 ", "A") + "  3125550123  ,\"B\"\r\n", "B"},
      {"the name is never compared", Record("3125550124", "3125550123"), std::nullopt, 0},
      // A blank line is one item: the pairs shift, and an odd count of
      // items runs past the end.
      {"a blank line shifts the items", Record("3125550124", "A") + "\r\n" + me, std::nullopt, 0, 62},
      {"older layout, even number of lines", "3125550123\r\n3125559999\r\n", "3125559999"},
      {"older layout: the second line of a pair is a name", "3125559999\r\n3125550123\r\n", std::nullopt, 0},
      {"older layout, odd number of lines", "3125559999\r\n3125558888\r\n3125557777\r\n", std::nullopt, 0, 62},
  };
}

class Search : public RemoteApp, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, ShowsItsProgressAndLeavesTheFileAsItWas) {
  const SearchCase& c = GetParam();
  S.USERNAME = c.caller;
  S.GRAPHICS = 1;
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  if (c.file) doortest::Write(kNumbersFile, *c.file);
  const std::size_t before = Sent().size();
  int code = 0;
  const Ending ending = RunSearch(code);
  const std::string sent = Sent().substr(before);
  ASSERT_EQ(sent.substr(0, kSearchHead.size()), kSearchHead) << sent;
  const std::string after = sent.substr(kSearchHead.size());
  EXPECT_EQ(doortest::Read(kNumbersFile), c.file.value_or(""));
  if (c.error) {
    EXPECT_EQ(ending, Ending::OtherError);
    EXPECT_EQ(code, c.error);
  } else if (c.found) {
    EXPECT_EQ(ending, Ending::ProgramEnd);
    std::string dots;
    for (int i = 0; i < c.dots; ++i) dots += kDot;
    EXPECT_EQ(after.substr(0, dots.size() + 2), dots + "\r\n") << after;
    EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  :" + *c.found +
                             " NUMBER)\r\n");
  } else {
    EXPECT_EQ(ending, Ending::Returned);
    std::string expected;
    for (int i = 0; i < c.dots; ++i) expected += kDot;
    if (c.dots >= 0) expected += kNotFound;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(LogText(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Search, ::testing::ValuesIn(SearchCases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST_F(RemoteApp, DuplicateIsRefusedForTheStoredNameAndHungUp) {
  S.GRAPHICS = 0;
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  doortest::Write(kNumbersFile, Record("3125550123", "MARY ROE"));
  const std::size_t before = Sent().size();
  EXPECT_EQ(Outcome([] { SearchNumbers(); }), Ending::ProgramEnd);
  const std::string sent = Sent().substr(before);
  EXPECT_NE(sent.find("Looking for Number\r\n\r\nSorry, This number has already been verified - For (MARY ROE)\r\n"
                      "\r\n\r\nVeridial. (1.9a1 Beta ) (1-05-93 / 12:04am)\r\n"),
            std::string::npos)
      << sent;
  EXPECT_FALSE(dev_->dtr) << "EndSession hangs up";
  EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  :MARY ROE NUMBER)\r\n");
}

// The name stored with the number is data: the refusal shows it as it
// stands between its colours, on both screens, and the log line holds it.
class StoredName : public RemoteApp, public ::testing::WithParamInterface<doortest::AtData> {};

TEST_P(StoredName, RefusalShowsItAsItStands) {
  const std::string& name = GetParam().data;
  S.USERNAME = "THE CALLER";  // not the stored name
  S.GRAPHICS = 1;
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  doortest::Write(kNumbersFile, Record("3125550123", name));
  const std::size_t before = Sent().size();
  EXPECT_EQ(Outcome([] { SearchNumbers(); }), Ending::ProgramEnd);
  // A long name is broken at a blank for the caller's 79 columns.
  const std::string sent = siotest::Unwrapped(Sent().substr(before));
  EXPECT_NE(sent.find("Looking for Number  Sorry, This number has already been verified - \x1b[1;35;40mFor "
                      "\x1b[1;31;40m(\x1b[1;36;40m" +
                      name + "\x1b[1;31;40m)   \x1b[1;34;40mVeridial."),
            std::string::npos)
      << sent;
  EXPECT_TRUE(siotest::ShownFromARowWrapped("Sorry, This number has already been verified - For (" + name + ")"))
      << siotest::Screen();
  EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  :" + name + " NUMBER)\r\n");
}

INSTANTIATE_TEST_SUITE_P(Data, StoredName, ::testing::ValuesIn(doortest::AtDataCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored name with control bytes in it reaches neither the next caller
// of that number, nor the sysop's screen, nor the caller log as bytes:
// each shows as '?'.
TEST_F(RemoteApp, StoredNameWithControlBytesIsShownAndLoggedAsText) {
  const std::string name = "\x1b]2;PWNED\a\x1b[2J\x1b[5;5HMARY";
  const std::string shown = "?]2;PWNED??[2J?[5;5HMARY";
  S.GRAPHICS = 1;
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  doortest::Write(kNumbersFile, Record("3125550123", name));
  const std::size_t before = Sent().size();
  EXPECT_EQ(Outcome([] { SearchNumbers(); }), Ending::ProgramEnd);
  const std::string sent = Sent().substr(before);
  EXPECT_NE(sent.find("(\x1b[1;36;40m" + shown + "\x1b[1;31;40m)"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("\x1b]2"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("\x1b[2J"), std::string::npos) << sent;
  EXPECT_TRUE(siotest::ShownFromARow("Sorry, This number has already been verified - For (" + shown + ")"))
      << siotest::Screen();
  EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  :" + shown + " NUMBER)\r\n");
}

// A search that meets another node's append under way (its lock held, half
// of the record in the file) waits for it and sees the whole record: the
// number, verified meanwhile for MARY ROE, is refused.
TEST_F(LocalApp, ASearchRacingAnAppendWaitsAndSeesTheWholeRecord) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  doortest::Write(kNumbersFile, Records(2));
  const std::string rec = Record("3125550123", "MARY ROE");
  struct stat st {};
  ASSERT_EQ(::stat(kNumbersFile, &st), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t appender = ::fork();
  ASSERT_GE(appender, 0);
  if (appender == 0) {
    dos::AppendLock lock(kNumbersFile);
    const std::size_t half = rec.size() / 2;
    if (::write(lock.fd(), rec.data(), half) != static_cast<ssize_t>(half)) ::_exit(98);
    if (::write(ready[1], "h", 1) != 1) ::_exit(98);
    // The rest once the search waits for the lock (the kernel lists it as
    // blocked on the file), or after two seconds in any case.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (int i = 0; i < 200; ++i) {
      const std::string locks = doortest::Read("/proc/locks");
      bool waiting = false;
      for (std::size_t at = 0; (at = locks.find("->", at)) != std::string::npos; ++at) {
        const std::size_t end = locks.find('\n', at);
        waiting = waiting || locks.substr(at, end - at).find(inode) != std::string::npos;
      }
      if (waiting) break;
      ::usleep(10000);
    }
    if (::write(lock.fd(), rec.data() + half, rec.size() - half) != static_cast<ssize_t>(rec.size() - half))
      ::_exit(99);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int code = 0;
  const Ending ending = RunSearch(code);
  int status = 0;
  ::waitpid(appender, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ending, Ending::ProgramEnd);
  EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  :MARY ROE NUMBER)\r\n");
  EXPECT_EQ(doortest::Read(kNumbersFile), Records(2) + rec);
}

TEST_F(LocalApp, AFileThatCannotBeOpenedIsAnError) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  fs::create_directory(kNumbersFile);
  int code = 0;
  try {
    SearchNumbers();
  } catch (const dos::DosError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, 75);
  // Another user's file this one may not write to (the tests run as root:
  // the search runs as nobody in a child).
  if (::geteuid() != 0) VERIDIAL_SKIP() << "needs root to act as another user";
  fs::remove(kNumbersFile);
  doortest::Write(kNumbersFile, Record("3125550124", "X"));
  ::chmod(kNumbersFile, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    try {
      SearchNumbers();
    } catch (const dos::DosError& e) {
      ::_exit(e.code());
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(doortest::Read(kNumbersFile), Record("3125550124", "X"));
}

TEST_F(LocalApp, RecordedNumberIsOneLineOfFifteenCharactersAndTheName) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  S.USERNAME = "John  Q. Doe";
  doortest::Write(kNumbersFile, Records(2) + "\x1a");
  RecordVerifiedNumber();
  EXPECT_EQ(doortest::Read(kNumbersFile), Records(2) + "\"3125550123\",\"John  Q. Doe\"\r\n");
  EXPECT_EQ(doortest::Read(kNumbersFile).size(), Records(2).size() + 15 + 12 + 2);
  // Missing: created, under its own name.
  fs::remove(kNumbersFile);
  RecordVerifiedNumber();
  EXPECT_EQ(doortest::Read("VERIDIAL.NUM"), "\"3125550123\",\"John  Q. Doe\"\r\n");
}

// A name is written so that the record stays two items: a double quote
// becomes ', a control character (below 32, and 127) a blank; the rest,
// code page 437 letters too, as it stands. Read back, each record is the
// number and the whole name.
TEST_F(LocalApp, RecordedNameNeverBreaksTheRecord) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  struct {
    std::string name, stored;
  } cases[] = {
      {"PAT \"PJ\", OHARA", "PAT 'PJ', OHARA"},
      {"EVE\",\"3125553000", "EVE','3125553000"},
      {"TAB\tAND\rCR\nLF", "TAB AND CR LF"},
      {std::string("NUL\0DEL\x7f", 8) + "\x1a\x1b", "NUL DEL   "},
      {"JOS\x82 \xc7" "A", "JOS\x82 \xc7" "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    doortest::Write(kNumbersFile, Records(1));
    S.USERNAME = c.name;
    EXPECT_EQ(RecordVerifiedNumber(), std::nullopt);
    EXPECT_EQ(doortest::Read(kNumbersFile), Records(1) + "\"3125550123\",\"" + c.stored + "\"\r\n");
    // A later caller of another number searches the whole file.
    S.SUFFIX = "0124";
    dos::TextFile f;
    f.Open(kNumbersFile, dos::TextFile::Mode::Read);
    std::vector<std::string> items;
    while (!f.Eof()) items.push_back(f.ReadItem());
    EXPECT_EQ(items, (std::vector<std::string>{"3125559910", "CALLER 0", "3125550123", c.stored}));
    S.SUFFIX = "0123";
    // The caller again: their own record, not a duplicate.
    EXPECT_EQ(RecordVerifiedNumber(), std::nullopt);
    EXPECT_EQ(doortest::Read(kNumbersFile), Records(1) + "\"3125550123\",\"" + c.stored + "\"\r\n");
  }
}

// The append looks at the file again under its lock: the caller's own
// record (a try before, or a session whose write-back never ended) is not
// written twice; a record of another name that came since the search
// refuses the caller, and nothing is written.
TEST_F(LocalApp, RecordLooksForTheNumberAgain) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  S.USERNAME = "JOHN DOE";
  struct {
    const char* name;
    std::string before;
    std::optional<std::string> refused;  // the other name
    bool appended;
  } cases[] = {
      {"another number only", Records(2), std::nullopt, true},
      {"the caller's own record", Records(2) + Record("3125550123", "JOHN DOE"), std::nullopt, false},
      {"another name's, since the search", Records(2) + Record("3125550123", "MARY ROE"), "MARY ROE", false},
      {"the caller's own, then another name's",
       Record("3125550123", "JOHN DOE") + Record("3125550123", "MARY ROE"), "MARY ROE", false},
      {"a record without a name", Record("3125550123", "") + Records(1), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doortest::Write(kNumbersFile, c.before);
    EXPECT_EQ(RecordVerifiedNumber(), c.refused);
    EXPECT_EQ(doortest::Read(kNumbersFile), c.before + (c.appended ? Record("3125550123", "JOHN DOE") : ""));
  }
}

// A record without a name refuses its number even to a caller without a
// name: nobody can tell it is theirs.
TEST_F(RemoteApp, RecordWithoutANameRefusesACallerWithoutOne) {
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  S.USERNAME = "";
  doortest::Write(kNumbersFile, Record("3125550123", ""));
  EXPECT_EQ(Outcome([] { SearchNumbers(); }), Ending::ProgramEnd);
  EXPECT_EQ(LogText(), "Duplicate number  312-555-0123 attempted! (PHONE NUMBER IS  : NUMBER)\r\n");
  EXPECT_EQ(RecordVerifiedNumber(), std::string());
  EXPECT_EQ(doortest::Read(kNumbersFile), Record("3125550123", ""));
}

TEST_F(LocalApp, NewSecurityIsTheRoundedValueOfNewLevel) {
  struct {
    const char* level;
    int security;
  } cases[] = {{"20", 20}, {" 20", 20}, {"19.5", 20}, {"20.4xyz", 20}, {"abc", 0}, {"", 0}, {"-3", -3}};
  for (const auto& c : cases) {
    S.NEWLEVEL = c.level;
    SetNewSecurity();
    EXPECT_EQ(S.SECURITY, c.security) << c.level;
  }
}

// The errors of the search end the session through the error handler, with
// both of its lines in the caller log.
TEST_F(DoorMainTest, SearchErrorsReachTheErrorHandler) {
  struct {
    const char* name;
    std::function<void()> plant;
    const char* code;
  } cases[] = {
      {"older layout, odd count", [this] { Write(dir_ / "VERIDIAL.NUM", "3125559999\r\n"); }, "62"},
      {"a directory of that name", [this] { fs::create_directory(dir_ / "veridial.num"); }, "75"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "VERIDIAL.NUM");
    fs::remove_all(dir_ / "veridial.num");
    fs::remove(dir_ / "CALLERS.LOG");
    ResetSession();
    A = AppState{};
    Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0\r\n20\r\n");
    c.plant();
    Run({}, " 312\r555\r0123\r");
    const std::string log = Log();
    EXPECT_EQ(log.substr(0, 84), std::string(56, '*') + "\r\nJOHN DOE is logging in at ") << log;
    EXPECT_EQ(log.substr(log.find("1993\r\n") + 6), std::string("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"
                                                                 "Error occured in Veridial Ver (1.9a1 Beta)-  ") +
                                                         c.code + "\r\n");
  }
}

}  // namespace
}  // namespace apptest
