// Another local user without any right to the BBS's files (uid 65534)
// against the real door running as root: record locks on the files it can
// read, files planted where the door's own go, and files planted where the
// door's lock files go.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/links.h"
#include "tests/support/remote_door.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::AnotherUsersProcess;
using doortest::ReadFile;

namespace {

constexpr const char* kReenter = "(R)e-enter number or (C)ontinue with callback? ";

// A whole-file record lock of `path` as any program takes one (F_SETLK,
// read or write); the descriptor stays open, so the lock is held. False when
// the file cannot be opened or locked.
bool LockWhole(const fs::path& path, short type) {
  const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

// Today's line of the dial file for `phone`, as the door writes it.
std::string DialLineNow(const std::string& phone) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char line[64];
  std::strftime(line, sizeof line, "%m-%d-%Y,%H:%M:%S,", &t);
  return line + phone + ",1\r\n";
}

// A file of root's that only root may read: victim/secret, "SECRET".
void RootsSecret(const fs::path& dir) {
  fs::create_directory(dir / "victim");
  std::ofstream(dir / "victim" / "secret") << "SECRET";
  fs::permissions(dir / "victim" / "secret", fs::perms(0600));
}

// What another user plants where the door's lock files go: a file of its
// own that it holds locked, a link to root's secret and a FIFO.
bool PlantWhereTheLocksGo(const fs::path& dir) {
  const fs::path held = dir / "VERIDIAL.NUM.LCK";
  std::ofstream(held).close();
  return chmod(held.c_str(), 0666) == 0 && LockWhole(held, F_WRLCK) &&
         symlink((dir / "victim" / "secret").c_str(), (dir / "VERIDIAL.DIA.LCK").c_str()) == 0 &&
         mkfifo((dir / "VERIDIAL.LOG.LCK").c_str(), 0666) == 0;
}

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

class OtherUserE2e : public doortest::RemoteDoorTest {
 protected:
  void StartWith(std::vector<std::string> options) {
    options.insert(options.begin(), "DOOR.CFG");
    pid_ = doortest::StartDetachedDoor(dir_.string(), options, {call_->Com1()});
    ASSERT_GE(pid_, 0);
  }
  // Waits for `prompt`, or for the door to have hung up; types `value` at it.
  bool Step(const std::string& prompt, const std::string& value) {
    for (int i = 0; i < 300; ++i) {
      if (caller_->buffer().find(prompt) != std::string::npos) {
        caller_->Clear();
        caller_->SendData(value + "\r");
        return true;
      }
      if (caller_->buffer().find("NO CARRIER") != std::string::npos) return false;
      caller_->Drain(100ms);
    }
    return false;
  }
  // From the welcome screens to the callback's question for 312-555-2000,
  // the forbidden 911 first (a refusal for the refusal log).
  bool ToTheQuestion() {
    return Step("Press [", " ") && Step("Press [", " ") && Step("Area code : ", "911") &&
           Step("Area code : ", "312") && Step("Prefix (exchange) : ", "555") &&
           Step("Suffix (last four Digits) : ", "2000");
  }
  std::string DoorErr() { return ReadFile(dir_ / "door.err"); }
};

// Read locks on the files the door reads and appends to, which the sysop
// left readable by all: every node still dials and records. The files keep
// their mode; the door's lock files are its own, and no one else opens them.
TEST_F(OtherUserE2e, AReadLockOfAnotherUserBlocksNoNode) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  const std::string kept = "\"3125550001\",\"KEPT\"\r\n";
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << kept;
  std::ofstream(dir_ / "VERIDIAL.DIA", std::ios::binary);
  for (const char* name : {"VERIDIAL.NUM", "VERIDIAL.DIA"}) fs::permissions(dir_ / name, fs::perms(0644));
  const AnotherUsersProcess reader(
      [&] { return LockWhole(dir_ / "VERIDIAL.NUM", F_RDLCK) && LockWhole(dir_ / "VERIDIAL.DIA", F_RDLCK); });
  ASSERT_TRUE(reader.ok()) << "the other user could not take its read locks";
  StartWith({"MAXDIALS=3"});
  ASSERT_TRUE(ToTheQuestion()) << Diagnosis();
  ASSERT_TRUE(Step(kReenter, "c")) << Diagnosis();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  EXPECT_EQ(WaitDoor(120s), 0) << Diagnosis();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), kept + "\"3125552000\",\"JOHN DOE\"\r\n");
  EXPECT_TRUE(std::regex_match(ReadFile(dir_ / "VERIDIAL.DIA"),
                               std::regex("\\d\\d-\\d\\d-\\d{4},\\d\\d:\\d\\d:\\d\\d,3125552000,\\d+\r\n")))
      << ReadFile(dir_ / "VERIDIAL.DIA");
  EXPECT_EQ(Log().find("Error"), std::string::npos) << Log();
  for (const char* name : {"VERIDIAL.NUM", "VERIDIAL.DIA"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StatOf(dir_ / name).st_mode & 07777, 0644u) << "the data keeps its mode";
    const fs::path lock = dir_ / (std::string(name) + ".LCK");
    const struct stat st = StatOf(lock);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    const AnotherUsersProcess opener([&] { return open(lock.c_str(), O_RDONLY) >= 0; });
    EXPECT_FALSE(opener.ok()) << "another user opened the door's lock file";
  }
}

