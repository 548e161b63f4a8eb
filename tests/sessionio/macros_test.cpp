// Text macros, name capitals, the page and press-any-key prompts, and
// display files with their pauses, aborts and awkward contents.
#include "fixture.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"

namespace siotest {
namespace {

using Macros = SessionTest;

// Each macro is expanded on its own against known fields. Numbers come back with a leading blank,
// while the city, data phone and last time on are padded to 24, 13 and 5 characters. A name in the
// wrong case is treated like an unknown one and gives an empty text.
TEST_F(Macros, ReplacementsAreCaseSensitive) {
  S.FIRSTNAME = "jOHN";
  S.SECURITY = 20;
  S.CITY = "Springfield";
  S.DATAPHONE = "555-1234";
  // 5000 bytes are 4.88 KB, and @KBLEFT@ drops the fraction to give 4.
  S.BYTESLEFT = 5000;
  S.BYTELIMIT = 1048576;
  S.UPFILES = 3;
  S.NODE = 2;
  S.BBSNAME = "The Board";
  S.LASTTIMEON = "9:05";
  S.LOGOFFMINUTE = 12 * 60 + 45;
  SIO.LOGONDAY = 0;
  clock_.SetDate({1993, 7, 4});
  // The 30 seconds show that the minutes left count whole clock minutes: 765 - 720 gives 45,
  // although only 44.5 remain. @SYSTIME@ leaves them out as well.
  clock_.Set(12, 0, 30);
  const std::pair<const char*, std::string> cases[] = {
      {"@USER@", "JOHN DOE"},
      {"@FIRST@", "John"},
      {"@FIRSTU@", "jOHN"},
      {"@SECURITY@", " 20"},
      {"@CITY@", "Springfield             "},
      {"@DATAPHONE@", "555-1234     "},
      {"@LASTTIMEON@", "9:05 "},
      {"@KBLEFT@", " 4"},
      {"@BYTESLEFT@", " 5000"},
      {"@BYTELIMIT@", " 1048576"},
      {"@UPFILES@", " 3"},
      {"@NODE@", " 2"},
      {"@BOARDNAME@", "The Board"},
      {"@MINLEFT@", " 45"},
      {"@TIMELEFT@", " 45"},
      {"@SYSDATE@", "07-04-1993"},
      {"@SYSTIME@", "12:00"},
      {"@user@", ""},
      {"@User@", ""},
      {"@NOSUCH@", ""},
      {"@BEEP@", ""},
  };
  for (const auto& [macro, value] : cases) EXPECT_EQ(ExpandMacro(macro), value) << macro;
}

// A letter is raised at the start and after a blank, an apostrophe or a full stop, but not after a
// hyphen; the other letters are lowered, so McDONALD loses its inner capital. Outer blanks are cut
// off, and the byte 0x82 stays as it is.
TEST_F(Macros, NameCapitals) {
  const std::pair<const char*, const char*> cases[] = {
      {"JOHN", "John"},
      {"o'neil", "O'Neil"},
      {"O'NEIL", "O'Neil"},
      {"McDONALD", "Mcdonald"},
      {"  mary ann  ", "Mary Ann"},
      {"j.r.r. tolkien", "J.R.R. tolkien"},  // the blank after a "." is the one skipped
      {"ann-marie o'hara", "Ann-marie O'Hara"},
      {"smith.", "Smith."},
      {"", ""},
      {"   ", ""},
      {"\x82LAN 1ST", "\x82lan 1st"},
  };
  for (const auto& [arg, result] : cases) {
    SIO.CMDNAME = "name";  // the command name is not case-sensitive
    SIO.CMDARG = arg;
    RunCommand();
    EXPECT_EQ(SIO.CMDRESULT, result) << arg;
  }
  // Other commands do nothing.
  SIO.CMDNAME = "XYZZY";
  // A known old value shows that an unknown command leaves the result alone and does not empty it.
  SIO.CMDRESULT = "kept";
  RunCommand();
  EXPECT_EQ(SIO.CMDRESULT, "kept");
}

TEST_F(Macros, PagePromptAnswersAndIsErased) {
  // Y, N and C answer in either case; another accepted key, CR included, counts as Y.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"y"}, "Y"}, {{"n"}, "N"}, {{"C"}, "C"}, {{"x"}, "Y"}, {{"\r"}, "Y"},
      {{"\x01", "\xfe", "n"}, "N"},  // ignored keys first
  };
  for (const auto& [keys, answer] : cases) {
    int err = 0;
    win::WinClear(1, err);
    // Puts the prompt on row 2, so that the checks can tell the erased row from the text above it.
    LocalPrint("above", 1);
    Type(keys);
    SIO.CMDNAME = "MORE";
    RunCommand();
    EXPECT_EQ(SIO.CMDRESULT, answer);
    EXPECT_EQ(Row(2), "") << "prompt and key erased";
    EXPECT_EQ(CursorRow(), 2);
    EXPECT_EQ(CursorCol(), 1);
    // Left set, the flag would take the line break from the next InputLine.
    EXPECT_EQ(S.NOINPUTBREAK, 0);
  }
}

TEST_F(Macros, PressAnyKeyPrompt) {
  std::string shown;
  int keyColour = 0;
  // The prompt is erased once it is answered, so the first step types nothing and only records the
  // row and colour while it is up. Column 33 is the A of ANY KEY: 25 blanks and the seven
  // characters of "Press [" come before it.
  Keys({{0, "", [&] {
           shown = Row(1);
           keyColour = Attr(1, 33);
         }},
        {0, "q"}});
  // Expanding this macro runs the prompt as a side effect, so the call returns only after the q.
  ExpandMacro("@WAIT@");
  EXPECT_EQ(shown, std::string(25, ' ') + "Press [ANY KEY] to continue:");
  EXPECT_EQ(keyColour, 0x0C);
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(CursorCol(), 1);
}

// Fixture for ShowFile with a 60-line file. The keyboard is a function that reads the screen and
// answers the prompt it finds there, so a test sees which prompts came and how far the file had
// got at each.
class DisplayFile : public SessionTest {
 protected:
  // The base class goes first, because the file is written into its dir_.
  void SetUp() override {
    SessionTest::SetUp();
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + "\r\n";
    doortest::Write(dir_ / "SIXTY", text);
  }
  // The number in the last "Line N" on the caller window, 0 when none.
  static int LastLine() {
    int last = 0;
    // Stops at row 22, since rows 23 and 24 are the status rows.
    for (int r = 1; r <= 22; ++r) {
      const std::string row = Row(r);
      if (row.rfind("Line ", 0) == 0) last = std::stoi(row.substr(5));
    }
    return last;
  }
  // The sysop answers every prompt: a page prompt with the next of
  // `answers`, the press-any-key prompt with a blank; what was on the screen
  // each time goes into `prompts`.
  void Answer(std::vector<std::string> answers) {
    answers_ = std::move(answers);
    prompts_.clear();
    // Called each time the door looks for a key. The row under the cursor tells which prompt is
    // waiting, if any.
    win::SetLocalKeySource([this]() -> std::string {
      const std::string row = Row(CursorRow());
      if (row.rfind("More [Y]es, [N]o, [C]ontinous?", 0) == 0) {
        prompts_.push_back("MORE after " + std::to_string(LastLine()));
        // With the answers used up, a CR counts as yes and lets the file run on to its end.
        if (answers_.empty()) return "\r";
        std::string a = answers_.front();
        answers_.erase(answers_.begin());
        return a;
      }
      if (row.find("Press [ANY KEY] to continue:") != std::string::npos) {
        prompts_.push_back("PRES after " + std::to_string(LastLine()));
        return "\r";
      }
      // No key between prompts: ShowFile reads keys while it prints, and a blank there would stop
      // the file.
      return {};
    });
  }
  std::vector<std::string> answers_, prompts_;
};

TEST_F(DisplayFile, PagePromptsEveryTwentyFourLines) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    int page, prompt;
    V answers;
    V prompts;
    int last;
  } cases[] = {
      {"yes, yes", 1, 0, {"Y", "y"}, {"MORE after 24", "MORE after 48"}, 60},
      {"continuous", 1, 0, {"C"}, {"MORE after 24"}, 60},
      {"no, then the closing prompt", 1, 1, {"N"}, {"MORE after 24", "PRES after 24"}, 24},
      {"no page flag", 0, 0, {}, {}, 60},
      {"no page flag, closing prompt", 0, 1, {}, {"PRES after 60"}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    win::WinClear(1, err);
    Answer(c.answers);
    ShowFile("SIXTY", 1, c.page, c.prompt);
    EXPECT_EQ(prompts_, c.prompts);
    EXPECT_EQ(LastLine(), c.last);
  }
}

