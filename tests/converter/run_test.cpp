// Runs the real vericonv in a fresh directory over fixture files and compares
// the screen output and the files byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

// ---- what the screen receives, written out independently of the program ----

const std::string kEsc = "\x1b";
const std::string kBars(67, '\xCD');
const std::string kBlanks67(67, ' ');

const std::string kBanner =
    "\x1b[40m\r\n\x1b[39m\x1b[3C\x1b[0;1;32;46m\xC9" + kBars + "\xBB\x1b[40m\r\n"
    "\x1b[46m\x1b[3C\xBA                  \x1b[37mVeridial Converter 1.0                           \x1b[32m\xBA\x1b[40m\r\n"
    "\x1b[46m\x1b[3C\xBA" + kBlanks67 + "\xBA\x1b[40m\r\n"
    "\x1b[46m\x1b[3C\xBA         \x1b[37mVeridial BBS support line (000) 000-0000 - 14.4k          \x1b[32m\xBA\x1b[40m\r\n"
    "\x1b[46m\x1b[3C\xBA      \x1b[37mWritten by the Veridial developers - Copyright (c) 1993      \x1b[32m\xBA\x1b[40m\r\n"
    "\x1b[46m\x1b[3C\xC8" + kBars + "\xBC\x1b[40m\r\n";

// Clear screen, home, row 3 column 3, the banner, row 12 column 1, grey on black.
const std::string kStart = "\x1b[2J\x1b[H\x1b[3;3H" + kBanner + "\x1b[12;1H\x1b[0;37;40m";
const std::string kBrightWhite = "\x1b[0;1;37;40m";
const std::string kNoNeed = "\r\nFile does not need converting\r\n" + kBrightWhite + "\r\n";
const std::string kBackingUp = "\r\nBacking up VERIDIAL.NUM\r\n\r\n";
const std::string kNotFound = kBrightWhite + "VERIDIAL.NUM FILE NOT FOUND\r\n";
const std::string kSaved =
    "\r\n" + kBrightWhite + "OLD File saved as VERIDIAL.TMP\r\n" + kBrightWhite + "\r\n";

// Blue, row 15 column 1, the number.
std::string Shown(const std::string& line) { return "\x1b[0;34;40m\x1b[15;1HConverting " + line + "\r\n"; }

// ---- a scratch directory and the program ----

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "vericonv-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  void Put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    fs::permissions(path_ / name, static_cast<fs::perms>(mode));
  }
  std::optional<std::string> Get(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in || fs::is_directory(path_ / name)) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

struct Outcome {
  int status = -1;
  std::string screen;
};