// In a shared door directory (sticky, writable by all, which the
// configuration's rule accepts), a file of the door's own that another user
// made first is refused with a message that names it, and never written.
TEST_F(OtherUserE2e, PlantedFilesAreRefusedAndNeverWritten) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  struct Case {
    const char* file;
    std::string bytes;
    std::vector<std::string> options;
    bool callback = true;  // the caller chooses it (else hangs up at the question)
  } cases[] = {
      // Would turn the refusal log on; the session goes on without it.
      {"VERIDIAL.LOG", "", {}, false},
      {"VERIDIAL.DIA", DialLineNow("3125552000"), {"MAXDIALS=1"}},  // would refuse the number
      {"VERIDIAL.NUM", "\"3125552000\",\"FORGED\"\r\n", {}},      // would refuse it as a duplicate
      {"VERIDIAL.NEV", "312\r\n", {}},                           // would refuse its area code
      {"CALLERS.LOG", "", {}},                                   // would get every caller's lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TearDown();
    SetUp();
    fs::permissions(dir_, fs::perms(01777));
    const fs::path planted = dir_ / c.file;
    {
      const AnotherUsersProcess planter([&] {
        std::ofstream(planted, std::ios::binary) << c.bytes;
        return chmod(planted.c_str(), 0666) == 0;
      });
      ASSERT_TRUE(planter.ok());
    }
    StartWith(c.options);
    if (ToTheQuestion() && c.callback) Step(kReenter, "c");
    if (!c.callback) {
      ASSERT_TRUE(caller_->WaitFor(kReenter, 30s)) << Diagnosis();
    }
    if (WaitDoor(c.callback ? 90s : 1s) == -1) {
      caller_->SendCommand(5, "\x09");  // hangs up: the door goes on past the file
      EXPECT_EQ(WaitDoor(90s), 0) << Diagnosis();
    }
    EXPECT_EQ(ReadFile(planted), c.bytes) << "written";
    const struct stat st = StatOf(planted);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(doortest::kOtherUser));
    EXPECT_NE(DoorErr().find(std::string(c.file) + " belongs to another user"), std::string::npos) << Diagnosis();
    EXPECT_NE(DoorErr().find("remove it"), std::string::npos) << DoorErr();
    for (const std::string& command : ModemCommands()) EXPECT_EQ(command.find("ATD"), std::string::npos) << command;
  }
}