TEST_F(DisplayFile, BlankCtrlKOrCtrlXFromTheSysopStops) {
  for (const char* stopKey : {" ", "\x0b", "\x18"}) {
    int err = 0;
    win::WinClear(1, err);
    win::SetLocalKeySource([stopKey]() -> std::string { return LastLine() == 5 ? stopKey : ""; });
    ShowFile("SIXTY", 0, 1, 0);
    EXPECT_EQ(LastLine(), 5);
  }
  // Any other key is read and dropped.
  int err = 0;
  win::WinClear(1, err);
  // Paging is off in the call below, since a page prompt would take the x as its answer.
  win::SetLocalKeySource([]() -> std::string { return LastLine() < 30 ? "x" : ""; });
  ShowFile("SIXTY", 0, 0, 0);
  EXPECT_EQ(LastLine(), 60);
}

// The variant is the file name with a g added, here found in lower case for a name given in upper
// case. Only a GRAPHICS of exactly 1 selects it; 2 gets the plain file.
TEST_F(DisplayFile, GraphicsVariantOnlyForAnsiCallers) {
  doortest::Write(dir_ / "WELCOME", "plain\r\n");
  doortest::Write(dir_ / "welcomeg", "ansi\r\n");
  const std::pair<float, const char*> cases[] = {{1, "ansi"}, {0, "plain"}, {2, "plain"}};
  for (const auto& [graphics, shown] : cases) {
    int err = 0;
    win::WinClear(1, err);
    S.GRAPHICS = graphics;
    ShowFile("WELCOME", 1, 0, 0);
    EXPECT_EQ(Row(1), shown) << graphics;
  }
  // Not asked for: the plain file.
  S.GRAPHICS = 1;
  int err = 0;
  win::WinClear(1, err);
  ShowFile("WELCOME", 0, 0, 0);
  EXPECT_EQ(Row(1), "plain");
  // No variant: the plain file.
  std::filesystem::remove(dir_ / "welcomeg");
  win::WinClear(1, err);
  ShowFile("WELCOME", 1, 0, 0);
  EXPECT_EQ(Row(1), "plain");
}

