// Many nodes recording verified numbers in one VERIDIAL.NUM at once, on a
// disk whose syncs are slow or fail (the sync shim under LD_PRELOAD): every
// verification is kept, each number once, one account per number, and a
// sync that fails is an error, never a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/platform/text.h"
#include "tests/support/doortest.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// One numbers_append process, its output read when it has ended.
struct Node {
  pid_t pid = -1;
  int out = -1;
};

Node Start(const fs::path& dir, const std::string& number, const std::string& name,
           std::vector<std::string> env) {
  int p[2];
  if (pipe(p) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    env.push_back(std::string("LD_PRELOAD=") + VERIDIAL_SYNC_SHIM);
    for (std::string& e : env) putenv(e.data());
    execl(VERIDIAL_NUMBERS_APPEND, "numbers_append", number.c_str(), name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  return {pid, p[0]};
}

// The node's exit code and what it printed; -1 when it did not end in time.
std::pair<int, std::string> Finish(Node& n, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  std::string text;
  char buf[512];
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{n.out, POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
      kill(n.pid, SIGKILL);
      break;
    }
    const ssize_t got = read(n.out, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(n.out);
  const int code = doortest::WaitForExit(n.pid, timeout);
  return {code, text};
}

std::string Record(const std::string& number, const std::string& name) {
  return dos::QuotedLine({number, name}) + "\r\n";
}

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-nodes-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// 64 nodes at once, each sync taking 20 ms: no node gives up on the lock,
// every number is there once and whole.
TEST_F(Nodes, SixtyFourAtOnceWithSlowSyncsKeepEveryRecord) {
  const std::string before = Record("3125559900", "AN OLDER CALLER");
  doortest::Write(dir_ / "VERIDIAL.NUM", before);
  constexpr int kNodes = 64;
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Start(dir_, std::to_string(3125550000L + i), "CALLER " + std::to_string(i),
                          {"VERIDIAL_SYNC_DELAY_MS=20"}));
    ASSERT_GE(nodes.back().pid, 0);
  }
  for (int i = 0; i < kNodes; ++i) {
    const auto [code, text] = Finish(nodes[i]);
    EXPECT_EQ(code, 0) << "node " << i << ": " << text;
    EXPECT_EQ(text, "recorded\n") << "node " << i;
  }
  std::map<std::string, int> seen;
  const std::vector<std::string> lines = dos::SplitLines(doortest::Read(dir_ / "VERIDIAL.NUM"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kNodes + 1));
  EXPECT_EQ(lines[0] + "\r\n", before);
  for (std::size_t l = 1; l < lines.size(); ++l) ++seen[lines[l]];
  for (int i = 0; i < kNodes; ++i) {
    const std::string want = Record(std::to_string(3125550000L + i), "CALLER " + std::to_string(i));
    EXPECT_EQ(seen[want.substr(0, want.size() - 2)], 1) << want;
  }
}

// Nodes verifying one number for different accounts at the same moment:
// the first to hold the lock records it, every other one is refused for
// that account and writes nothing.
TEST_F(Nodes, OneNumberAtOnceForSeveralAccountsIsRecordedOnce) {
  constexpr int kNodes = 8;
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Start(dir_, "3125552000", "CALLER " + std::to_string(i), {"VERIDIAL_SYNC_DELAY_MS=20"}));
    ASSERT_GE(nodes.back().pid, 0);
  }
  std::vector<std::pair<int, std::string>> results;
  for (Node& n : nodes) results.push_back(Finish(n));
  const std::string file = doortest::Read(dir_ / "VERIDIAL.NUM");
  const std::vector<std::string> lines = dos::SplitLines(file);
  ASSERT_EQ(lines.size(), 1u) << file;
  int recorded = 0;
  for (int i = 0; i < kNodes; ++i) {
    const auto& [code, text] = results[i];
    const std::string name = "CALLER " + std::to_string(i);
    if (code == 0) {
      ++recorded;
      EXPECT_EQ(lines[0], "\"3125552000\",\"" + name + "\"");
    } else {
      EXPECT_EQ(code, 1) << text;
      const std::string winner = lines[0].substr(14, lines[0].size() - 15);
      EXPECT_EQ(text, "refused " + winner + "\n");
    }
  }
  EXPECT_EQ(recorded, 1);
}

// A sync that fails is the step's error (EIO 57, ENOSPC 61), never a
// success. The record stays whole where it was written (another node's may
// follow it by then); the next try finds it, syncs again and adds no
// second record.
TEST_F(Nodes, AFailingSyncIsAnErrorAndTheNextTryAddsNoSecondRecord) {
  struct {
    const char* fail;
    int code;
  } cases[] = {{"EIO", 57}, {"ENOSPC", 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    const std::string before = Record("3125559900", "AN OLDER CALLER");
    doortest::Write(dir_ / "VERIDIAL.NUM", before);
    Node n = Start(dir_, "3125552000", "JOHN DOE",
                   {std::string("VERIDIAL_SYNC_FAIL=") + c.fail, "VERIDIAL_SYNC_ONLY=VERIDIAL.NUM"});
    auto [code, text] = Finish(n);
    EXPECT_EQ(code, 2) << text;
    EXPECT_EQ(text.substr(0, 8), "error " + std::to_string(c.code)) << text;
    EXPECT_EQ(doortest::Read(dir_ / "VERIDIAL.NUM"), before + Record("3125552000", "JOHN DOE"));
    n = Start(dir_, "3125552000", "JOHN DOE", {});
    std::tie(code, text) = Finish(n);
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(doortest::Read(dir_ / "VERIDIAL.NUM"), before + Record("3125552000", "JOHN DOE"));
  }
}

}  // namespace