// Where the door's lock files go, another user has put a file that it
// holds locked, a link to a file of root's and a FIFO: the door neither
// waits for them nor follows them; its own lock files take their place, and
// what the door makes anew gets the door's mode whatever the umask allows.
TEST_F(OtherUserE2e, APlantedLockFileNeitherBlocksNorSteers) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  fs::permissions(dir_, fs::perms(01777));
  std::ofstream(dir_ / "VERIDIAL.LOG");  // the sysop's refusal log
  RootsSecret(dir_);
  const AnotherUsersProcess squatter([&] { return PlantWhereTheLocksGo(dir_); });
  ASSERT_TRUE(squatter.ok());
  const mode_t mask = umask(002);
  StartWith({"MAXDIALS=3"});
  umask(mask);
  ASSERT_TRUE(ToTheQuestion()) << Diagnosis();
  ASSERT_TRUE(Step(kReenter, "c")) << Diagnosis();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  EXPECT_EQ(WaitDoor(120s), 0) << Diagnosis();
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
  EXPECT_NE(ReadFile(dir_ / "VERIDIAL.LOG").find("\"911\",\"forbidden code\""), std::string::npos)
      << ReadFile(dir_ / "VERIDIAL.LOG");
  EXPECT_NE(ReadFile(dir_ / "VERIDIAL.DIA").find(",3125552000,"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "victim" / "secret"), "SECRET");
  EXPECT_EQ(StatOf(dir_ / "victim" / "secret").st_mode & 07777, 0600u);
  for (const char* name : {"VERIDIAL.NUM.LCK", "VERIDIAL.DIA.LCK", "VERIDIAL.LOG.LCK"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(dir_ / name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  for (const char* name : {"VERIDIAL.NUM", "VERIDIAL.DIA", "CALLERS.LOG"}) {
    EXPECT_EQ(StatOf(dir_ / name).st_mode & 07777, 0640u) << name;
  }
  // Nothing else is left beside them.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
}

// The door works in a directory that others may write to (its
// configuration lies elsewhere): another user moves the never-call list
// away before a caller gives a number on it. The door uses no file there,
// so the number never reaches the callback's question.
TEST_F(OtherUserE2e, ADirectoryOthersMayWriteIsNotUsed) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  const fs::path door = dir_ / "door";
  fs::create_directory(door);
  fs::permissions(door, fs::perms(0777));
  std::ofstream(door / "VERIDIAL.NEV") << "312-555-2000\r\n";
  std::string config = ReadFile(dir_ / "DOOR.CFG");
  config.replace(config.find("\r\nCALLERS.LOG\r\n"), 15, "\r\n" + (dir_ / "CALLERS.LOG").string() + "\r\n");
  std::ofstream(dir_ / "DOOR.CFG", std::ios::binary) << config;
  const AnotherUsersProcess mover(
      [&] { return rename((door / "VERIDIAL.NEV").c_str(), (door / "moved").c_str()) == 0; });
  ASSERT_TRUE(mover.ok());
  pid_ = doortest::StartDetachedDoor(door.string(), {"../DOOR.CFG"}, {call_->Com1()});
  ASSERT_GE(pid_, 0);
  auto diagnosis = [&] { return "\n--- caller saw:\n" + caller_->buffer() + "\n--- door's stderr:\n" + ReadFile(door / "door.err"); };
  ToTheQuestion();
  EXPECT_FALSE(caller_->WaitFor(kReenter, 5s)) << diagnosis();
  EXPECT_EQ(WaitDoor(90s), 0) << diagnosis();
  EXPECT_NE(ReadFile(door / "door.err").find("the directory " + door.string() + " may be written by group or others"),
            std::string::npos)
      << diagnosis();
  for (const std::string& command : ModemCommands()) EXPECT_EQ(command.find("ATD"), std::string::npos) << command;
}

// A caller on a socket the door has as standard input and output (a BBS's
// socket door): what the door sent, and keys typed at its prompts.
class SocketCaller {
 public:
  SocketCaller() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) sv_[0] = sv_[1] = -1;
  }
  ~SocketCaller() {
    for (int fd : sv_)
      if (fd >= 0) close(fd);
  }
  int DoorEnd() const { return sv_[1]; }
  void Started() {
    close(sv_[1]);
    sv_[1] = -1;
  }
  // Waits for `prompt` (at most 30 s) and types `value` and Enter.
  bool Step(const std::string& prompt, const std::string& value) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (seen_.find(prompt) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{sv_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(sv_[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    seen_.clear();
    const std::string keys = value + "\r";
    return write(sv_[0], keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

 private:
  int sv_[2] = {-1, -1};
  std::string seen_;
};

// A link that another user put where the sysop's device path leads (a
// directory others may write to) to a terminal the door can open: the door
// does not follow it, for the session's port or the dial-out line, and
// nothing reaches that terminal.
TEST_F(OtherUserE2e, ADeviceLinkOfAnotherUserIsNotFollowed) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  const std::vector<std::string> ways = {"VERIDIAL_COM1=", "PORT=", "DIALOUT="};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    TearDown();
    SetUp();
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string victim = ptsname(terminal);
    fs::create_directory(dir_ / "node1");
    fs::permissions(dir_ / "node1", fs::perms(01777));
    const fs::path modem = dir_ / "node1" / "modem";
    {
      const AnotherUsersProcess planter([&] { return symlink(victim.c_str(), modem.c_str()) == 0; });
      ASSERT_TRUE(planter.ok());
    }
    SocketCaller socket;
    if (way == "VERIDIAL_COM1=") {
      pid_ = doortest::StartDetachedDoor(dir_.string(), {"DOOR.CFG"}, {way + modem.string()});
    } else if (way == "PORT=") {
      pid_ = doortest::StartDetachedDoor(dir_.string(), {"DOOR.CFG", way + modem.string()}, {});
    } else {
      // The caller is on the BBS's socket; the callback goes out on DIALOUT=.
      pid_ = doortest::StartDetachedDoor(dir_.string(), {"DOOR.CFG", "PORT=stdio", way + modem.string()}, {},
                                         socket.DoorEnd());
      socket.Started();
    }
    ASSERT_GE(pid_, 0);
    if (way == "DIALOUT=") {
      for (const auto& [prompt, keys] : std::vector<std::pair<std::string, std::string>>{
               {"Press [", " "}, {"Press [", " "}, {"Area code : ", "312"}, {"Prefix (exchange) : ", "555"},
               {"Suffix (last four Digits) : ", "2000"}, {kReenter, "c"}})
        ASSERT_TRUE(socket.Step(prompt, keys)) << prompt << DoorErr();
    }
    EXPECT_EQ(WaitDoor(90s), 0) << Diagnosis();
    // The dial-out line is opened by the callback's own process, whose
    // standard error is nobody's: the caller log says why it was not had.
    std::string why = DoorErr();
    if (way == "DIALOUT=") {
      const pid_t callback = doortest::HandedOffTo(doortest::ReadFile(dir_ / "CALLERS.LOG"));
      ASSERT_GT(callback, 0) << Diagnosis();
      EXPECT_TRUE(doortest::WaitGone(callback, 90s));
      why = doortest::ReadFile(dir_ / "CALLERS.LOG");
    }
    char got[256];
    const ssize_t n = read(terminal, got, sizeof got);
    EXPECT_LE(n, 0) << "the terminal got: " << std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    close(terminal);
    EXPECT_NE(why.find("is a link of another user (uid 65534), not followed"), std::string::npos) << Diagnosis() << why;
  }
}

}  // namespace

namespace {

// A node's caller on a raw line of the shared exchange: waits for each
// prompt (up to the door's hang-up, then from the call back on) and types
// its answer; false when a prompt did not come.
bool WholeCallback(vmtest::Conn& caller, int node) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "20%02d\r", node);
  const std::pair<const char*, std::string> steps[] = {
      {"Press [", " "},          {"Press [", " "},        {"Area code : ", "911\r"},
      {"Area code : ", "312\r"}, {"Prefix (exchange) : ", "555\r"}, {"Suffix (last four Digits) : ", suffix},
      {kReenter, "c\r"},         {"NO CARRIER", ""},     {"RING", "ATA\r"},
      {"What is your password? :", "secret\r"}};
  for (const auto& [prompt, answer] : steps) {
    if (!caller.WaitFor(prompt, 300s)) return false;
    caller.Clear();
    if (!answer.empty()) caller.Send(answer);
  }
  return true;
}

}  // namespace

