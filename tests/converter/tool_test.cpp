// vericonv's numbers tool, the real program in a scratch directory: list,
// find, remove and check with what they print and their exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// Outcome of one run. The status stays at -1 when no pipe could be made, a value that matches no
// status the tests expect.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Reads until end of file or an error. End of file comes only once no process holds the pipe's
// write end open.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's name over the six X's, so it needs a string of its own to
    // change.
    std::string tmpl = (fs::temp_directory_path() / "vericonv-tool-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // A read-only file is no obstacle here: deleting depends on the directory's permissions.
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << bytes;
    fs::permissions(dir_ / "VERIDIAL.NUM", static_cast<fs::perms>(mode));
  }
  std::string Numbers() { return doortest::Read(dir_ / "VERIDIAL.NUM"); }
  ToolRun Vericonv(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>("vericonv")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VERIDIAL_BIN_DIR "/vericonv", argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ToolRun r;
    r.out = Slurp(out[0]);
    r.err = Slurp(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }
  fs::path dir_;
};

// Four records that mix CRLF and LF ends, repeat a number under two names, hold a comma inside
// quotes and an escape byte in a name.
const std::string kFile =
    "\"3125550123\",\"JOHN DOE\"\r\n"
    "\"2135550100\",\"DOE, JANE\"\n"
    "\"3125550123\",\"MARY ROE\"\r\n"
    "\"555\",\"EVIL\x1b[2J\"\r\n";

TEST_F(Tool, ListShowsEveryRecordOnALine) {
  // A stored number that is no ten digits, with control bytes in it.
  const std::string file = kFile + "\"31\x1b]2;X\x07\",\"ODD NUMBER\"\r\n";
  Put(file);
  const ToolRun r = Vericonv({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A name's or a number's control bytes never reach the sysop's terminal.
  EXPECT_EQ(r.out, "312-555-0123 JOHN DOE\n213-555-0100 DOE, JANE\n312-555-0123 MARY ROE\n555 EVIL?[2J\n"
                   "31?]2;X? ODD NUMBER\n");
  EXPECT_EQ(Numbers(), file);
  // Items in pairs, as the door reads them: an odd count leaves a number
  // without its name, which is named after the records.
  Put("3125550123\r\n3125559999\r\n3125558888\r\n");
  const ToolRun odd = Vericonv({"list"});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "312-555-0123 3125559999\n");
  EXPECT_EQ(odd.err, "vericonv: VERIDIAL.NUM ends with a number without its name (312-555-8888): see vericonv check\n");
}

// 0 means found, 1 no match, 2 a number that cannot be used, such as nine digits or a letter O
// among them.
TEST_F(Tool, FindSaysByItsStatus) {
  Put(kFile);
  struct Case {
    const char* typed;
    int status;
    const char* out;
  } cases[] = {
      {"3125550123", 0, "312-555-0123 JOHN DOE\n312-555-0123 MARY ROE\n"},
      {"(213) 555-0100", 0, "213-555-0100 DOE, JANE\n"},
      {"3125550124", 1, ""},
      {"312555012", 2, ""},
      {"312-555-O123", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const ToolRun r = Vericonv({"find", c.typed});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Only status 2 explains itself on stderr; a plain miss is silent.
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
  }
  fs::remove(dir_ / "VERIDIAL.NUM");
  const ToolRun none = Vericonv({"find", "3125550123"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "vericonv: VERIDIAL.NUM FILE NOT FOUND\n");
  EXPECT_FALSE(fs::exists(dir_ / "VERIDIAL.NUM")) << "no file is made by looking";
}

TEST_F(Tool, RemoveTakesTheNumberOutSoTheCallerCanVerifyAgain) {
  Put(kFile, 0640);
  // The name arrives as separate words in lower case and still picks MARY ROE, leaving JOHN DOE
  // under the same number.
  ToolRun r = Vericonv({"remove", "312-555-0123", "mary", "roe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed 1 record of 312-555-0123 for mary roe from VERIDIAL.NUM\n");
  // The records that stay keep their bytes, the lone LF after DOE, JANE included.
  EXPECT_EQ(Numbers(),
            "\"3125550123\",\"JOHN DOE\"\r\n\"2135550100\",\"DOE, JANE\"\n\"555\",\"EVIL\x1b[2J\"\r\n");
  EXPECT_EQ(fs::status(dir_ / "VERIDIAL.NUM").permissions(), static_cast<fs::perms>(0640));
  r = Vericonv({"remove", "3125550123", "MARY ROE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "312-555-0123 for MARY ROE is not in VERIDIAL.NUM\n");
  // Without a name the number alone decides, so JOHN DOE goes too.
  r = Vericonv({"remove", "3125550123"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Numbers(), "\"2135550100\",\"DOE, JANE\"\n\"555\",\"EVIL\x1b[2J\"\r\n");
  EXPECT_EQ(Vericonv({"find", "3125550123"}).status, 1);
  // A file the sysop marked read-only is not replaced.
  Put(kFile, 0444);
  r = Vericonv({"remove", "3125550123"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  EXPECT_EQ(Numbers(), kFile);
}

TEST_F(Tool, CheckNamesEachFaultWithItsLine) {
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::string out;
  } cases[] = {
      {"sound", kFile, 0, "VERIDIAL.NUM: 4 records, the layout is sound\n"},
      {"empty", "", 0, "VERIDIAL.NUM: 0 records, the layout is sound\n"},
      {"faults",
       "\"3125550123\",\"JOHN DOE\"\r\n"
       "\"3125550124\",\"DOE\", JOHN\r\n"  // a comma outside the quotes
       "\r\n"                               // a blank line is one item
       "3125550125\r\n"
       "\"3125550126\",\"X\"",
       1,
       "line 2: a record of 3 items (a record has two)\n"
       "line 3: one item alone (a record has two): the records after it are read shifted\n"
       "line 4: one item alone (a record has two): the records after it are read shifted\n"
       "line 5: no line end\n"
       "line 5: the file holds an odd number of items (9): the door's search runs past its end (error 62)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file);
    const ToolRun r = Vericonv({"check"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Numbers(), c.file);
  }
}

TEST_F(Tool, AWrongCommandLineIsRefused) {
  Put(kFile);
  // The first element spells out its type so that the braced list has one to deduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lost"}, {"list", "x"}, {"find"}, {"remove"}, {"check", "now"}}) {
    const ToolRun r = Vericonv(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, "vericonv: unknown command line; try vericonv --help\n");
  }
  EXPECT_EQ(Numbers(), kFile);
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "VERIDIAL.NUM") << "nothing converted, no copies";
}

}  // namespace
