/*
 * Checks how DOS file names become host paths, and how the file operations that take such names
 * behave on real files in a scratch directory. The name tests share a fixture that sets drive
 * variables and enters the scratch directory. The file tests often pass a name in the wrong case
 * and read the result back under the true one. Failures are expected either as a DosError with a
 * code, or as false or 0 from functions that only answer whether something worked or exists.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "tests/platform/helpers.h"
#include "tests/support/skip.h"

namespace dos {
namespace {

using testing_platform::ReadBytes;
using testing_platform::RunChild;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

// Works on its own copy, so the caller's path keeps its slashes and can still form the expected
// host path.
std::string Backslashed(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Keeps the environment and working directory of a test to itself.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(dir_ / "Bbs/Door.Sys", "door");
    WriteBytes(dir_ / "Bbs/WELCOMEG", "welcome");
    WriteBytes(dir_ / "multi/ABC", "1");
    // Three names in multi differ only in case, so a lookup has to choose between them. This needs
    // a file system that tells case apart; on one that folds case they would be a single file.
    WriteBytes(dir_ / "multi/Abc", "2");
    WriteBytes(dir_ / "multi/abc", "3");
    WriteBytes(dir_ / "multi/aBx", "4");
    setenv("VERIDIAL_DRIVE_Q", dir_.path().c_str(), 1);
    // Both letter cases go, because a drive setting under a lower-case name counts too. One
    // inherited from the caller's environment would change the Z: rows.
    unsetenv("VERIDIAL_DRIVE_Z");
    unsetenv("VERIDIAL_DRIVE_z");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // Rows without a drive, such as bbs\door.sys, are looked up relative to the working directory,
    // so it has to be the scratch directory.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs after a failed assertion in a test as well, so the variable r that one test sets cannot
  // leak into the next. The members are destroyed after this, when the process has already left
  // the scratch directory.
  void TearDown() override {
    unsetenv("VERIDIAL_DRIVE_Q");
    unsetenv("VERIDIAL_DRIVE_r");
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
  }
  ScratchDir dir_;
  std::string cwd_;
};

TEST_F(NamesTest, ResolvesDosNames) {
  const std::string d = dir_.path();
  // Each part of a path is matched by itself: Q: gives the scratch directory, BBS finds Bbs,
  // DOOR.SYS finds Door.Sys. Parts that match nothing stay as written. For multi\aBc no exact name
  // exists, and ABC comes before Abc and abc because 'B' (0x42) sorts below 'b' (0x62).
  const std::pair<std::string, std::string> cases[] = {
      {"Q:\\BBS\\DOOR.SYS", d + "/Bbs/Door.Sys"},
      {"q:/bbs/door.sys", d + "/Bbs/Door.Sys"},
      {"Q:\\BBS\\\\DOOR.SYS", d + "/Bbs/Door.Sys"},
      {"Q:\\BBS\\DOOR.SYS   ", d + "/Bbs/Door.Sys"},
      {"Q:BBS\\DOOR.SYS", d + "/Bbs/Door.Sys"},
      {"Q:\\BBS\\welcomeg.", d + "/Bbs/WELCOMEG"},     // "NAME." is NAME without extension
      {"Q:\\BBS\\NEW.TXT", d + "/Bbs/NEW.TXT"},        // new: as written
      {"Q:\\bbs\\New.Txt", d + "/Bbs/New.Txt"},
      {"Q:\\NODIR\\Sub\\File.txt", d + "/NODIR/Sub/File.txt"},
      {"Q:\\multi\\abc", d + "/multi/abc"},            // the exact name first
      {"Q:\\multi\\aBc", d + "/multi/ABC"},            // else the first in byte order
      {"Q:\\MULTI\\ABX", d + "/multi/aBx"},
      {"Q:\\BBS\\DOOR.SYS\\X", d + "/Bbs/Door.Sys/X"},
      {"Q:\\", d + "/"},
      {"Z:" + Backslashed(d) + "\\bbs\\door.sys", d + "/Bbs/Door.Sys"},  // no setting: letter dropped
      {"z:REL.TXT", "REL.TXT"},
      {"bbs\\door.sys", "Bbs/Door.Sys"},
      {"BBS/WELCOMEG", "Bbs/WELCOMEG"},
      {".\\bbs\\door.sys", "./Bbs/Door.Sys"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [dosName, host] : cases) EXPECT_EQ(HostPath(dosName), host) << dosName;
}

TEST_F(NamesTest, DriveSettingOfLowerCaseNameAndTrailingSlash) {
  setenv("VERIDIAL_DRIVE_r", (dir_.path() + "/Bbs/").c_str(), 1);
  // The setting ends in a slash and the second name brings a separator too; the path must still
  // have a single one at the join.
  EXPECT_EQ(HostPath("R:DOOR.SYS"), dir_.path() + "/Bbs/Door.Sys");
  EXPECT_EQ(HostPath("r:\\door.sys"), dir_.path() + "/Bbs/Door.Sys");
}

TEST_F(NamesTest, LeadingSeparatorWithDroppedDriveIsAbsolute) {
  unsetenv("VERIDIAL_DRIVE_C");
  unsetenv("VERIDIAL_DRIVE_c");
  // The rest of the path depends on whether the host has a matching directory at its root, so just
  // the first character is compared.
  EXPECT_EQ(HostPath("C:\\PCB\\PCBOARD.SYS").substr(0, 1), "/");
  EXPECT_EQ(HostPath("\\VERIDIAL-NO-SUCH-DIR\\X"), "/VERIDIAL-NO-SUCH-DIR/X");
}

TEST(SameName, IgnoresAsciiCaseOnly) {
  // Bytes 0x82 and 0x90 are the small and capital e acute of code page 437, which must stay
  // different. '[' (0x5B) and '{' (0x7B) differ by 0x20 just as 'A' and 'a' do, so a comparison
  // that merely ignores that bit would fail here.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"door.sys", "DOOR.SYS", true}, {"Door.Sys", "dOOR.sYS", true}, {"a", "b", false},
      {"ab", "abc", false},           {"", "", true},                 {"\x82", "\x90", false},
      {"[", "{", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(SameName(a, b), same) << a << " " << b;
}

TEST(FileExists, Cases) {
  ScratchDir dir;
  WriteBytes(dir / "Here.Txt", "x");
  std::filesystem::create_directory(dir / "folder");
  // Nobody opens this for writing, so a check that did a blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A path of exactly 79 characters, and one that only exists beyond 79.
  std::string name79 = dir.path() + "/";
  // Fills up to 79: a prefix of 30 characters gets 49 times 'n'. The prefix must not be longer
  // than 79, as the difference is unsigned.
  name79 += std::string(79 - name79.size(), 'n');
  WriteBytes(name79, "x");
  std::string longName = dir.path() + "/" + std::string(90, 'l');
  WriteBytes(longName, "x");
  const std::pair<std::string, int> cases[] = {
      {dir / "Here.Txt", -1},
      {dir / "HERE.TXT", -1},
      {dir / "missing", 0},
      {dir / "folder", 0},  // a directory is no file
      {dir / "fifo", 0},    // no file to read, and no wait for a writer
      {"/dev/null", 0},     // nor is a device
      {"", 0},
      {name79, -1},
      {name79 + "EXTRA", -1},  // cut to 79 characters
      {longName, 0},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(FileExists(name), want) << name;
}

// A file read and then replaced: the new contents go where the file that
// was read stands, with its mode; once another file stands at the name (a
// swap by whoever may write to the directory) nothing is replaced.
TEST(ReadAndReplace, ReplacesOnlyTheFileThatWasRead) {
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "old\r\n");
  // A mode that a newly created file would not get under the common umask of 022 (0644), so a lost
  // mode shows.
  ASSERT_EQ(chmod((dir / "door.sys").c_str(), 0640), 0);
  {
    ReadAndReplace file(dir / "door.sys");
    EXPECT_EQ(file.ReadAll(100), "old\r\n");
    file.Replace("new\r\n");
  }
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "new\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "door.sys").c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission and set-id bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ReadAndReplace file(dir / "door.sys");
  EXPECT_EQ(file.ReadAll(100), "new\r\n");
  WriteBytes(dir / "other", "swapped in\r\n");
  // The rename puts a different inode at the name while the object still stands for the one it
  // read.
  ASSERT_EQ(rename((dir / "other").c_str(), (dir / "door.sys").c_str()), 0);
  try {
    file.Replace("from the file read\r\n");
    ADD_FAILURE() << "replaced another file";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kPermissionDenied) << e.what();
  }
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "swapped in\r\n");
}

TEST(CopyAndDelete, DoTheDosCommands) {
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "COM1:\r\n9600\r\n");
  std::filesystem::create_directory(dir / "backup");

  EXPECT_TRUE(CopyFile(dir / "DOOR.SYS", dir / "door.vdb"));
  EXPECT_EQ(ReadBytes(dir / "door.vdb"), "COM1:\r\n9600\r\n");
  WriteBytes(dir / "door.sys", "new");
  // Has to resolve to the existing door.vdb; with a second file made under the upper-case name,
  // door.vdb would keep its old contents.
  EXPECT_TRUE(CopyFile(dir / "door.sys", dir / "DOOR.VDB"));  // overwrites the existing one
  EXPECT_EQ(ReadBytes(dir / "door.vdb"), "new");
  EXPECT_TRUE(CopyFile(dir / "door.sys", dir / "BACKUP"));    // into a directory
  EXPECT_EQ(ReadBytes(dir / "backup/door.sys"), "new");
  EXPECT_FALSE(CopyFile(dir / "none", dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  // The two spellings are one file. Opening the target with truncation before noticing that would
  // empty the source.
  EXPECT_FALSE(CopyFile(dir / "door.sys", dir / "DOOR.SYS"));  // onto itself
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "new");

  EXPECT_TRUE(DeleteFile(dir / "DOOR.VDB"));
  EXPECT_FALSE(std::filesystem::exists(dir / "door.vdb"));
  EXPECT_FALSE(DeleteFile(dir / "door.vdb"));
  EXPECT_FALSE(DeleteFile(dir / "backup"));
  EXPECT_TRUE(std::filesystem::exists(dir / "backup"));
  EXPECT_FALSE(DeleteFile(""));
}

// Sorted because directory iteration has no defined order. Comparing the whole listing also
// reveals temporary files left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RewriteFile, ReplacesContentsKeepingMode) {
  ScratchDir dir;
  WriteBytes(dir / "USERINFO.DAT", "old\r\n");
  ASSERT_EQ(chmod((dir / "USERINFO.DAT").c_str(), 0640), 0);
  RewriteFile(dir / "userinfo.dat", "new\r\ncontent\r\n");
  EXPECT_EQ(ReadBytes(dir / "USERINFO.DAT"), "new\r\ncontent\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "USERINFO.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // One entry proves two things: the lower-case name made no second file, and nothing temporary
  // remains.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"USERINFO.DAT"});

  // A new file has no mode to keep, so the umask decides: 0666 without 027 is 0640. The umask
  // belongs to the whole process and is put back before an assertion can leave the test.
  mode_t old = umask(027);
  RewriteFile(dir / "fresh.sys", "x");
  umask(old);
  ASSERT_EQ(stat((dir / "fresh.sys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(dir / "fresh.sys"), "x");
}

// The door runs as root under some BBSes; the BBS's own user must still be
// able to write its file after the door rewrote it.
TEST(RewriteFile, KeepsOwnerAndGroupWhenRunAsRoot) {
  if (geteuid() != 0) VERIDIAL_SKIP() << "only root may give a file to another user";
  ScratchDir dir;
  WriteBytes(dir / "DOOR.SYS", "old\r\n");
  // Neither root's user nor root's group, so a file recreated by root and left as it was would
  // fail the checks.
  ASSERT_EQ(chown((dir / "DOOR.SYS").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((dir / "DOOR.SYS").c_str(), 0660), 0);
  RewriteFile(dir / "DOOR.SYS", "new\r\n");
  EXPECT_EQ(ReadBytes(dir / "DOOR.SYS"), "new\r\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "DOOR.SYS").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(RewriteFile, ALinkStaysALink) {
  ScratchDir dir;
  WriteBytes(dir / "real/door.sys", "old");
  std::filesystem::create_directory(dir / "node1");
  std::filesystem::create_symlink(dir / "real/door.sys", dir / "node1/door.sys");
  // Renaming a new file over the name would replace the link itself, leaving real/door.sys with
  // the old contents.
  RewriteFile(dir / "node1/DOOR.SYS", "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "node1/door.sys"));
  EXPECT_EQ(ReadBytes(dir / "real/door.sys"), "new");
}

TEST(RewriteFile, FailuresLeaveTheOriginal) {
  ScratchDir dir;
  WriteBytes(dir / "notadir", "a file where a directory should be");
  std::filesystem::create_directory(dir / "adir");
  const std::pair<std::string, int> cases[] = {
      {dir / "notadir/door.sys", kPathNotFound},
      {dir / "missing/door.sys", kPathNotFound},
      {dir / "adir", kPathFileAccess},
      {"", kBadFileName},
  };
  for (const auto& [name, code] : cases) {
    try {
      RewriteFile(name, "contents");
      ADD_FAILURE() << name << " rewritten";
    } catch (const DosError& e) {
      EXPECT_EQ(e.code(), code) << name;
    }
  }
  EXPECT_EQ(ReadBytes(dir / "notadir"), "a file where a directory should be");
  // Shows that the missing directory was not created and no partial file stayed; the next check
  // does the same inside adir.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"adir", "notadir"}));
  EXPECT_TRUE(Entries(dir / "adir").empty());
}

// A full disk, as a file-size limit that also holds for root.
TEST(RewriteFile, FullDiskIsError61AndKeepsTheOriginal) {
  ScratchDir dir;
  WriteBytes(dir / "door.sys", "original\r\n");
  auto r = RunChild([&] {
    // By default this signal kills the process. Ignored, it lets the write fail with EFBIG, which
    // maps to 61.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    // 98 cannot be mistaken for the expected code. The limit stays in the child, where 100000
    // bytes run past 4096.
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(98);
    try {
      RewriteFile(dir / "door.sys", std::string(100000, 'x'));
    } catch (const DosError& e) {
      // Carries the DOS code to the parent in the exit status. _exit runs no destructors, so the
      // child does not clean up the directory the parent still checks.
      _exit(e.code());
    }
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, kDiskFull) << r.output;
  EXPECT_EQ(ReadBytes(dir / "door.sys"), "original\r\n");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"door.sys"});
}

TEST(Errors, ErrnoMapping) {
  // Written as plain numbers, so a changed constant shows up here. Several causes share a code: a
  // full disk, a spent quota and a file over its size limit are all 61.
  const std::pair<int, int> cases[] = {
      {ENOENT, 53}, {ENOTDIR, 76}, {EACCES, 70}, {EPERM, 70}, {EROFS, 70}, {ENOSPC, 61},
      {EDQUOT, 61}, {EFBIG, 61},   {EIO, 57},    {EMFILE, 67}, {ENFILE, 67}, {EISDIR, 75},
      {ENAMETOOLONG, 64}, {EBUSY, 70}, {EAGAIN, 70}, {EEXIST, 58}, {EINVAL, 75},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(ErrnoToDos(err), code) << err;
  try {
    ThrowErrno(ENOSPC, "VERIDIAL.NUM");
    ADD_FAILURE() << "ThrowErrno returned";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), 61);
    EXPECT_NE(std::string(e.what()).find("VERIDIAL.NUM"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dos
