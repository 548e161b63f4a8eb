// The sysop tries the door (veridial --try) on a real terminal (tmux): a
// whole local verification on a GAP board whose files are compared byte for
// byte afterwards; the screen shows what would have changed, and the
// private copies are gone. And the duplicate refusal without the other
// account's name (HIDENAME).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/skip.h"
#include "tests/support/tmux.h"

namespace fs = std::filesystem;
using doortest::Tmux;

namespace {

void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

using doortest::Snapshot;

class TryOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("veridial-try-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "board" / "gap");
    fs::create_directories(dir_ / "door");
    fs::create_directories(dir_ / "tmp");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "door").c_str(), 0755);
    const std::string gap = (dir_ / "board" / "gap").string();
    // The drop file is the BBS's door.sys (52 lines: the note of line 50 too).
    Put(dir_ / "door" / "DOOR.CFG", gap + "/DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\n" + gap +
                                        "/CALLERS.LOG\r\nGAP\r\n" + gap + "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n");
    ::chmod((dir_ / "door" / "DOOR.CFG").c_str(), 0644);
    std::string doorSys;
    for (int i = 1; i <= 52; ++i) {
      const char* fixed[] = {"COM1:", "9600", "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL",
                             "312 555-2000", "312 555-2001", "SECRET", "10"};
      doorSys += (i <= 15 ? std::string(fixed[i - 1]) : "line " + std::to_string(i)) + "\r\n";
    }
    Put(dir_ / "board" / "gap" / "DOOR.SYS", doorSys);
    Put(dir_ / "board" / "gap" / "CALLERS.LOG", "an earlier caller\r\n");
    Put(dir_ / "door" / "VERIDIAL.NUM", "\"3125550000\",\"ANN LEE\"\r\n");
    // The sysop's control files, each of which a real session would write or read.
    Put(dir_ / "door" / "VERIDIAL.LOG", "");
    Put(dir_ / "door" / "VERIDIAL.NEV", "900\r\n");
    Put(dir_ / "door" / "VERIDIAL.DIA", "");
    for (const char* f : {"WELCOME", "NOCALL", "goodbye"})
      fs::copy_file(fs::path(VERIDIAL_SOURCE_DIR) / "samples" / f, dir_ / "door" / f);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // --try with `options` on a terminal, logged on, at the welcome screen.
  std::unique_ptr<Tmux> Try(const std::string& options) {
    auto t = std::make_unique<Tmux>("cd " + (dir_ / "door").string() + " && TMPDIR=" + (dir_ / "tmp").string() +
                                    " VERIDIAL_LOCAL_PASSWORD=secret exec " VERIDIAL_BIN_DIR "/veridial --try DOOR.CFG " +
                                    options);
    EXPECT_TRUE(t->Started());
    EXPECT_TRUE(t->WaitForText("Please enter your full complete name")) << t->Capture();
    t->Keys("'john doe' Enter y Enter");
    EXPECT_TRUE(t->WaitForText("Press [ANY KEY] to continue:")) << t->Capture();
    return t;
  }
  // `words` after veridial, run in the door's directory on a terminal:
  // logged on as John Doe and past the welcome screens (the welcome file
  // missing to the door with `welcomeMissing`), at the area code's prompt.
  std::unique_ptr<Tmux> AtTheAreaCode(const std::string& words, bool welcomeMissing = false) {
    auto t = std::make_unique<Tmux>("cd " + (dir_ / "door").string() + " && TMPDIR=" + (dir_ / "tmp").string() +
                                    " exec " VERIDIAL_BIN_DIR "/veridial " + words);
    EXPECT_TRUE(t->Started());
    EXPECT_TRUE(t->WaitForText("Please enter your full complete name")) << t->Capture();
    t->Keys("'john doe' Enter y Enter");
    EXPECT_TRUE(t->WaitForText("Press [ANY KEY] to continue:")) << t->Capture();
    t->Keys("Space");
    EXPECT_TRUE(t->WaitForText(welcomeMissing ? "File not found - Please report to sysop!"
                                              : "Callback verification on The Test BBS"))
        << t->Capture();
    t->Keys("Space");
    EXPECT_TRUE(t->WaitForText("Area code :")) << t->Capture();
    return t;
  }
  // From the welcome screen to the password prompt of the second start-up,
  // for the number `number` (area code, exchange, last four digits).
  void UpToThePassword(Tmux& t, const std::string& number) {
    t.Keys("Space");
    ASSERT_TRUE(t.WaitForText("Callback verification on The Test BBS")) << t.Capture();
    t.Keys("Space");
    ASSERT_TRUE(t.WaitForText("Area code :")) << t.Capture();
    t.Keys(number);
    ASSERT_TRUE(t.WaitForText("(C)ontinue with callback?")) << t.Capture();
    t.Keys("c Enter");
    // The second start-up asks the log-on again, as a local session does.
    ASSERT_TRUE(t.WaitForText("Please enter your full complete name", 60)) << t.Capture();
    t.Keys("'john doe' Enter y Enter");
    ASSERT_TRUE(t.WaitForText("What is your password?")) << t.Capture();
  }
  fs::path dir_;
};

