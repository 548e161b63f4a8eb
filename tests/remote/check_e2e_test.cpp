// veridial --check through the real binary: a good configuration on a port
// of the virtual modem exchange, then a table of broken ones, each fault
// found with a line that says what to change and a non-zero exit status;
// nothing in the directory changes, and no lock is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/remote_door.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;
using doortest::ReadFile;

namespace {

// Runs the check as a child process in a scratch directory made for each test and judges it by its
// exit status, the lines it prints and what it leaves on disk. SetUp lays down a configuration
// that passes; a test or table row then changes something through Put, SetItem, the arguments or
// env_, and Run fills out_, from which LineStarting picks the line to compare. A Snapshot belongs
// after the change and before Run, so that a difference can only come from the check. The last two
// tests replace the exchange as COM1 with a silent TCP server and a pseudo-terminal.
void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

using doortest::Snapshot;

// Splits at LF and drops it, but a CR before it stays at the end of the line; SetItem relies on
// knowing this. A final line end adds no empty line after it.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The line that starts with `start`, or "".
std::string LineStarting(const std::string& out, const std::string& start) {
  // The first match wins. Searching backwards from position 0 can only match at the start of the
  // line, so this is a prefix test. The empty result for no match lets tests compare with "" to
  // ask whether a line was printed at all.
  for (const std::string& l : LinesOf(out))
    if (l.rfind(start, 0) == 0) return l;
  return {};
}

// Holds one directory, one virtual modem exchange and one environment per test. A test may change
// env_ and the files freely before Run, because gtest builds a new fixture object and calls SetUp
// again for the next test.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests within one process apart.
    dir_ = fs::temp_directory_path() / ("veridial-check-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    exchange_ = std::make_unique<vmtest::Exchange>(std::vector<std::string>{"--line", "5551000:rfc2217:0:9600"});
    doortest::WriteDoorConfig(dir_);
    Put(dir_ / "DOOR.SYS", doortest::DoorSys("9600"));
    // With these samples in place the display file lines come out ok; the row that removes WELCOME
    // depends on it having been there.
    for (const char* f : {"WELCOME", "WELCOMEG.", "NOCALL", "goodbye"})
      fs::copy_file(fs::path(VERIDIAL_SOURCE_DIR) / "samples" / f, dir_ / f);
    Put(dir_ / "VERIDIAL.NUM", "\"3125550000\",\"ANN LEE\"\r\n\"3125550001\",\"BOB ROE\"\r\n");
    env_ = {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5551000"))};
  }
  void TearDown() override {
    // The exchange goes first, before the directory is removed. The error_code form of remove_all
    // keeps a failed removal from throwing out of TearDown.
    exchange_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs the check; its exit status.
  int Run(std::vector<std::string> args = {"DOOR.CFG"}, const std::function<void(pid_t)>& started = {}) {
    // Callers pass only what follows --check, so {"DOOR.CFG", "NODE=2"} runs as veridial --check
    // DOOR.CFG NODE=2. A test that passes its own list must name the configuration file itself, as
    // the default is then replaced.
    args.insert(args.begin(), {VERIDIAL_BIN_DIR "/veridial", "--check"});
    // Some tests run the check twice; clearing keeps the lines of the first run from satisfying
    // the expectations on the second.
    out_.clear();
    return doortest::RunIn(dir_.string(), args, env_, out_, started);
  }
  // The configuration with item `n` (1-based, after the four lines) as given.
  void SetItem(int n, const std::string& value) {
    std::vector<std::string> lines = LinesOf(ReadFile(dir_ / "DOOR.CFG"));
    // Four lines stand before item 1, so item n is at index 3 + n: item 3 is lines[6], the seventh
    // line of the file. The index is not checked, so the configuration must reach that item.
    lines[3 + n] = value;
    std::string text;
    // LinesOf leaves the CR on each line while the new value has none; taking it off first gives
    // every line exactly one CR LF.
    for (auto& l : lines) text += (l.ends_with('\r') ? l.substr(0, l.size() - 1) : l) + "\r\n";
    Put(dir_ / "DOOR.CFG", text);
  }

  fs::path dir_;
  std::unique_ptr<vmtest::Exchange> exchange_;
  std::vector<std::string> env_;
  std::string out_;
  // Static because each test has its own fixture object; an ordinary member would start at 0 each
  // time and give the same directory name again.
  static inline int counter_ = 0;
};

TEST_F(Check, GoodConfigurationIsAllWellAndNothingChanges) {
  const auto before = Snapshot(dir_);
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem", "--check-port"}), 0) << out_;
  for (const std::string& l : LinesOf(out_)) {
    if (l.rfind("checked as: ", 0) == 0) continue;
    EXPECT_TRUE(l.find(": ok") != std::string::npos || l == "result: all is well") << l;
  }
  for (const char* start :
       {"the configuration file \"DOOR.CFG\": ok", "line 1, the drop file", "item 1, ", "item 2, ", "item 3, ",
        "item 4, ", "item 5, ", "item 6, ", "item 7, ", "item 8, ", "item 9, ", "item 10, ", "door.sys ",
        "display file WELCOME: ok", "display file NOCALL: ok", "display file goodbye: ok",
        "the verified numbers VERIDIAL.NUM: ok", "the never-call list VERIDIAL.NEV: ok (none: ",
        "dial settings: ok", "the door's directory",
        "the drop file's directory"}) {
    EXPECT_NE(LineStarting(out_, start), "") << start << "\n" << out_;
  }
  EXPECT_NE(LineStarting(out_, "line 1, the drop file").find("type DOORSYS from its name; JOHN DOE, level 10"),
            std::string::npos)
      << out_;
  EXPECT_NE(LineStarting(out_, "the port COM1 ").find("DCD off, CTS on, DSR on"), std::string::npos) << out_;
  EXPECT_EQ(LineStarting(out_, "the modem's answer to ATZ"), "the modem's answer to ATZ \"OK\": ok") << out_;
  EXPECT_EQ(Snapshot(dir_), before) << "the check wrote into the directory";
  EXPECT_NE(exchange_->Log().find("command \"ATZ\""), std::string::npos) << exchange_->Log();
}

// Every line the never-call list leaves out is listed, each with its
// number; the forms a sysop writes are none of them.
TEST_F(Check, EveryNeverCallLineLeftOutIsListed) {
  Put(dir_ / "VERIDIAL.NEV", "\xEF\xBB\xBF" "1-312-555-2000   the BBS's own line\r\n# fiction\r\n1 555 0123\r\n"
                             "xxx-555-01xx\r\n3125550123home\r\nnonsense\r\n");
  EXPECT_EQ(Run(), 1) << out_;
  EXPECT_EQ(LineStarting(out_, "the never-call list VERIDIAL.NEV: "),
            "the never-call list VERIDIAL.NEV: 2 entries; 3 left out, each named above")
      << out_;
  for (const char* line : {"line 3 \"1 555 0123\"", "line 5 \"3125550123home\"", "line 6 \"nonsense\""}) {
    EXPECT_NE(LineStarting(out_, std::string("the never-call list VERIDIAL.NEV ") + line + ": is no number"), "")
        << line << "\n" << out_;
  }
  EXPECT_EQ(LineStarting(out_, "result: "), "result: 3 to change");
}

// A network port with the BBS's own client on it (a call may be up) is not
// connected to unless the sysop asks: its server serves one client and
// drops the one it has for a new one.
TEST_F(Check, ANetworkPortIsOpenedOnlyWhenAsked) {
  vmtest::Rfc2217 bbs(exchange_->Port("5551000"));
  ASSERT_TRUE(bbs.Negotiate());
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem"}), 0) << out_;
  EXPECT_NE(LineStarting(out_, "the port COM1 ").find(": ok (not opened: a network port is opened only with --check-port"),
            std::string::npos)
      << out_;
  EXPECT_EQ(LineStarting(out_, "the modem's answer to ATZ"),
            "the modem's answer to ATZ: warning: not asked: the port was not opened (--check-port)");
  EXPECT_FALSE(bbs.WaitClosed(std::chrono::milliseconds(500))) << "the BBS's connection was dropped";
  EXPECT_EQ(exchange_->Log().find("command \"ATZ\""), std::string::npos) << exchange_->Log();
  // Asked for, the port is opened: the server gives it to the check.
  EXPECT_EQ(Run({"DOOR.CFG", "--check-port"}), 0) << out_;
  EXPECT_NE(LineStarting(out_, "the port COM1 ").find("DCD off, CTS on, DSR on"), std::string::npos) << out_;
}

// Nothing is sent to the modem without --check-modem, nor with it while DCD
// is on (a modem set to AT&C0, or a call up): ATZ would go into the call.
TEST_F(Check, ModemIsAskedOnlyWhenToldToAndNoCallIsUp) {
  EXPECT_EQ(Run(), 0) << out_;
  EXPECT_EQ(LineStarting(out_, "the modem's answer"), "");
  EXPECT_EQ(exchange_->Log().find("command \"ATZ\""), std::string::npos) << exchange_->Log();

  exchange_ = std::make_unique<vmtest::Exchange>(std::vector<std::string>{"--line", "5551000:rfc2217:0:9600:AT&C0"});
  env_ = {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5551000"))};
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem", "--check-port"}), 1) << out_;
  EXPECT_NE(LineStarting(out_, "the port COM1 ").find("DCD on"), std::string::npos) << out_;
  EXPECT_EQ(LineStarting(out_, "the modem's answer to ATZ"),
            "the modem's answer to ATZ: not asked: DCD is on, ATZ would go into a call")
      << out_;
  EXPECT_EQ(exchange_->Log().find("command \"ATZ\""), std::string::npos) << exchange_->Log();
}

// A configuration that ends after any of the items 0 to 7 (its four lines
// and no more, up to the eighth item missing): the first item it lacks is
// named, and no item before it.
TEST_F(Check, TheFirstMissingItemIsNamed) {
  const std::string cfg = ReadFile(dir_ / "DOOR.CFG");
  for (int items = 0; items <= 7; ++items) {
    SCOPED_TRACE(std::to_string(items) + " items");
    std::size_t at = 0;
    for (int i = 0; i < 4 + items; ++i) at = cfg.find("\r\n", at) + 2;
    Put(dir_ / "DOOR.CFG", cfg.substr(0, at));
    EXPECT_EQ(Run(), 1) << out_;
    const std::string missing = ": missing: the configuration ends before it; the door would end with error 62";
    EXPECT_NE(LineStarting(out_, "item " + std::to_string(items + 1) + ", ").find(missing), std::string::npos)
        << out_;
    for (int before = 1; before <= items; ++before) {
      EXPECT_EQ(LineStarting(out_, "item " + std::to_string(before) + ", ").find(missing), std::string::npos)
          << out_;
    }
  }
}

// A drop file whose name tells no type is read as a PCBOARD.SYS: said as a
// warning (a PCBoard 14.x file may be named anyhow).
TEST_F(Check, DropFileNameOfNoType) {
  fs::copy_file(dir_ / "DOOR.SYS", dir_ / "CALLER.TXT");
  // Read so, a DOOR.SYS names a port that is not there: a fault of its own.
  Run({"DOOR.CFG", "DROP=" + (dir_ / "CALLER.TXT").string()});
  EXPECT_NE(LineStarting(out_, "DROP=, the drop file")
                .find("warning: its name tells no type, so it is read as a PCBoard 14.x PCBOARD.SYS: give the type "
                      "option if it is another"),
            std::string::npos)
      << out_;
  EXPECT_EQ(Run({"DOOR.CFG", "DROP=" + (dir_ / "CALLER.TXT").string(), "DOORSYS"}), 0) << out_;
  EXPECT_NE(LineStarting(out_, "DROP=, the drop file").find(": ok (type DOORSYS from the option"), std::string::npos)
      << out_;
}

// An unknown BBS type is a warning, not a fault: RBBS and PCBoard 12.x
// boards run with one.
TEST_F(Check, UnknownBbsTypeIsAWarning) {
  SetItem(2, "GAPP");
  EXPECT_EQ(Run(), 0) << out_;
  EXPECT_EQ(LineStarting(out_, "item 2, "),
            "item 2, the BBS type (GAP, WC3X or PCB14) \"GAPP\": warning: GAPP: no user data will be raised (GAP, "
            "WC3X and PCB14 are raised)");
}

// DROP= and NODE= as a BBS passes them; %NODE% in the configuration.
TEST_F(Check, DropFileAndNodeFromTheCommandLine) {
  fs::create_directories(dir_ / "node2");
  // The drop file now exists only below node2, so the run can pass only if the placeholder becomes
  // 2 both in DROP= and in item 3.
  fs::rename(dir_ / "DOOR.SYS", dir_ / "node2" / "DOOR.SYS");
  SetItem(1, "node%NODE%/CALLERS.LOG");
  SetItem(3, (dir_ / "node%NODE%").string());
  // "drop=", "Node=" and "%node%" are written here in another case than in the other tests, so
  // this run also shows that case does not count in them.
  EXPECT_EQ(Run({"DOOR.CFG", "drop=" + (dir_ / "node%node%" / "DOOR.SYS").string(), "Node=2"}), 0) << out_;
  EXPECT_EQ(LineStarting(out_, "NODE=2"), "NODE=2: ok");
  EXPECT_NE(LineStarting(out_, "DROP=, the drop file \"" + (dir_ / "node2" / "DOOR.SYS").string() + "\": ok"), "")
      << out_;
  EXPECT_EQ(LineStarting(out_, "item 1, "), "item 1, the caller log's path \"node2/CALLERS.LOG\": ok (created at the first caller)");
  EXPECT_NE(LineStarting(out_, "door.sys \"" + (dir_ / "node2").string() + "/DOOR.SYS\": ok"), "") << out_;
}

// One way to spoil the good configuration and the line that must report it. The change may touch
// the directory, the argument list and the environment; it takes a Check because the class that
// opens SetItem to it is declared only afterwards.
struct Broken {
  const char* name;
  std::function<void(Check&, const fs::path&, std::vector<std::string>&, std::vector<std::string>&)> change;
  const char* line;   // the start of the line that must say it
  const char* words;  // what that line must say
};

// SetItem is protected in Check, so the lambdas of the table could not call it; the using
// declaration makes it public here. Their static_cast from Check to BrokenCheck holds because the
// object they get is a BrokenTable, which derives from this class.
class BrokenCheck : public Check {
 public:
  // Hands env_ over by reference, so what a row adds is still there when Run starts the check;
  // args belongs to the calling test, which must pass the same vector on to Run.
  void Apply(const Broken& b, std::vector<std::string>& args) { b.change(*this, dir_, args, env_); }
  using Check::SetItem;
};

using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

const Broken kBroken[] = {
    {"configuration file missing", [](Check&, const fs::path&, Args& a, Env&) { a[0] = "NOPE.CFG"; },
     "the configuration file \"NOPE.CFG\"", "Configuration file ( NOPE.CFG ) not found!"},
    {"drop file missing", [](Check&, const fs::path& d, Args&, Env&) { fs::remove(d / "DOOR.SYS"); },
     "line 1, the drop file", "Could not find ( "},
    // Read without waiting for a writer that never comes.
    {"drop file a FIFO",
     [](Check&, const fs::path& d, Args&, Env&) {
       fs::remove(d / "DOOR.SYS");
       ASSERT_EQ(::mkfifo((d / "DOOR.SYS").c_str(), 0644), 0);
     },
     "line 1, the drop file", "is not a regular file"},
    {"numbers file a FIFO",
     [](Check&, const fs::path& d, Args&, Env&) {
       fs::remove(d / "VERIDIAL.NUM");
       ASSERT_EQ(::mkfifo((d / "VERIDIAL.NUM").c_str(), 0644), 0);
     },
     "the verified numbers VERIDIAL.NUM", "is not a regular file"},
    {"%NODE% without NODE=",
     [](Check&, const fs::path& d, Args& a, Env&) { a.push_back("DROP=" + (d / "%NODE%" / "DOOR.SYS").string()); },
     "DROP=, the drop file", "holds %NODE%: give the node on the command line (NODE=1)"},
    {"bad NODE=", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("NODE=one"); }, "NODE=one",
     "give the node number, one to four digits (NODE=1)"},
    {"short drop file",
     [](Check&, const fs::path& d, Args&, Env&) {
       const std::string full = ReadFile(d / "DOOR.SYS");
       std::size_t at = 0;
       for (int i = 0; i < 20; ++i) at = full.find("\r\n", at) + 2;
       Put(d / "DOOR.SYS", full.substr(0, at));
     },
     "line 1, the drop file", "has 20 lines, a DOORSYS drop file 31: the BBS must write the whole file"},
    {"caller log's directory missing",
     [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(1, "nodir/CALLERS.LOG"); },
     "item 1, ", "its directory \"nodir\" does not exist: create it"},
    {"BBS directory missing",
     [](Check& c, const fs::path& d, Args&, Env&) {
       static_cast<BrokenCheck&>(c).SetItem(3, (d / "gone").string());
     },
     "item 3, ", "does not exist: create it"},
    {"area code of two digits", [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(4, "31"); },
     "item 4, ", "give the BBS's own area code, three digits (312)"},
    {"long-distance prefix with a letter",
     [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(5, "1a"); }, "item 5, ",
     "holds what a modem does not dial"},
    {"long distance maybe",
     [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(7, "maybe"); }, "item 7, ",
     "give Y or N"},
    {"old level with a leading zero",
     [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(9, "010,20"); }, "item 9, ",
     "compared as text with the caller's level, which is written as a plain number: write 10"},
    {"new level no number",
     [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(9, "10,twenty"); },
     "item 10, ", "give a whole number from 0 to 32767 (20)"},
    {"configuration ends early",
     [](Check&, const fs::path& d, Args&, Env&) {
       const std::string cfg = ReadFile(d / "DOOR.CFG");
       std::size_t at = 0;
       for (int i = 0; i < 9; ++i) at = cfg.find("\r\n", at) + 2;
       Put(d / "DOOR.CFG", cfg.substr(0, at));
     },
     "item 6, ", "missing: the configuration ends before it; the door would end with error 62"},
    {"door.sys of the BBS missing",
     [](Check& c, const fs::path& d, Args&, Env&) {
       fs::create_directories(d / "bbs");
       static_cast<BrokenCheck&>(c).SetItem(3, (d / "bbs").string());
     },
     "door.sys ", "not found: give the directory of the BBS's door.sys in item 3"},
    {"door.sys read-only", [](Check&, const fs::path& d, Args&, Env&) { fs::permissions(d / "DOOR.SYS", fs::perms(0444)); },
     "door.sys ", "is read-only"},
    {"USERINFO.DAT missing",
     [](Check& c, const fs::path&, Args&, Env&) {
       static_cast<BrokenCheck&>(c).SetItem(2, "WC3X");
       static_cast<BrokenCheck&>(c).SetItem(9, "10,20,30");
     },
     "USERINFO.DAT ", "not found"},
    {"PCB14 with a DOOR.SYS",
     [](Check& c, const fs::path& d, Args&, Env&) {
       static_cast<BrokenCheck&>(c).SetItem(2, "PCB14");
       Put(d / "USERS", std::string(400, ' '));
     },
     "USERS ", "the drop file is no PCBoard 14.x PCBOARD.SYS (type DOORSYS); BBS type PCB14 needs one"},
    {"welcome screen missing", [](Check&, const fs::path& d, Args&, Env&) { fs::remove(d / "WELCOME"); },
     "display file WELCOME", "callers would see \"File not found - Please report to sysop!\""},
    {"numbers file of the older layout",
     [](Check&, const fs::path& d, Args&, Env&) { Put(d / "VERIDIAL.NUM", "3125550000\r\n3125550001\r\n"); },
     "the verified numbers VERIDIAL.NUM", "of the older layout (bare numbers): run vericonv"},
    {"numbers file out of step",
     [](Check&, const fs::path& d, Args&, Env&) {
       Put(d / "VERIDIAL.NUM", "\"3125550000\",\"ANN LEE\"\r\n\r\n\"3125550001\",\"BOB ROE\"\r\n\"1\",\"X\"\r\n");
     },
     "the verified numbers VERIDIAL.NUM", "where a number should be: a blank or broken line put the records out of step"},
    {"never-call line of eleven digits without the 1",
     [](Check&, const fs::path& d, Args&, Env&) { Put(d / "VERIDIAL.NEV", "312\r\n312-555-20001\r\n"); },
     "the never-call list VERIDIAL.NEV line 2 \"312-555-20001\"",
     "is no number, area code, exchange or pattern: the door leaves it out"},
    {"local digits 8", [](Check&, const fs::path&, Args&, Env& e) { e.push_back("VERIDIAL_LOCAL_DIGITS=8"); },
     "dial settings", "VERIDIAL_LOCAL_DIGITS is \"8\": it must be 7"},
    {"port that is not there",
     [](Check&, const fs::path&, Args&, Env& e) { e.push_back("VERIDIAL_COM1=/dev/veridial-no-such-tty"); },
     "the port COM1 \"/dev/veridial-no-such-tty\"", "Error -9 opening comm port"},
    // The cause the door saw and the setting actually used.
    {"PORT= names a missing device", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("PORT=/dev/veridial-no-such-tty"); },
     "the port COM1 \"/dev/veridial-no-such-tty\" from PORT=", "give the modem's device in PORT="},
    {"locked rate the port cannot run at",
     [](Check&, const fs::path&, Args& a, Env&) { a.insert(a.end(), {"LOCKED:1234", "--check-port"}); },
     "the port COM1 ", "LOCKED:1234: the port cannot run at 1234 bit/s"},
    {"refused connection",
     [](Check&, const fs::path&, Args& a, Env& e) {
       e.push_back("VERIDIAL_COM1=rfc2217://127.0.0.1:1");
       a.push_back("--check-port");
     },
     "the port COM1 \"rfc2217://127.0.0.1:1\" from VERIDIAL_COM1",
     "nothing answers at that address; start the network serial server there"},
    // A comment holding a comma shifts every later item: the faults say why.
    {"comma in a comment", [](Check& c, const fs::path&, Args&, Env&) { static_cast<BrokenCheck&>(c).SetItem(2, "GAP, the BBS type"); },
     "item 4, ", "(line 6 holds a comma, which ends item 2 there: the text after it was read as item 3"},
    {"connection without a dial-out line", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("PORT=fd:7"); },
     "DIALOUT=", "none: no number can be called back over the caller's connection"},
    {"dial-out line that is a connection",
     [](Check&, const fs::path&, Args& a, Env&) { a.insert(a.end(), {"PORT=stdio", "DIALOUT=fd:9"}); },
     "DIALOUT=fd:9", "a connection cannot dial"},
    {"dial-out line that is not there",
     [](Check&, const fs::path&, Args& a, Env&) {
       a.insert(a.end(), {"PORT=stdio", "DIALOUT=/dev/veridial-no-such-tty"});
     },
     "the dial-out line DIALOUT=/dev/veridial-no-such-tty", "Error -9 opening comm port"},
    {"DOOR32.SYS with no socket",
     [](Check&, const fs::path& d, Args& a, Env&) {
       Put(d / "door32.sys", "2\r\n-1\r\n115200\r\nENiGMA\r\n1\r\nJohn Doe\r\nJD\r\n30\r\n60\r\n1\r\n1\r\n");
       a.push_back("DROP=" + (d / "door32.sys").string());
     },
     "DROP=, the drop file", "gives no socket (handle -1): give the door PORT=tcp:HOST:PORT"},
    {"telnet neither yes nor no", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("TELNET=maybe"); },
     "TELNET=maybe", "give Y (the caller's connection speaks telnet) or N"},
    {"dial limit of none", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("MAXDIALS=0"); }, "MAXDIALS=0",
     "it must be a whole number of dialings from 1 to 9999"},
    {"quiet hours of no length", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("quiet=22-22"); },
     "QUIET=22-22", "it must be two hours of the day"},
    {"never-call list missing", [](Check&, const fs::path&, Args& a, Env&) { a.push_back("NEVER=nolist"); },
     "NEVER=nolist", "not found: the door dials no number past a list it cannot read"},
    {"refusal log's directory missing",
     [](Check&, const fs::path&, Args& a, Env&) { a.push_back("REFUSALS=nodir/refused.log"); },
     "REFUSALS=nodir/refused.log", "its directory \"nodir\" does not exist: create it"},
    {"verify command from the caller's data",
     [](Check&, const fs::path&, Args& a, Env&) { a.push_back("ONVERIFY=%HANDLE% +verified"); },
     "ONVERIFY=%HANDLE% +verified", "must be written out, not come from the caller's data"},
    {"verify command not there",
     [](Check&, const fs::path&, Args& a, Env&) { a.push_back("ONVERIFY=/nonexistent/raise %HANDLE%"); },
     "ONVERIFY=/nonexistent/raise %HANDLE%", "the program \"/nonexistent/raise\" is not found or cannot be run"},
    {"caller log's directory of another user",
     [](Check& c, const fs::path& d, Args&, Env&) {
       fs::create_directories(d / "logs");
       ASSERT_EQ(::chown((d / "logs").c_str(), 65534, 65534), 0);
       static_cast<BrokenCheck&>(c).SetItem(1, "logs/CALLERS.LOG");
     },
     "item 1, ", "its directory \"logs\" belongs to nobody, not to the door's user (root) or root"},
    {"caller log through another user's link",
     [](Check& c, const fs::path& d, Args&, Env&) {
       fs::create_symlink("/tmp/elsewhere.log", d / "LINKED.LOG");
       ASSERT_EQ(::lchown((d / "LINKED.LOG").c_str(), 65534, 65534), 0);
       static_cast<BrokenCheck&>(c).SetItem(1, "LINKED.LOG");
     },
     "item 1, ", "is a link of another user (uid 65534), not followed"},
    {"numbers file of another user",
     [](Check&, const fs::path& d, Args&, Env&) { ASSERT_EQ(::chown((d / "VERIDIAL.NUM").c_str(), 65534, 65534), 0); },
     "the verified numbers VERIDIAL.NUM", "VERIDIAL.NUM belongs to another user (nobody, uid 65534), not used: remove it"},
    {"refusal log of another user",
     [](Check&, const fs::path& d, Args&, Env&) {
       Put(d / "VERIDIAL.LOG", "");
       ASSERT_EQ(::chown((d / "VERIDIAL.LOG").c_str(), 65534, 65534), 0);
     },
     "the refusal log VERIDIAL.LOG", "VERIDIAL.LOG belongs to another user"},
    {"dial file of another user",
     [](Check&, const fs::path& d, Args& a, Env&) {
       Put(d / "VERIDIAL.DIA", "");
       ASSERT_EQ(::chown((d / "VERIDIAL.DIA").c_str(), 65534, 65534), 0);
       a.push_back("MAXDIALS=3");
     },
     "the dial file VERIDIAL.DIA", "VERIDIAL.DIA belongs to another user"},
    {"caller log's directory writable by all",
     [](Check& c, const fs::path& d, Args&, Env&) {
       fs::create_directories(d / "logs");
       fs::permissions(d / "logs", fs::perms(0777));
       static_cast<BrokenCheck&>(c).SetItem(1, "logs/CALLERS.LOG");
     },
     "item 1, ", "its directory \"logs\" the directory " /* the path follows */},
    {"BBS directory writable by its group",
     [](Check& c, const fs::path& d, Args&, Env&) {
       fs::create_directories(d / "bbs");
       fs::copy_file(d / "DOOR.SYS", d / "bbs" / "door.sys");
       fs::permissions(d / "bbs", fs::perms(0775));
       static_cast<BrokenCheck&>(c).SetItem(3, (d / "bbs").string());
     },
     "item 3, ", "may be written by group or others: chmod go-w "},
    {"refusal log's directory writable by all",
     [](Check&, const fs::path& d, Args& a, Env&) {
       fs::create_directories(d / "logs");
       fs::permissions(d / "logs", fs::perms(0777));
       a.push_back("REFUSALS=logs/REFUSED.LOG");
     },
     "REFUSALS=, the refusal log's directory,", "may be written by group or others"},
};