// Sixteen nodes at once in a shared door directory (sticky, writable by
// all), one VERIDIAL.NUM, VERIDIAL.DIA with MAXDIALS and the refusal log,
// while another user holds read locks on all three and has planted, where
// the door's lock files go, a file it holds locked, a link to a file of
// root's and a FIFO: no node waits for that user or goes through what it
// planted, and every node's record is kept in each file, once and whole.
TEST_F(OtherUserE2e, SixteenNodesAtOnceKeepEveryRecord) {
  if (!doortest::IsRoot()) VERIDIAL_SKIP() << "a process of another user needs root";
  constexpr int kNodes = 16;
  fs::permissions(dir_, fs::perms(01777));
  for (const char* name : {"VERIDIAL.NUM", "VERIDIAL.DIA", "VERIDIAL.LOG"}) {
    std::ofstream(dir_ / name).close();
    fs::permissions(dir_ / name, fs::perms(0644));
  }
  RootsSecret(dir_);
  const AnotherUsersProcess other([&] {
    return LockWhole(dir_ / "VERIDIAL.NUM", F_RDLCK) && LockWhole(dir_ / "VERIDIAL.DIA", F_RDLCK) &&
           LockWhole(dir_ / "VERIDIAL.LOG", F_RDLCK) && PlantWhereTheLocksGo(dir_);
  });
  ASSERT_TRUE(other.ok()) << "the other user could not take its locks and plant its files";

  std::vector<std::string> lines;
  auto bbs = [](int n) { return "55510" + std::string(n < 10 ? "0" : "") + std::to_string(n); };
  auto home = [](int n) { return "55520" + std::string(n < 10 ? "0" : "") + std::to_string(n); };
  for (int n = 0; n < kNodes; ++n)
    for (const std::string& line : {bbs(n) + ":rfc2217:0:9600:ATS0=1", home(n) + ":raw:0:9600"})
      lines.insert(lines.end(), {"--line", line});
  lines.insert(lines.end(), {"--ring-interval", "0.2"});
  vmtest::Exchange exchange(lines);
  std::vector<std::unique_ptr<vmtest::Conn>> callers;
  std::vector<pid_t> doors;
  for (int n = 0; n < kNodes; ++n) {
    const std::string name = "CALLER " + std::string(n < 10 ? "0" : "") + std::to_string(n);
    const fs::path node = dir_ / ("node" + std::to_string(n));
    fs::create_directory(node);
    std::ofstream(node / "DOOR.SYS", std::ios::binary) << doortest::DoorSysText({{2, kRate}, {10, name}});
    std::string config = ReadFile(dir_ / "DOOR.CFG");
    config.replace(config.find((dir_ / "DOOR.SYS").string()), (dir_ / "DOOR.SYS").string().size(),
                   (node / "DOOR.SYS").string());
    config.replace(config.find("\r\nCALLERS.LOG\r\n"), 15, "\r\n" + (node / "CALLERS.LOG").string() + "\r\n");
    std::ofstream(dir_ / ("NODE" + std::to_string(n) + ".CFG"), std::ios::binary) << config;
    callers.push_back(std::make_unique<vmtest::Conn>(exchange.Port(home(n))));
    callers.back()->Send("ATDT" + bbs(n) + "\r");
  }
  for (auto& c : callers) {
    ASSERT_TRUE(c->WaitFor("CONNECT 9600", 60s)) << c->buffer();
    c->Clear();
  }
  for (int n = 0; n < kNodes; ++n)
    doors.push_back(doortest::StartDetachedDoor(
        dir_.string(), {"NODE" + std::to_string(n) + ".CFG", "MAXDIALS=3"},
        {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port(bbs(n)))}));
  std::vector<int> done(kNodes, 0);
  {
    std::vector<std::thread> threads;
    for (int n = 0; n < kNodes; ++n) threads.emplace_back([&, n] { done[n] = WholeCallback(*callers[n], n); });
    for (auto& t : threads) t.join();
  }
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_TRUE(done[n]) << "node " << n << " saw: " << callers[n]->buffer();
    const int status = doortest::WaitForExit(doors[n], 180s);
    if (status == -1) {
      ::kill(doors[n], SIGKILL);
      ::waitpid(doors[n], nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "node " << n;
  }
  const std::string numbers = ReadFile(dir_ / "VERIDIAL.NUM"), dials = ReadFile(dir_ / "VERIDIAL.DIA"),
                    refusals = ReadFile(dir_ / "VERIDIAL.LOG");
  auto count = [](const std::string& text, const std::string& part) {
    int k = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++k;
    return k;
  };
  for (int n = 0; n < kNodes; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::string two = std::string(n < 10 ? "0" : "") + std::to_string(n);
    EXPECT_EQ(count(numbers, "\"31255520" + two + "\",\"CALLER " + two + "\"\r\n"), 1) << numbers;
    EXPECT_EQ(count(dials, ",31255520" + two + ",1\r\n"), 1) << dials;
    EXPECT_EQ(count(refusals, "CALLER " + two), 1) << refusals;
    EXPECT_EQ(ReadFile(dir_ / ("node" + std::to_string(n)) / "CALLERS.LOG").find("Error"), std::string::npos)
        << ReadFile(dir_ / ("node" + std::to_string(n)) / "CALLERS.LOG");
  }
  EXPECT_EQ(count(numbers, "\r\n"), kNodes) << numbers;
  EXPECT_EQ(count(dials, "\r\n"), kNodes) << dials;
  EXPECT_EQ(count(refusals, "\"911\",\"forbidden code\""), kNodes) << refusals;
  // Nothing went through the other user's objects: root's file is as it
  // was, and the door's lock files are its own now.
  EXPECT_EQ(ReadFile(dir_ / "victim" / "secret"), "SECRET");
  for (const char* name : {"VERIDIAL.NUM.LCK", "VERIDIAL.DIA.LCK", "VERIDIAL.LOG.LCK"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(dir_ / name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
  }
}
