// The sysop's hot keys during InputLine: toggles, return to the BBS, chat
// and the shell with its saved screen.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixture.h"
#include "sessionio/input_internal.h"
#include "sessionio/output.h"
#include "tests/platform/helpers.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"
#include "tests/support/env.h"

namespace siotest {
namespace {

using HotKeys = SessionTest;

// Runs `body` in a child with a bounded address space and a time-out, so
// that a read that never ends (a FIFO, /dev/zero, a huge file) fails the
// case instead of hanging the test or taking the machine's memory. What the
// child printed, or how it failed.
std::string InBoundedChild(const std::function<void()>& body) {
  const auto r = testing_platform::RunChild(
      [&] {
        const rlimit as{1UL << 32, 1UL << 32};
        setrlimit(RLIMIT_AS, &as);
        body();
      },
      60);
  if (r.exited && r.code == 0) return r.output;
  return "the child failed: " + r.output + (r.timedOut ? " (timed out)" : "");
}

// A shell command that writes a Z over the first cell of a saved image; the
// file follows as "of=FILE".
#define kScribbleZ "printf 'Z' | dd bs=1 seek=7 conv=notrunc 2>/dev/null"

// The toggle letters of status row 23 (columns 40 on) and the marks of row
// 24 (column 73 on), as the sysop sees them.
std::string Toggles() { return Row(23).substr(39, 5); }
std::string Marks() { return Row(24).substr(72, 6); }

TEST_F(HotKeys, TogglesRedrawTheStatusRows) {
  S.PRINTER = 0;
  S.PAGEBELL = -1;
  S.CALLERALARM = 0;
  Keys({{0, kF3, [] { EXPECT_EQ(Toggles(), "(B)  "); }},
        {0, kF3, [] { EXPECT_EQ(Toggles(), "(PB) "); }},
        {0, kF4, [] { EXPECT_EQ(Toggles(), "(B)  "); }},
        {0, kF7, [] { EXPECT_EQ(Toggles(), "()   "); }},
        {0, "\r", [] { EXPECT_EQ(Toggles(), "(A)  "); }}});
  InputLine("? ", 0, 0, 14);
  EXPECT_EQ(S.PRINTER, 0) << "F3 twice leaves it as it was";
  EXPECT_EQ(S.PAGEBELL, 0);
  EXPECT_EQ(S.CALLERALARM, -1);
}

TEST_F(HotKeys, ExitAfterAndSysopNextExcludeEachOther) {
  struct Case {
    std::vector<std::string> keys;
    float exitAfter, sysopNext;
    const char* marks;
  } cases[] = {
      {{kAltN, kAltX}, -1, 0, "X12:00"},
      {{kAltX, kAltN}, 0, -1, "N12:00"},
      {{kAltN, kAltN}, 0, 0, " 12:00"},
  };
  for (const auto& c : cases) {
    S.EXITAFTER = 0;
    S.SYSOPNEXT = 0;
    std::vector<std::string> keys = c.keys;
    keys.push_back("\r");
    Type(keys);
    InputLine("? ", 0, 0, 14);
    EXPECT_EQ(S.EXITAFTER, c.exitAfter);
    EXPECT_EQ(S.SYSOPNEXT, c.sysopNext);
    EXPECT_EQ(Marks(), c.marks);
  }
  // A toggle value other than -1 counts as off.
  S.SYSOPNEXT = 1;
  Type({kAltN, "\r"});
  InputLine("? ", 0, 0, 14);
  EXPECT_EQ(S.SYSOPNEXT, -1);
}

TEST_F(HotKeys, F8ReturnsTheCallerToTheBbs) {
  for (float trap : {0.0f, 1.0f}) {
    SCOPED_TRACE(trap);
    S.TRAPCARRIER = trap;
    S.CARRIERLOST = 0;
    int err = 0;
    win::WinClear(1, err);  // no message of the pass before
    Type({"a", kF8});
    const Ending e = Outcome([] { InputLine("? ", 0, 0, 14); });
    EXPECT_EQ(e, trap == 1 ? Ending::CarrierError : Ending::ProgramEnd);
    EXPECT_NE(Screen().find("Sysop requested you return to Test BBS..."), std::string::npos);
  }
}

TEST_F(HotKeys, ChatRoundTripShowsThePromptAgainAndCreditsTheMinutes) {
  const float limitBefore = S.LOGOFFMINUTE;
  S.INPUTCHARS = "abcdefghijklmnopqrstuvwxyz";
  S.ECHOCHAR = "";
  std::string duringChat;
  Keys({{0, "j"},
        {0, "o"},
        {At(12, 0, 10), kF10},
        {0, "h"},
        {0, "i"},
        {0, "!"},   // not in INPUTCHARS, but chat takes every character
        {0, "\r"},
        {0, "Y"},
        {At(12, 3, 20), "\x1b", [&] { duringChat = Screen(); }},
        {0, "h"},
        {0, "n"},
        {0, "\r"}});
  InputLine("Name? ", 0, 0, 14);
  EXPECT_EQ(S.INPUTTEXT, "john");
  EXPECT_EQ(S.LOGOFFMINUTE, limitBefore + 3);
  EXPECT_EQ(S.TIMEADDED, 3);
  EXPECT_EQ(S.INPUTCHARS, "abcdefghijklmnopqrstuvwxyz") << "restored after the chat";

  EXPECT_NE(duringChat.find("Sysop started chat at 12:00"), std::string::npos);
  EXPECT_NE(duringChat.find("Hello, JOHN DOE. This is SAM SYSOP. hi!\nY\n"), std::string::npos)
      << duringChat;
  const std::string after = Screen();
  const auto ended = after.find("Sysop ended chat at 12:03");
  ASSERT_NE(ended, std::string::npos);
  EXPECT_NE(after.find("Name? john", ended), std::string::npos) << after;
  // The sysop's chat keys are light green; the answer is in INPUTCOLOR again.
  EXPECT_EQ(Row(6).substr(36), "hi!");
  EXPECT_EQ(Attr(6, 37), 0x0A);
  EXPECT_EQ(Attr(13, 9), 0x0B);
}

TEST_F(HotKeys, ChatWordWrapMovesTheUnfinishedWord) {
  // The greeting takes columns 1-37; 41 more characters bring the cursor to
  // column 79.
  S.SYSOPNAME = "SAM SYSOPS";
  const std::string greeting = "Hello, JOHN DOE. This is SAM SYSOPS. ";
  ASSERT_EQ(greeting.size(), 37u);
  std::vector<std::string> keys = {kF10};
  for (const auto& k : Chars(std::string(27, 'x') + " " + std::string(13, 'y') + "z\r" +
                             std::string(78, 'a') + "bbb\r\x1b\r")) {
    keys.push_back(k);
  }
  Type(keys);
  InputLine("? ", 0, 0, 14);
  const std::string screen = Screen();
  EXPECT_NE(screen.find(greeting + std::string(27, 'x') + "\n" + std::string(13, 'y') + "z\n"),
            std::string::npos)
      << screen;
  // 78 characters without a blank: the line is given up, the window carries
  // the rest on.
  EXPECT_NE(screen.find(std::string(78, 'a') + "bb\nb\n"), std::string::npos) << screen;
}

TEST_F(HotKeys, ShellSavesAndRestoresTheScreen) {
  // The shell is a script that keeps a copy of the saved screen and
  // scribbles into the one the door will load back.
  doortest::Write(dir_ / "shell.sh",
                  "#!/bin/sh\ncp WK40.BSV seen.bsv\nprintf 'Z' | dd of=WK40.BSV bs=1 seek=7 conv=notrunc 2>/dev/null\n");
  chmod((dir_ / "shell.sh").c_str(), 0755);
  {
    doortest::ScopedEnv shell("COMSPEC", (dir_ / "shell.sh").string());
    S.VIDEOSEG = static_cast<int16_t>(0xB800);
    Type({kF5, "\r"});
    InputLine("? ", 0, 0, 14);
  }

  // The image is the screen as the shell found it: the prompt, and the
  // message in light cyan two rows below.
  const std::string seen = doortest::Read(dir_ / "seen.bsv");
  ASSERT_EQ(seen.size(), 4007u);
  EXPECT_EQ(static_cast<uint8_t>(seen[0]), 0xFD);
  EXPECT_EQ(seen.substr(1, 6), std::string("\x00\xB8\x00\x00\xA0\x0F", 6));
  auto imageRow = [&](int row) {
    std::string text;
    for (int c = 0; c < 80; ++c) text += seen[7 + (row - 1) * 160 + c * 2];
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(imageRow(1), "?");
  EXPECT_EQ(imageRow(3), "Sysop has exited to DOS, please wait...");
  EXPECT_EQ(static_cast<uint8_t>(seen[7 + 2 * 160 + 1]), 0x0B);
  // What came back is the file's image (with the shell's Z), and the file
  // is gone.
  EXPECT_EQ(Row(1), "Z");
  EXPECT_EQ(Row(3), "Sysop has exited to DOS, please wait...");
  EXPECT_EQ(Row(6), "Thank you for waiting!");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "WK40.BSV"));
}

// Whatever the shell leaves at WK40.BSV, the session goes on: the image is
// read from the door's own regular file only, as far as an image reaches;
// anything else gives the screen as it was saved.
TEST_F(HotKeys, ShellThatReplacesTheSavedScreen) {
  struct Case {
    const char* name;
    const char* script;  // what the shell does to WK40.BSV
    const char* row1;    // the first row afterwards: "Z" from the file, "?" as saved
    bool gone;           // WK40.BSV is gone afterwards
  } cases[] = {
      {"a link to /dev/zero", "rm WK40.BSV; ln -s /dev/zero WK40.BSV", "?", true},
      {"a FIFO", "rm WK40.BSV; mkfifo WK40.BSV", "?", true},
      {"a link to another image",
       "cp WK40.BSV other.bsv; " kScribbleZ " of=other.bsv; rm WK40.BSV; ln -s other.bsv WK40.BSV", "?", true},
      {"a directory", "rm WK40.BSV; mkdir WK40.BSV", "?", false},
      {"nothing", "rm WK40.BSV", "?", true},
      {"the image, then 64 GiB more", kScribbleZ " of=WK40.BSV; truncate -s 64G WK40.BSV", "Z", true},
  };
  S.VIDEOSEG = static_cast<int16_t>(0xB800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "WK40.BSV", ec);
    int err = 0;
    win::WinClear(1, err);
    doortest::Write(dir_ / "shell.sh", std::string("#!/bin/sh\n") + c.script + "\n");
    chmod((dir_ / "shell.sh").c_str(), 0755);
    const std::string seen = InBoundedChild([&] {
      setenv("COMSPEC", (dir_ / "shell.sh").c_str(), 1);
      Type({kF5, "\r"});
      const Ending e = Outcome([] { InputLine("? ", 0, 0, 14); });
      std::printf("%d|%s|%s|%s", static_cast<int>(e), Row(1).c_str(), Row(3).c_str(), Row(6).c_str());
    });
    EXPECT_EQ(seen, std::to_string(static_cast<int>(Ending::Returned)) + "|" + c.row1 +
                        "|Sysop has exited to DOS, please wait...|Thank you for waiting!");
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "WK40.BSV")), !c.gone);
  }
}

