// vmodem with many lines: it takes as many descriptors as the system allows
// (the soft limit raised to the hard one), and a line count it cannot serve
// is refused before any port is offered, with a status that says so.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/vmodem/harness.h"

namespace vmtest {
namespace {

std::vector<std::string> ManyLines(int n) {
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    args.push_back("--line");
    args.push_back("555-" + std::to_string(1000 + i) + ":raw:0:9600");
  }
  return args;
}

// The limits of this test process, which vmodem inherits; put back after.
class Limits {
 public:
  Limits(rlim_t soft, rlim_t hard) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l{soft, hard};
    ok_ = setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~Limits() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(VmodemDescriptors, ManyLinesUpToTheHardLimit) {
  // 600 lines need 1205 descriptors: more than the usual soft 1024.
  Limits limits(1024, 4096);
  ASSERT_TRUE(limits.ok()) << "needs a hard limit of 4096 (root raises it)";
  Exchange ex(ManyLines(600));
  for (const std::string number : {"555-1000", "555-1599"}) {
    ASSERT_GT(ex.Port(number), 0) << number << "\n" << ex.Log();
    Conn dte(ex.Port(number));
    dte.Send("AT\r");
    EXPECT_TRUE(dte.WaitFor("OK")) << number << "\n" << ex.Log();
  }
  EXPECT_EQ(ex.Stop(), 0) << ex.Log();
}

TEST(VmodemDescriptors, ALineCountBeyondTheLimitIsRefused) {
  Limits limits(1024, 1024);
  ASSERT_TRUE(limits.ok());
  const Outcome o = RunToEnd(ManyLines(600));
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");  // no port offered
  EXPECT_NE(o.err.find("600 lines need 1205 file descriptors; the limit is 1024"), std::string::npos) << o.err;
}

// A fatal error while it runs ends the exchange with status 1: here poll()
// refused once the limit was lowered under the sockets it watches.
TEST(VmodemDescriptors, AFatalErrorEndsWithStatusOne) {
  Exchange ex(ManyLines(3));
  const rlimit tiny{3, 3};  // fewer than the four sockets it polls
  ASSERT_EQ(prlimit(ex.pid(), RLIMIT_NOFILE, &tiny, nullptr), 0);
  Conn wake(ex.Port("555-1000"));  // the exchange polls again
  EXPECT_EQ(ex.Stop(0), 1) << ex.Log();
  EXPECT_NE(ex.Log().find("vmodem: poll: Invalid argument"), std::string::npos) << ex.Log();
}

}  // namespace
}  // namespace vmtest
