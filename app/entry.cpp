// The number entry: area code, exchange and last four digits, the
// long-distance refusal, the codes that are never dialled back and the
// in-area long-distance question.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "app/app.h"
#include "driver/platform/program.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"

namespace {

constexpr char kGuide3[] = "                             <--->";
constexpr char kGuide4[] = "                             <---->";

// Codes a callback must never reach: emergency, crisis and the other
// service codes (N11, 988) and premium-rate numbers; and any code that
// starts with 0 (the operator) or 1 (the long-distance prefix, 011 the
// international one), which no area code or exchange does.
constexpr std::array<std::string_view, 11> kNeverDialled = {
    "211", "311", "411", "511", "611", "711", "811", "911", "988", "900", "976"};

bool NeverDialled(const std::string& code) {
  if (!code.empty() && (code[0] == '0' || code[0] == '1')) return true;
  return std::find(kNeverDialled.begin(), kNeverDialled.end(), code) != kNeverDialled.end();
}

// 988 reaches the crisis line as a seven-digit local dial only; dialled
// with its area code it is an ordinary exchange.
bool NeverDialledExchange(const std::string& prefix) {
  if (prefix == "988") return DialledAsSevenDigits("");
  return NeverDialled(prefix);
}

// One field: its guide, digits only, at most `width` of them.
std::string ReadField(const char* guide, const char* prompt, int width) {
  ShowText(guide, {.colour = kWhite, .breaks = 1});
  InputLine(prompt, 0, width, 14, {.chars = "1234567890"});
  return S.INPUTTEXT;
}

// A number outside the local area where long distance is not allowed: the
// caller goes back to the BBS, nothing is logged and the line stays up.
[[noreturn]] void RefuseLongDistance() {
  NewLines(2);
  ShowText("@X01SORRY @X02(@X05" + S.AREACODE + "@X02)@X0E Is a long Distance @X0CCALL@X02 in the @X0E" +
               Literal(S.LOCALAREA) + "@X0B Area Code @X0A ", {.colour = kYellow, .breaks = 1});
  ShowFile("NOCALL", 1, 1, 1);
  LogRefusal("long distance", S.AREACODE);
  ShowCredits();
  WaitSent();  // the caller reads it before the port is let go
  dos::EndProgram();
}

}  // namespace

void EnterNumber(std::string& ldflag) {
  NewLines(2);
  ldflag.clear();
  ShowText("Please enter your number you are calling from.", {.colour = kYellow, .breaks = 1});
  NewLines(2);
  // The order of the area-code tests matters: a forbidden code outside the
  // local area is refused as long distance, not asked again.
  // The never-call list is asked at the field that completes an entry.
  A.STAGE = "area code";
  for (;;) {
    S.AREACODE = ReadField(kGuide3, "                  Area code : ", 3);
    if (S.AREACODE.size() < 3) continue;
    if (S.ALLOWLD == "N" && S.AREACODE != S.LOCALAREA) RefuseLongDistance();
    if (NeverDialled(S.AREACODE)) LogForbiddenCode(S.AREACODE);
    else if (!OnNeverCallList(S.AREACODE)) break;
  }
  A.STAGE = "exchange";
  for (;;) {
    S.PREFIX = ReadField(kGuide3, "          Prefix (exchange) : ", 3);
    if (S.PREFIX.size() < 3) continue;
    if (NeverDialledExchange(S.PREFIX)) LogForbiddenCode(S.AREACODE + "-" + S.PREFIX);
    else if (!OnNeverCallList(S.AREACODE + S.PREFIX)) break;
  }
  A.STAGE = "last four digits";
  do {
    S.SUFFIX = ReadField(kGuide4, "  Suffix (last four Digits) : ", 4);
  } while (S.SUFFIX.size() < 4 || OnNeverCallList(S.AREACODE + S.PREFIX + S.SUFFIX));
  NewLines(2);
  A.STAGE = "long distance question";
  if (S.ASKLD == "Y" && S.AREACODE == S.LOCALAREA) {
    InputLine("@X02Is @X02(@X05" + S.AREACODE + "@X06-@X05" + S.PREFIX + "@X06-@X05" + S.SUFFIX +
                  "@X02)@X02 a long Distance @X0CCALL@X02 in the @X0E" + Literal(S.LOCALAREA) +
                  "@X0B Area Code @X0A(Y/N) ",
              0, 1, 14, {.chars = "YNyn"});
    if (S.INPUTTEXT == "Y" || S.INPUTTEXT == "y") ldflag = "Y";
  }
  NewLines(1);
}
