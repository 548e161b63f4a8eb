// The sysop's controls in the real door through the virtual modem: the
// never-call list's forms and patterns, every reason of the refusal log,
// the dial limit across two nodes at once, the quiet hours, and vericonv's
// removal of a number while the door appends one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "driver/platform/appendlock.h"
#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ReadFile;

namespace {

constexpr const char* kRate = doortest::RemoteDoorTest::kRate;
constexpr const char* kArea = "Area code : ";
constexpr const char* kExchange = "Prefix (exchange) : ";
constexpr const char* kSuffix = "Suffix (last four Digits) : ";
constexpr const char* kReenter = "(R)e-enter number or (C)ontinue with callback? ";

// The reasons of the refusal log's lines, with the number of each, in order;
// every line checked for its layout on the way.
std::vector<std::string> Reasons(const std::string& log) {
  static const std::regex line(
      R"re((\d\d-\d\d-\d{4}),(\d\d:\d\d:\d\d),(\d+),"JOHN DOE","([^"]*)","([^"]*)")re");
  std::vector<std::string> reasons;
  std::size_t at = 0;
  for (std::size_t end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::smatch m;
    const std::string l = log.substr(at, end - at);
    if (!std::regex_match(l, m, line)) {
      reasons.push_back("<not a refusal line: " + l + ">");
      continue;
    }
    reasons.push_back(m[4].str() + " " + m[5].str());
  }
  if (at != log.size()) reasons.push_back("<a line without its end>");
  return reasons;
}

class ControlsE2e : public doortest::RemoteDoorTest {
 protected:
  void SetUp() override {
    RemoteDoorTest::SetUp();
    std::ofstream(dir_ / "VERIDIAL.LOG");  // the sysop turns the refusal log on
  }
  // The door with options after its configuration file.
  void StartWith(std::vector<std::string> options, std::vector<std::string> env = {}) {
    env.push_back(call_->Com1());
    options.insert(options.begin(), "DOOR.CFG");
    pid_ = doortest::StartDetachedDoor(dir_.string(), options, env);
    ASSERT_GE(pid_, 0);
  }
  std::vector<std::string> Refusals() { return Reasons(ReadFile(dir_ / "VERIDIAL.LOG")); }
  // Types `value` at the prompt that has come and waits for `next`.
  bool Field(const std::string& value, const std::string& next) {
    caller_->Clear();
    caller_->SendData(value + "\r");
    return caller_->WaitFor(next, 30s);
  }
  // From the welcome screen to the callback's announcement for 312-555-2000.
  bool ChooseCallback() {
    if (!EnterNumber("312", "555", "2000") || !caller_->WaitFor(kReenter, 30s)) return false;
    caller_->SendData("c\r");
    return true;
  }
  bool CallbackAnnounced() { return caller_->WaitFor("Simply type 'ATA' at the terminal mode to answer the call.", 30s); }
  void ExpectEnded() { EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis(); }
};

struct FieldStep {
  const char* at;  // the prompt the value is typed at
  const char* value;
  const char* next;  // the prompt that comes: the same one when it is asked again
};

// Each form of the list is asked again at the field that completes it, with
// nothing shown, and logged; the built-in codes go on as before and are
// logged too. A carrier lost at a prompt ends the log.
TEST_F(ControlsE2e, NeverCallListFormsAndPatterns) {
  std::ofstream(dir_ / "VERIDIAL.NEV", std::ios::binary)
      << "# never called back\r\n"
         "3125550123          # a whole number\r\n"
         "213\r\n"                     // an area code
         "312-666\n"                   // an area code and exchange (LF alone)
         "4x4\r\n"                     // an area code pattern
         "xxx-555-01xx # fiction\r\n"  // the numbers set aside for fiction
         "(312) 777-XXXX\r\n";
  StartWith({});
  ASSERT_TRUE(EnterNumber("")) << Diagnosis();  // the welcome screens only
  ASSERT_TRUE(caller_->WaitFor(kArea, 30s)) << Diagnosis();
  const FieldStep steps[] = {
      // Outside the list's area codes, nothing of 312 counts.
      {kArea, "213", kArea}, {kArea, "404", kArea}, {kArea, "414", kArea}, {kArea, "911", kArea},
      {kArea, "440", kExchange}, {kExchange, "666", kSuffix}, {kSuffix, "0150", kReenter},
      {kReenter, "r", kArea}, {kArea, "312", kExchange}, {kExchange, "666", kExchange},
      {kExchange, "976", kExchange}, {kExchange, "555", kSuffix}, {kSuffix, "0150", kSuffix},
      {kSuffix, "0199", kSuffix}, {kSuffix, "0123", kSuffix}, {kSuffix, "0200", kReenter},
      {kReenter, "r", kArea}, {kArea, "312", kExchange}, {kExchange, "777", kSuffix},
      {kSuffix, "1234", kSuffix},
  };
  for (const FieldStep& s : steps) {
    SCOPED_TRACE(std::string(s.at) + s.value);
    ASSERT_TRUE(Field(s.value, s.next)) << Diagnosis();
    // Asked again without a word: the echo, the guide and the prompt only.
    if (std::string(s.at) == s.next) {
      EXPECT_EQ(caller_->buffer().find("Sorry"), std::string::npos) << Diagnosis();
    }
  }
  caller_->SendData("9");
  caller_->SendCommand(5, "\x09");  // the caller's DTR drops: its modem hangs up
  ExpectEnded();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{
                            "213 never-call list", "404 never-call list", "414 never-call list",
                            "911 forbidden code", "312-666 never-call list", "312-976 forbidden code",
                            "312-555-0150 never-call list", "312-555-0199 never-call list",
                            "312-555-0123 never-call list", "312-777-1234 never-call list",
                            "312-777 carrier lost at last four digits"}))
      << ReadFile(dir_ / "VERIDIAL.LOG");
  // The caller log keeps its lines as before.
  const std::string log = Log();
  EXPECT_EQ(log.substr(log.find("\r\n", log.find(" is logging in at ")) + 2),
            "Carrier lost in Veridial Ver (1.9a1 Beta)\r\n");
}

