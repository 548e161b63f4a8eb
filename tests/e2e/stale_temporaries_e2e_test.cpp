// The real door at start-up removes what a door killed in the middle of a
// rewrite left behind (a copy of door.sys under a temporary name holds the
// caller's password) in every directory it writes: the BBS directory, the
// drop file's and its own. Only its own temporaries go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/links.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

TEST(StaleTemporariesAtStartUp, TheDoorsOwnGoOthersStay) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "needs root to give a file to another user";
  const fs::path dir = fs::temp_directory_path() / ("veridial-stale-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path door = dir / "door", bbs = dir / "bbs", drop = dir / "drop";
  for (const fs::path& d : {door, bbs, drop}) fs::create_directories(d);
  // A Wildcat caller whose level is not the door's: the door ends right
  // after reading the BBS's files, as for any caller it does not serve.
  std::ofstream(door / "DOOR.CFG", std::ios::binary)
      << (drop / "DOOR.SYS").string() << "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nWC3X\r\n"
      << bbs.string() << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n99,20\r\nVERIFIED\r\n";
  std::string doorSys;  // a local caller (COM0), level 10
  for (const char* line : {"COM0:", "9600", "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL", "312 555-0123", "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "GR", "23", "Y", "1,2,3", "1", "12/31/99", "7", "Z", "0", "0", "0", "9999"})
    doorSys += std::string(line) + "\r\n";
  std::ofstream(drop / "DOOR.SYS", std::ios::binary) << doorSys;
  std::ofstream(bbs / "door.sys", std::ios::binary) << doorSys;
  std::string userInfo;
  for (int i = 1; i <= 18; ++i) userInfo += "line\r\n";
  std::ofstream(bbs / "USERINFO.DAT", std::ios::binary) << userInfo;

  const fs::path stale[] = {bbs / ".door.sys.new-Ab3xZ9", bbs / ".DOOR.VDB.new-Qw3rty", bbs / ".USERINFO.DAT.new-000000",
                            drop / ".DOOR.SYS.new-Zz9Zz9", door / ".WK40.BSV.new-Sh3llX"};
  for (const fs::path& p : stale) std::ofstream(p, std::ios::binary) << "SECRET\r\n";
  const fs::path others = bbs / ".door.sys.new-Ot4erU", link = bbs / ".DOOR.VDB.new-L1nkQQ",
                 notOurs = bbs / ".CALLERS.LOG.new-Ab3xZ9";
  std::ofstream(others, std::ios::binary) << "another user's\r\n";
  ASSERT_EQ(chown(others.c_str(), doortest::kOtherUser, doortest::kOtherUser), 0);
  fs::create_symlink(bbs / "USERINFO.DAT", link);
  std::ofstream(notOurs, std::ios::binary) << "not a file the door rewrites\r\n";

  const pid_t pid = doortest::StartDetachedDoor(door.string(), {"DOOR.CFG"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(doortest::WaitForExit(pid, std::chrono::seconds(60)), 0);

  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : {others, link, notOurs}) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  std::ifstream f(bbs / "USERINFO.DAT", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), userInfo);
  fs::remove_all(dir);
}

}  // namespace
