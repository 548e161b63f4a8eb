// The sysop's command after a verification as the platform runs it: no
// shell, each word one argument, its output kept, a bound on its time, and
// nothing of its process group left once it has ended.
#include "driver/platform/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <iterator>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace dos {
namespace {

// No process of the group is left: a SIGKILL takes effect soon after it is
// sent, not at once, so this waits for it (generously).
bool GroupGone(int group) {
  for (int i = 0; i < 200; ++i) {
    if (doortest::LiveInGroup(group) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Command, WordsAreArgumentsAsTheyStandAndTheStatusComesBack) {
  const CommandResult r =
      RunCommand({"printf", "%s|", "a b", "$(touch /tmp/x)", "; echo hi", "'q'"}, 10, 4096);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.output, "a b|$(touch /tmp/x)|; echo hi|'q'|");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(r.timedOut);

  const CommandResult failed = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10, 4096);
  EXPECT_EQ(failed.output, "out\nerr\n");
  EXPECT_EQ(failed.exitStatus, 3);

  const CommandResult missing = RunCommand({"/nonexistent/program", "x"}, 10, 4096);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST(Command, StandardInputIsEmptyAndTheOutputIsBounded) {
  const CommandResult r = RunCommand({"sh", "-c", "cat; head -c 10000 /dev/zero | tr '\\0' x"}, 10, 100);
  EXPECT_EQ(r.output, std::string(100, 'x'));
  EXPECT_TRUE(r.outputCut);
  EXPECT_EQ(r.exitStatus, 0);
}

// A command that does not end is ended, with what it started; one that
// ends and leaves a process behind in its group has that one ended too.
TEST(Command, NothingOfTheGroupOutlivesTheCall) {
  const auto start = std::chrono::steady_clock::now();
  const CommandResult hung = RunCommand({"sh", "-c", "sleep 300 & sleep 300"}, 1, 4096);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.signal, SIGTERM);
  EXPECT_TRUE(GroupGone(hung.pid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // A command that ignores SIGTERM is killed.
  const CommandResult stubborn = RunCommand({"sh", "-c", "trap '' TERM; sleep 300"}, 1, 4096);
  EXPECT_TRUE(stubborn.timedOut);
  EXPECT_TRUE(GroupGone(stubborn.pid));

  const CommandResult left = RunCommand({"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo done"}, 10, 4096);
  EXPECT_EQ(left.output, "done\n");
  EXPECT_EQ(left.exitStatus, 0);
  EXPECT_FALSE(left.timedOut);
  EXPECT_TRUE(GroupGone(left.pid));
}

}  // namespace
}  // namespace dos