// Runs vericonv in `dir` with standard output on a pipe (not a terminal).
// A `fileSizeLimit` other than 0 makes any file it writes past that many
// bytes fail as on a full disk (EFBIG; the signal for it is ignored).
Outcome RunIn(const Dir& dir, rlim_t fileSizeLimit = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    if (fileSizeLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{fileSizeLimit, fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
    }
    execl(VERIDIAL_BIN_DIR "/vericonv", "vericonv", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Outcome r;
  char buf[65536];
  // A program that waits for good (a FIFO it should not read) fails the
  // test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pf{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&pf, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(pid, SIGKILL);
      r.screen += "<timed out>";
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.screen.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = st;
  return r;
}

void ExpectExitZero(const Outcome& r) {
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

// ---- conversions ----

struct Conversion {
  const char* name;
  const char* fileName;  // as the sysop left it
  std::string old;
  std::string converted;
  std::vector<std::string> shown;  // what the screen shows per line
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

class ConvertTest : public testing::TestWithParam<Conversion> {};

TEST_P(ConvertTest, WritesTheCurrentLayoutAndKeepsBothCopies) {
  const Conversion& c = GetParam();
  Dir dir;
  dir.Put(c.fileName, c.old);
  Outcome r = RunIn(dir);
  ExpectExitZero(r);

  std::string screen = kStart + kBackingUp;
  for (const auto& line : c.shown) screen += Shown(line);
  screen += kSaved;
  EXPECT_EQ(r.screen, screen);

  EXPECT_EQ(dir.Get("VERIDIAL.NUM"), c.converted);
  EXPECT_EQ(dir.Get("VERIDIAL.BAK"), c.old);
  EXPECT_EQ(dir.Get("VERIDIAL.TMP"), c.old);
  // Fixed names in upper case, nothing else left behind.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"VERIDIAL.BAK", "VERIDIAL.NUM", "VERIDIAL.TMP"}));
}

INSTANTIATE_TEST_SUITE_P(
    OldLayouts, ConvertTest,
    testing::Values(
        Conversion{"TenDigitNumbers", "VERIDIAL.NUM", "5551234567\r\n5559876543\r\n",
                   "\"5551234567\",\" \"\r\n\"5559876543\",\" \"\r\n", {"5551234567", "5559876543"}},
        Conversion{"TrailingBlanksGoInnerBlanksStay", "VERIDIAL.NUM", "5551234567   \r\n555 987 6543 \r\n",
                   "\"5551234567\",\" \"\r\n\"555 987 6543\",\" \"\r\n", {"5551234567", "555 987 6543"}},
        Conversion{"LastLineWithoutLineEnd", "VERIDIAL.NUM", "5551234567\r\n5559876543",
                   "\"5551234567\",\" \"\r\n\"5559876543\",\" \"\r\n", {"5551234567", "5559876543"}},
        Conversion{"BlankLines", "VERIDIAL.NUM", "5551234567\r\n\r\n    \r\n5559876543\r\n",
                   "\"5551234567\",\" \"\r\n\"\",\" \"\r\n\"\",\" \"\r\n\"5559876543\",\" \"\r\n",
                   {"5551234567", "", "", "5559876543"}},
        Conversion{"LineFeedsAlone", "VERIDIAL.NUM", "5551234567\n5559876543\n",
                   "\"5551234567\",\" \"\r\n\"5559876543\",\" \"\r\n", {"5551234567", "5559876543"}},
        Conversion{"CtrlZEndsTheFile", "VERIDIAL.NUM", "5551234567\r\n\x1a" "5550000000\r\n",
                   "\"5551234567\",\" \"\r\n", {"5551234567"}},
        Conversion{"LowerCaseName", "veridial.num", "5551234567\r\n",
                   "\"5551234567\",\" \"\r\n", {"5551234567"}}),
    [](const testing::TestParamInfo<Conversion>& i) { return std::string(i.param.name); });

// Far more output and file than one buffer holds: nothing lost at the seams.
TEST(ConvertRun, ManyNumbersArriveWhole) {
  std::string old, converted, screen = kStart + kBackingUp;
  for (int i = 0; i < 20000; ++i) {
    std::string number = std::to_string(5550000000LL + i * 7);
    old += number + (i % 3 ? "\r\n" : "  \n");
    converted += "\"" + number + "\",\" \"\r\n";
    screen += Shown(number);
  }
  screen += kSaved;
  Dir dir;
  dir.Put("VERIDIAL.NUM", old);
  Outcome r = RunIn(dir);
  ExpectExitZero(r);
  EXPECT_TRUE(r.screen == screen) << "screen output differs (" << r.screen.size() << " bytes, expected "
                                  << screen.size() << ")";
  EXPECT_TRUE(dir.Get("VERIDIAL.NUM") == converted);
}

TEST(ConvertRun, KeepsTheNumbersFilePermissions) {
  Dir dir;
  dir.Put("VERIDIAL.NUM", "5551234567\r\n", 0604);
  ExpectExitZero(RunIn(dir));
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "VERIDIAL.NUM").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(ConvertRun, SecondRunLeavesEverythingAsTheFirstLeftIt) {
  Dir dir;
  const std::string old = "5551234567\r\n5559876543\r\n";
  dir.Put("VERIDIAL.NUM", old);
  ExpectExitZero(RunIn(dir));
  const std::string converted = "\"5551234567\",\" \"\r\n\"5559876543\",\" \"\r\n";
  ASSERT_EQ(dir.Get("VERIDIAL.NUM"), converted);

  Outcome again = RunIn(dir);
  ExpectExitZero(again);
  EXPECT_EQ(again.screen, kStart + kNoNeed);
  EXPECT_EQ(dir.Get("VERIDIAL.NUM"), converted);
  EXPECT_EQ(dir.Get("VERIDIAL.BAK"), old);
  EXPECT_EQ(dir.Get("VERIDIAL.TMP"), old);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"VERIDIAL.BAK", "VERIDIAL.NUM", "VERIDIAL.TMP"}));
}

// Nodes that share one numbers file reach it through the sysop's link: the
// file it points to is converted, with its mode and owner, and the link
// stays; nothing is left beside either. A link of another user is not
// followed.
TEST(ConvertRun, TheSysopsLinkStaysALink) {
  const std::string old = "5551234567\r\n5559876543\r\n";
  const std::string converted = "\"5551234567\",\" \"\r\n\"5559876543\",\" \"\r\n";
  Dir dir;
  fs::create_directory(dir.path() / "shared");
  dir.Put("shared/numbers", old, 0664);
  const bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown((dir.path() / "shared/numbers").c_str(), 65534, 65534), 0);
  fs::create_symlink("shared/numbers", dir.path() / "VERIDIAL.NUM");
  Outcome r = RunIn(dir);
  ExpectExitZero(r);
  EXPECT_EQ(r.screen.substr(r.screen.size() - kSaved.size()), kSaved) << r.screen;
  ASSERT_TRUE(fs::is_symlink(dir.path() / "VERIDIAL.NUM"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "VERIDIAL.NUM"), "shared/numbers");
  EXPECT_EQ(dir.Get("shared/numbers"), converted);
  EXPECT_EQ(dir.Get("VERIDIAL.BAK"), old);
  EXPECT_EQ(dir.Get("VERIDIAL.TMP"), old);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"VERIDIAL.BAK", "VERIDIAL.NUM", "VERIDIAL.TMP", "shared"}));
  std::set<std::string> shared;
  for (const auto& e : fs::directory_iterator(dir.path() / "shared")) shared.insert(e.path().filename());
  EXPECT_EQ(shared, std::set<std::string>{"numbers"});
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "shared/numbers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) EXPECT_EQ(st.st_uid, 65534u) << "the nodes' user must still own it";

  if (!root) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  Dir other;
  fs::create_directory(other.path() / "shared");
  other.Put("shared/numbers", old);
  fs::create_symlink("shared/numbers", other.path() / "VERIDIAL.NUM");
  ASSERT_EQ(lchown((other.path() / "VERIDIAL.NUM").c_str(), 65534, 65534), 0);
  r = RunIn(other);
  ExpectExitZero(r);
  EXPECT_NE(r.screen.find("NOT CONVERTED"), std::string::npos) << r.screen;
  EXPECT_TRUE(fs::is_symlink(other.path() / "VERIDIAL.NUM"));
  EXPECT_EQ(other.Get("shared/numbers"), old);
}

