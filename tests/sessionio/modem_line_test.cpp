// Line input on a modem line: the serial driver's RFC 2217 back end on the
// BBS's line of the virtual modem exchange, with a caller dialled in from a
// terminal on the exchange, the real clock running.
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "sessionio/output.h"
#include "tests/support/remote_door.h"

namespace siotest {
namespace {

using namespace std::chrono_literals;

// Processor time of the whole test process (the driver's service thread
// included), in seconds.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class ModemLine : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    dos::SetClock(nullptr);
    StartTimeLimit();
    // The caller's own modem has no escape (S2 above 127), so that a "+++"
    // the caller types reaches the BBS.
    call_ = std::make_unique<doortest::CallUp<vmtest::Conn>>("9600", "5552000", "ATS0=1", "ATS2=255");
    caller_ = call_->caller.get();
    ASSERT_TRUE(call_->Dial("9600")) << caller_->buffer();
    com1_ = call_->Com1();
    putenv(com1_.data());
    int err = 99;
    com::ComOpen(1, 9600, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    S.BAUD = 9600;
    S.COMNUM = 1;
  }
  void TearDown() override {
    com::ComShutdown();
    unsetenv("VERIDIAL_COM1");
    call_.reset();
    SessionTest::TearDown();
  }

  std::unique_ptr<doortest::CallUp<vmtest::Conn>> call_;
  vmtest::Conn* caller_ = nullptr;
  std::string com1_;
};

// The caller types "+++" at a prompt that takes every character, with more
// than the modem's guard time of quiet before and after, graphics off and
// on (either way the echo has nothing between the keys); the sysop ends the
// answer. The BBS's modem stays in data mode: no escape in its log, no "OK"
// for anyone, the answer is ended by the sysop and not by the modem's CR, and
// the next text reaches the caller. Both screens show the pluses.
TEST_F(ModemLine, EscapeTypedAtAPromptIsOnlyEchoed) {
  for (int graphics : {0, 1}) {
    SCOPED_TRACE(graphics);
    S.GRAPHICS = static_cast<float>(graphics);
    caller_->Clear();
    std::atomic<bool> typed{false}, answered{false};
    std::string seen;  // what the caller got from the keys on
    std::thread caller([&] {
      if (caller_->WaitFor("? ", 30s)) {
        caller_->Drain(1500ms);
        const std::size_t mark = caller_->buffer().size();
        caller_->Send("+++");
        caller_->WaitFor("+++", 30s);
        caller_->Drain(3000ms);
        seen = caller_->buffer().substr(mark);
      }
      typed = true;
    });
    win::SetLocalKeySource([&]() -> std::string {
      if (!typed) return {};
      answered = true;
      return "\r";
    });
    const double cpuBefore = ProcessCpu();
    InputLine("? ", 0, 0, 14);
    const bool endedBySysop = answered;
    caller.join();
    const double cpu = ProcessCpu() - cpuBefore;
    win::SetLocalKeySource(nullptr);

    EXPECT_TRUE(endedBySysop);
    EXPECT_EQ(S.INPUTTEXT, "+++");
    const std::string log = call_->exchange->Log();
    EXPECT_EQ(log.find("escape"), std::string::npos) << log;
    EXPECT_EQ(seen.find("OK"), std::string::npos) << seen;
    std::erase(seen, '\0');  // a terminal shows nothing for it
    EXPECT_EQ(seen, "+++");
    EXPECT_NE(Screen().find("? +++"), std::string::npos) << Screen();
    EXPECT_LT(cpu, 1.0) << "processor seconds while the door waited";
    SendText("still on line");
    EXPECT_TRUE(caller_->WaitFor("still on line", 30s)) << caller_->buffer();
  }
}

}  // namespace
}  // namespace siotest
