// The write-back after a verification, and what happens when it fails: a
// full disk, a read-only file, a USERS record that another node keeps
// locked, a level that does not fit its byte. A failing step is tried again
// a few times; then the error line is logged and the session ends, every
// BBS file left whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/users.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"
#include "driver/platform/records.h"
#include "framework/door.h"
#include "sessionio/output.h"
#include "tests/app/app_fixture.h"
#include "tests/support/doorsys.h"
#include "tests/support/skip.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;
using siotest::Ending;
using siotest::Outcome;

std::vector<std::string> Numbered(int n, const char* what) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(std::string(what) + " " + std::to_string(i));
  return lines;
}

std::string Joined(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

class WriteBackTest : public LocalApp {
 protected:
  void SetUp() override {
    LocalApp::SetUp();
    S.BBSDIR = "bbs";
    fs::create_directory("bbs");
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "0123";
    S.USERNAME = "JOHN DOE";
    S.NEWLEVEL = "20";
    S.SECURITY = 20;
    dos::SetSharingRetry(5, 2);
    A.DONE = true;
  }
  // A GAP door.sys of `lines` lines, as the start-up has read it.
  void GapDoorSys(int lines, const char* eol = "\r\n") {
    S.BBSTYPE = "GAP";
    A.DOORLINES = Numbered(lines, "door line");
    A.SHORTDOORSYS = lines == 31;
    A.DOORLINEEND = std::string(eol) == "\n" ? dos::LineEnd::Lf : dos::LineEnd::CrLf;
    doortest::Write("bbs/door.sys", Joined(A.DOORLINES, eol));
    doortest::Write("bbs/DOOR.VDB", Joined(A.DOORLINES, eol));
    ReadDoorLines();
  }
  // WC3X's USERINFO.DAT beside it, as the start-up has read it.
  void Wc3xUserInfo() {
    S.BBSTYPE = "WC3X";
    S.WCLEVEL = "30";
    doortest::Write("bbs/USERINFO.DAT", Joined(Numbered(18, "user line")));
    ReadUserInfo();
  }
  // The files of the directory, sorted.
  static std::vector<std::string> Entries(const char* dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriteBackTest, GapDoorSysKeepsItsLineEnds) {
  for (const char* eol : {"\r\n", "\n"}) {
    GapDoorSys(52, eol);
    WriteBack();
    std::vector<std::string> want = Numbered(52, "door line");
    want[12] = "(312)555-0123";
    want[14] = "20";
    want[49] = "(312)555-0123 VERIDIAL ";
    EXPECT_EQ(doortest::Read("bbs/door.sys"), Joined(want, eol));
    EXPECT_EQ(Entries("bbs"), std::vector<std::string>{"door.sys"});
    EXPECT_EQ(S.COMMENT2.str(), "(312)555-0123 VERIDIAL        ");
  }
}

TEST_F(WriteBackTest, OtherBbsTypesTouchNothing) {
  S.BBSTYPE = "NONE";
  doortest::Write("bbs/door.sys", "as it was\r\n");
  WriteBack();
  EXPECT_EQ(doortest::Read("bbs/door.sys"), "as it was\r\n");
  EXPECT_EQ(S.COMMENT2.str(), "(312)555-0123 VERIDIAL        ");
  EXPECT_EQ(LogText(), "");
}

// Each failure in a child of its own (limits and users), which reports how
// it ended; the files are looked at afterwards.
struct Failure {
  const char* name;
  std::function<void(WriteBackTest&)> arrange;  // in the child, before the write-back
  const char* code;  // of the error line
  bool asAnotherUser = false;  // the case needs root to become one
};

TEST_F(WriteBackTest, FailingStepsEndWithTheErrorLineAndLeaveTheFilesWhole) {
  const Failure cases[] = {
      {"a full disk while door.sys is written",
       [](WriteBackTest&) {
         signal(SIGXFSZ, SIG_IGN);
         rlimit lim{300, 300};  // door.sys is longer, the log's lines are not
         setrlimit(RLIMIT_FSIZE, &lim);
       },
       "61"},
      {"door.sys marked read-only", [](WriteBackTest&) { chmod("bbs/door.sys", 0444); }, "70"},
      {"a BBS directory the door may not write to",
       [](WriteBackTest&) {
         chmod("CALLERS.LOG", 0666);  // the log is the door's, the BBS directory is not
         if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
       },
       "70", true},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asAnotherUser && geteuid() != 0) {
      if (doortest::SkipsFail()) ADD_FAILURE() << "needs root to act as another user";
      continue;
    }
    GapDoorSys(52);
    doortest::Write("CALLERS.LOG", "");
    const std::string before = doortest::Read("bbs/door.sys");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      A.LOG.Close();
      c.arrange(*this);
      A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
      const Ending e = Outcome([] { WriteBack(); });
      _exit(e == Ending::ProgramEnd ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(LogText(), std::string("Error occured in Veridial Ver (1.9a1 Beta)-  ") + c.code + "\r\n");
    EXPECT_EQ(doortest::Read("bbs/door.sys"), before);
    EXPECT_EQ(doortest::Read("bbs/DOOR.VDB"), before) << "the backup stays with the old door.sys";
    EXPECT_EQ(Entries("bbs"), (std::vector<std::string>{"DOOR.VDB", "door.sys"})) << "no temporary file left";
    chmod("bbs/door.sys", 0644);
  }
}

// A step that fails once (door.sys marked read-only for a moment) is tried
// again after its pause and goes through: the new level is in, the backup
// gone, and no error line.
TEST_F(WriteBackTest, AStepThatFailsOnceIsTriedAgainAndGoesThrough) {
  GapDoorSys(52);
  chmod("bbs/door.sys", 0444);
  ScriptedClock clock(12, 0, 0);
  int pauses = 0;
  clock.onWait = [&pauses] {
    if (pauses++ == 0) chmod("bbs/door.sys", 0644);
  };
  dos::SetClock(&clock);
  const Ending e = Outcome([] { WriteBack(); });
  dos::SetClock(&clock_);
  EXPECT_EQ(e, Ending::Returned);
  EXPECT_GE(pauses, 1);
  EXPECT_GE(clock.FakeClock::Now() - 12 * 3600.0, 2.0) << "the pause between the tries";
  EXPECT_EQ(doortest::SplitCrLf(doortest::Read("bbs/door.sys")).at(14), "20");
  EXPECT_EQ(Entries("bbs"), std::vector<std::string>{"door.sys"});
  EXPECT_EQ(LogText(), "");
}

// A door.sys gone by the write-back or by a lost caller's restore. In the
// BBS's own process (every DOS-era road) it is made again, as the DOS
// program made it. In the callback's own process the BBS has removed it as
// its door process ended: nothing makes a new one, the backup goes, and a
// verification's log names whom to raise. One that is there is rewritten
// (restored) as before on either road.
TEST_F(WriteBackTest, ADoorSysGoneIsMadeAgainOnlyInTheBbssProcess) {
  const std::vector<std::string> restored = Numbered(52, "door line");
  std::vector<std::string> raised = restored;
  raised[12] = "(312)555-0123";
  raised[14] = "20";
  raised[49] = "(312)555-0123 VERIDIAL ";
  const char* kRaiseLine = "door.sys is gone (the BBS removed it), not written again: raise JOHN DOE to level 20 by hand\r\n";
  struct Case {
    const char* name;
    bool handedOff;
    bool gone;
    bool lost;     // the restore after a lost caller, else the write-back
    bool wc3x;     // USERINFO.DAT, as the start-up read it, is written all the same
    std::string want;  // door.sys afterwards, empty for none
    std::string log;
  } cases[] = {
      {"in the BBS's process, gone", false, true, false, false, Joined(raised), ""},
      {"in the BBS's process, gone, lost", false, true, true, false, Joined(restored), ""},
      {"handed off, there", true, false, false, false, Joined(raised), ""},
      {"handed off, there, lost", true, false, true, false, Joined(restored), ""},
      {"handed off, gone", true, true, false, false, "", kRaiseLine},
      {"handed off, gone, WC3X", true, true, false, true, "", kRaiseLine},
      {"handed off, gone, lost", true, true, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a run of its own: what the door knows of its files included
    SetUp();
    GapDoorSys(52);
    if (c.wc3x) Wc3xUserInfo();
    SetHandedOff(c.handedOff);
    if (c.gone) fs::remove("bbs/door.sys");
    EXPECT_EQ(Outcome([&c] { c.lost ? RestoreDoorSys() : WriteBack(); }), Ending::Returned);
    std::vector<std::string> want;
    if (!c.want.empty()) {
      want.push_back("door.sys");
      EXPECT_EQ(doortest::Read("bbs/door.sys"), c.want);
    }
    if (c.wc3x) {
      want.push_back("USERINFO.DAT");
      EXPECT_EQ(doortest::SplitCrLf(doortest::Read("bbs/USERINFO.DAT")).at(11), "30");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries("bbs"), want) << "no backup left, and no door.sys made for no one";
    EXPECT_EQ(LogText(), c.log);
  }
}

// A BBS file that the BBS wrote again after its door process had ended (for
// its next caller on the node) is left as it is in the callback's own
// process, by the write-back (door.sys, USERINFO.DAT), a lost caller's
// restore and the exit's write-back of the drop file alike: the backup goes,
// and the caller log says whom to raise. The door's own rewrite is what it
// left there: the exit's write-back after it goes on. In the BBS's own
// process each is written as before.
TEST_F(WriteBackTest, AFileTheBbsWroteAgainIsLeftOnlyInTheCallbacksProcess) {
  const std::string next = Joined(Numbered(31, "the next caller's line"));
  std::vector<std::string> raised = Numbered(52, "door line");
  raised[12] = "(312)555-0123";
  raised[14] = "20";
  raised[49] = "(312)555-0123 VERIDIAL ";
  std::vector<std::string> raisedWc3x = raised;
  raisedWc3x[12] = std::string(13, ' ');  // WC3X's data phone is not set
  const std::string restored = Joined(Numbered(52, "door line"));
  enum class Step { kWriteBack, kRestore, kExit, kWriteBackThenExit };
  enum class Again { kDoorSys, kUserInfo, kNothing };
  struct Case {
    const char* name;
    bool handedOff;
    const char* bbsType;  // "OTHER": the drop file's write-back alone raises
    Step step;
    Again again;
    std::string doorSys;  // door.sys afterwards ("raised": the write-back's)
    std::string log;
  } cases[] = {
      {"in the BBS's process, the write-back", false, "GAP", Step::kWriteBack, Again::kDoorSys, Joined(raised), ""},
      {"in the BBS's process, the restore", false, "GAP", Step::kRestore, Again::kDoorSys, restored, ""},
      {"in the BBS's process, the exit's", false, "OTHER", Step::kExit, Again::kDoorSys, "exit", ""},
      {"handed off, the write-back", true, "GAP", Step::kWriteBack, Again::kDoorSys, next,
       "door.sys was written again meanwhile (the BBS's next caller), not written: raise JOHN DOE to level 20 by "
       "hand\r\n"},
      {"handed off, the restore", true, "GAP", Step::kRestore, Again::kDoorSys, next, ""},
      {"handed off, the exit's", true, "OTHER", Step::kExit, Again::kDoorSys, next,
       "DOOR.SYS was written again meanwhile (the BBS's next caller), not written: raise JOHN DOE to level 20 by "
       "hand\r\n"},
      {"handed off, the write-back and the exit's, one file", true, "GAP", Step::kWriteBackThenExit,
       Again::kDoorSys, next,
       "door.sys was written again meanwhile (the BBS's next caller), not written: raise JOHN DOE to level 20 by "
       "hand\r\n"},
      {"handed off, the exit's after the door's own rewrite", true, "GAP", Step::kWriteBackThenExit,
       Again::kNothing, "exit", ""},
      {"handed off, USERINFO.DAT", true, "WC3X", Step::kWriteBack, Again::kUserInfo, Joined(raisedWc3x),
       "USERINFO.DAT was written again meanwhile (the BBS's next caller), not written: raise JOHN DOE to level 30 "
       "by hand\r\n"},
  };
  // The caller log's lines of the framework, as the door's main line sends them.
  SetLogSink([](std::string_view line) { WriteLog(std::string(line)); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a run of its own: what the door knows of its files included
    SetUp();
    // The start-up: the drop file (bbs\DOOR.SYS, GAP's door.sys) and the
    // BBS type's files read, the backup made.
    S.DROPTYPE = "DOORSYS";
    S.DROPFILE = "bbs\\DOOR.SYS";
    S.DROPFILESHORT = 0;
    GapDoorSys(52);
    NoteLeftThere(S.DROPFILE, doortest::Read("bbs/door.sys"));
    if (std::string(c.bbsType) == "WC3X") Wc3xUserInfo();
    if (std::string(c.bbsType) == "OTHER") {
      S.BBSTYPE = "OTHER";
      fs::remove("bbs/DOOR.VDB");
    }
    const std::string userInfo = Joined(Numbered(18, "the next caller's user line"));
    SetHandedOff(c.handedOff);
    // The BBS's next caller on the node, its files put by a rename as an
    // editor or a BBS writes them.
    if (c.again == Again::kDoorSys) {
      doortest::Write("bbs/next", next);
      fs::rename("bbs/next", "bbs/door.sys");
    }
    if (c.again == Again::kUserInfo) {
      doortest::Write("bbs/next", userInfo);
      fs::rename("bbs/next", "bbs/USERINFO.DAT");
    }
    EXPECT_EQ(Outcome([&c] {
                if (c.step == Step::kRestore) RestoreDoorSys();
                if (c.step == Step::kWriteBack || c.step == Step::kWriteBackThenExit) WriteBack();
                if (c.step == Step::kExit || c.step == Step::kWriteBackThenExit) WriteBackDropFile();
              }),
              Ending::Returned);
    const std::string doorSys = doortest::Read("bbs/door.sys");
    if (c.doorSys == "exit") {
      // The exit's write-back: the session's caller and level.
      const std::vector<std::string> lines = doortest::SplitCrLf(doorSys);
      ASSERT_GE(lines.size(), 31U) << doorSys;
      EXPECT_EQ(lines[9], "JOHN DOE");
      EXPECT_EQ(lines[14], "20");
    } else {
      EXPECT_EQ(doorSys, c.doorSys);
    }
    if (c.again == Again::kUserInfo) {
      EXPECT_EQ(doortest::Read("bbs/USERINFO.DAT"), userInfo);
    } else if (std::string(c.bbsType) == "WC3X") {
      EXPECT_EQ(doortest::SplitCrLf(doortest::Read("bbs/USERINFO.DAT")).at(11), "30");
    }
    EXPECT_FALSE(fs::exists("bbs/DOOR.VDB")) << "the backup keeps this caller's data for no one";
    EXPECT_EQ(LogText(), c.log);
  }
  SetLogSink(nullptr);
}

// A BBS file that is a link of another user is not rewritten: the step ends
// with error 70 and the file the link points to stays as it was. A link of
// the sysop's (door.sys kept elsewhere) is followed.
TEST_F(WriteBackTest, LinksOfTheBbsFiles) {
  {
    GapDoorSys(52);
    fs::create_directory("node1");
    fs::rename("bbs/door.sys", "node1/door.sys");
    fs::create_symlink("../node1/door.sys", "bbs/door.sys");
    EXPECT_EQ(Outcome([] { WriteBack(); }), Ending::Returned);
    EXPECT_TRUE(fs::is_symlink("bbs/door.sys"));
    EXPECT_NE(doortest::Read("node1/door.sys").find("(312)555-0123 VERIDIAL \r\n"), std::string::npos);
    EXPECT_EQ(Entries("bbs"), std::vector<std::string>{"door.sys"});
  }
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  struct Case {
    const char* file;
    std::function<void()> arrange;
  } cases[] = {
      {"bbs/door.sys", [this] { GapDoorSys(52); }},
      {"bbs/USERINFO.DAT",
       [this] {
         GapDoorSys(52);
         S.BBSTYPE = "WC3X";
         A.WCLINES = Numbered(18, "user line");
         S.WCLEVEL = "30";
       }},
      {"bbs/USERS",
       [] {
         S.BBSTYPE = "PCB14";
         S.DROPTYPE = "PCB14";
         S.NETWORK = 1;
         S.USERRECNO = 2;
         A.USERFILE = "bbs\\USERS";
       }},
  };
  fs::create_directory("victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    A.LOG.Close();
    doortest::Write("CALLERS.LOG", "");
    A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
    c.arrange();
    const std::string victim(3 * 400, 'v');
    doortest::Write("victim/file", victim);
    fs::remove(c.file);
    doortest::PlantLinkOfAnotherUser(fs::absolute("victim/file"), c.file);
    int err = 0;
    win::WinClear(1, err);
    EXPECT_EQ(Outcome([] { WriteBack(); }), Ending::ProgramEnd);
    EXPECT_EQ(LogText(), "Error occured in Veridial Ver (1.9a1 Beta)-  70\r\n");
    // The sysop's screen says why (the message wraps; a blank at the edge goes).
    std::string shown;
    for (int r = 1; r <= 22; ++r) shown += doortest::Row(r);
    std::erase(shown, ' ');
    EXPECT_NE(shown.find("isalinkofanotheruser(uid65534),notfollowed(error70)"), std::string::npos)
        << siotest::Screen(22);
    EXPECT_EQ(doortest::Read("victim/file"), victim);
    EXPECT_TRUE(fs::is_symlink(c.file));
    fs::remove(c.file);
  }
}

// The PCBoard USERS record: another node's lock for a moment is waited out,
// one for good ends the session; a level that does not fit its byte too.
class UsersWriteBack : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    S.BBSTYPE = "PCB14";
    S.DROPTYPE = "PCB14";
    S.NETWORK = 1;
    S.USERRECNO = 2;
    A.USERFILE = "bbs\\USERS";
    doortest::Write("bbs/USERS", std::string(3 * 400, 'u'));
  }
  // Another process locks record 2 for `seconds` (-1: until killed); the
  // lock is in place when this returns.
  pid_t LockRecordTwo(double seconds) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dos::RecordFile f;
      f.Open("bbs/USERS", 400);
      dos::SetSharingRetry(0, 0);
      f.Lock(2);
      (void)!write(ready[1], "x", 1);
      if (seconds < 0) pause();
      usleep(static_cast<useconds_t>(seconds * 1e6));
      _exit(0);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
  }
  std::string Record2() { return doortest::Read("bbs/USERS").substr(400, 400); }
};

// Another node's lock is waited out within one try of the step: held for
// 4 s, longer than all the step's tries would take with the sharing retries
// alone (the pauses between them pass at once on the test's clock).
TEST_F(UsersWriteBack, LockForAMomentIsWaitedOut) {
  const pid_t holder = LockRecordTwo(4);
  EXPECT_EQ(Outcome([] { WriteBack(); }), Ending::Returned);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(Record2().substr(107, 1), "\x14");
  EXPECT_EQ(Record2().substr(61, 13), "312-555-0123 ");
  EXPECT_EQ(LogText(), "");
}

TEST_F(UsersWriteBack, LockForGoodOrALevelTooBigEndsWithTheErrorLine) {
  struct Case {
    const char* name;
    bool locked;
    int16_t security;
    const char* code;
  } cases[] = {{"locked for good", true, 20, "70"}, {"level 256", false, 256, "5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A.LOG.Close();
    doortest::Write("CALLERS.LOG", "");
    A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
    const pid_t holder = c.locked ? LockRecordTwo(-1) : -1;
    dos::SetLockWait(0.5);  // the bound of each try, made short for the test
    S.SECURITY = c.security;
    EXPECT_EQ(Outcome([] { WriteBack(); }), Ending::ProgramEnd);
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    dos::SetLockWait(30);
    EXPECT_EQ(LogText(), std::string("Error occured in Veridial Ver (1.9a1 Beta)-  ") + c.code + "\r\n");
    EXPECT_EQ(Record2(), std::string(400, 'u'));
  }
}

// After the number is recorded, a carrier lost at the ending lets the ending
// run again (locally); any other error outside a step is logged.
TEST_F(WriteBackTest, ErrorHandlerOnceTheNumberIsRecorded) {
  EXPECT_EQ(Outcome([] { ErrorHandler(255); }), Ending::ProgramEnd);
  EXPECT_EQ(LogText(), "");
  A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
  EXPECT_EQ(Outcome([] { ErrorHandler(61); }), Ending::ProgramEnd);
  EXPECT_EQ(LogText(), "Error occured in Veridial Ver (1.9a1 Beta)-  61\r\n");
}

// A caller lost while the handler ends the session after an error is not
// handled again: the sysop is told of both, and the program ends.
using HandlerTest = RemoteApp;
TEST_F(HandlerTest, CarrierLostInsideTheHandlerNamesBothAndEnds) {
  dev_->SetLines(0x10 | 0x20);  // DCD gone
  com::testing::Settle(1);
  EXPECT_EQ(Outcome([] { HandleEnding(61, "disk full"); }), Ending::ProgramEnd);
  const std::string screen = siotest::Screen();
  const auto first = screen.find("disk full");
  ASSERT_NE(first, std::string::npos) << screen;
  EXPECT_NE(screen.find("Error 61 in Veridial, then error 255: carrier lost", first), std::string::npos) << screen;
  EXPECT_EQ(LogText(), "Carrier lost in Veridial Ver (1.9a1 Beta)\r\nError occured in Veridial Ver (1.9a1 Beta)-  61\r\n");
}

}  // namespace
}  // namespace apptest
