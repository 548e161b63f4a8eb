// Data inside the door's texts: a name, a city or the BBS's name with "@"
// in it reaches the caller and the local screen exactly as it stands, in
// the colours around it, and runs no macro; the same texts without "@" are
// what they always were.
#include "driver/platform/strings.h"
#include "fixture.h"
#include "framework/door.h"
#include "sessionio/colors.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"
#include "tests/support/at_data.h"

namespace siotest {
namespace {

using doortest::AtData;

class DataInText : public RemoteTest, public ::testing::WithParamInterface<AtData> {
 protected:
  const std::string& Data() const { return GetParam().data; }
  // The first row of the caller window that starts with `head`, or 0.
  static int RowStarting(const std::string& head) {
    for (int r = 1; r <= 22; ++r) {
      if (Row(r).rfind(head, 0) == 0) return r;
    }
    return 0;
  }
};

// Shown with ShowText, then centred with ShowNoColor: the data between two
// colour codes, every character of it in the first code's colour.
TEST_P(DataInText, ShowsBetweenCodesAsItStands) {
  const std::string& d = Data();
  S.GRAPHICS = 1;
  const ShownText text = "@X0C(" + Literal(d) + "@X0B)";
  EXPECT_EQ(VisibleText(text), "(" + d + ")");
  const std::size_t before = Sent().size();
  ShowText(text, 0, 1, 14);
  CenterNext(text);
  const int centre = (80 - static_cast<int>(d.size()) - 2) / 2;
  EXPECT_EQ(SIO.CENTERCOL, centre);
  ShowNoColor(text, 1);
  const std::string blanks(static_cast<std::size_t>(centre - 1), ' ');  // from column 1
  EXPECT_EQ(Sent().substr(before), "\x1b[1;33;40m\x1b[1;31;40m(" + d + "\x1b[1;36;40m)\r\n" + blanks +
                                       "\x1b[1;31;40m(" + d + "\x1b[1;36;40m)\r\n");
  EXPECT_EQ(Row(1), "(" + d + ")");
  EXPECT_EQ(Row(2), blanks + "(" + d + ")");
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(Attr(1, static_cast<int>(i) + 2), 0x0C) << i;
  EXPECT_EQ(Attr(1, static_cast<int>(d.size()) + 2), 0x0B);
}

// A macro's value is data too: shown once, never cut by the grammar again.
TEST_P(DataInText, MacroValuesAreNotReadAgain) {
  const std::string& d = Data();
  S.USERNAME = d;
  S.FIRSTNAME = d;
  S.BBSNAME = d;
  S.CITY = d;
  S.DATAPHONE = d;
  const std::string city = S.CITY.str(), phone = S.DATAPHONE.str();
  ASSERT_EQ(city.size(), 24u);
  const std::string text = "[@USER@|@FIRSTU@|@BOARDNAME@|@CITY@|@DATAPHONE@]";
  const std::string shown = "[" + d + "|" + d + "|" + d + "|" + city + "|" + phone + "]";
  EXPECT_EQ(VisibleText(text), shown);
  CenterNext("@USER@");
  EXPECT_EQ(SIO.CENTERCOL, (80 - static_cast<int>(d.size())) / 2);
  SIO.CENTERCOL = 0;
  const std::size_t before = Sent().size();
  ShowCodedText(text);
  // Wider than the caller's 79 columns: broken at a blank, nothing else changed.
  EXPECT_EQ(Unwrapped(Sent().substr(before)), shown);
  EXPECT_TRUE(ShownFromARowWrapped(shown)) << Screen();
}

// The chat greeting names the caller and the sysop as their names stand;
// a name with "@WAIT@" in it runs no prompt inside the chat key.
TEST_P(DataInText, ChatGreetingNamesCallerAndSysopAsTheyStand) {
  S.GRAPHICS = 1;
  S.USERNAME = Data();
  S.SYSOPNAME = "SAM @X0C";
  Keys({{0, kF10}, {0, "\x1b"}, {0, "\r"}});
  EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::Returned);
  EXPECT_TRUE(AllKeysUsed());
  const std::string greeting = "Hello, " + Data() + ". This is SAM @X0C. ";
  const int row = RowStarting("Hello, ");
  ASSERT_NE(row, 0) << Screen();
  EXPECT_EQ(Row(row), dos::TrimRight(greeting));
  EXPECT_EQ(Attr(row, static_cast<int>(greeting.size()) - 4), 0x0A) << "all of it in the greeting's colour";
  const std::string sent = Sent();
  EXPECT_NE(sent.find("Sysop started chat at 12:00\r\n\r\n\x1b[1;32;40m" + greeting +
                      "\r\n\r\n\r\n\x1b[1;37;40mSysop ended chat at 12:00"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Press ["), std::string::npos);
}

// An answer typed before a chat is shown again after it as it was typed.
TEST_P(DataInText, AnswerShownAgainAfterAChatAsTyped) {
  S.GRAPHICS = 1;
  std::vector<std::string> keys = Chars(Data());
  for (const std::string& k : {kF10, std::string("\x1b"), std::string("\r")}) keys.push_back(k);
  Type(keys);
  EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::Returned);
  EXPECT_EQ(S.INPUTTEXT, Data());
  const std::string sent = Sent();
  EXPECT_NE(sent.find("Sysop ended chat at 12:00\r\n\r\n\r\n\x1b[1;33;40m? \x1b[1;36;40m" + Data() + "\x1b[1;36;40m\r\n"),
            std::string::npos)
      << sent;
  EXPECT_NE(Screen().find("Sysop ended chat at 12:00\n\n\n? " + Data() + "\n"), std::string::npos) << Screen();
  EXPECT_EQ(sent.find("Press ["), std::string::npos);
}

// F8's words and the framework's closing name the BBS as its name stands.
TEST_P(DataInText, SysopReturnAndClosingNameTheBoardAsItStands) {
  S.GRAPHICS = 1;
  S.BBSNAME = Data();
  S.TRAPCARRIER = 0;
  S.CLOSELINE1 = "";  // the framework's own closing words
  // The port stays open at the end, so that all of it can be read here.
  S.COMPORT = "COM0:";
  Type({kF8});
  EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::ProgramEnd);
  const std::string sent = Sent();
  EXPECT_NE(sent.find("\x1b[1;31;40mSysop requested you return to " + Data() + "...\a\r\n"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("\x1b[1;33;40mReturning you to " + Data() + " \x1b[1;35;40m. . . "), std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Press ["), std::string::npos);
  std::string local;
  for (int r = 1; r <= 22; ++r) local += Row(r) + "\n";
  EXPECT_NE(local.find("Sysop requested you return to " + Data() + "...\n"), std::string::npos) << local;
  EXPECT_NE(local.find("Returning you to " + Data() + " . . . Please wait . . .\n"), std::string::npos) << local;
}

INSTANTIATE_TEST_SUITE_P(Data, DataInText, ::testing::ValuesIn(doortest::AtDataCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Control bytes in data (a stored name retitling the terminal, clearing
// the screen and moving the cursor; a DEL) are shown as '?' on both screens,
// in a literal stretch, a macro's value and the status row; a CP437 byte
// (128 and above) stays.
TEST_F(RemoteTest, ControlBytesOfDataAreShownAsStandIns) {
  const std::string d = "\x1b]2;PWNED\a\x1b[2J\x1b[5;5HJO\x7f" "E\r\n\x82";
  const std::string shown = "?]2;PWNED??[2J?[5;5HJO?E??\x82";
  S.GRAPHICS = 1;
  S.USERNAME = d;
  const std::size_t before = Sent().size();
  ShowText("@X0C(" + Literal(d) + "@X0B)", 0, 1, 14);
  ShowCodedText("[@USER@]");
  const std::string sent = Sent().substr(before);
  EXPECT_NE(sent.find("\x1b[1;31;40m(" + shown + "\x1b[1;36;40m)\r\n[" + shown + "]"), std::string::npos) << sent;
  for (const char* raw : {"\x1b]", "\a", "\x1b[2J", "\x1b[5;5H", "\x7f"})
    EXPECT_EQ(sent.find(raw), std::string::npos) << sent;
  EXPECT_EQ(Row(1), "(" + shown + ")");
  EXPECT_EQ(Row(2), "[" + shown + "]");
  std::string status;  // the two status rows, wherever the name stands
  for (int r = 23; r <= 25; ++r) status += doortest::Row(r) + "\n";
  EXPECT_NE(status.find(") " + shown), std::string::npos) << status;
}

// Literal stretches and coded ones joined: each keeps its own reading, and
// a text joined of coded pieces reads as the one string it makes.
using ShownTextJoins = SessionTest;

TEST_F(ShownTextJoins, EachStretchKeepsItsReading) {
  ASSERT_EQ(S.USERNAME, "JOHN DOE");
  const std::pair<ShownText, std::string> cases[] = {
      {Literal("@X0C") + "@X0CA" + Literal("@@"), "@X0CA@@"},
      {Literal("a@") + Literal("b@") + "@X01c", "a@b@c"},
      {ShownText("x@") + "@y" + Literal("@"), "xy@"},  // coded pieces join into one stretch
      // An "@" left open at a coded stretch's end closes nothing in the data
      // after it, nor takes its first character along.
      {ShownText("<@") + Literal("USER@>"), "<USER@>"},
      {"@X0C" + Literal("") + "d", "d"},
      {Literal(std::string("n\0l", 3)), "n?l"},  // a control byte of data shows as its stand-in
      {ShownText(), ""},
  };
  for (const auto& [text, visible] : cases) EXPECT_EQ(VisibleText(text), visible) << visible;
}

}  // namespace
}  // namespace siotest
