// The sample files a sysop starts from: the door configuration reads as its
// comments say, the display files show as they should.
#include <filesystem>

#include "framework/door.h"
#include "sessionio/macros.h"
#include "tests/app/app_fixture.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = fs::path(VERIDIAL_SOURCE_DIR) / "samples";

// The framework's four lines, then the items in the order the door reads
// them, with the item grammar of the door: the comments behind the quoted
// items are not part of them.
TEST(Samples, DoorConfigurationReadsAsItsCommentsSay) {
  dos::TextFile f;
  f.Open((kSamples / "DOOR.CFG").string(), dos::TextFile::Mode::Read);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(f.ReadLine());
  for (int i = 0; i < 10; ++i) got.push_back(f.ReadItem());
  EXPECT_EQ(got, (std::vector<std::string>{"/srv/bbs/gap/DOOR.SYS", "The Demo BBS", "Pat", "Sysop", "CALLERS.LOG",
                                           "GAP", "/srv/bbs/gap", "312", "1", "N", "Y", "-", "10", "20"}));
}

// The telnet BBS's sample: its line 1 names a DOOR32.SYS, read by its name.
TEST(Samples, Door32ConfigurationReadsAsItsCommentsSay) {
  dos::TextFile f;
  f.Open((kSamples / "DOOR32.CFG").string(), dos::TextFile::Mode::Read);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(f.ReadLine());
  for (int i = 0; i < 10; ++i) got.push_back(f.ReadItem());
  EXPECT_EQ(got, (std::vector<std::string>{"/srv/bbs/node1/door32.sys", "The Demo BBS", "Pat", "Sysop", "CALLERS.LOG",
                                           "MYSTIC", "/srv/bbs/data", "312", "1", "N", "Y", "-", "10", "20"}));
  EXPECT_EQ(DropTypeFromName(got[0]), "DOOR32");
}

TEST_F(LocalApp, DisplayFilesShowTheirTextWithTheBoardsName) {
  for (const char* name : {"WELCOME", "WELCOMEG.", "NOCALL", "goodbye"}) fs::copy_file(kSamples / name, name);
  struct Case {
    const char* file;
    float graphics;
    std::vector<std::pair<int, std::string>> rows;  // row, its text
  } cases[] = {
      {"WELCOME", 0, {{1, "            Callback verification on Test BBS"},
                      {8, "    3. When your modem rings, type ATA in your terminal program."}}},
      {"WELCOME", 1,
       {{1, "      \xc9" + std::string(64, '\xcd') + "\xbb"},
        {2, "      \xba  Callback verification of the number you call from             \xba"}}},
      {"NOCALL", 1, {{1, "  Callbacks are made to numbers in the board's own area code only."}}},
      {"goodbye", 0, {{2, "  Thank you, John: your number is verified."}}},
  };
  S.FIRSTNAME = "JOHN";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int err = 0;
    win::WinClear(1, err);
    S.GRAPHICS = c.graphics;
    ShowFile(c.file, 1, 0, 0);
    for (const auto& [row, text] : c.rows) EXPECT_EQ(doortest::Row(row), text);
    EXPECT_EQ(siotest::Screen().find("File not found"), std::string::npos);
  }
}

}  // namespace
}  // namespace apptest
