// The caller's instructions in the README, the manual page and the demo:
// the caller's terminal must send Enter as CR alone (a modem ends a command
// at the CR and takes a byte after it while it dials, an LF of CR LF
// included, as a key that aborts the call), and miniterm must pass the
// door's code page 437 screens through unfiltered.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace {

std::string Source(const std::string& rel) {
  const std::string text = doortest::Read(std::string(VERIDIAL_SOURCE_DIR) + "/" + rel);
  // troff writes a minus as "\-".
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST(CallerInstructions, EnterSendsCrAloneAndMinitermPassesCodePage437) {
  for (const char* file : {"README.md", "man/vmodem.1", "scripts/demo"}) {
    SCOPED_TRACE(file);
    const std::string text = Source(file);
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\bnc( -[A-Za-z]+)* 127\.0\.0\.1)")))
        << "nc sends LF or CR LF for Enter";
    int socats = 0, miniterms = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("socat -,") != std::string::npos) {
        ++socats;
        EXPECT_NE(line.find("socat -,raw,echo=0"), std::string::npos) << line;
      }
      if (line.find("serial.tools.miniterm") == std::string::npos) continue;
      ++miniterms;
      EXPECT_NE(line.find("--encoding cp437 --filter direct"), std::string::npos) << line;
      EXPECT_NE(line.find("--eol CR "), std::string::npos) << line;
    }
    EXPECT_GT(socats, 0) << "no socat line";
    EXPECT_GT(miniterms, 0) << "no miniterm line";
  }
}

}  // namespace