// The image goes into a new file of the door's own, mode 0600: a file or a
// link put at WK40.BSV beforehand never receives it.
TEST_F(HotKeys, SavedScreenIsANewFileOfTheDoors) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"a file of mode 0666", false,
       [](const std::filesystem::path& d) {
         doortest::Write(d / "WK40.BSV", "planted");
         chmod((d / "WK40.BSV").c_str(), 0666);
       }},
      {"a link to another file", false,
       [](const std::filesystem::path& d) { std::filesystem::create_symlink(d / "victim", d / "WK40.BSV"); }},
      {"a link of another user", true,
       [](const std::filesystem::path& d) { doortest::PlantLinkOfAnotherUser(d / "victim", d / "WK40.BSV"); }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !doortest::IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    doortest::Write(dir_ / "victim", "root only");
    chmod((dir_ / "victim").c_str(), 0600);
    c.plant(dir_);
    ShowText("before", 0, 0, 14);
    const auto image = win::TheScreen().Bytes();
    SaveScreen();
    struct stat st;
    ASSERT_EQ(lstat((dir_ / "WK40.BSV").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 4007);
    EXPECT_EQ(doortest::Read(dir_ / "victim"), "root only");
    LocalPrint("something else", 0);
    RestoreScreen();
    EXPECT_EQ(win::TheScreen().Bytes(), image);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "WK40.BSV"));
  }
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a link of another user needs root; the other cases ran";
}

