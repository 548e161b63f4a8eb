// The real door on a connection as today's BBSes hand it over: the caller
// on the BBS's socket (PORT=fd:N, PORT=stdio, or DOOR32.SYS comm type 2),
// telnet answered, the callback refused without a dial-out line, and with
// one the whole callback: the gateway hangs up when the door closes the
// socket, the dial-out line's modem calls back, and a DOOR32.SYS caller
// gives the one-time code, which is never written anywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/listener.h"
#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::Listener;
using doortest::ReadFile;

namespace {

// The door as a BBS runs a socket door: detached, the caller's socket
// inherited as descriptor `sock`, or on standard input and output.
pid_t StartSocketDoor(const fs::path& dir, int sock, bool stdio, std::vector<std::string> args,
                      std::vector<std::string> env = {}) {
  return doortest::StartDetachedDoor(dir.string(), std::move(args), std::move(env), stdio ? sock : -1);
}

// Every file under `dir`, as one text.
std::string AllFiles(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += ReadFile(e.path());
  return all;
}

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd";

class SocketDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-socket-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int WaitDoor(std::chrono::seconds timeout) {
    const int status = doortest::WaitForExit(pid_, timeout);
    if (status != -1) pid_ = -1;
    return status;
  }
  std::string Diagnosis(vmtest::Conn& caller, vmtest::Exchange* ex = nullptr) {
    return "\n--- caller saw:\n" + caller.buffer() + "\n--- door's stderr:\n" + ReadFile(dir_ / "door.err") +
           "\n--- caller log:\n" + ReadFile(dir_ / "CALLERS.LOG") +
           (ex ? "\n--- exchange log:\n" + ex->Log() : std::string());
  }
  // The two key presses of the welcome screen and the WELCOME file.
  bool PassWelcome(vmtest::Conn& caller) {
    for (int key = 0; key < 2; ++key) {
      if (!caller.WaitFor("Press [", 60s)) return false;
      caller.Clear();
      caller.Send(" ");
    }
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  static inline int counter_ = 0;
};

// A telnet client on the BBS's socket, the door on the other end without a
// dial-out line: its negotiation is answered, and the callback is refused
// before a number is asked for; the caller goes back to the BBS.
TEST_F(SocketDoor, TelnetAnsweredAndCallbackRefusedWithoutDialOut) {
  struct Case {
    bool stdio;
    const char* dialOut;  // a connection again cannot dial either
  };
  for (const Case& c : {Case{false, nullptr}, Case{true, nullptr}, Case{false, "DIALOUT=stdio"}}) {
    const bool stdio = c.stdio;
    SCOPED_TRACE(stdio ? "PORT=stdio" : c.dialOut ? "PORT=fd:N DIALOUT=stdio" : "PORT=fd:N");
    TearDown();
    SetUp();
    doortest::WriteRemoteDoor(dir_, "9600");
    Listener bbs;
    vmtest::Conn caller(bbs.port());
    const int sock = bbs.Accept(20s, true);
    ASSERT_GE(sock, 0);
    // What a telnet client says first: DO ECHO, WILL SUPPRESS-GO-AHEAD,
    // WILL TERMINAL-TYPE.
    caller.Send(IAC + DO + "\x01" + IAC + WILL + "\x03" + IAC + WILL + "\x18");
    const std::string port = stdio ? "port=stdio" : "PORT=fd:" + std::to_string(sock);
    std::vector<std::string> args{"DOOR.CFG", port};
    if (c.dialOut) args.push_back(c.dialOut);
    pid_ = StartSocketDoor(dir_, sock, stdio, args);
    close(sock);
    ASSERT_TRUE(caller.WaitFor(IAC + WILL + "\x01", 30s)) << Diagnosis(caller);
    EXPECT_TRUE(caller.WaitFor(IAC + DO + "\x03", 5s)) << Diagnosis(caller);
    EXPECT_TRUE(caller.WaitFor(IAC + "\xfe\x18", 5s)) << Diagnosis(caller);  // DONT TERMINAL-TYPE
    ASSERT_TRUE(PassWelcome(caller)) << Diagnosis(caller);
    EXPECT_TRUE(caller.WaitFor("a number cannot be called back over telnet.", 30s)) << Diagnosis(caller);
    EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis(caller);
    EXPECT_EQ(caller.buffer().find("Area code"), std::string::npos);
    const std::string log = ReadFile(dir_ / "CALLERS.LOG");
    EXPECT_NE(log.find("No callback: a network session and no DIALOUT line\r\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "VERIDIAL.NUM"));
    // With stdio the sysop's screen stays off the caller's line.
    EXPECT_EQ(caller.buffer().find("\x1b[?1049"), std::string::npos);
  }
}

// A dial-out line that cannot be had: the caller has been hung up already;
// the log says that no callback was made, and nothing is recorded.
// The door's peak memory so far (VmHWM) in KiB; 0 once it has ended.
long PeakKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A caller's end that passes the welcome screen, then asks for the same
// option without end (IAC DO 99) and reads nothing more: the door refuses
// once and its memory stays flat; the WELCOME file, which the connection no
// longer takes, stalls, and after the stall period the session ends as for
// a lost carrier, the caller log and standard error naming the stall.
TEST_F(SocketDoor, PeerThatFloodsAndNeverReads) {
  doortest::WriteRemoteDoor(dir_, "9600");
  // Long lines, fewer than a page: no MORE prompt waits for a key.
  std::string welcome;
  for (int i = 0; i < 20; ++i) welcome += std::string(20000, static_cast<char>('a' + i)) + "\r\n";
  for (const char* name : {"WELCOME", "WELCOMEG."}) std::ofstream(dir_ / name, std::ios::binary) << welcome;
  Listener bbs;
  // The caller's end, with a small window: it reads nothing.
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(bbs.port()));
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int sock = bbs.Accept(20s, true);
  ASSERT_GE(sock, 0);
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  pid_ = StartSocketDoor(dir_, sock, false, {"DOOR.CFG", "PORT=fd:" + std::to_string(sock)});
  close(sock);
  std::string seen;
  const auto welcome_by = std::chrono::steady_clock::now() + 60s;
  while (seen.find("Press [") == std::string::npos && std::chrono::steady_clock::now() < welcome_by) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[512];
    const ssize_t n = recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("Press ["), std::string::npos) << seen << ReadFile(dir_ / "door.err");
  ASSERT_EQ(send(peer, " ", 1, MSG_NOSIGNAL), 1);
  std::string flood;
  for (int i = 0; i < 4096; ++i) flood += IAC + DO + "c";
  long peak = 0;
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (status == -1 && std::chrono::steady_clock::now() < end) {
    pollfd p{peer, POLLOUT, 0};
    if (poll(&p, 1, 100) == 1) (void)!send(peer, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    peak = std::max(peak, PeakKib(pid_));
    status = doortest::WaitForExit(pid_, 0ms);
  }
  close(peer);
  ASSERT_NE(status, -1) << "the door is still running; peak " << peak << " KiB\n" << ReadFile(dir_ / "door.err");
  pid_ = -1;
  EXPECT_EQ(status, 0);
  EXPECT_LT(peak, 64 * 1024) << "KiB at the peak";
  const std::string stalled = "Output to the caller stalled: nothing sent for 10 seconds";
  const std::string log = ReadFile(dir_ / "CALLERS.LOG");
  EXPECT_NE(log.find(stalled), std::string::npos) << log;
  EXPECT_NE(log.find("Carrier lost in Veridial Ver"), std::string::npos) << log;
  EXPECT_NE(ReadFile(dir_ / "door.err").find("veridial: " + stalled), std::string::npos) << ReadFile(dir_ / "door.err");
}

TEST_F(SocketDoor, DialOutThatCannotBeOpenedIsLogged) {
  doortest::WriteRemoteDoor(dir_, "9600");
  Listener bbs;
  Listener nobody;  // a port with no RFC 2217 server behind it
  vmtest::Conn caller(bbs.port());
  const int sock = bbs.Accept(20s, true);
  ASSERT_GE(sock, 0);
  pid_ = StartSocketDoor(dir_, sock, false,
                         {"DOOR.CFG", "PORT=fd:" + std::to_string(sock),
                          "DIALOUT=rfc2217://127.0.0.1:" + std::to_string(nobody.port())});
  close(sock);
  ASSERT_TRUE(PassWelcome(caller)) << Diagnosis(caller);
  for (const auto& [prompt, keys] : {std::pair<const char*, const char*>{"Area code : ", "312\r"},
                                     {"Prefix (exchange) : ", "555\r"},
                                     {"Suffix (last four Digits) : ", "2000\r"},
                                     {"(C)ontinue with callback? ", "c\r"}}) {
    ASSERT_TRUE(caller.WaitFor(prompt, 30s)) << Diagnosis(caller);
    caller.Send(keys);
  }
  EXPECT_TRUE(caller.WaitClosed(30s)) << Diagnosis(caller);
  EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis(caller);
  // The callback's own process tried, and says so in the caller log (its
  // standard error is nobody's).
  const pid_t callback = doortest::HandedOffTo(ReadFile(dir_ / "CALLERS.LOG"));
  ASSERT_GT(callback, 0) << ReadFile(dir_ / "CALLERS.LOG");
  EXPECT_TRUE(doortest::WaitGone(callback, 60s));
  const std::string log = ReadFile(dir_ / "CALLERS.LOG");
  EXPECT_NE(log.find("No callback: the dial-out line could not be opened\r\nThe dial-out line: COM1 (rfc2217://"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Call back at"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM").find("5552000"), std::string::npos);
}

// The BBS goes on with its socket after the door: every ending gives it back
// in the mode it was found in (blocking), the forced exit after a second
// hang-up signal too. The mode belongs to the socket, shared with the BBS.
TEST_F(SocketDoor, SignalsGiveTheSocketBackAsFound) {
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    TearDown();
    SetUp();
    doortest::WriteRemoteDoor(dir_, "9600");
    Listener bbs;
    vmtest::Conn caller(bbs.port());
    const int sock = bbs.Accept(20s, true);
    ASSERT_GE(sock, 0);
    pid_ = StartSocketDoor(dir_, sock, false, {"DOOR.CFG", "PORT=fd:" + std::to_string(sock)});
    ASSERT_TRUE(caller.WaitFor("Press [", 30s)) << Diagnosis(caller);
    ASSERT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);  // the door's own mode while it runs
    // Two kinds, as a BBS sends them: two of one kind may arrive as one.
    kill(pid_, SIGHUP);
    if (signals == 2) kill(pid_, SIGTERM);
    EXPECT_EQ(WaitDoor(30s), 0) << Diagnosis(caller);
    // (Two signals nearly always end in the forced exit; a machine that
    // stalls the test between them lets the door's own ending run instead.)
    if (signals == 2 && ReadFile(dir_ / "door.err").find("forced exit") == std::string::npos)
      std::printf("the door ended before the second signal\n");
    EXPECT_FALSE(fcntl(sock, F_GETFL) & O_NONBLOCK) << Diagnosis(caller);
    close(sock);
  }
}

