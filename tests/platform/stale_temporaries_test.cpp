// What a writer killed in the middle of a rewrite leaves behind: its
// temporary (".NAME.new-XXXXXX") is removed at the next start, but only a
// regular file of our own with exactly that name, never a link or another
// user's file, and never one a live writer is still filling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/platform/files.h"
#include "driver/platform/places.h"
#include "tests/platform/helpers.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"

namespace dos {
namespace {

namespace fs = std::filesystem;
using testing_platform::ReadBytes;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StaleTemporaries, OnlyOurOwnRegularFilesOfTheNamesPattern) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "needs root to give a file to another user";
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "the BBS's\r\n");
  WriteBytes(dir / "elsewhere", "a file the link points to\r\n");
  enum Kind { Ours, Others, Link, Directory, Fifo };
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".door.sys.new-Ab3xZ9", Ours, true},
      {".door.sys.new-000000", Ours, true},
      {".door.sys.new-Ab3xZ", Ours, false},    // five letters
      {".door.sys.new-Ab3xZ9a", Ours, false},  // seven
      {".door.sys.new-Ab3x-9", Ours, false},
      {".DOOR.SYS.new-Ab3xZ9", Ours, false},   // another file's
      {".door.sys.old-Ab3xZ9", Ours, false},
      {"door.sys.new-Ab3xZ9", Ours, false},
      {".door.sys.new-Ot4erU", Others, false},
      {".door.sys.new-L1nkQQ", Link, false},
      {".door.sys.new-D1rQQQ", Directory, false},
      {".door.sys.new-F1f0QQ", Fifo, false},
  };
  for (const auto& c : cases) {
    const std::string at = dir / c.name;
    switch (c.kind) {
      case Ours: WriteBytes(at, "PASSWORD\r\n"); break;
      case Others:
        WriteBytes(at, "PASSWORD\r\n");
        ASSERT_EQ(chown(at.c_str(), doortest::kOtherUser, doortest::kOtherUser), 0);
        break;
      case Link: fs::create_symlink(dir / "elsewhere", at); break;
      case Directory: fs::create_directory(at); break;
      case Fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
    }
  }
  RemoveStaleTemporaries(dir / "door.sys");
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
  }
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "the BBS's\r\n");
  EXPECT_EQ(ReadBytes(dir / "elsewhere"), "a file the link points to\r\n");
}

// door.sys is a link of the sysop's to the BBS's node directory: the
// rewrite's temporaries are there, and so is the clean-up.
TEST(StaleTemporaries, BesideTheFileTheSysopsLinkPointsTo) {
  ScratchDir dir;
  WriteBytes(dir / "node1/DOOR.SYS", "the BBS's\r\n");
  WriteBytes(dir / "node1/.DOOR.SYS.new-Ab3xZ9", "PASSWORD\r\n");
  WriteBytes(dir / "door/.door.sys.new-Ab3xZ9", "PASSWORD\r\n");
  fs::create_symlink("../node1/DOOR.SYS", dir / "door/door.sys");
  RemoveStaleTemporaries(dir / "door/door.sys");
  EXPECT_EQ(Entries(dir / "node1"), std::vector<std::string>{"DOOR.SYS"});
  EXPECT_EQ(Entries(dir / "door"), std::vector<std::string>{"door.sys"});
}

// Another node starting while this one rewrites: its clean-up leaves the
// temporary being filled alone, and the rewrite completes.
TEST(StaleTemporaries, ALiveWritersTemporaryStays) {
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "old\r\n");
  const FilePlace place(dir / "door.sys", FilePlace::Last::Follow);
  std::vector<std::string> during;
  const bool done = place.PutNewFile(0644, [&](int fd) {
    RemoveStaleTemporaries(dir / "door.sys");
    during = Entries(dir.path());
    return write(fd, "new\r\n", 5) == 5;
  });
  EXPECT_TRUE(done) << strerror(errno);
  EXPECT_EQ(during.size(), 2u);
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "new\r\n");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"door.sys"});
  // One held by a process's lock, as the writer holds it, stays too.
  WriteBytes(dir / ".door.sys.new-Ab3xZ9", "PASSWORD\r\n");
  const int held = open((dir / ".door.sys.new-Ab3xZ9").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RemoveStaleTemporaries(dir / "door.sys");
  EXPECT_TRUE(fs::exists(dir / ".door.sys.new-Ab3xZ9"));
  close(held);
  RemoveStaleTemporaries(dir / "door.sys");
  EXPECT_FALSE(fs::exists(dir / ".door.sys.new-Ab3xZ9"));
}

}  // namespace
}  // namespace dos