// When WK40.BSV is no longer the door's own image file, the screen comes
// back from the copy kept at the save.
TEST_F(HotKeys, SavedScreenComesBackFromTheDoorsCopy) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::filesystem::path&)> replace;  // after the save
  } cases[] = {
      {"deleted", false, [](const std::filesystem::path&) {}},
      {"a link to /dev/zero", false,
       [](const std::filesystem::path& d) { std::filesystem::create_symlink("/dev/zero", d / "WK40.BSV"); }},
      {"a link to an image", false,
       [](const std::filesystem::path& d) {
         doortest::Write(d / "other.bsv", std::string("\xFD\x00\xB8\x00\x00\xA0\x0F", 7) + "ZZ");
         std::filesystem::create_symlink(d / "other.bsv", d / "WK40.BSV");
       }},
      {"an image of another user", true,
       [](const std::filesystem::path& d) {
         doortest::Write(d / "WK40.BSV", std::string("\xFD\x00\xB8\x00\x00\xA0\x0F", 7) + "ZZ");
         ASSERT_EQ(chown((d / "WK40.BSV").c_str(), doortest::kOtherUser, doortest::kOtherUser), 0);
       }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !doortest::IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    const std::string seen = InBoundedChild([&] {
      ShowText("before", 0, 0, 14);
      const auto image = win::TheScreen().Bytes();
      SaveScreen();
      std::filesystem::remove(dir_ / "WK40.BSV");
      c.replace(dir_);
      LocalPrint("something else", 0);
      RestoreScreen();
      std::printf("%s", win::TheScreen().Bytes() == image ? "as saved" : "changed");
    });
    EXPECT_EQ(seen, "as saved");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "WK40.BSV")));
  }
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a file of another user needs root; the other cases ran";
}