// A FIFO or a device in the numbers file's place holds no numbers: it is
// named as the reason, never waited on or written.
TEST(ConvertRun, AFifoOrADeviceIsNotConverted) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/null");
    Dir dir;
    if (fifo) {
      ASSERT_EQ(mkfifo((dir.path() / "VERIDIAL.NUM").c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/null", dir.path() / "VERIDIAL.NUM");
    }
    Outcome r = RunIn(dir);
    ExpectExitZero(r);
    EXPECT_EQ(r.screen, kStart + kBrightWhite +
                            "VERIDIAL.NUM NOT CONVERTED: it is not a regular file - the file is left as it was\r\n");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"VERIDIAL.NUM"});
    EXPECT_EQ(fs::symlink_status(dir.path() / "VERIDIAL.NUM").type(),
              fifo ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// ---- no conversion ----

TEST(ConvertRun, CurrentLayoutIsLeftUntouched) {
  Dir dir;
  const std::string current = "\"5551234567\",\"JOHN DOE\"\r\n\"5559876543\",\" \"\r\n";
  dir.Put("veridial.num", current);
  Outcome r = RunIn(dir);
  ExpectExitZero(r);
  EXPECT_EQ(r.screen, kStart + kNoNeed);
  EXPECT_EQ(dir.Get("veridial.num"), current);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"veridial.num"});
}