// A caller who types 976 and 911 again and again writes a line for each,
// once, and the session's ending its own: a caller cannot fill the disk
// through the log.
TEST_F(ControlsE2e, TheSameRefusalAgainIsLoggedOnce) {
  StartWith({});
  ASSERT_TRUE(EnterNumber("")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor(kArea, 30s)) << Diagnosis();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Field(i % 2 ? "911" : "976", kArea)) << i << Diagnosis();
  caller_->SendCommand(5, "\x09");  // the caller's DTR drops: its modem hangs up
  ExpectEnded();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"976 forbidden code", "911 forbidden code", " carrier lost at area code"}))
      << ReadFile(dir_ / "VERIDIAL.LOG");
}

TEST_F(ControlsE2e, LongDistanceIsLogged) {
  doortest::WriteRemoteDoor(dir_, kRate, "N", "N");
  StartWith({"refusals=Refused.Log"});
  ASSERT_TRUE(EnterNumber("213")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("Press [", 30s)) << Diagnosis();
  caller_->SendData(" ");
  ExpectEnded();
  // REFUSALS= names another file, case kept: VERIDIAL.LOG stays empty.
  EXPECT_EQ(Reasons(ReadFile(dir_ / "Refused.Log")), (std::vector<std::string>{"213 long distance"}));
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.LOG"), "");
}

TEST_F(ControlsE2e, DuplicateIsLoggedWithTheStoredName) {
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << "\"3125552000\",\"MARY \x1bROE\"\r\n";
  StartWith({});
  ASSERT_TRUE(EnterNumber("312", "555", "2000")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
  ExpectEnded();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"312-555-2000 duplicate of MARY ?ROE"}));
}

TEST_F(ControlsE2e, FourWrongPasswordsAreLogged) {
  StartWith({});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  for (const char* p : {"guess1", "guess2", "guess3", "guess4"}) ASSERT_TRUE(GivePassword(p)) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
  ExpectEnded();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"312-555-2000 four wrong passwords"}));
}

// A door.sys the sysop marked read-only: the number is recorded, the level
// is not raised, and the log says why.
TEST_F(ControlsE2e, AFailedWriteBackIsLoggedWithItsError) {
  fs::permissions(dir_ / "DOOR.SYS", fs::perms::owner_read | fs::perms::group_read);
  StartWith({});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  EXPECT_EQ(WaitDoor(120s), 0) << Diagnosis();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"312-555-2000 write-back failed with error 70"}));
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
}

// A verified caller leaves no refusal line, and without the log's file the
// door writes none (nor any other new file).
TEST_F(ControlsE2e, AVerifiedCallerLeavesNoLineAndNoFileIsMadeUnasked) {
  fs::remove(dir_ / "VERIDIAL.LOG");
  StartWith({});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  ExpectEnded();  // through the door exit: a door.sys of 31 lines
  for (const char* name : {"VERIDIAL.LOG", "VERIDIAL.DIA", "VERIDIAL.NEV"}) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
}