// The DOOR32.SYS of a telnet BBS: comm type 2 and the socket's handle.
std::string Door32(int comm, int handle) {
  return std::to_string(comm) + "\r\n" + std::to_string(handle) +
         "\r\n38400\r\nSome BBS 1.0\r\n7\r\nJohn Doe\r\nJD\r\n10\r\n60\r\n1\r\n3\r\n";
}

// The whole road of a caller who came in through a modem-to-telnet gateway:
// the door runs on the BBS's socket, closes it (the gateway hangs up), calls
// back on the dial-out line and checks the caller there. A DOOR32.SYS caller
// (comm type 2: the handle is the socket) gets a one-time code and gives it
// (a wrong one first); a DOOR.SYS caller on PORT=stdio gives the BBS
// password. Number entry ends its fields with CR NUL, CR LF and CR as
// telnet clients do. The callback goes on in a process of its own, out of
// the BBS's way: the door's process that the BBS started ends before the
// dial. A BBS that deletes the drop file once the door's process has ended
// changes nothing: the callback took it along; a DOOR.SYS so deleted is not
// made again, nor is one the BBS wrote meanwhile for its next caller written
// over, and the door's backup of it goes. The BBS's hang-up signal no
// longer reaches the callback; a SIGTERM ends it as a lost caller, and that
// ending hangs up the call on the dial-out line too.
enum class Then { kVerified, kSignal };
struct GatewayCase {
  const char* name;
  bool door32;   // else DOOR.SYS and PORT=stdio
  bool deleted;  // the BBS deletes the drop file as the door hangs up
  Then then;
  bool writtenAgain = false;  // the BBS's next caller's DOOR.SYS stands there
};
void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

