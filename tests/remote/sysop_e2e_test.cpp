// What a sysop meets first, through the real binary: the command line's
// help, a door started with no call on the line, the messages of a port or
// file that cannot be had (each naming its cause and the setting used), and
// configurations edited on DOS (trailing blanks, a byte-order mark).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/remote_door.h"
#include "tests/support/skip.h"
#include "tests/support/tmux.h"

namespace fs = std::filesystem;
using doortest::ReadFile;

namespace {

void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class Sysop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-sysop-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    doortest::WriteDoorConfig(dir_);
    // A caller's door.sys as a BBS writes it: fields the write-back would
    // pad or cut (a line of commas, a two-digit year).
    std::string doorSys = doortest::DoorSys("9600");
    std::vector<std::string> lines = doortest::SplitDoorSys(doorSys);
    lines[23] = "1,2,3";
    lines[24] = "12/31/99";
    doorSys.clear();
    for (const std::string& l : lines) doorSys += l + "\r\n";
    Put(dir_ / "DOOR.SYS", doorSys);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The door detached, as a BBS runs it; its exit code (standard error in
  // err_).
  int Door(std::vector<std::string> args, std::vector<std::string> env = {}) {
    const pid_t pid = doortest::StartDetachedDoor(dir_.string(), std::move(args), std::move(env));
    const int rc = doortest::WaitForExit(pid, std::chrono::seconds(60));
    err_ = ReadFile(dir_ / "door.err");
    return rc;
  }
  fs::path dir_;
  std::string err_;
  static inline int counter_ = 0;
};

// -h, --help and any unknown --word print the usage; the bare door keeps its
// own texts and names --help; the usage names every option.
TEST_F(Sysop, CommandLineHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool toStdout;
  } cases[] = {
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"DOOR.CFG", "--help"}, 0, true},
      {{"--frobnicate"}, 2, false},
      {{"DOOR.CFG", "--frobnicate"}, 2, false},
      {{"--check", "DOOR.CFG", "--frobnicate"}, 2, false},
  };
  // ONVERIFY='s words are the sysop's command's own, "--" ones too.
  {
    std::string out;
    doortest::RunIn(dir_.string(),
                    {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>err", VERIDIAL_BIN_DIR "/veridial", "--check", "DOOR.CFG",
                     "ONVERIFY=/bin/echo", "--verified"},
                    {}, out);
    EXPECT_EQ(ReadFile(dir_ / "err").find("unknown option"), std::string::npos) << ReadFile(dir_ / "err");
    EXPECT_NE(out.find("ONVERIFY=/bin/echo --verified"), std::string::npos) << out;
  }
  for (const Case& c : cases) {
    // Standard error into a file of the directory.
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>err", VERIDIAL_BIN_DIR "/veridial"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(doortest::RunIn(dir_.string(), args, {}, out), c.status);
    const std::string usage = c.toStdout ? out : ReadFile(dir_ / "err");
    EXPECT_NE(usage.find("Usage: veridial DOOR.CFG [options]"), std::string::npos) << out << ReadFile(dir_ / "err");
    if (!c.toStdout) {
      EXPECT_NE(usage.find("veridial: unknown option --frobnicate"), std::string::npos) << usage;
    }
    for (const char* option : {"PORT=device", "DIALOUT=device", "DOOR32", "NEVER=path", "REFUSALS=path",
                               "MAXDIALS=n", "QUIET=22-08", "HIDENAME", "ONVERIFY=command words", "TELNET=Y|N",
                               "tcp:HOST:PORT", "--check DOOR.CFG", "--check-modem",
                               "--try DOOR.CFG", "LOCKED:rate", "DROP=path", "NODE=n", "LOCAL"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // Nothing was taken for a configuration file.
    EXPECT_EQ(usage.find("not found"), std::string::npos) << usage;
  }
}

// The bare door on the sysop's terminal: its own texts, and where the
// options are listed.
TEST_F(Sysop, BareDoorNamesHelp) {
  if (!doortest::Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
  doortest::Tmux t("cd " + dir_.string() + " && " VERIDIAL_BIN_DIR "/veridial; sleep 30");
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("veridial --help lists every option and setting.")) << t.Capture();
  const std::string screen = t.Capture();
  EXPECT_NE(screen.find("No configuration file given!\nExample: DOOR DOORCONF.CFG        (for local or remote use)\n"
                        "         DOOR DOORCONF.CFG LOCAL  (for local mode use)\n"
                        "veridial --help lists every option and setting.\n"),
            std::string::npos)
      << screen;
}

// A failure line wider than the sysop's screen breaks at a blank there;
// standard error keeps it one line.
TEST_F(Sysop, WideFailureLineBreaksAtABlank) {
  if (!doortest::Tmux::Available()) VERIDIAL_SKIP() << "tmux is not installed";
  doortest::Tmux t("cd " + dir_.string() + " && VERIDIAL_COM1=/nonexistent-tty " VERIDIAL_BIN_DIR
                   "/veridial DOOR.CFG 2>err; sleep 30");
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitForText("VERIDIAL_COM1)")) << t.Capture();
  const std::string screen = t.Capture();
  EXPECT_NE(screen.find("COM1 (/nonexistent-tty): no such device: No such file or directory (the device\n"
                        "of VERIDIAL_COM1)\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(ReadFile(dir_ / "err").find(
                "veridial: COM1 (/nonexistent-tty): no such device: No such file or directory (the device of "
                "VERIDIAL_COM1)\n"),
            std::string::npos)
      << ReadFile(dir_ / "err");
}

