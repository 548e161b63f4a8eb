// vericonv on a real terminal (tmux, 80 x 25, UTF-8): the framed picture and
// the plain lines at their rows.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

using doortest::RunProgram;

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Terminal, ShowsTheFramedBannerAndTheMessages) {
  if (!RunProgram({"tmux", "-V"})) VERIDIAL_SKIP() << "tmux is not installed";

  std::string tmpl = (fs::temp_directory_path() / "vericonv-tty-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  std::ofstream(dir / "VERIDIAL.NUM", std::ios::binary) << "5551234567\r\n5559876543\r\n";

  // A server of our own; the session tells us through wait-for when the
  // program has ended, then keeps the pane open for the capture.
  const std::string socket = "vericonv-test-" + std::to_string(getpid());
  const std::string signal = "vericonv-done";
  const std::string command = "cd '" + dir.string() + "' && LANG=C.UTF-8 '" VERIDIAL_BIN_DIR "/vericonv'; tmux -L " +
                              socket + " wait-for -S " + signal + "; sleep 60";
  ASSERT_TRUE(RunProgram({"tmux", "-u", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25",
                          command}));
  bool ended = RunProgram({"timeout", "30", "tmux", "-L", socket, "wait-for", signal});
  std::string picture;
  bool captured = RunProgram({"tmux", "-u", "-L", socket, "capture-pane", "-p"}, &picture);
  RunProgram({"tmux", "-L", socket, "kill-server"});
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(ended) << "vericonv did not end within 30 seconds";
  ASSERT_TRUE(captured);

  std::vector<std::string> rows;
  std::istringstream in(picture);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  rows.resize(25);

  const std::string bars = Repeat("═", 67);
  const std::string blanks(67, ' ');
  // The banner's first line (the background only) stands at row 3; the
  // frame follows from row 4, every line three columns from the left edge.
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], "   ╔" + bars + "╗");
  EXPECT_EQ(rows[4], "   ║" + std::string(18, ' ') + "Veridial Converter 1.0" + std::string(27, ' ') + "║");
  EXPECT_EQ(rows[5], "   ║" + blanks + "║");
  EXPECT_EQ(rows[6], "   ║         Veridial BBS support line (000) 000-0000 - 14.4k          ║");
  EXPECT_EQ(rows[7], "   ║      Written by the Veridial developers - Copyright (c) 1993      ║");
  EXPECT_EQ(rows[8], "   ╚" + bars + "╝");
  EXPECT_EQ(rows[12], "Backing up VERIDIAL.NUM");
  EXPECT_EQ(rows[14], "Converting 5559876543");
  EXPECT_EQ(rows[16], "OLD File saved as VERIDIAL.TMP");
}

}  // namespace