TEST_F(TryOut, ChangesNothingAndShowsWhatWouldChange) {
  const auto before = Snapshot(dir_ / "board");
  const auto doorBefore = Snapshot(dir_ / "door");
  auto tp = Try("MAXDIALS=3");
  Tmux& t = *tp;
  // The copies exist while the session runs, in a directory of the sysop's alone.
  int privateDirs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    ++privateDirs;
  }
  EXPECT_EQ(privateDirs, 1);
  UpToThePassword(t, "312 Enter 555 Enter 2000 Enter");
  t.Keys("secret Enter");
  ASSERT_TRUE(t.WaitForText("The copies in ", 60)) << t.CaptureWithHistory();
  const std::string report = t.CaptureWithHistory();
  const std::string gap = (dir_ / "board" / "gap").string();
  for (const std::string& line : std::vector<std::string>{
       std::string("What the session would have changed (only the copies were written):"),
        "  " + gap + "/DOOR.SYS (the BBS's door.sys): would change", "      line 13: \"312 555-2001\" -> \"(312)555-2000\"",
        "      line 15: \"10\" -> \"20\"", "      line 50: \"line 50\" -> \"(312)555-2000 VERIDIAL \"",
        "  " + gap + "/CALLERS.LOG (the caller log): would change",
        "      line 6 added: OLD LEVEL 10 NEW LEVEL 20",
        "  " + (dir_ / "door" / "VERIDIAL.NUM").string() + ": would change",
        "      line 2 added: \"3125552000\",\"JOHN DOE\""}) {
    EXPECT_NE(report.find(line + "\n"), std::string::npos) << line << "\n" << report;
  }
  // Nothing of the BBS's and nothing of the door's directory was written.
  EXPECT_EQ(Snapshot(dir_ / "board"), before);
  EXPECT_EQ(Snapshot(dir_ / "door"), doorBefore);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the copies were left";
}

// The callback's second start-up reads the command line again: the refusal
// log it names is still the copy when four wrong passwords are logged.
TEST_F(TryOut, SecondStartUpKeepsToTheCopies) {
  const std::string gap = (dir_ / "board" / "gap").string();
  Put(dir_ / "board" / "gap" / "REFUSALS.LOG", "");
  const auto before = Snapshot(dir_ / "board");
  auto tp = Try("REFUSALS=" + gap + "/REFUSALS.LOG");
  Tmux& t = *tp;
  UpToThePassword(t, "312 Enter 555 Enter 2000 Enter");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(t.WaitForText("What is your password?")) << t.Capture();
    t.Keys("wrong Enter");
  }
  ASSERT_TRUE(t.WaitForText("The copies in ", 60)) << t.CaptureWithHistory();
  const std::string report = t.CaptureWithHistory();
  EXPECT_NE(report.find("  " + gap + "/REFUSALS.LOG (the refusal log): would change\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"312-555-2000\",\"four wrong passwords\"\n"), std::string::npos) << report;
  EXPECT_EQ(Snapshot(dir_ / "board"), before);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the copies were left";
}

