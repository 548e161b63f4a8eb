// The caller's instructions in the README, the manual page and the demo:
// nc must send CR LF (a modem ends a command at the CR, so with a bare LF
// the ATDT is only echoed), and miniterm must pass the door's code page 437
// screens through unfiltered.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string Source(const std::string& rel) {
  std::ifstream f(std::string(VERIDIAL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  // troff writes a minus as "\-".
  return std::regex_replace(s.str(), std::regex(R"(\\-)"), "-");
}

TEST(CallerInstructions, NcSendsCrLfAndMinitermPassesCodePage437) {
  for (const char* file : {"README.md", "man/vmodem.1", "scripts/demo"}) {
    SCOPED_TRACE(file);
    const std::string text = Source(file);
    const std::regex nc(R"(\bnc( -[A-Za-z]+)* 127\.0\.0\.1)");
    int calls = 0;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), nc); m != std::sregex_iterator(); ++m) {
      ++calls;
      EXPECT_NE(m->str().find(" -C"), std::string::npos) << m->str();
    }
    EXPECT_GT(calls, 0) << "no nc line";
    std::istringstream lines(text);
    int miniterms = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("serial.tools.miniterm") == std::string::npos) continue;
      ++miniterms;
      EXPECT_NE(line.find("--encoding cp437 --filter direct"), std::string::npos) << line;
    }
    EXPECT_GT(miniterms, 0) << "no miniterm line";
  }
}

}  // namespace
