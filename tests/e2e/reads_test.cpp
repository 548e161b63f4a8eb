// The real door, run as a BBS runs it (detached), pointed at files that
// another local user put in its way: a configuration they could have
// written is refused before anything is read or written, and a drop file or
// configuration that is a link of theirs, a FIFO, a device or a file of one
// gigabyte on one line costs no memory and no hang.
//
// Another user's files and links are made by root (chown to uid 65534); as
// an ordinary user those cases skip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/links.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/files.h"
#include "tests/support/doorsys.h"

namespace {

namespace fs = std::filesystem;
using doortest::IsRoot;
using doortest::kOtherUser;



const std::string kSecret = "root:secret-line-1\nroot:secret-line-2\n";

struct Ended {
  int code = -1;       // the exit code; -1: still running at the time-out (killed)
  long peakKiB = 0;    // the child's peak resident memory
  std::string stderrText;
};

// Runs the door detached in `dir` and waits a generous while for its end.
Ended RunDoor(const fs::path& dir, const std::vector<std::string>& args) {
  Ended e;
  const pid_t pid = doortest::StartDetachedDoor(dir, args, {"VERIDIAL_COM1=/dev/null"});
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, 120000) > 0;
    ::close(fd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  e.peakKiB = use.ru_maxrss;
  if (ended && WIFEXITED(status)) e.code = WEXITSTATUS(status);
  else if (ended) e.code = 128 + WTERMSIG(status);
  e.stderrText = doortest::Read(dir / "door.err");
  return e;
}

class DoorReads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veridial-reads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bbs");
    fs::create_directories(dir_ / "victim");
    doortest::Write(dir_ / "victim" / "secret", kSecret);
    chmod((dir_ / "victim" / "secret").c_str(), 0600);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // A configuration naming bbs/DOOR.SYS as the drop file and CALLERS.LOG as
  // the log.
  void Config(const fs::path& at) {
    doortest::Write(at, (dir_ / "bbs" / "DOOR.SYS").string() +
                      "\r\nThe Test BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n"
                      "10,20\r\n");
    chmod(at.c_str(), 0644);
  }
  void DoorSys() {
    doortest::Write(dir_ / "bbs" / "DOOR.SYS",
                    doortest::DoorSysText({{2, "2400"}, {7, "Y"}, {11, "SPRINGFIELD"}, {12, "312 555-1234"},
                                           {13, "312 555-1234"}, {23, ""}, {25, "12-31-99"}, {26, "1"},
                                           {31, "0"}}));
  }
  fs::path dir_;
};

// What stands where the door reads: the configuration or the drop file is
// a link of another user, a FIFO, a device, or a file of 1 GB on one line.
// The door ends (exit 0) within the time-out, its peak memory stays far
// below the file's size, nothing of a root-only file reaches its output,
// and the reason is on standard error.
TEST_F(DoorReads, WhatStandsWhereTheDoorReadsCostsNoMemoryAndNoHang) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& dir)> plant;
    const char* said;  // on standard error
  } cases[] = {
      {"the drop file, a link of another user to a root-only file", true,
       [](const fs::path& d) { doortest::PlantLinkOfAnotherUser(d / "victim" / "secret", d / "bbs" / "DOOR.SYS"); },
       "is a link of another user (uid 65534), not followed (error 70)"},
      {"the drop file, a FIFO", false,
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "bbs" / "DOOR.SYS").c_str(), 0666), 0); },
       "not a regular file (error 75)"},
      {"the drop file, the door's own link to /dev/zero", false,
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "bbs" / "DOOR.SYS"); },
       "not a regular file (error 75)"},
      {"the drop file, 1 GB of one line", false,
       [](const fs::path& d) {
         doortest::Write(d / "bbs" / "DOOR.SYS", "COM1:");
         ASSERT_EQ(truncate((d / "bbs" / "DOOR.SYS").c_str(), 1LL << 30), 0);
       },
       ""},
      {"the configuration, the door's own link to /dev/zero", false,
       [](const fs::path& d) {
         fs::remove(d / "DOOR.CFG");
         fs::create_symlink("/dev/zero", d / "DOOR.CFG");
       },
       "Configuration file ( DOOR.CFG ) not read"},
      {"the configuration, a FIFO", false,
       [](const fs::path& d) {
         fs::remove(d / "DOOR.CFG");
         ASSERT_EQ(mkfifo((d / "DOOR.CFG").c_str(), 0600), 0);
       },
       "Configuration file ( DOOR.CFG ) not read"},
      {"the configuration, a link of another user", true,
       [](const fs::path& d) {
         fs::rename(d / "DOOR.CFG", d / "victim" / "DOOR.CFG");
         doortest::PlantLinkOfAnotherUser(d / "victim" / "DOOR.CFG", d / "DOOR.CFG");
       },
       "is a link of another user (uid 65534), not followed (error 70)"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Config(dir_ / "DOOR.CFG");
    c.plant(dir_);
    const auto start = std::chrono::steady_clock::now();
    const Ended e = RunDoor(dir_, {"DOOR.CFG"});
    EXPECT_EQ(e.code, 0) << "ended " << e.code << " after "
                         << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                                .count()
                         << " s\n"
                         << e.stderrText;
    // Far below the file (1 GB), and below what one copy of a buffer of a
    // megabyte per line would show.
    EXPECT_LT(e.peakKiB, 64 * 1024) << e.stderrText;
    EXPECT_NE(e.stderrText.find(c.said), std::string::npos) << e.stderrText;
    EXPECT_EQ(e.stderrText.find("secret-line"), std::string::npos) << e.stderrText;
    EXPECT_EQ(doortest::Read(dir_ / "victim" / "secret"), kSecret);
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a link of another user needs root; the other cases ran";
}