// A missing file and an empty one end alike: the empty numbers file goes,
// the empty copies stay.
class NothingToConvertTest : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(NothingToConvertTest, ReportsFileNotFound) {
  Dir dir;
  if (GetParam()) dir.Put(*GetParam(), "");
  Outcome r = RunIn(dir);
  ExpectExitZero(r);
  EXPECT_EQ(r.screen, kStart + kBackingUp + kNotFound);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"VERIDIAL.BAK", "VERIDIAL.TMP"}));
  EXPECT_EQ(dir.Get("VERIDIAL.BAK"), "");
  EXPECT_EQ(dir.Get("VERIDIAL.TMP"), "");
}

INSTANTIATE_TEST_SUITE_P(MissingOrEmpty, NothingToConvertTest,
                         testing::Values(std::nullopt, std::optional<std::string>("VERIDIAL.NUM"),
                                         std::optional<std::string>("veridial.num")),
                         [](const testing::TestParamInfo<std::optional<std::string>>& i) {
                           return !i.param ? std::string("Missing")
                                           : *i.param == "VERIDIAL.NUM" ? std::string("Empty")
                                                                        : std::string("EmptyLowerCase");
                         });

// ---- failures that must leave the numbers file as it was (also for root) ----

struct Obstacle {
  const char* name;
  void (*prepare)(const Dir&);
  const char* reason;        // what the message names
  rlim_t fileSizeLimit = 0;  // see RunIn
  std::vector<std::string> shown = {};  // numbers shown before the failure
};

void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name; }

class ObstacleTest : public testing::TestWithParam<Obstacle> {};

TEST_P(ObstacleTest, LeavesTheNumbersFileIntact) {
  const Obstacle& o = GetParam();
  const std::string old = "5551234567\r\n5559876543\r\n";
  Dir dir;
  dir.Put("VERIDIAL.NUM", old);
  o.prepare(dir);
  Outcome r = RunIn(dir, o.fileSizeLimit);
  ExpectExitZero(r);

  std::string head = kStart + kBackingUp;
  for (const auto& line : o.shown) head += Shown(line);
  head += kBrightWhite + "VERIDIAL.NUM NOT CONVERTED: ";
  const std::string tail = " - the file is left as it was\r\n";
  ASSERT_GE(r.screen.size(), head.size() + tail.size());
  EXPECT_EQ(r.screen.substr(0, head.size()), head);
  EXPECT_EQ(r.screen.substr(r.screen.size() - tail.size()), tail);
  EXPECT_NE(r.screen.find(o.reason, head.size()), std::string::npos) << r.screen.substr(head.size());

  EXPECT_EQ(dir.Get("VERIDIAL.NUM"), old);
  for (const auto& n : dir.Names()) EXPECT_EQ(n.find("VERIDIAL.NUM."), std::string::npos) << "left behind: " << n;
}

void FullDevice(const Dir& dir, const char* name) { fs::create_symlink("/dev/full", dir.path() / name); }

INSTANTIATE_TEST_SUITE_P(
    Copies, ObstacleTest,
    testing::Values(
        // The copy itself fails: the disk is full.
        Obstacle{"BackupOnFullDisk", [](const Dir& d) { FullDevice(d, "VERIDIAL.BAK"); },
                 "could not be copied to VERIDIAL.BAK"},
        Obstacle{"SavedCopyOnFullDisk", [](const Dir& d) { FullDevice(d, "VERIDIAL.TMP"); },
                 "could not be copied to VERIDIAL.TMP"},
        // The copy goes into the directory, as DOS copy does; the saved copy
        // cannot then be read as a file.
        Obstacle{"SavedCopyIsADirectory", [](const Dir& d) { fs::create_directory(d.path() / "VERIDIAL.TMP"); },
                 "VERIDIAL.TMP"},
        // The copies (24 bytes) fit, the new file (36 bytes) does not.
        Obstacle{"NewFileOnFullDisk", [](const Dir&) {}, "(error 61)", 30,
                 {"5551234567", "5559876543"}}),
    [](const testing::TestParamInfo<Obstacle>& i) { return std::string(i.param.name); });

}  // namespace