TEST_F(HotKeys, ShellThatCannotStartLeavesTheSessionGoing) {
  {
    doortest::ScopedEnv shell("COMSPEC", "/nonexistent/sh");
    Type({kF5, "o", "k", "\r"});
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::Returned);
  }
  EXPECT_EQ(S.INPUTTEXT, "ok");
  EXPECT_NE(Screen().find("The shell /nonexistent/sh could not be started: No such file or directory"),
            std::string::npos)
      << Screen();
  EXPECT_NE(Screen().find("Thank you for waiting!"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "WK40.BSV"));
}

TEST_F(HotKeys, ShellReturnMovesTheDeadline) {
  {
    doortest::ScopedEnv shell("COMSPEC", "/bin/true");
    Keys({{At(12, 4), kF5}});
    EXPECT_EQ(Outcome([] { InputLine("? ", 0, 0, 14); }), Ending::ProgramEnd);
  }
  EXPECT_EQ(clock_.Now(), At(12, 9));
}

TEST_F(HotKeys, SavedScreenRoundTrip) {
  ShowText("before", 0, 0, 14);
  const auto image = win::TheScreen().Bytes();
  SaveScreen();
  ASSERT_TRUE(std::filesystem::exists(dir_ / "WK40.BSV"));
  int err = 0;
  win::WinClear(1, err);
  LocalPrint("something else", 0);
  RestoreScreen();
  EXPECT_EQ(win::TheScreen().Bytes(), image);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "WK40.BSV"));
  // Nothing saved: restoring changes nothing and does not fail.
  LocalPrint("x", 0);
  const auto now = win::TheScreen().Bytes();
  RestoreScreen();
  EXPECT_EQ(win::TheScreen().Bytes(), now);
  // A short image restores what it holds.
  doortest::Write(dir_ / "WK40.BSV", std::string("\xFD\x00\xB8\x00\x00\xA0\x0F", 7) + "AB");
  RestoreScreen();
  EXPECT_EQ(win::TheScreen().at(0, 0).ch, 'A');
  EXPECT_EQ(win::TheScreen().at(0, 0).attr, 'B');
}

}  // namespace
}  // namespace siotest