// Inside the quiet hours the caller is told when to come back; nothing is
// dialled. The local hours come from the zone the door runs in.
TEST_F(ControlsE2e, QuietHoursRefuseTheCallback) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The hour now and the next one, whatever minute the test starts at.
  const int from = utc.tm_hour, to = (utc.tm_hour + 2) % 24;
  char quiet[16], shown[64];
  std::snprintf(quiet, sizeof quiet, "quiet=%d-%d", from, to);
  std::snprintf(shown, sizeof shown, "%02d:00 and %02d:00", from, to);
  StartWith({quiet}, {"TZ=UTC"});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor(std::string("no callbacks are made between \x1b[1;37;40m") + std::string(shown).substr(0, 5), 30s))
      << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
  ExpectEnded();
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"312-555-2000 quiet hours"}));
  for (const std::string& c : ModemCommands()) EXPECT_EQ(c.find("ATD"), std::string::npos) << c;
}

// Nobody answers: the door dials twice (the limit allows it), then logs it.
class ControlsNoAnswer : public ControlsE2e {
 protected:
  void SetUp() override {
    bbsCommands_ = "ATS0=1S7=30";
    ControlsE2e::SetUp();
  }
};

TEST_F(ControlsNoAnswer, IsLoggedAfterTwoTries) {
  StartWith({"MAXDIALS=2"});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  ASSERT_TRUE(CallbackAnnounced()) << Diagnosis();
  EXPECT_EQ(WaitDoor(200s), 0) << Diagnosis();
  EXPECT_EQ(ModemCommands(), (std::vector<std::string>{"ATZ", "ATDT555-2000", "ATZ", "ATDT555-2000"}));
  EXPECT_EQ(Refusals(), (std::vector<std::string>{"312-555-2000 no answer after two tries"}));
  // Two dialings recorded, one line each.
  const std::string dials = ReadFile(dir_ / "VERIDIAL.DIA");
  EXPECT_TRUE(std::regex_match(dials, std::regex("(\\d\\d-\\d\\d-\\d{4},\\d\\d:\\d\\d:\\d\\d,3125552000,\\d+\r\n){2}")))
      << dials;
}