TEST_F(DisplayFile, MissingFileShowsTheTextThenTheClosingPrompt) {
  S.PAGEBELL = -1;
  // The test compares against the count before the call, so earlier bells do not matter.
  const int bells = win::BellCount();
  Answer({});
  ShowFile("NOCALL", 1, 1, 1);
  EXPECT_EQ(Row(1), "File not found - Please report to sysop!");
  EXPECT_EQ(Attr(1, 1), 0x0C);
  EXPECT_EQ(win::BellCount(), bells + 1);
  EXPECT_EQ(prompts_, std::vector<std::string>{"PRES after 0"});
}

TEST_F(DisplayFile, AwkwardContents) {
  // The length is given because the text holds a NUL, at which a plain literal would end: 3 + 1 +
  // 4 + 2 = 10 bytes.
  std::string text("nul\0byte\r\n", 10);
  text += "LF only\n";
  text += std::string(200, 'w') + "\r\n";  // longer than a row
  text += "cp437 \xB0\xB1\xB2\xDB\r\n";
  text += "\x1b[1;31mred\x1b[0m\r\n";
  text += "@X0Acode @USER@\r\n";
  text += "no end";
  doortest::Write(dir_ / "ODD", text);
  ShowFile("ODD", 0, 0, 0);
  // Only the two ends of the row are compared, which leaves open how the NUL itself is shown.
  EXPECT_EQ(Row(1).substr(0, 3), "nul");
  EXPECT_EQ(Row(1).substr(Row(1).size() - 4), "byte");
  EXPECT_EQ(Row(2), "LF only");
  EXPECT_EQ(Row(3), std::string(80, 'w'));
  // The 200 characters wrap as 80, 80 and 40 over rows 3 to 5, so the next line of the file starts
  // on row 6.
  EXPECT_EQ(Row(5), std::string(40, 'w'));
  EXPECT_EQ(Row(6), "cp437 \xB0\xB1\xB2\xDB");
  EXPECT_EQ(Row(7), "red");
  EXPECT_EQ(Attr(7, 1), 0x0C);  // the window's ANSI interpreter ran the sequence
  EXPECT_EQ(Row(8), "code JOHN DOE");
  // The colour comes from the @X0A code, which itself takes no room on the row.
  EXPECT_EQ(Attr(8, 1), 0x0A);
  EXPECT_EQ(Row(9), "no end");
  // The last line has no line break in the file, yet the cursor ends up on the row below it.
  EXPECT_EQ(CursorRow(), 10);
  // A Ctrl-Z ends the file.
  doortest::Write(dir_ / "CTRLZ", "one\r\n\x1atwo\r\n");
  int err = 0;
  win::WinClear(1, err);
  ShowFile("CTRLZ", 0, 0, 0);
  EXPECT_EQ(Row(1), "one");
  EXPECT_EQ(Row(2), "");
}

}  // namespace
}  // namespace siotest
