// The byte-level parts of vmodem on their own: the telnet decoder (fed in
// every possible split) and dial-string reduction.
#include <gtest/gtest.h>

#include "tools/vmodem/exchange.h"
#include "tools/vmodem/telnet.h"

namespace vmodem {
namespace {

// Records what the decoder reports as one readable text.
class Recorder : public telnet::Listener {
 public:
  std::string log;
  void OnData(std::string_view bytes) override {
    // Only data events end in a quote, so a closing quote means the last event was data too.
    // Dropping it joins both runs, so "pl" then "ain" logs the same as "plain" in one piece.
    if (log.empty() || log.back() != '"') log += " \"";
    else log.pop_back();
    for (unsigned char c : bytes) log += (c >= 32 && c < 127) ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
    log += '"';
  }
  void OnNegotiation(uint8_t verb, uint8_t option) override {
    log += " neg" + std::to_string(verb) + "/" + std::to_string(option);
  }
  void OnSubnegotiation(std::string_view body, bool truncated) override {
    // The size counts the whole body, option byte included and doubled IACs already reduced to
    // one. The bytes shown stop at four, and "!" marks a body that was cut short.
    log += " sb[" + std::to_string(body.size()) + (truncated ? "!" : "");
    for (unsigned char c : body.substr(0, 4)) log += " " + std::to_string(c);
    log += "]";
  }
  void OnCommand(uint8_t command) override { log += " cmd" + std::to_string(command); }
};

using namespace std::string_literals;

TEST(TelnetDecoder, SameEventsWhereverTheStreamIsSplit) {
  // Option byte plus 300 makes a body of 301, reported as 256 and truncated. The "z" checks that
  // data resumes after the overlong body.
  const std::string big_sb = "\xff\xfa\x2c" + std::string(300, 'x') + "\xff\xf0" "z";
  // A stream holding NUL bytes needs the s suffix, or the string would end at the first one.
  struct Case {
    std::string stream, events;
  } cases[] = {
      {"plain", " \"plain\""},
      {"a\xff\xff" "b", " \"a<255>b\""},
      {"\xff\xfb\x2c" "AT", " neg251/44 \"AT\""},
      {"\xff\xfa\x2c\x01\x00\x00\xff\xff\x00\xff\xf0" "x"s, " sb[6 44 1 0 0] \"x\""},
      {"\xff\xfa\x2c\x05\x09\xff\xf0\xff\xf1" "q", " sb[3 44 5 9] cmd241 \"q\""},
      {big_sb, " sb[256! 44 120 120 120] \"z\""},
      {"\xff\xfd\x01\xff\xfe\x01", " neg253/1 neg254/1"},
  };
  for (const Case& c : cases) {
    // Both ends are included, so one of the two feeds is empty at the first and last cut.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      telnet::Decoder decoder;
      Recorder rec;
      decoder.Feed(std::string_view(c.stream).substr(0, cut), rec);
      decoder.Feed(std::string_view(c.stream).substr(cut), rec);
      EXPECT_EQ(rec.log, c.events) << "split at " << cut;
      EXPECT_FALSE(decoder.InSubnegotiation());
    }
  }
}

TEST(TelnetDecoder, KnowsWhenCutOffInsideASubnegotiation) {
  telnet::Decoder decoder;
  Recorder rec;
  // No IAC SE follows, so nothing may be reported yet.
  decoder.Feed("\xff\xfa\x2c\x01\x00", rec);
  EXPECT_TRUE(decoder.InSubnegotiation());
  EXPECT_EQ(rec.log, "");
}

TEST(TelnetEncoder, DoublesIacInDataAndSubnegotiation) {
  std::string out;
  telnet::AppendEscaped(out, "a\xff" "b");
  EXPECT_EQ(out, "a\xff\xff" "b");
  out.clear();
  // The explicit length keeps the zero bytes. Command 101 goes out as 0x65, and only the 0xff in
  // the value is doubled.
  telnet::AppendComPort(out, 101, std::string("\x00\x00\xff\x00", 4));
  EXPECT_EQ(out, std::string("\xff\xfa\x2c\x65\x00\x00\xff\xff\x00\xff\xf0", 11));
}

// An empty string gives an empty number, which is distinct from nullopt for refused text.
TEST(DialDigits, PunctuationDroppedOthersRefused) {
  struct Case {
    const char* text;
    std::optional<std::string> digits;
  } cases[] = {
      {"T555-1234", "5551234"},
      {"P (030) 123_45 67", "0301234567"},
      {"9,,555.1234;", "95551234"},
      {"W*70#1234", "*70#1234"},
      {"T555X", std::nullopt},
      {"S=1", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DialDigits(c.text), c.digits) << c.text;
}

}  // namespace
}  // namespace vmodem