// A configuration another user could have put there is refused before
// anything is read: the reason and the mend on standard error, exit 0, and
// nothing written (no caller log, door.sys as it was, no backup). The same
// file where only its owner (root or the door's user) could write it is
// read, and the session starts (its log line). Every directory above it
// counts, not only its own: whoever may rename a directory may put another
// in its place.
TEST_F(DoorReads, AConfigurationAnotherUserCouldHaveWrittenIsRefused) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& dir, const fs::path& cfg)> arrange;
    const char* said;  // empty: accepted
    const char* where = "DOOR.CFG";  // the configuration as the command line names it, in the test's directory
  } cases[] = {
      {"mode 0644 in the door's directory", false, {}, ""},
      {"writable by the group", false, [](const fs::path&, const fs::path& cfg) { chmod(cfg.c_str(), 0664); },
       "DOOR.CFG may be written by group or others: chmod go-w DOOR.CFG"},
      {"writable by others", false, [](const fs::path&, const fs::path& cfg) { chmod(cfg.c_str(), 0646); },
       "DOOR.CFG may be written by group or others: chmod go-w DOOR.CFG"},
      {"owned by another user", true,
       [](const fs::path&, const fs::path& cfg) { ASSERT_EQ(chown(cfg.c_str(), kOtherUser, kOtherUser), 0); },
       "DOOR.CFG belongs to another user (uid 65534): chown "},
      {"in a directory anyone may write to", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0777); }, "may be written by group or others: chmod go-w "},
      {"in a directory the group may write to", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0770); }, "may be written by group or others: chmod go-w "},
      {"in a directory anyone may write to, sticky (as /tmp)", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 01777); }, ""},
      {"in a directory of another user", true,
       [](const fs::path& d, const fs::path&) { ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0); },
       "belongs to another user (uid 65534): chown "},
      // Its own directory is the door's (0755); the one above it is not.
      {"below a directory anyone may write to", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0777); },
       "may be written by group or others: chmod go-w ", "conf/DOOR.CFG"},
      {"below a directory the group may write to", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0770); },
       "may be written by group or others: chmod go-w ", "conf/DOOR.CFG"},
      {"below a directory of another user", true,
       [](const fs::path& d, const fs::path&) { ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0); },
       "belongs to another user (uid 65534): chown ", "conf/DOOR.CFG"},
      {"below a directory anyone may write to, sticky (as /tmp)", false,
       [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 01777); }, "", "conf/DOOR.CFG"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    DoorSys();
    const std::string doorSys = doortest::Read(dir_ / "bbs" / "DOOR.SYS");
    const fs::path cfg = dir_ / c.where;
    fs::create_directories(cfg.parent_path());
    chmod(cfg.parent_path().c_str(), 0755);
    Config(cfg);
    if (c.arrange) c.arrange(dir_, cfg);
    const Ended e = RunDoor(dir_, {c.where});
    chmod(dir_.c_str(), 0700);
    (void)!chown(dir_.c_str(), geteuid(), getegid());
    EXPECT_EQ(e.code, 0) << e.stderrText;
    if (*c.said) {
      std::string word = c.where;
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_NE(e.stderrText.find("Configuration file ( " + word + " ) refused: another user could have put it there."),
                std::string::npos)
          << e.stderrText;
      EXPECT_NE(e.stderrText.find(c.said), std::string::npos) << e.stderrText;
      // The directory named is the one that lets another user in.
      if (fs::path(c.where).has_parent_path()) {
        EXPECT_NE(e.stderrText.find("the directory " + dir_.string() + " "), std::string::npos) << e.stderrText;
      }
      EXPECT_FALSE(fs::exists(dir_ / "CALLERS.LOG")) << "wrote the caller log";
      EXPECT_FALSE(fs::exists(dir_ / "VERIDIAL.NUM"));
      EXPECT_FALSE(fs::exists(dir_ / "bbs" / "DOOR.VDB"));
    } else {
      EXPECT_EQ(e.stderrText.find("refused"), std::string::npos) << e.stderrText;
      // The drop file was read: the port of line 1 was tried.
      EXPECT_NE(e.stderrText.find("comm port"), std::string::npos) << e.stderrText;
    }
    EXPECT_EQ(doortest::Read(dir_ / "bbs" / "DOOR.SYS"), doorSys);
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a file of another user needs root; the other cases ran";
}

}  // namespace