// The BBS's own raise (ONVERIFY=) changes the BBS's users, which no copy
// stands for: a try-out names the command it would run and runs nothing.
TEST_F(TryOut, TheBbssOwnRaiseIsNamedNotRun) {
  const fs::path raised = dir_ / "raised";
  auto tp = Try("ONVERIFY=/usr/bin/touch " + raised.string() + "-%NEWLEVEL%");
  Tmux& t = *tp;
  UpToThePassword(t, "312 Enter 555 Enter 2000 Enter");
  t.Keys("secret Enter");
  ASSERT_TRUE(t.WaitForText("The copies in ", 60)) << t.CaptureWithHistory();
  const std::string report = t.CaptureWithHistory();
  EXPECT_NE(report.find("Not done in the try-out: ONVERIFY would run /usr/bin/touch " + raised.string() + "-20\n"),
            std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(raised.string() + "-20"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the copies were left";
}

// In a door directory shared with other users, what another user put there
// meets the try-out's copies as it would meet the door: a numbers file of
// theirs is refused (not taken for the door's own and written to), a
// display file through their link counts as missing.
TEST_F(TryOut, AnotherUsersFilesAreRefusedAsTheDoorRefusesThem) {
  ASSERT_EQ(::chmod((dir_ / "door").c_str(), 01777), 0);
  ASSERT_EQ(::chown((dir_ / "door" / "VERIDIAL.NUM").c_str(), 65534, 65534), 0);
  Put(dir_ / "secret", "THE SYSOP'S SECRET\r\n");
  fs::remove(dir_ / "door" / "WELCOME");
  fs::create_symlink(dir_ / "secret", dir_ / "door" / "WELCOME");
  ASSERT_EQ(::lchown((dir_ / "door" / "WELCOME").c_str(), 65534, 65534), 0);
  const auto doorBefore = Snapshot(dir_ / "door");
  auto tp = AtTheAreaCode("--try DOOR.CFG", true);
  Tmux& t = *tp;
  t.Keys("312 Enter 555 Enter 2000 Enter");
  ASSERT_TRUE(t.WaitForText("The copies in ", 60)) << t.CaptureWithHistory();
  const std::string report = t.CaptureWithHistory();
  EXPECT_NE(report.find("VERIDIAL.NUM belongs to another user (nobody, uid 65534)"), std::string::npos) << report;
  EXPECT_EQ(report.find("VERIDIAL.NUM: would change"), std::string::npos) << report;
  EXPECT_EQ(report.find("THE SYSOP'S SECRET"), std::string::npos) << report;
  EXPECT_EQ(Snapshot(dir_ / "door"), doorBefore);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the copies were left";
}

// A name wider than what is left of the line goes on at the next row, broken
// at a blank: no row of the screen is filled to its 80th column.
TEST_F(TryOut, ALongNameBreaksAtABlank) {
  const std::string name = "MARY-ELIZABETH-ANTOINETTE VON DER HOHENSTEIN-WOLKENBURG THE SECOND";
  Put(dir_ / "door" / "VERIDIAL.NUM", "\"3125550000\",\"" + name + "\"\r\n");
  auto tp = AtTheAreaCode("DOOR.CFG LOCAL");
  Tmux& t = *tp;
  t.Keys("312 Enter 555 Enter 0000 Enter");
  ASSERT_TRUE(t.WaitDead(30)) << t.Capture();
  const std::string screen = t.Capture();
  EXPECT_NE(screen.find("Sorry, This number has already been verified - For (MARY-ELIZABETH-ANTOINETTE\n"
                        "VON DER HOHENSTEIN-WOLKENBURG THE SECOND)\n"),
            std::string::npos)
      << screen;
  for (int row = 1; row <= 22; ++row) EXPECT_LT(doortest::ScreenLine(screen, row).size(), 80u) << row;
}

// HIDENAME: the caller learns that the number verified another account, not
// whose; the caller log keeps the name for the sysop.
TEST_F(TryOut, DuplicateWithoutTheOtherAccountsName) {
  auto tp = AtTheAreaCode("DOOR.CFG LOCAL hidename");
  Tmux& t = *tp;
  t.Keys("312 Enter 555 Enter 0000 Enter");
  ASSERT_TRUE(t.WaitDead(30)) << t.Capture();
  const std::string last = t.Capture();
  EXPECT_NE(last.find("Sorry, This number has already been verified - For (another account)"), std::string::npos)
      << last;
  EXPECT_EQ(last.find("ANN LEE"), std::string::npos) << last;
  EXPECT_NE(doortest::Read(dir_ / "board" / "gap" / "CALLERS.LOG").find("(PHONE NUMBER IS  :ANN LEE NUMBER)"),
            std::string::npos);
}

}  // namespace