// Started with no call on its line (DCD off from the start), the door says
// there was no caller and leaves the drop file as the BBS wrote it.
TEST_F(Sysop, NoCallerWritesNoDropFileBack) {
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:9600"});
  const std::string before = ReadFile(dir_ / "DOOR.SYS");
  EXPECT_EQ(Door({"DOOR.CFG"}, {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port("5551000"))}), 0);
  EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), before) << "the drop file was written back";
  EXPECT_NE(err_.find("veridial: No caller: the line's carrier (DCD) was off from the start"), std::string::npos)
      << err_;
  EXPECT_EQ(err_.find("Carrier Dropped"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "CALLERS.LOG"));
}

// Each failure names the cause the door saw and the setting actually used.
TEST_F(Sysop, FailuresNameTheirCauseAndSetting) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {"PORT= names a missing device",
       {"DOOR.CFG", "PORT=/dev/veridial-no-such-tty"},
       {"VERIDIAL_COM1=/dev/null"},
       {"COM1 (/dev/veridial-no-such-tty): no such device", "(the device of PORT=)"},
       {"VERIDIAL_COM1", "/dev/null"}},
      {"a locked rate the port cannot run at",
       {"DOOR.CFG", "LOCKED:1234"},
       {"VERIDIAL_COM1=/dev/null"},
       {"veridial: Error -2 opening comm port\n",
        "veridial: LOCKED:1234: the port cannot run at 1234 bit/s; give a rate it runs at"},
       {"VERIDIAL_COM1"}},
      {"a refused connection",
       {"DOOR.CFG"},
       {"VERIDIAL_COM1=rfc2217://127.0.0.1:1"},
       {"cannot connect to 127.0.0.1:1", "(the device of VERIDIAL_COM1)"},
       {"modem's device"}},
      {"a dropped drive letter",
       {"DOOR.CFG", "DROP=C:\\VERIDIAL-NO-SUCH\\DOOR.SYS"},
       {},
       {"veridial: Could not find ( C:\\VERIDIAL-NO-SUCH\\DOOR.SYS )!\n",
        "veridial: The drive letter C: was dropped (VERIDIAL_DRIVE_C is not set), so the door looked for "
        "/VERIDIAL-NO-SUCH/DOOR.SYS; set VERIDIAL_DRIVE_C to the directory that drive stands for\n"},
       {}},
      {"a mapped drive letter says nothing of dropping",
       {"DOOR.CFG", "DROP=C:\\VERIDIAL-NO-SUCH\\DOOR.SYS"},
       {"VERIDIAL_DRIVE_C=/srv"},
       {"veridial: Could not find ( C:\\VERIDIAL-NO-SUCH\\DOOR.SYS )!\n"},
       {"dropped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Door(c.args, c.env);
    for (const std::string& s : c.says) EXPECT_NE(err_.find(s), std::string::npos) << s << "\n" << err_;
    for (const std::string& s : c.never) EXPECT_EQ(err_.find(s), std::string::npos) << s << "\n" << err_;
  }
}

// A door.sys the door's user may not write: "not writable", in the path's
// Linux form. The check runs as the other user (uid 65534).
TEST_F(Sysop, DoorSysOfAnotherUserIsNotWritable) {
  if (::geteuid() != 0) VERIDIAL_SKIP() << "needs root to run the check as another user";
  // Item 3 names the BBS directory with a DOS separator, as a sysop may.
  doortest::WriteDoorConfig(dir_);
  std::string cfg = ReadFile(dir_ / "DOOR.CFG");
  const std::string bbs = dir_.string() + "\r\n312";
  cfg.replace(cfg.find(bbs), bbs.size(), dir_.parent_path().string() + "\\" + dir_.filename().string() + "\r\n312");
  Put(dir_ / "DOOR.CFG", cfg);
  ::chmod((dir_ / "DOOR.SYS").c_str(), 0644);  // root's, writable for root only
  std::string out;
  doortest::RunIn(dir_.string(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  VERIDIAL_BIN_DIR "/veridial", "--check", "DOOR.CFG"},
                  {}, out);
  const std::string want = (dir_ / "DOOR.SYS").string() + " is not writable for nobody, the door's user";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find("read-only"), std::string::npos) << out;
  EXPECT_EQ(out.find('\\' + std::string("DOOR.SYS")), std::string::npos) << out;
}

// A configuration saved by a DOS or Windows editor: a blank after line 1's
// name, a UTF-8 byte-order mark before it, a blank after the caller log's
// name (quoted, so the item keeps it). The door reads it as DOS did; the
// check names the mark.
TEST_F(Sysop, DosEditedConfiguration) {
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:9600"});
  std::string cfg = ReadFile(dir_ / "DOOR.CFG");
  cfg.insert(cfg.find("\r\n"), "  ");
  cfg.replace(cfg.find("CALLERS.LOG\r\n"), 13, "\"CALLERS.LOG \"\r\n");
  Put(dir_ / "DOOR.CFG", "\xEF\xBB\xBF" + cfg);
  std::string out;
  const std::vector<std::string> env{"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port("5551000"))};
  doortest::RunIn(dir_.string(), {VERIDIAL_BIN_DIR "/veridial", "--check", "DOOR.CFG"}, env, out);
  EXPECT_NE(out.find("the configuration file \"DOOR.CFG\": warning: begins with a UTF-8 byte-order mark"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("line 1, the drop file \"" + (dir_ / "DOOR.SYS").string() + "\": ok (type DOORSYS from its name"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("item 1, the caller log's path \"CALLERS.LOG\": ok"), std::string::npos) << out;
}

}  // namespace
