// The door's files where someone else put a file or a link first: the
// backup of door.sys at start-up, the restore after a lost carrier, the
// caller log and the verified-numbers file.
//
// A link of another user is made by root (symlink, then lchown to uid
// 65534); as an ordinary user those cases skip, and a planted file is told
// apart by its mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/app.h"
#include "sessionio/macros.h"
#include "driver/platform/errors.h"
#include "tests/app/app_fixture.h"
#include "tests/support/links.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;
using doortest::Read;
using doortest::Write;
using siotest::Ending;
using siotest::Outcome;

using doortest::EntryStatus;
using doortest::IsRoot;
using doortest::kOtherUser;
using doortest::PlantLinkOfAnotherUser;

std::string SecretOf(const fs::path& dir) {
  Write(dir / "secret", "root only\r\n");
  chmod((dir / "secret").c_str(), 0600);
  return "root only\r\n";
}

// Runs `body` in a child and waits for it a generous while: an open that
// waits for a FIFO's writer fails the test instead of hanging it. True when
// the child ended by the program's end.
bool EndsInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(Outcome(body) == Ending::ProgramEnd ? 0 : 1);
  const int code = doortest::WaitForExit(pid, std::chrono::seconds(60));
  if (code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code == 0;
}

// The backup that the start-up makes of door.sys is a new file of the
// door's, with door.sys's mode, whatever stood at its name (in any letter
// case): nothing planted there receives the caller's password.
TEST_F(DoorMainTest, TheBackupOfDoorSysIsANewFileOfTheDoors) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path&)> plant;  // at bbs/door.vdb
  } cases[] = {
      {"a file another user made beforehand, mode 0666", false,
       [](const fs::path& d) {
         Write(d / "bbs" / "door.vdb", "planted");
         ASSERT_EQ(chmod((d / "bbs" / "door.vdb").c_str(), 0666), 0);
         if (IsRoot()) {
           ASSERT_EQ(chown((d / "bbs" / "door.vdb").c_str(), kOtherUser, kOtherUser), 0);
         }
       }},
      {"a dangling link of another user", true,
       [](const fs::path& d) { PlantLinkOfAnotherUser(d / "elsewhere" / "door.vdb", d / "bbs" / "door.vdb"); }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::create_directory(dir_ / "elsewhere");
    Config("CALLERS.LOG\r\nGAP\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n");
    Write(dir_ / "bbs" / "DOOR.SYS", DoorSys(" 10"));
    ASSERT_EQ(chmod((dir_ / "bbs" / "DOOR.SYS").c_str(), 0640), 0);
    c.plant(dir_);
    const int held = open((dir_ / "bbs" / "door.vdb").c_str(), O_RDONLY | O_NOFOLLOW);
    Run();
    const struct stat st = EntryStatus(dir_ / "bbs" / "door.vdb");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(Read(dir_ / "bbs" / "door.vdb"), DoorSys(" 10"));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    if (held >= 0) {
      char buf[64];
      const ssize_t n = read(held, buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "planted");
      close(held);
    }
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a link of another user needs root; the other case ran";
}

// After a lost carrier door.sys gets its start-up contents back from the
// door's own backup, replaced as every rewrite replaces it (its owner and
// mode kept); a backup that is not the door's own any more gives it
// nothing, and a door.sys that is a link of another user is not written.
// The backup goes in every case.
class Restore : public LocalApp {
 protected:
  void SetUp() override {
    LocalApp::SetUp();
    S.BBSTYPE = "GAP";
    S.BBSDIR = "bbs";
    fs::create_directory("bbs");
    fs::create_directory("victim");
  }
};

TEST_F(Restore, TakesOnlyTheDoorsOwnBackup) {
  const std::string original = DoorSys(" 10"), changed = DoorSys(" 20");
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> plant;  // the backup, and door.sys holding `changed`
    bool restored;
  } cases[] = {
      {"the door's backup", false, [&] { Write("bbs/DOOR.VDB", original); }, true},
      {"a backup that is a link to a root-only file", false,
       [&] { fs::create_symlink(fs::absolute("victim/secret"), "bbs/DOOR.VDB"); }, false},
      {"a FIFO in place of the backup", false, [&] { ASSERT_EQ(mkfifo("bbs/DOOR.VDB", 0600), 0); }, false},
      {"a backup larger than any door.sys", false,
       [&] {
         Write("bbs/DOOR.VDB", original);
         ASSERT_EQ(truncate("bbs/DOOR.VDB", 2 << 20), 0);
       },
       false},
      {"a backup of another user", true,
       [&] {
         Write("bbs/DOOR.VDB", original);
         ASSERT_EQ(chown("bbs/DOOR.VDB", kOtherUser, kOtherUser), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    const std::string secret = SecretOf("victim");
    Write("bbs/door.sys", changed);
    ASSERT_EQ(chmod("bbs/door.sys", 0640), 0);
    if (IsRoot()) {
      ASSERT_EQ(chown("bbs/door.sys", kOtherUser, kOtherUser), 0);
    }
    const struct stat before = EntryStatus("bbs/door.sys");
    c.plant();
    EXPECT_TRUE(EndsInChild([] { ErrorHandler(dos::kCarrierLost); }));
    EXPECT_EQ(Read("bbs/door.sys"), c.restored ? original : changed);
    const struct stat after = EntryStatus("bbs/door.sys");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Read("victim/secret"), secret);
    EXPECT_FALSE(fs::exists(fs::symlink_status("bbs/DOOR.VDB"))) << "the backup stays";
    fs::remove("bbs/DOOR.VDB");
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a file of another user needs root; the other cases ran";
}

TEST_F(Restore, DoesNotWriteThroughALinkOfAnotherUser) {
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  const std::string secret = SecretOf("victim");
  PlantLinkOfAnotherUser(fs::absolute("victim/secret"), "bbs/door.sys");
  Write("bbs/DOOR.VDB", DoorSys(" 10"));
  EXPECT_TRUE(EndsInChild([] { ErrorHandler(dos::kCarrierLost); }));
  EXPECT_EQ(Read("victim/secret"), secret);
  EXPECT_EQ(EntryStatus("victim/secret").st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink("bbs/door.sys"));
  EXPECT_FALSE(fs::exists("bbs/DOOR.VDB"));
}

// The sysop's link of the caller log (a log shared by the nodes) takes the
// door's lines; one of another user is not followed, and the door says so.
TEST_F(DoorMainTest, CallerLogThroughALink) {
  const std::string cfg = "logs\\CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0,20\r\n";
  const std::string logged = std::string(56, '*') + "\r\nJOHN DOE is logging in at 12:00:00 01-01-1993\r\n";
  {
    fs::create_directories(dir_ / "shared");
    Write(dir_ / "shared" / "all.log", "node 2\r\n");
    fs::create_symlink(dir_ / "shared", dir_ / "logs");
    fs::create_symlink("all.log", dir_ / "shared" / "callers.log");
    Config(cfg);
    Run();
    EXPECT_EQ(Read(dir_ / "shared" / "all.log"), "node 2\r\n" + logged);
    EXPECT_TRUE(fs::is_symlink(dir_ / "shared" / "callers.log"));
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  TearDown();
  SetUp();
  fs::create_directories(dir_ / "logs");
  fs::create_directories(dir_ / "victim");
  const std::string secret = SecretOf(dir_ / "victim");
  PlantLinkOfAnotherUser(dir_ / "victim" / "secret", dir_ / "logs" / "CALLERS.LOG");
  Config(cfg);
  Run();
  EXPECT_EQ(Read(dir_ / "victim" / "secret"), secret);
  // The message, whichever rows it wraps over (a blank at the edge goes).
  std::string screen;
  for (int r = 1; r <= 22; ++r) screen += doortest::Row(r);
  std::erase(screen, ' ');
  EXPECT_NE(screen.find("Error70inVeridial:logs\\CALLERS.LOGisalinkofanotheruser(uid65534),notfollowed(error70)"),
            std::string::npos)
      << siotest::Screen(22);
}

// An error before the number is recorded ends the session with the error
// line; the sysop's screen says what failed.
TEST_F(DoorMainTest, NumbersFileThatIsALinkOfAnotherUserEndsSayingWhy) {
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  fs::create_directories(dir_ / "victim");
  const std::string secret = SecretOf(dir_ / "victim");
  PlantLinkOfAnotherUser(dir_ / "victim" / "secret", dir_ / "VERIDIAL.NUM");
  Config("CALLERS.LOG\r\nnone\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n0,20\r\n");
  Run({}, " 312\r555\r0123\r");
  EXPECT_EQ(Read(dir_ / "victim" / "secret"), secret);
  const std::string log = Log();
  EXPECT_NE(log.find("Carrier lost in Veridial Ver (1.9a1 Beta)\r\nError occured in Veridial Ver (1.9a1 Beta)-  70\r\n"),
            std::string::npos)
      << log;
  std::string screen;  // the message, whichever rows it wraps over (a blank at the edge goes)
  for (int r = 1; r <= 22; ++r) screen += doortest::Row(r);
  std::erase(screen, ' ');
  EXPECT_NE(screen.find("VERIDIAL.NUMisalinkofanotheruser(uid65534),notfollowed(error70)"), std::string::npos)
      << siotest::Screen(22);
}

// The verified-numbers file: neither the search (which creates it when
// missing) nor the record of a number goes through a link of another user.
TEST_F(LocalApp, NumbersFileThroughALinkOfAnotherUser) {
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  S.AREACODE = "312";
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  S.USERNAME = "JOHN DOE";
  fs::create_directory("victim");
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"search", [] { SearchNumbers(); }},
      {"record", [] { RecordVerifiedNumber(); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    for (const char* target : {"secret", "created"}) {
      SCOPED_TRACE(target);
      const std::string secret = SecretOf("victim");
      PlantLinkOfAnotherUser(fs::absolute("victim") / target, kNumbersFile);
      try {
        step();
        ADD_FAILURE() << "went through the link";
      } catch (const dos::DosError& e) {
        EXPECT_EQ(e.code(), dos::kPermissionDenied) << e.what();
      }
      EXPECT_EQ(Read("victim/secret"), secret);
      EXPECT_FALSE(fs::exists("victim/created"));
      fs::remove(kNumbersFile);
    }
  }
}

// The display files are shown from the door's directory, which other users
// may be able to write to: a WELCOME (and its graphics variant) that is a
// link of another user to a root-only file counts as missing, and so does a
// FIFO or a device in its place (no wait for a writer).
TEST_F(RemoteApp, DisplayFilesOnlyOfTheRule) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"links of another user to a root-only file", true,
       [](const std::string& at) { PlantLinkOfAnotherUser(fs::absolute("victim/secret"), at); }},
      {"FIFOs", false, [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
      {"the door's own links to a device", false,
       [](const std::string& at) { fs::create_symlink("/dev/zero", at); }},
  };
  fs::create_directory("victim");
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    SecretOf("victim");
    for (const char* name : {"WELCOME", "WELCOMEG."}) {
      fs::remove(name);
      c.plant(name);
    }
    S.GRAPHICS = 1;
    const std::size_t before = Sent().size();
    EXPECT_TRUE(EndsInChild([] {
      ShowFile("WELCOME", 1, 1, 0);
      dos::EndProgram();
    }));
    // The child's output is not seen here: the same once more, in-process,
    // now that it is known not to hang.
    if (c.needsRoot) {
      ShowFile("WELCOME", 1, 1, 0);
      const std::string sent = Sent().substr(before);
      EXPECT_EQ(sent.find("root only"), std::string::npos) << sent;
      EXPECT_NE(sent.find("File not found - Please report to sysop!"), std::string::npos) << sent;
      EXPECT_FALSE(siotest::ShownFromARow("root only")) << siotest::Screen();
    }
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a link of another user needs root; the other cases ran";
}

// The BBS's files that the door reads at start-up (door.sys, USERINFO.DAT,
// the USERS record): a link of another user to a root-only file stops the
// session with error 70, the sysop's screen naming the link; a FIFO in its
// place with error 75, without waiting for a writer.
TEST_F(DoorMainTest, BbsFilesAreReadByTheRule) {
  std::string pcbSys(128, ' ');
  pcbSys.replace(23, 2, std::string{1, 0});
  pcbSys.replace(84, 8, "JOHN DOE");
  pcbSys[109] = 60;
  pcbSys[110] = 0;
  pcbSys[125] = '0';  // a local call
  struct Target {
    const char* file;
    const char* type;
    const char* options;
    const char* dropFile;
    const char* named;  // by the message
  } targets[] = {
      {"DOOR.SYS", "GAP", "DOOR.CFG LOCAL", "C:\\GAP\\DOOR.SYS", "bbs\\door.sys"},
      {"USERINFO.DAT", "WC3X", "DOOR.CFG LOCAL", "C:\\GAP\\DOOR.SYS", "bbs\\USERINFO.DAT"},
      {"USERS", "PCB14", "DOOR.CFG", "PCBOARD.SYS", "bbs\\USERS"},
  };
  for (const bool link : {true, false}) {
    if (link && !IsRoot()) continue;  // reported below
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.file) + (link ? ", a link of another user" : ", a FIFO"));
      TearDown();
      SetUp();
      Config(std::string("CALLERS.LOG\r\n") + t.type + "\r\nbbs\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20,30\r\n",
             t.dropFile);
      Write(dir_ / "PCBOARD.SYS", pcbSys);
      Write(dir_ / "bbs" / "DOOR.SYS", DoorSys(" 10"));
      Write(dir_ / "bbs" / "USERINFO.DAT", DoorSys(" 10"));
      Write(dir_ / "bbs" / "USERS", std::string(800, 'u'));
      fs::remove(dir_ / "bbs" / t.file);
      fs::create_directories(dir_ / "victim");
      const std::string secret = SecretOf(dir_ / "victim");
      if (link) PlantLinkOfAnotherUser(dir_ / "victim" / "secret", dir_ / "bbs" / t.file);
      else ASSERT_EQ(mkfifo((dir_ / "bbs" / t.file).c_str(), 0666), 0);
      const char* options = t.options;
      EXPECT_TRUE(EndsInChild([&] {
        Run({}, " ", options);
        dos::EndProgram();
      }));
      EXPECT_EQ(Log(), std::string("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n"
                                   "Error occured in Veridial Ver (1.9a1 Beta)-  ") +
                           (link ? "70" : "75") + "\r\n");
      EXPECT_EQ(Read(dir_ / "victim" / "secret"), secret);
      if (link) {
        // Once more in-process, for the sysop's screen.
        fs::remove(dir_ / "CALLERS.LOG");
        Run({}, " ", options);
        std::string screen;
        for (int r = 1; r <= 22; ++r) screen += doortest::Row(r);
        std::erase(screen, ' ');
        EXPECT_NE(screen.find(std::string(t.named) + "isalinkofanotheruser(uid65534),notfollowed(error70)"),
                  std::string::npos)
            << siotest::Screen(22);
      }
    }
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a link of another user needs root; the FIFOs ran";
}

}  // namespace
}  // namespace apptest