class BrokenTable : public BrokenCheck, public ::testing::WithParamInterface<Broken> {};

// Applies one row, runs the check and looks for the row's words in the first line with the row's
// start. For the two-digit area code, SetItem(4, "31") changes lines[7], the exit status must be
// 1, and the line starting "item 4, " must ask for three digits.
TEST_P(BrokenTable, IsFoundWithWhatToChange) {
  if (::geteuid() != 0) VERIDIAL_SKIP() << "the table's cases of other users need root";
  const Broken& b = GetParam();
  std::vector<std::string> args{"DOOR.CFG"};
  Apply(b, args);
  // Taken after Apply, so the row's own damage counts as the starting state.
  const auto before = Snapshot(dir_);
  EXPECT_EQ(Run(args), 1) << out_;
  const std::string line = LineStarting(out_, b.line);
  EXPECT_NE(line.find(b.words), std::string::npos) << "no line starting \"" << b.line << "\" saying \"" << b.words
                                                   << "\"\n"
                                                   << out_;
  // A line must not report the fault and pass the item at once.
  EXPECT_EQ(line.find(": ok"), std::string::npos) << line;
  // One fault may show in more than one place (a missing drop file that is
  // the BBS's door.sys too): the result counts them all.
  EXPECT_NE(LineStarting(out_, "result: ").find(" to change"), std::string::npos) << out_;
  EXPECT_EQ(Snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenTable, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& i) {
                           std::string n;
                           // gtest takes only letters, digits and underscores in these names, so
                           // "%NODE% without NODE=" becomes "_NODE__without_NODE_". Two rows whose
                           // names differ only in punctuation would clash. The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char ch : std::string(i.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// The door's own directory by the configuration's rule: one that others
// may write to is a fault, a shared (sticky) one passes with a note.
TEST_F(Check, TheDoorsDirectoryByTheRule) {
  const fs::path door = dir_ / "door";
  fs::create_directories(door);
  for (const char* f : {"WELCOME", "NOCALL", "goodbye"}) fs::copy_file(dir_ / f, door / f);
  SetItem(1, (dir_ / "CALLERS.LOG").string());
  for (const auto mode : {fs::perms(0777), fs::perms(01777)}) {
    fs::permissions(door, mode);
    out_.clear();
    const int status = doortest::RunIn(door.string(), {VERIDIAL_BIN_DIR "/veridial", "--check", "../DOOR.CFG"}, env_, out_);
    const std::string line = LineStarting(out_, "the door's directory");
    if (mode == fs::perms(0777)) {
      EXPECT_EQ(status, 1) << out_;
      EXPECT_NE(line.find("may be written by group or others: chmod go-w " + door.string() + " (or chmod +t for a shared one)"),
                std::string::npos)
          << out_;
    } else {
      EXPECT_EQ(status, 0) << out_;
      EXPECT_NE(line.find(": ok (shared (sticky): the door uses only its own files there"), std::string::npos) << out_;
    }
  }
}

// DCD on at the check: a caller may really be online on the line, so the
// warning does not say there is no call.
TEST_F(Check, DcdOnIsNotCalledNoCall) {
  vmtest::Exchange alwaysOn({"--line", "5551000:rfc2217:0:9600:AT&C0"});
  env_ = {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(alwaysOn.Port("5551000"))};
  EXPECT_EQ(Run({"DOOR.CFG", "--check-port"}), 0) << out_;
  const std::string line = LineStarting(out_, "the port COM1 ");
  EXPECT_NE(line.find("warning: "), std::string::npos) << line;
  EXPECT_NE(line.find("DCD is on: a call is up on this line, or the modem holds DCD without one"), std::string::npos)
      << line;
  EXPECT_EQ(line.find("no call"), std::string::npos) << line;
}

// The roads of today's BBSes: the caller's connection comes from the BBS at
// run time (an inherited socket, standard input and output, a connection
// to the BBS's door socket), so the check does not open it and gives no
// port or modem advice for it; it opens the dial-out line instead (its
// modem asked with --check-modem). Each such configuration can pass.
TEST_F(Check, ConnectionRoadsCheckTheDialOutLine) {
  const std::string door32 = "2\r\n5\r\n115200\r\nSome BBS\r\n7\r\nJohn Doe\r\nJD\r\n10\r\n60\r\n1\r\n1\r\n";
  const std::string enigma = "2\r\n-1\r\n115200\r\nENiGMA\r\n7\r\nJohn Doe\r\nJD\r\n10\r\n60\r\n1\r\n1\r\n";
  struct Case {
    const char* what;
    std::string door32;  // a DOOR32.SYS, or "" for the DOOR.SYS
    Args options;
    const char* connection;  // what the connection's line says
  } cases[] = {
      {"DOOR32.SYS's socket", door32, {}, "the socket the BBS hands the door as descriptor 5; spoken telnet on a socket"},
      {"the BBS's door socket", enigma, {"PORT=tcp:127.0.0.1:4242"},
       "a connection the door makes to 127.0.0.1:4242, the BBS's door socket; spoken raw"},
      {"standard input and output", "", {"PORT=stdio"}, "the caller on standard input and output"},
      {"a descriptor said raw", "", {"PORT=fd:7", "TELNET=N"}, "descriptor 7; spoken raw (TELNET=N)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Args args{"DOOR.CFG", "--check-modem", "--check-port",
              "DIALOUT=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5551000"))};
    if (!c.door32.empty()) {
      Put(dir_ / "door32.sys", c.door32);
      args.push_back("DROP=" + (dir_ / "door32.sys").string());
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("ONVERIFY=printf %s %HANDLE%");
    env_.clear();
    EXPECT_EQ(Run(args), 0) << out_;
    for (const std::string& l : LinesOf(out_)) {
      if (l.rfind("checked as: ", 0) == 0) continue;
      EXPECT_TRUE(l.find(": ok") != std::string::npos || l == "result: all is well") << l;
      for (const char* never : {"COM1", "VERIDIAL_COM", "DCD is on"}) EXPECT_EQ(l.find(never), std::string::npos) << l;
    }
    EXPECT_NE(LineStarting(out_, "the caller's connection").find(c.connection), std::string::npos) << out_;
    EXPECT_NE(LineStarting(out_, "the dial-out line DIALOUT=").find("DCD off, CTS on, DSR on"), std::string::npos)
        << out_;
    EXPECT_EQ(LineStarting(out_, "the dial-out modem's answer to ATZ"), "the dial-out modem's answer to ATZ \"OK\": ok")
        << out_;
    EXPECT_NE(LineStarting(out_, "ONVERIFY=").find(c.door32.empty() ? "printf %s JOHN DOE" : "printf %s JD"),
              std::string::npos)
        << out_;
  }
}

// A network port whose modem never answers ATZ (the server takes the
// com-port option and then stays silent): said so after its five seconds; a
// signal while the check waits cuts it short, and then it does not exit 0.
TEST_F(Check, ModemThatDoesNotAnswer) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  env_ = {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  // Accepts one check, says DO COM-PORT-OPTION and the modem lines (CTS and
  // DSR on, no DCD), reads until ATZ (or the end).
  auto serve = [server] {
    const int conn = ::accept(server, nullptr, nullptr);
    if (conn < 0) return -1;
    (void)!::write(conn, "\xff\xfd\x2c\xff\xfa\x2c\x6b\x30\xff\xf0", 10);
    std::string got;
    char buf[256];
    for (ssize_t n; got.find("ATZ\r") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return conn;
  };
  std::thread first([&] { ::close(serve()); });
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem", "--check-port"}), 1) << out_;
  first.join();
  EXPECT_EQ(LineStarting(out_, "the modem's answer to ATZ"),
            "the modem's answer to ATZ: none within 5 seconds: check the modem is on and set to this rate")
      << out_;

  // SIGTERM once ATZ has come: the check says it was cut short.
  std::promise<pid_t> started;
  std::thread second([&] {
    const int conn = serve();
    ::kill(started.get_future().get(), SIGTERM);
    ::close(conn);
  });
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem", "--check-port"}, [&](pid_t p) { started.set_value(p); }), 1) << out_;
  second.join();
  EXPECT_EQ(LineStarting(out_, "the check: "), "the check: cut short by a signal: run it again") << out_;
  ::close(server);
}

// The port's UUCP lock: one of another live process refuses the port and
// names it; without it the check takes the lock and leaves none.
TEST_F(Check, LockOfAnotherProcessAndNoLockLeft) {
  if (::geteuid() != 0 || ::access("/var/lock", W_OK) != 0) VERIDIAL_SKIP() << "needs root and /var/lock";
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string tty = ::ptsname(master);
  std::string device = tty.substr(5);
  for (char& ch : device)
    if (ch == '/') ch = '_';
  const std::string lock = "/var/lock/LCK.." + device;
  const pid_t holder = fork();
  if (holder == 0) {
    ::pause();
    _exit(0);
  }
  Put(lock, std::to_string(holder) + "\n");
  env_ = {"VERIDIAL_COM1=" + tty};
  struct termios before, after;
  ASSERT_EQ(::tcgetattr(master, &before), 0);
  EXPECT_EQ(Run({"DOOR.CFG", "--check-modem"}), 0) << out_;
  const std::string line = LineStarting(out_, "the port COM1");
  // A line in use (a call on it) is not opened: a warning, nothing sent.
  EXPECT_NE(line.find("warning: in use by process " + std::to_string(holder) + " (lock file " + lock +
                      "): not opened"),
            std::string::npos)
      << out_;
  EXPECT_EQ(LineStarting(out_, "the modem's answer to ATZ"), "the modem's answer to ATZ: warning: not asked: the line is in use");
  ASSERT_EQ(::tcgetattr(master, &after), 0);
  EXPECT_TRUE(before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag && before.c_cflag == after.c_cflag &&
              before.c_lflag == after.c_lflag && std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0)
      << "the line's settings were changed";
  char sent[64];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_LE(::read(master, sent, sizeof sent), 0) << "something was sent on the line in use";
  EXPECT_TRUE(fs::exists(lock)) << "another process's lock stays";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  fs::remove(lock);
  // Free again: the port is opened with its lock, which is gone afterwards.
  Run();
  EXPECT_NE(LineStarting(out_, "the port COM1").find("opened at 9600 bit/s, its lock taken and released; DCD "),
            std::string::npos)
      << out_;
  EXPECT_FALSE(fs::exists(lock));
  ::close(master);
}

}  // namespace