class GatewayCallback : public SocketDoor, public ::testing::WithParamInterface<GatewayCase> {};

// The entry of `dir` named `name` in any case (as the door finds its BBS
// files), empty when there is none.
std::string Named(const fs::path& dir, const std::string& name) {
  for (const auto& e : fs::directory_iterator(dir))
    if (strcasecmp(e.path().filename().c_str(), name.c_str()) == 0) return e.path().filename().string();
  return "";
}

TEST_P(GatewayCallback, CallerCalledBackOnTheDialOutLine) {
  const GatewayCase& c = GetParam();
  Listener bbs;
  vmtest::Exchange ex({"--line", "5551000:gateway:" + std::to_string(bbs.port()) + ":9600", "--line",
                       "5553000:rfc2217:0:9600", "--line", "5552000:raw:0:9600", "--ring-interval", "0.5"});
  vmtest::Conn caller(ex.Port("5552000"));
  caller.Send("ATDT555-1000\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 9600", 20s)) << Diagnosis(caller, &ex);
  caller.Clear();
  const int sock = bbs.Accept(20s, true);
  ASSERT_GE(sock, 0) << ex.Log();

  std::string dropFile;
  std::vector<std::string> args{"DOOR.CFG",
                                "DIALOUT=rfc2217://127.0.0.1:" + std::to_string(ex.Port("5553000"))};
  if (c.door32) {
    doortest::WriteDoorConfig(dir_, "door32.sys", "MYSTIC");
    dropFile = Door32(2, sock);
    std::ofstream(dir_ / "door32.sys", std::ios::binary) << dropFile;
  } else {
    doortest::WriteRemoteDoor(dir_, "9600");
    args.push_back("PORT=stdio");
  }
  pid_ = StartSocketDoor(dir_, sock, !c.door32, args);
  close(sock);

  ASSERT_TRUE(PassWelcome(caller)) << Diagnosis(caller, &ex);
  const std::pair<const char*, std::string> fields[] = {{"Area code : ", std::string("312\r\0", 5)},
                                                        {"Prefix (exchange) : ", "555\r\n"},
                                                        {"Suffix (last four Digits) : ", "2000\r"},
                                                        {"(C)ontinue with callback? ", "c\r"}};
  for (const auto& [prompt, keys] : fields) {
    ASSERT_TRUE(caller.WaitFor(prompt, 30s)) << Diagnosis(caller, &ex);
    caller.Send(keys);
  }
  ASSERT_TRUE(caller.WaitFor("Disconnecting you, ", 30s)) << Diagnosis(caller, &ex);
  std::smatch m;
  const std::string shown = caller.buffer();
  const bool codeShown =
      std::regex_search(shown, m, std::regex("Your one-time code is (?:\x1b\\[[0-9;]*m)*([0-9]{6})"));
  ASSERT_EQ(codeShown, c.door32) << shown;
  const std::string code = c.door32 ? std::string(m[1]) : std::string();
  // The door closes the socket: the gateway hangs up, and the door's
  // process returns to the BBS; the dial-out line rings.
  ASSERT_TRUE(caller.WaitFor("NO CARRIER", 60s)) << Diagnosis(caller, &ex);
  EXPECT_EQ(WaitDoor(30s), 0) << Diagnosis(caller, &ex);
  EXPECT_EQ(ex.Log().find("vmodem 5553000: dialling"), std::string::npos) << ex.Log();
  if (c.deleted) fs::remove(dir_ / (c.door32 ? "door32.sys" : "DOOR.SYS"));
  const std::string nextCaller = doortest::DoorSysText({{10, "MARY ROE"}, {14, "HERS"}});
  if (c.writtenAgain) std::ofstream(dir_ / "DOOR.SYS", std::ios::binary) << nextCaller;
  const pid_t callback = doortest::HandedOffTo(ReadFile(dir_ / "CALLERS.LOG"));
  ASSERT_GT(callback, 0) << ReadFile(dir_ / "CALLERS.LOG");
  ASSERT_TRUE(caller.WaitFor("RING", 60s)) << Diagnosis(caller, &ex);
  caller.Clear();
  caller.Send("ATA\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 9600", 30s)) << Diagnosis(caller, &ex);
  if (c.then == Then::kSignal) {
    ASSERT_TRUE(caller.WaitFor("What is your password? :", 60s)) << Diagnosis(caller, &ex);
    kill(callback, SIGHUP);  // the BBS's: no concern of the callback's now
    caller.Send("x");
    ASSERT_TRUE(caller.WaitFor("*", 30s)) << Diagnosis(caller, &ex);
    kill(callback, SIGTERM);
    EXPECT_TRUE(caller.WaitFor("NO CARRIER", 60s)) << Diagnosis(caller, &ex);
    EXPECT_TRUE(doortest::WaitGone(callback, 60s));
    const std::string log = ReadFile(dir_ / "CALLERS.LOG");
    EXPECT_TRUE(log.ends_with("Carrier lost in Veridial Ver (1.9a1 Beta)\r\n")) << log;
    EXPECT_FALSE(fs::exists(dir_ / "VERIDIAL.NUM") && ReadFile(dir_ / "VERIDIAL.NUM").find("3125552000") != std::string::npos);
    EXPECT_NE(ex.Log().find("vmodem 5553000: DTR dropped"), std::string::npos) << ex.Log();
    // A DOOR.SYS the BBS deleted is not put back from the backup.
    if (c.deleted) {
      EXPECT_EQ(Named(dir_, "door.sys"), "");
    }
    // Nor over the next caller's.
    if (c.writtenAgain) {
      EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), nextCaller);
    }
    EXPECT_EQ(Named(dir_, "DOOR.VDB"), "");
    return;
  }
  std::string wrong = c.door32 ? code : "wrong";
  if (c.door32) wrong[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  const std::string prompt = c.door32 ? "What is your code?     :" : "What is your password? :";
  const std::string incorrect = c.door32 ? "Incorrect Code!" : "Incorrect Password!";
  for (const std::string& answer : {wrong, c.door32 ? code : std::string("secret")}) {
    ASSERT_TRUE(caller.WaitFor(prompt, 60s)) << Diagnosis(caller, &ex);
    caller.Clear();
    caller.Send(answer + "\r");
    if (answer == wrong) {
      EXPECT_TRUE(caller.WaitFor(incorrect, 30s)) << Diagnosis(caller, &ex);
    }
  }
  EXPECT_TRUE(caller.WaitFor("NO CARRIER", 60s)) << Diagnosis(caller, &ex);
  EXPECT_TRUE(doortest::WaitGone(callback, 60s));

  const std::string log = ReadFile(dir_ / "CALLERS.LOG");
  EXPECT_TRUE(std::regex_search(log, std::regex("Call back at [0-9:]+ - [0-9-]+\r\nNumber I called 312-555-2000\r\n"
                                                "OLD LEVEL 10 NEW LEVEL 20\r\n")))
      << log;
  EXPECT_EQ(log.find("User failed password check"), std::string::npos) << log;
  EXPECT_NE(ReadFile(dir_ / "VERIDIAL.NUM").find("3125552000"), std::string::npos);
  // The callback went out on the dial-out modem.
  EXPECT_NE(ex.Log().find("vmodem 5553000: dialling 5552000"), std::string::npos) << ex.Log();
  if (c.door32) {
    EXPECT_NE(log.find("OLD LEVEL 10 NEW LEVEL 20\r\nRaise user record 7, John Doe (JD), to level 20\r\n"),
              std::string::npos)
        << log;
    // Nothing is written back into DOOR32.SYS, and the code is on no file.
    EXPECT_EQ(ReadFile(dir_ / "door32.sys"), c.deleted ? "" : dropFile);
    EXPECT_EQ(AllFiles(dir_).find(code), std::string::npos);
  } else if (c.writtenAgain) {
    // Neither the write-back nor the exit's puts this caller's data over the
    // next caller's DOOR.SYS; the caller log says whom to raise, once.
    EXPECT_EQ(ReadFile(dir_ / "DOOR.SYS"), nextCaller);
    const std::string line = "door.sys was written again meanwhile (the BBS's next caller), not written: raise JOHN "
                             "DOE to level 20 by hand\r\n";
    EXPECT_NE(log.find("OLD LEVEL 10 NEW LEVEL 20\r\n" + line), std::string::npos) << log;
    EXPECT_EQ(log.find("written again", log.find(line) + line.size()), std::string::npos) << log;
  } else if (!c.deleted) {
    // The GAP BBS's door.sys got the new level, as on a modem line.
    EXPECT_EQ(doortest::SplitDoorSys(ReadFile(dir_ / "DOOR.SYS")).at(14), "20");
  } else {
    // The BBS deleted its DOOR.SYS as its door process ended: no new one is
    // made (the caller's data, the password too, would lie there for no
    // one); the caller log says whom to raise.
    EXPECT_EQ(Named(dir_, "door.sys"), "");
    EXPECT_NE(log.find("OLD LEVEL 10 NEW LEVEL 20\r\ndoor.sys is gone (the BBS removed it), not written again: raise "
                       "JOHN DOE to level 20 by hand\r\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(Named(dir_, "DOOR.VDB"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayCallback,
                         ::testing::Values(GatewayCase{"Door32Code", true, false, Then::kVerified},
                                           GatewayCase{"DoorSysOnStdioPassword", false, false, Then::kVerified},
                                           GatewayCase{"Door32DeletedCode", true, true, Then::kVerified},
                                           GatewayCase{"DoorSysDeletedTakenAlong", false, true, Then::kVerified},
                                           GatewayCase{"HangupSignalAtThePassword", false, false, Then::kSignal},
                                           GatewayCase{"DoorSysDeletedThenHangupSignal", false, true, Then::kSignal},
                                           GatewayCase{"DoorSysWrittenAgainLeftAlone", false, false, Then::kVerified, true},
                                           GatewayCase{"DoorSysWrittenAgainThenHangupSignal", false, false, Then::kSignal,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// DOOR32.SYS of comm type 1 on a modem line: the handle is the COM port
// number (COM2 here, COM1 left unset), and the caller called back on the
// same line gives the one-time code.
class Door32OnAModem : public doortest::RemoteDoorTest {};

TEST_F(Door32OnAModem, HandleIsThePortAndTheCodeIsAsked) {
  doortest::WriteDoorConfig(dir_, "DOOR32.SYS", "MYSTIC");
  std::ofstream(dir_ / "DOOR32.SYS", std::ios::binary) << Door32(1, 2);
  pid_ = doortest::StartDetachedDoor(
      dir_.string(), {"DOOR.CFG"},
      {"VERIDIAL_COM2=rfc2217://127.0.0.1:" + std::to_string(exchange_->Port("5551000"))});
  ASSERT_TRUE(EnterNumber("312", "555", "2000")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", 30s)) << Diagnosis();
  caller_->SendData("c\r");
  ASSERT_TRUE(caller_->WaitFor("Disconnecting you, ", 30s)) << Diagnosis();
  std::smatch m;
  const std::string shown = caller_->buffer();
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("Your one-time code is (?:\x1b\\[[0-9;]*m)*([0-9]{6})")))
      << shown;
  const std::string code = m[1];
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("What is your code?     :", 60s)) << Diagnosis();
  caller_->SendData(code + "\r");
  EXPECT_TRUE(caller_->WaitFor("NO CARRIER", 60s)) << Diagnosis();
  EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis();
  const std::string log = Log();
  EXPECT_NE(log.find("OLD LEVEL 10 NEW LEVEL 20\r\nRaise user record 7, John Doe (JD), to level 20\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(AllFiles(dir_).find(code), std::string::npos);
}

}  // namespace
