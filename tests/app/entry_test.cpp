// The number entry: the three fields, what they accept, the codes asked
// again, the long-distance refusal and the in-area long-distance question.
#include <algorithm>

#include "tests/app/app_fixture.h"
#include "tests/support/at_data.h"
#include "tests/support/env.h"

namespace apptest {
namespace {

using siotest::Ending;
using siotest::Outcome;

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

struct EntryCase {
  std::string name;
  std::string keys;
  Ending ending = Ending::Returned;
  std::string area, prefix, suffix;
  std::size_t areaAsks = 1, prefixAsks = 1, suffixAsks = 1;
  std::string localArea = "312", allowLd = "Y", askLd = "N";
  std::string ldflag;
  const char* localDigits = nullptr;  // VERIDIAL_LOCAL_DIGITS, unset when null
};

// Named in test listings by its name.
inline void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

std::vector<EntryCase> EntryCases() {
  std::vector<EntryCase> cases = {
      {"two digits are asked again", "12\r312\r555\r0123\r", Ending::Returned, "312", "555", "0123", 2},
      {"a fourth digit cannot be typed", "3124\r5556\r01234\r", Ending::Returned, "312", "555", "0123"},
      {"letters and punctuation are not taken", "3a1-2\r5x5 5\r0(1)23\r", Ending::Returned, "312", "555",
       "0123"},
      {"a short exchange is asked again", "312\r55\r555\r0123\r", Ending::Returned, "312", "555", "0123", 1,
       2},
      {"a short suffix is asked again", "312\r555\r012\r\r0123\r", Ending::Returned, "312", "555", "0123", 1,
       1, 3},
      {"long distance allowed: 213 outside 312 is taken", "213\r555\r0123\r", Ending::Returned, "213", "555",
       "0123"},
      {"long distance refused: 213 outside 312 ends the session", "213\r ", Ending::ProgramEnd, "213", "", "",
       1, 0, 0, "312", "N"},
      {"900 inside a local area 900 is asked again", "900\r901\r ", Ending::ProgramEnd, "901", "", "", 2, 0, 0,
       "900", "N"},
      {"a forbidden code outside the area is refused as long distance", "911\r ", Ending::ProgramEnd, "911",
       "", "", 1, 0, 0, "312", "N"},
      {"in-area number said to be long distance", "312\r555\r0123\ry\r", Ending::Returned, "312", "555", "0123",
       1, 1, 1, "312", "Y", "Y", "Y"},
      {"in-area number said not to be", "312\r555\r0123\rN\r", Ending::Returned, "312", "555", "0123", 1, 1, 1,
       "312", "Y", "Y", ""},
      {"in-area question answered with Enter", "312\r555\r0123\r\r", Ending::Returned, "312", "555", "0123", 1,
       1, 1, "312", "Y", "Y", ""},
      // Had the question been asked, the keys would run out and the keyboard
      // time-out would end the session.
      {"no question outside the area", "213\r555\r0123\r", Ending::Returned, "213", "555", "0123", 1, 1, 1,
       "312", "Y", "Y", ""},
      {"no question without ASKLD", "312\r555\r0123\r", Ending::Returned, "312", "555", "0123", 1, 1, 1, "312",
       "Y", "N", ""},
  };
  // Emergency, crisis, service and premium codes: asked again, silently, in
  // either position.
  for (const char* code : {"211", "311", "411", "511", "611", "711", "811", "911", "988", "900", "976"}) {
    cases.push_back({std::string("area code ") + code + " is asked again",
                     std::string(code) + "\r312\r555\r0123\r", Ending::Returned, "312", "555", "0123", 2});
    cases.push_back({std::string("exchange ") + code + " is asked again",
                     std::string("312\r") + code + "\r555\r0123\r", Ending::Returned, "312", "555", "0123", 1,
                     2});
  }
  // No area code or exchange starts with 0 (the operator) or 1 (011 is the
  // international prefix): asked again, silently, in either position.
  for (const char* code : {"011", "000", "099", "100", "123", "199"}) {
    cases.push_back({std::string("area code ") + code + " is asked again",
                     std::string(code) + "\r312\r555\r0123\r", Ending::Returned, "312", "555", "0123", 2});
    cases.push_back({std::string("exchange ") + code + " is asked again",
                     std::string("312\r") + code + "\r555\r0123\r", Ending::Returned, "312", "555", "0123", 1,
                     2});
  }
  // 988 is the crisis line only as a seven-digit local dial (above);
  // dialled with its area code it is an ordinary exchange.
  cases.push_back({"exchange 988 of another area is taken", "213\r988\r0123\r", Ending::Returned, "213", "988",
                   "0123"});
  EntryCase tenDigits{"exchange 988 dialled with ten digits is taken", "312\r988\r0123\r", Ending::Returned,
                      "312", "988", "0123"};
  tenDigits.localDigits = "10";
  cases.push_back(tenDigits);
  EntryCase sevenDigits{"exchange 988 dialled with seven digits is asked again", "312\r988\r555\r0123\r",
                        Ending::Returned, "312", "555", "0123", 1, 2};
  sevenDigits.localDigits = "7";
  cases.push_back(sevenDigits);
  return cases;
}

class Entry : public LocalApp, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, FieldsAndTheirChecks) {
  const EntryCase& c = GetParam();
  S.LOCALAREA = c.localArea;
  S.ALLOWLD = c.allowLd;
  S.ASKLD = c.askLd;
  std::string ldflag = "Y";  // what an earlier entry may have left
  {
    const doortest::ScopedEnv digits("VERIDIAL_LOCAL_DIGITS",
                                     c.localDigits ? std::optional<std::string>(c.localDigits) : std::nullopt);
    Type(Chars(c.keys));
    EXPECT_EQ(Outcome([&] { EnterNumber(ldflag); }), c.ending);
  }
  EXPECT_TRUE(AllKeysUsed());
  EXPECT_EQ(S.AREACODE, c.area);
  const std::string screen = siotest::Screen();
  EXPECT_EQ(Count(screen, "                  Area code :"), c.areaAsks) << screen;
  EXPECT_EQ(Count(screen, "          Prefix (exchange) :"), c.prefixAsks) << screen;
  EXPECT_EQ(Count(screen, "  Suffix (last four Digits) :"), c.suffixAsks) << screen;
  // Asked again means: the guide and the prompt again, nothing else.
  EXPECT_EQ(Count(screen, "<--->"), c.areaAsks + c.prefixAsks) << screen;
  if (c.ending == Ending::Returned) {
    EXPECT_EQ(S.PREFIX, c.prefix);
    EXPECT_EQ(S.SUFFIX, c.suffix);
    EXPECT_EQ(ldflag, c.ldflag);
    EXPECT_EQ(Count(screen, "a long Distance CALL in the 312 Area Code (Y/N)"), c.askLd == "Y" && c.area == "312")
        << screen;
  } else {
    EXPECT_NE(screen.find("SORRY (" + c.area + ") Is a long Distance CALL in the " + c.localArea +
                          " Area Code"),
              std::string::npos)
        << screen;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Entry, ::testing::ValuesIn(EntryCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                           return n;
                         });

TEST_F(LocalApp, EntryStartsWithItsRequestAndTypingStartsInColumn31) {
  Type(Chars("312\r"));
  std::string ldflag;
  Outcome([&] { EnterNumber(ldflag); });
  EXPECT_EQ(doortest::Row(3), "Please enter your number you are calling from.");
  EXPECT_EQ(doortest::Attr(3, 1), win::ColorAttr(14, 0));
  EXPECT_EQ(doortest::Row(6), "                             <--->");
  EXPECT_EQ(doortest::Attr(6, 30), win::ColorAttr(15, 0));
  EXPECT_EQ(doortest::Row(7), "                  Area code : 312");
  EXPECT_EQ(doortest::Attr(7, 19), win::ColorAttr(14, 0));
  EXPECT_EQ(doortest::Attr(7, 31), win::ColorAttr(11, 0));  // the caller's typing
  EXPECT_EQ(doortest::Row(8), "                             <--->");
}

// A remote caller's number entry ended by the long-distance refusal.
class RemoteRefusal : public RemoteApp {
 protected:
  // The caller types 213 outside the local area, where long distance is
  // refused; the sysop presses a key at the closing prompt. Returns what
  // the caller received.
  std::string Refused() {
    S.GRAPHICS = 1;
    S.ALLOWLD = "N";
    doortest::Write("NOCALL", "No long distance, please.\r\n");
    std::string ldflag;
    const std::size_t before = Sent().size();
    Caller("213\r");
    bool pressed = false;
    win::SetLocalKeySource([&]() -> std::string {
      if (pressed || siotest::Screen().find("Press [ANY KEY]") == std::string::npos) return {};
      pressed = true;
      return " ";
    });
    EXPECT_EQ(Outcome([&] { EnterNumber(ldflag); }), Ending::ProgramEnd);
    win::SetLocalKeySource(nullptr);  // it sees `pressed`, which ends here
    return Sent().substr(before);
  }
};

// The refusal, as the caller's terminal receives it.
TEST_F(RemoteRefusal, LongDistanceRefusalGoesBackToTheBbsWithoutHangingUp) {
  const std::string sent = Refused();
  EXPECT_NE(sent.find("\r\n\r\n\x1b[1;33;40m\x1b[0;34;40mSORRY \x1b[0;32;40m(\x1b[0;35;40m213\x1b[0;32;40m)"
                      "\x1b[1;33;40m Is a long Distance \x1b[1;31;40mCALL\x1b[0;32;40m in the \x1b[1;33;40m312"
                      "\x1b[1;36;40m Area Code \x1b[1;32;40m \r\nNo long distance, please.\r\n"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("\x1b[1;34;40mVeridial.\x1b[0;37;40m \x1b[1;32;40m(\x1b[1;31;40m1.9a1 "), std::string::npos)
      << sent;
  // The copyright line in the rainbow from colour 10: 14, 12, 13, 9, 11.
  EXPECT_NE(sent.find("\x1b[1;33;40mC\x1b[1;31;40mo\x1b[1;35;40mp\x1b[1;34;40my\x1b[1;36;40mr"),
            std::string::npos)
      << sent;
  EXPECT_EQ(LogText(), "");  // nothing logged
  EXPECT_TRUE(dev_->dtr);    // the line stays up for the BBS
  int sentCount = 0, waiting = 1, err = 0;
  com::ComTxStatus(1, sentCount, waiting, err);
  EXPECT_EQ(waiting, 0) << "the refusal reached the caller before the end";
}

// The local area code is the sysop's setting, shown as data: the refusal
// names it as it stands.
class RefusalArea : public RemoteRefusal, public ::testing::WithParamInterface<doortest::AtData> {};

TEST_P(RefusalArea, NamesTheLocalAreaAsItStands) {
  S.LOCALAREA = GetParam().data;
  // A long one is broken at a blank for the caller's 79 columns.
  const std::string sent = siotest::Unwrapped(Refused());
  EXPECT_NE(sent.find("\x1b[0;32;40m in the \x1b[1;33;40m" + S.LOCALAREA +
                      "\x1b[1;36;40m Area Code \x1b[1;32;40m  No long distance, please. "),
            std::string::npos)
      << sent;
  EXPECT_TRUE(siotest::ShownFromARowWrapped("SORRY (213) Is a long Distance CALL in the " + S.LOCALAREA + " Area Code"))
      << siotest::Screen();
}

INSTANTIATE_TEST_SUITE_P(Data, RefusalArea, ::testing::ValuesIn(doortest::AtDataCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace apptest
