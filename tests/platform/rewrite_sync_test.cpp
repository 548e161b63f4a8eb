// The syncs of a rewrite, by making them fail: the new file is synced
// before the rename and the directory after it, and a sync that fails is a
// rewrite that failed (its DOS error, no temporary left behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "tests/platform/helpers.h"
#include "tests/support/sync_faults.h"

namespace dos {
namespace {

namespace fs = std::filesystem;
using doortest::SyncFaultScope;
using testing_platform::ReadBytes;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RewriteSync, TheFileBeforeTheRenameTheDirectoryAfter) {
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "old\r\n");
  SyncFaultScope faults(0, 0, true);
  RewriteFile(dir / "door.sys", "new\r\n");
  EXPECT_EQ(faults.trace(), (std::vector<std::string>{"fsync file", "rename", "fsync directory"}));
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "new\r\n");
}

TEST(RewriteSync, AFailedSyncFailsTheRewrite) {
  const struct {
    const char* name;
    int fileError, dirError;
    int code;              // the DOS error; 0: the rewrite succeeds
    const char* contents;  // door.sys afterwards
  } cases[] = {
      {"file sync, disk error", EIO, 0, kDeviceIoError, "old\r\n"},
      {"file sync, disk full", ENOSPC, 0, kDiskFull, "old\r\n"},
      // The rename has happened but may not last: said, so that the
      // write-back tries again.
      {"directory sync, disk error", 0, EIO, kDeviceIoError, "new\r\n"},
      // A file system that cannot sync (a file or a directory) at all.
      {"file sync not supported", EINVAL, 0, 0, "new\r\n"},
      {"directory sync not supported", 0, EINVAL, 0, "new\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteBytes(dir / "door.sys", "old\r\n");
    {
      SyncFaultScope faults(c.fileError, c.dirError);
      try {
        RewriteFile(dir / "door.sys", "new\r\n");
        EXPECT_EQ(c.code, 0) << "no error";
      } catch (const DosError& e) {
        EXPECT_EQ(e.code(), c.code) << e.what();
      }
    }
    EXPECT_EQ(ReadBytes(dir / "door.sys"), c.contents);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"door.sys"});
  }
}

}  // namespace
}  // namespace dos
