// Installation as a sysop does it: the programs, their manual pages (which
// render as man shows them, with the sections a manual page has) and the
// sample files, under the prefix given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

// Reads the bytes unchanged, with no line-end conversion; a file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(Install, ProgramsManualPagesAndSamples) {
  if (std::system("command -v man >/dev/null 2>&1") != 0) VERIDIAL_SKIP() << "man is not installed";
  // The process id keeps test processes running at the same time out of each other's directory. A
  // leftover tree under a reused id is removed first, since a stale file would show up in the
  // exact list below.
  const fs::path prefix = fs::temp_directory_path() / ("veridial-install-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  ASSERT_TRUE(doortest::RunProgram({"cmake", "--install", VERIDIAL_BIN_DIR, "--prefix", prefix.string()}));
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), prefix).string());
  // Directory iteration has no specified order. The sort is by byte, so capitals come first and
  // "goodbye" ends the list.
  std::sort(files.begin(), files.end());
  // Whole-list equality fails on an extra file as well as on a missing one. The list is taken
  // before man.out and man.err are written under the same prefix.
  EXPECT_EQ(files, (std::vector<std::string>{"bin/vericonv", "bin/veridial", "bin/vmodem",
                                             "share/man/man1/vericonv.1", "share/man/man1/veridial.1",
                                             "share/man/man1/vmodem.1", "share/veridial/DOOR.CFG", "share/veridial/DOOR32.CFG",
                                             "share/veridial/NOCALL", "share/veridial/WELCOME",
                                             "share/veridial/WELCOMEG.", "share/veridial/goodbye"}));
  for (const char* sample : {"DOOR.CFG", "DOOR32.CFG", "NOCALL", "WELCOME", "WELCOMEG.", "goodbye"}) {
    EXPECT_EQ(ReadAll(prefix / "share/veridial" / sample),
              ReadAll(fs::path(VERIDIAL_SOURCE_DIR) / "samples" / sample))
        << sample;
  }
  std::string version;
  EXPECT_TRUE(doortest::RunProgram({(prefix / "bin/veridial").string(), "--version"}, &version));
  EXPECT_EQ(version, "veridial " VERIDIAL_VERSION "\n");

  const std::vector<std::string> sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                             "FILES",       "EXIT STATUS", "EXAMPLES", "SEE ALSO"};
  for (const char* page : {"veridial", "vericonv", "vmodem"}) {
    SCOPED_TRACE(page);
    const fs::path file = prefix / "share/man/man1" / (std::string(page) + ".1");
    // man's own warnings go to standard error: there must be none.
    const std::string out = (prefix / "man.out").string(), err = (prefix / "man.err").string();
    // The fixed width and locale keep the rendering independent of the tester's terminal; -l takes
    // the page from the given path, not from the manual search path.
    const std::string cmd = "MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l " + file.string() + " >" + out +
                            " 2>" + err;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadAll(err), "");
    const std::string text = ReadAll(out);
    std::size_t at = 0;
    for (const std::string& s : sections) {
      // The newlines on both sides accept only a heading alone on an unindented line. Starting at
      // the previous match enforces the order: SYNOPSIS is sought from where NAME was found. A
      // missing heading leaves the position alone, so the later ones are still checked.
      const auto found = text.find("\n" + s + "\n", at);
      EXPECT_NE(found, std::string::npos) << s << " (in order)";
      if (found != std::string::npos) at = found;
    }
  }
  // Each page overwrites man.out, so it now holds the last one in the list, vmodem.
  EXPECT_NE(ReadAll(prefix / "man.out").find("VMODEM(1)"), std::string::npos);
  fs::remove_all(prefix);
}

}  // namespace