// vericonv removes a number while the door appends the one it verified:
// both hold, whichever gets the lock first.
TEST_F(ControlsE2e, VericonvRemoveWhileTheDoorAppends) {
  const std::string other = "\"3125559999\",\"OLD CALLER\"\r\n", keep = "\"3125550001\",\"KEPT\"\r\n";
  std::ofstream(dir_ / "VERIDIAL.NUM", std::ios::binary) << keep << other << keep;
  StartWith({});
  ASSERT_TRUE(ChooseCallback()) << Diagnosis();
  // Taken after the search, which waits for the lock to see where the file
  // ends.
  auto held = std::make_unique<dos::AppendLock>((dir_ / "VERIDIAL.NUM").string());
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  // The callback's lines come just before the append, which now waits.
  for (int i = 0; i < 600 && Log().find("OLD LEVEL") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(Log().find("OLD LEVEL"), std::string::npos) << Diagnosis();
  const pid_t conv = fork();
  ASSERT_GE(conv, 0);
  if (conv == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    execl(VERIDIAL_BIN_DIR "/vericonv", "vericonv", "remove", "3125559999", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The lock goes while both have its lock file open and wait for it: the
  // moment a rewrite could take the name from under the door's append.
  auto holdsNumbers = [](pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const fs::path to = fs::read_symlink(fd.path(), ec);
      if (!ec && to.filename() == "VERIDIAL.NUM.LCK") return true;
    }
    return false;
  };
  bool both = false;
  for (int i = 0; i < 3000 && !both; ++i) {
    both = holdsNumbers(pid_) && holdsNumbers(conv);
    if (!both) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(both) << "the door and vericonv never waited together";
  held.reset();
  EXPECT_EQ(doortest::WaitForExit(conv, 60s), 0);
  ExpectEnded();
  const std::string numbers = ReadFile(dir_ / "VERIDIAL.NUM");
  const std::string mine = "\"3125552000\",\"JOHN DOE\"\r\n";
  EXPECT_TRUE(numbers == keep + keep + mine) << numbers;
  EXPECT_EQ(Log().find("Error"), std::string::npos) << Log();
}

// Two nodes in one door directory (one VERIDIAL.DIA), two callers who
// both give 312-555-2000 and choose the callback at the same moment, and a
// limit of one dialing: the number is dialled once, whatever the order.
TEST(DialLimitAcrossNodes, TwoNodesAtOnceNeverExceedIt) {
  const fs::path dir = fs::temp_directory_path() / ("veridial-nodes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* node : {"node1", "node2"}) {
    fs::create_directories(dir / node);
    doortest::WriteRemoteDoor(dir / node, kRate);
  }
  std::ofstream(dir / "VERIDIAL.LOG");
  const std::string bbs = std::string(kRate) + ":ATS0=1S7=30";
  vmtest::Exchange exchange({"--line", "5551000:rfc2217:0:" + bbs, "--line", "5551001:rfc2217:0:" + bbs, "--line",
                             std::string("5552000:rfc2217:0:") + kRate, "--line",
                             std::string("5552001:rfc2217:0:") + kRate, "--ring-interval", "0.2"});
  vmtest::Rfc2217 a(exchange.Port("5552000")), b(exchange.Port("5552001"));
  struct Node {
    vmtest::Rfc2217* caller;
    const char* bbsLine;
    const char* config;
    pid_t pid = -1;
  } nodes[] = {{&a, "5551000", "node1/DOOR.CFG"}, {&b, "5551001", "node2/DOOR.CFG"}};
  auto diagnosis = [&] {
    return "\n--- caller A:\n" + a.buffer() + "\n--- caller B:\n" + b.buffer() + "\n--- exchange:\n" + exchange.Log();
  };
  for (Node& n : nodes) {
    ASSERT_TRUE(n.caller->Negotiate());
    n.caller->SendData(std::string("ATDT") + n.bbsLine + "\r");
    ASSERT_TRUE(n.caller->WaitFor(std::string("CONNECT ") + kRate, 20s)) << diagnosis();
    n.pid = doortest::StartDetachedDoor(
        dir.string(), {n.config, "MAXDIALS=1"},
        {"VERIDIAL_COM1=rfc2217://127.0.0.1:" + std::to_string(exchange.Port(n.bbsLine))});
    ASSERT_GE(n.pid, 0);
  }
  for (Node& n : nodes) {
    for (int key = 0; key < 2; ++key) {
      ASSERT_TRUE(n.caller->WaitFor("Press [", 60s)) << diagnosis();
      n.caller->Clear();
      n.caller->SendData(" ");
    }
    for (const char* field : {"312", "555", "2000"}) {
      ASSERT_TRUE(n.caller->WaitFor(" : ", 30s)) << diagnosis();
      n.caller->Clear();
      n.caller->SendData(std::string(field) + "\r");
    }
    ASSERT_TRUE(n.caller->WaitFor(kReenter, 30s)) << diagnosis();
  }
  a.SendData("c\r");
  b.SendData("c\r");
  int refused = 0, dialled = 0;
  for (Node& n : nodes) {
    for (int i = 0; i < 300; ++i) {
      n.caller->Drain(100ms);
      if (n.caller->buffer().find("in 24 hours") != std::string::npos ||
          n.caller->buffer().find("Simply type 'ATA'") != std::string::npos)
        break;
    }
    refused += n.caller->buffer().find("has been called \x1b[1;31;40m1\x1b[1;33;40m time in 24 hours") != std::string::npos;
    dialled += n.caller->buffer().find("Simply type 'ATA'") != std::string::npos;
  }
  EXPECT_EQ(refused, 1) << diagnosis();
  EXPECT_EQ(dialled, 1) << diagnosis();
  for (Node& n : nodes) EXPECT_EQ(doortest::WaitForExit(n.pid, 200s), 0) << diagnosis();
  // One dial command in all, one line of state; the winner's redial is
  // refused by its own dialing.
  const std::string log = exchange.Log();
  int atdt = 0;
  for (auto at = log.find("command \"ATDT555-2000\""); at != std::string::npos;
       at = log.find("command \"ATDT555-2000\"", at + 1))
    ++atdt;
  EXPECT_EQ(atdt, 1) << log;
  const std::string dials = ReadFile(dir / "VERIDIAL.DIA");
  EXPECT_TRUE(std::regex_match(dials, std::regex("\\d\\d-\\d\\d-\\d{4},\\d\\d:\\d\\d:\\d\\d,3125552000,\\d+\r\n")))
      << dials;
  EXPECT_EQ(Reasons(ReadFile(dir / "VERIDIAL.LOG")),
            (std::vector<std::string>{"312-555-2000 dial limit", "312-555-2000 dial limit"}));
  fs::remove_all(dir);
}

}  // namespace
