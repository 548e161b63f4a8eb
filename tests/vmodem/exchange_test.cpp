// vmodem through its real TCP ports: calls, modem lines, pacing, Hayes
// commands and the RFC 2217 server's answers.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/vmodem_harness.h"

namespace vmtest {
namespace {

constexpr uint8_t kCd = 0x80, kRi = 0x40, kDeltaCd = 0x08, kRiTrailing = 0x04;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Ends the exchange and checks that SIGTERM ends it cleanly.
void ExpectCleanStop(Exchange& ex) { EXPECT_EQ(ex.Stop(), 0) << ex.Log(); }

// A dial command ends at its CR: any byte after it, be it the LF of a CR LF
// in the same write or one written later, comes while the modem dials and
// aborts the call, as a key does on a real modem.
TEST(VmodemCall, AByteAfterTheDialCommandAbortsTheCall) {
  const struct Case {
    const char* what;
    std::vector<std::string> writes;
    bool connects;
  } cases[] = {
      {"the CR alone", {"ATDT5552000\r"}, true},
      {"CR LF in one write", {"ATDT5552000\r\n"}, false},
      {"the LF written after the CR", {"ATDT5552000\r", "\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange ex({"--line", "5551000:raw:0:2400", "--line", "5552000:raw:0:2400:ATS0=3", "--ring-interval", "0.5"});
    Conn caller(ex.Port("5551000"));
    for (const std::string& w : c.writes) {
      caller.Send(w);
      std::this_thread::sleep_for(50ms);  // the bytes come as separate reads
    }
    if (c.connects) {
      EXPECT_TRUE(caller.WaitFor("CONNECT 2400\r\n")) << caller.buffer() << ex.Log();
    } else {
      EXPECT_TRUE(caller.WaitFor("NO CARRIER\r\n")) << caller.buffer() << ex.Log();
      EXPECT_NE(ex.Log().find("dialling aborted by the DTE"), std::string::npos) << ex.Log();
      EXPECT_EQ(caller.buffer().find("CONNECT"), std::string::npos) << caller.buffer();
    }
  }
}

// A raw caller dials an auto-answering RFC 2217 line: both see CONNECT at
// the lower rate, DCD rises, data crosses paced, and a DTR drop over
// RFC 2217 hangs up.
TEST(VmodemCall, AutoAnswerPacedDataAndDtrDrop) {
  Exchange ex({"--line", "555-1000:raw:0:2400", "--line", "555-2000:rfc2217:0:9600:ATS0=1"});
  Rfc2217 bbs(ex.Port("555-2000"));
  ASSERT_TRUE(bbs.Negotiate());
  // Current state right after the option is accepted: DSR and CTS, no CD.
  auto initial = bbs.WaitModemState([](uint8_t) { return true; });
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial & kCd, 0);
  EXPECT_EQ(*initial & 0x30, 0x30);

  Conn caller(ex.Port("555-1000"));
  caller.Send("ATDT (555) 20-00\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 2400\r\n")) << caller.buffer() << ex.Log();
  ASSERT_TRUE(bbs.WaitFor("RING")) << ex.Log();
  ASSERT_TRUE(bbs.WaitFor("CONNECT 2400\r\n")) << bbs.buffer();
  auto up = bbs.WaitModemState([](uint8_t s) { return (s & kCd) != 0; });
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up & kDeltaCd);
  bbs.Clear();
  caller.Clear();

  // 600 bytes at 2400 bit/s are 2.5 s on the line.
  std::string block;
  for (int k = 0; k < 600; ++k) block.push_back(static_cast<char>('a' + k % 26));
  auto start = Clock::now();
  caller.Send(block);
  ASSERT_TRUE(bbs.WaitFor(block, 30s)) << bbs.buffer().size();
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(bbs.buffer(), block);

  bbs.SendData("hello caller");
  ASSERT_TRUE(caller.WaitFor("hello caller"));

  bbs.SendCommand(5, Bytes({9}));  // SET-CONTROL DTR off
  EXPECT_EQ(bbs.WaitSub(105), Bytes({9}));
  ASSERT_TRUE(caller.WaitFor("NO CARRIER")) << caller.buffer();
  auto down = bbs.WaitModemState([](uint8_t s) { return (s & kCd) == 0; });
  ASSERT_TRUE(down);
  EXPECT_TRUE(*down & kDeltaCd);
  ExpectCleanStop(ex);
}

// 0xFF crosses a call intact: doubled on the RFC 2217 side, single on raw.
TEST(VmodemCall, IacDoublingBothWays) {
  Exchange ex({"--line", "1:raw:0:9600:ATS0=1", "--line", "2:rfc2217:0:9600"});
  Rfc2217 door(ex.Port("2"));
  ASSERT_TRUE(door.Negotiate());
  door.SendData("ATDT1\r");
  ASSERT_TRUE(door.WaitFor("CONNECT 9600\r\n")) << door.buffer();
  Conn caller(ex.Port("1"));
  door.Clear();

  const std::string payload = Bytes({0xff, 'x', 0xff, 0xff, 0, 0xfa, 0xf0, 'y'});
  door.SendData(payload);
  ASSERT_TRUE(caller.WaitFor(payload)) << caller.buffer().size();
  EXPECT_EQ(caller.buffer().substr(caller.buffer().find('\xff')), payload);

  caller.Send(payload);  // the test client undoubles what it receives
  ASSERT_TRUE(door.WaitFor(payload));
  EXPECT_EQ(door.buffer(), payload);
  ExpectCleanStop(ex);
}

// An RFC 2217 line rings (RING text and RI with its trailing edge) until
// ATA answers; both report the lower rate.
TEST(VmodemCall, RingThenAta) {
  Exchange ex({"--line", "100:raw:0:9600", "--line", "200:rfc2217:0:2400", "--ring-interval", "0.3"});
  Rfc2217 bbs(ex.Port("200"));
  ASSERT_TRUE(bbs.Negotiate());
  Conn caller(ex.Port("100"));
  caller.Send("ATD200\r");
  ASSERT_TRUE(bbs.WaitModemState([](uint8_t s) { return (s & kRi) != 0; }));
  ASSERT_TRUE(bbs.WaitModemState([](uint8_t s) { return (s & kRiTrailing) && !(s & kRi); }));
  ASSERT_TRUE(bbs.WaitFor("RING\r\n\r\nRING")) << bbs.buffer();
  bbs.SendData("ATS1?\r");  // rings counted so far
  ASSERT_TRUE(bbs.WaitFor("OK\r\n"));
  EXPECT_TRUE(bbs.buffer().find("\r\n002\r\n") != std::string::npos ||
              bbs.buffer().find("\r\n003\r\n") != std::string::npos ||
              bbs.buffer().find("\r\n004\r\n") != std::string::npos)
      << bbs.buffer();
  bbs.SendData("ATA\r");
  ASSERT_TRUE(bbs.WaitFor("CONNECT 2400\r\n"));
  ASSERT_TRUE(caller.WaitFor("CONNECT 2400\r\n")) << caller.buffer();
  EXPECT_TRUE(bbs.WaitModemState([](uint8_t s) { return (s & kCd) != 0; }));
  ExpectCleanStop(ex);
}

// What a dial ends in, by the state of the number dialled.
TEST(VmodemCall, DialOutcomes) {
  Exchange ex({"--line", "10:raw:0:2400:ATS7=1", "--line", "20:raw:0:2400", "--line", "30:raw:0:2400",
               "--line", "40:raw:0:2400:ATS0=1", "--line", "50:raw:0:2400", "--ring-interval", "0.2"});
  // 30 calls 40 so that 40 is busy; 50 is off hook.
  Conn c30(ex.Port("30"));
  c30.Send("ATD40\r");
  ASSERT_TRUE(c30.WaitFor("CONNECT"));
  Conn c50(ex.Port("50"));
  c50.Send("ATH1\r");
  ASSERT_TRUE(c50.WaitFor("OK"));

  struct Case {
    const char* dial;
    const char* result;
  } cases[] = {
      {"ATDT10\r", "BUSY"},           // its own number
      {"ATDT40\r", "BUSY"},           // in a call
      {"ATDT30\r", "BUSY"},
      {"ATDT50\r", "BUSY"},          // off hook
      {"ATDP999\r", "NO ANSWER"},     // no such line
      {"ATDT2-0\r", "NO ANSWER"},     // rings, nobody answers within S7
      {"ATDT20\r", "NO ANSWER"},      // and rings again after that
  };
  Conn caller(ex.Port("10"));
  Conn c20(ex.Port("20"));
  for (const Case& c : cases) {
    caller.Clear();
    caller.Send(c.dial);
    EXPECT_TRUE(caller.WaitFor(std::string("\r\n") + c.result + "\r\n")) << c.dial << ": " << caller.buffer();
  }
  EXPECT_TRUE(c20.WaitFor("RING"));
  // Once the caller gave up, 20 is idle: an ATA finds no call.
  c20.Drain(500ms);
  c20.Clear();
  c20.Send("ATA\r");
  EXPECT_TRUE(c20.WaitFor("NO CARRIER")) << c20.buffer();
  ExpectCleanStop(ex);
}

// "+++" with guard times goes to command mode with the call held; ATO goes
// back, ATH hangs up and the other side hears NO CARRIER.
TEST(VmodemCall, EscapeOnlineAndHangUp) {
  Exchange ex({"--line", "1:raw:0:9600:ATS12=10", "--line", "2:raw:0:9600:ATS0=1"});
  Conn a(ex.Port("1"));
  Conn b(ex.Port("2"));
  a.Send("ATD2\r");
  ASSERT_TRUE(a.WaitFor("CONNECT 9600"));
  ASSERT_TRUE(b.WaitFor("CONNECT 9600"));
  b.Clear();

  // No guard time before: "+++" is only data.
  a.Send("data+++");
  ASSERT_TRUE(b.WaitFor("data+++"));
  a.Drain(700ms);
  a.Send("ATH\r");
  ASSERT_TRUE(b.WaitFor("ATH\r")) << "still on line, so ATH is data";

  a.Drain(500ms);
  a.Clear();
  a.Send("+++");
  ASSERT_TRUE(a.WaitFor("\r\nOK\r\n")) << a.buffer();
  b.Clear();
  b.Send("held");  // waits while 1 is in command mode
  a.Send("ATO\r");
  ASSERT_TRUE(a.WaitFor("CONNECT 9600"));
  ASSERT_TRUE(a.WaitFor("held"));

  a.Drain(500ms);
  a.Clear();
  a.Send("+++");
  ASSERT_TRUE(a.WaitFor("\r\nOK\r\n"));
  a.Send("ATH\r");
  ASSERT_TRUE(a.WaitFor("ATH\r\r\nOK\r\n")) << a.buffer();
  ASSERT_TRUE(b.WaitFor("NO CARRIER"));
  ExpectCleanStop(ex);
}

// The escape character is S2 ('+' by default), set in the start commands or
// by ATS2=n; above 127 there is no escape at all. The DTE sends its three
// characters one write each, as a door echoing keys would, with more than
// the guard time of quiet before and after.
TEST(VmodemCall, EscapeCharacterIsS2) {
  struct Case {
    std::string start;    // start commands of line 1 after its S12
    std::string command;  // sent in command mode before dialling
    std::string sent;
    bool escapes;
  } cases[] = {
      {"", "", "+++", true},
      {"S2=42", "", "***", true},
      {"S2=42", "", "+++", false},
      {"S2=128", "", "\x80\x80\x80", false},
      {"S2=128", "", "+++", false},
      {"S2=255", "", "+++", false},
      {"S2=255", "", "\xff\xff\xff", false},
      {"", "ATS2=255", "+++", false},
      {"S2=255", "ATS2=43", "+++", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.command + " " + c.sent);
    Exchange ex({"--line", "1:raw:0:9600:ATS12=10" + c.start, "--line", "2:raw:0:9600:ATS0=1"});
    Conn a(ex.Port("1"));
    Conn b(ex.Port("2"));
    if (!c.command.empty()) {
      a.Send(c.command + "\r");
      ASSERT_TRUE(a.WaitFor("OK\r\n")) << a.buffer();
    }
    a.Send("ATD2\r");
    ASSERT_TRUE(a.WaitFor("CONNECT 9600"));
    ASSERT_TRUE(b.WaitFor("CONNECT 9600"));
    b.Clear();
    a.Drain(700ms);
    a.Clear();
    for (char ch : c.sent) a.Send(std::string(1, ch));
    if (c.escapes) {
      EXPECT_TRUE(a.WaitFor("\r\nOK\r\n")) << a.buffer();
      EXPECT_NE(ex.Log().find("escape: command mode"), std::string::npos) << ex.Log();
    } else {
      EXPECT_TRUE(b.WaitFor(c.sent)) << b.buffer();
      a.Drain(1000ms);  // five guard times
      EXPECT_EQ(a.buffer(), "");
      EXPECT_EQ(ex.Log().find("escape"), std::string::npos) << ex.Log();
    }
    ExpectCleanStop(ex);
  }
}

// A DTE connection that goes away takes no modem line with it: the call
// stays, and the next connection (which replaces any other) finds it.
TEST(VmodemCall, DteReconnectKeepsTheCall) {
  Exchange ex({"--line", "1:raw:0:9600", "--line", "2:rfc2217:0:9600:ATS0=1"});
  Conn caller(ex.Port("1"));
  {
    Rfc2217 bbs(ex.Port("2"));
    ASSERT_TRUE(bbs.Negotiate());
    caller.Send("ATD2\r");
    ASSERT_TRUE(bbs.WaitFor("CONNECT 9600"));
  }
  auto door = std::make_unique<Rfc2217>(ex.Port("2"));
  ASSERT_TRUE(door->Negotiate());
  auto state = door->WaitModemState([](uint8_t) { return true; });
  ASSERT_TRUE(state);
  EXPECT_TRUE(*state & kCd);
  caller.Send("to the door");
  ASSERT_TRUE(door->WaitFor("to the door"));

  Rfc2217 second(ex.Port("2"));
  ASSERT_TRUE(second.Negotiate());
  EXPECT_TRUE(door->WaitClosed()) << "the older connection is closed";
  second.SendData("from the door");
  ASSERT_TRUE(caller.WaitFor("from the door"));
  EXPECT_EQ(caller.buffer().find("NO CARRIER"), std::string::npos);
  ExpectCleanStop(ex);
}

// What a DTE sent before a new connection replaced it is carried out: a
// door puts DTR and RTS back as it leaves and the BBS connects again at
// once. vmodem is held still meanwhile, so that it finds the old
// connection's commands and the new connection in the same look.
TEST(VmodemCall, ReplacedDteHasItsLastCommandsCarriedOut) {
  Exchange ex({"--line", "2:rfc2217:0:9600"});
  auto door = std::make_unique<Rfc2217>(ex.Port("2"));
  ASSERT_TRUE(door->Negotiate());
  ASSERT_EQ(kill(ex.pid(), SIGSTOP), 0);
  int status;
  ASSERT_EQ(waitpid(ex.pid(), &status, WUNTRACED), ex.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  door->SendCommand(5, Bytes({9}));   // DTR off
  door->SendCommand(5, Bytes({12}));  // RTS off
  door.reset();
  Rfc2217 bbs(ex.Port("2"));
  ASSERT_EQ(kill(ex.pid(), SIGCONT), 0);
  ASSERT_TRUE(bbs.Negotiate());
  bbs.SendCommand(5, Bytes({7}));
  EXPECT_EQ(bbs.WaitSub(105), Bytes({9}));
  bbs.SendCommand(5, Bytes({10}));
  EXPECT_EQ(bbs.WaitSub(105), Bytes({12}));
  ExpectCleanStop(ex);
}

// Hayes command mode on an idle modem: each row starts from ATZ (the start
// commands set E0, so nothing is echoed) and shows all the modem answers.
TEST(VmodemCommands, Answers) {
  Exchange ex({"--line", "5551234:raw:0:2400:ATE0"});
  struct Case {
    std::string input, output;
  } cases[] = {
      {"AT\r", "\r\nOK\r\n"},
      {"at\r", "\r\nOK\r\n"},
      {"noise before at\r", "\r\nOK\r\n"},
      {"ATI1\r", "\r\n5551234 raw 2400\r\n\r\nOK\r\n"},
      {"ATS7?\r", "\r\n050\r\n\r\nOK\r\n"},
      {"ATS7=20S7?\r", "\r\n020\r\n\r\nOK\r\n"},
      {"ATS7=256\r", "\r\nERROR\r\n"},
      {"ATS2?\r", "\r\n043\r\n\r\nOK\r\n"},
      {"ATS2=255S2?\r", "\r\n255\r\n\r\nOK\r\n"},
      {"AT&C1&D2 L0 M1 X4\r", "\r\nOK\r\n"},
      {"AT&C2\r", "\r\nERROR\r\n"},
      {"ATJUNK\r", "\r\nERROR\r\n"},
      {"AT" + std::string(70, 'E') + "\r", "\r\nERROR\r\n"},
      {"ATD\r", "\r\nERROR\r\n"},
      {"ATDT555X\r", "\r\nERROR\r\n"},
      {"ATD 555-1234\r", "\r\nBUSY\r\n"},
      {"ATA\r", "\r\nNO CARRIER\r\n"},
      {"ATO\r", "\r\nNO CARRIER\r\n"},
      {"ATQ1\rAT\rATQ0\r", "\r\nOK\r\n"},
      {"ATV0\rAT\rATD5551234\rATJUNK\rATA\r", "0\r0\r7\r4\r3\r"},
      {"ATE1\rAT\r", "\r\nOK\r\nAT\r\r\nOK\r\n"},
      {"ATI1\rA/", "\r\n5551234 raw 2400\r\n\r\nOK\r\n\r\n5551234 raw 2400\r\n\r\nOK\r\n"},
      {"ATS0=3\rATZ\rATS0?\r", "\r\nOK\r\n\r\nOK\r\n\r\n000\r\n\r\nOK\r\n"},
      {"AT&D3&K3&S1&Q5\r", "\r\nOK\r\n"},
      {"AT&D4\r", "\r\nERROR\r\n"},
      {"AT&K10\r", "\r\nERROR\r\n"},
      {"AT&X\r", "\r\nERROR\r\n"},
      {"AT&\r", "\r\nERROR\r\n"},
      {"AT&F1\r", "\r\nERROR\r\n"},
      {"ATS0=3&F\rATS0?\r", "\r\nOK\r\nATS0?\r\r\n000\r\n\r\nOK\r\n"},  // the factory echo is on
      // &W stores the profile ATZ goes back to; &F&W puts the factory one back.
      {"ATS0=3&W\rATS0=0\rATZ\rATS0?\rAT&F&W\r",
       "\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n\r\n003\r\n\r\nOK\r\n\r\nOK\r\n"},
  };
  Conn dte(ex.Port("5551234"));
  for (const Case& c : cases) {
    dte.Send("ATZ\r");
    ASSERT_TRUE(dte.WaitFor("OK\r\n"));
    dte.Drain(100ms);
    dte.Clear();
    dte.Send(c.input);
    EXPECT_TRUE(dte.WaitFor(c.output)) << c.input;
    dte.Drain(200ms);
    EXPECT_EQ(dte.buffer(), c.output) << c.input;
  }
  ExpectCleanStop(ex);
}

// Numeric result codes on a call, CONNECT with its rate code.
TEST(VmodemCommands, NumericConnect) {
  Exchange ex({"--line", "1:raw:0:2400:ATV0E0", "--line", "2:raw:0:9600:ATS0=1V0E0"});
  Conn a(ex.Port("1"));
  Conn b(ex.Port("2"));
  a.Send("ATD2\r");
  EXPECT_TRUE(a.WaitFor("10\r"));
  EXPECT_TRUE(b.WaitFor("2\r10\r")) << b.buffer();  // RING, then CONNECT 2400
  EXPECT_EQ(ex.Stop(SIGINT), 0) << ex.Log();
}

// Every client command gets its answer (command + 100), the value as the
// server now has it.
TEST(VmodemRfc2217, EveryCommandAnswered) {
  Exchange ex({"--line", "7:rfc2217:0:2400"});
  Rfc2217 c(ex.Port("7"));
  ASSERT_TRUE(c.Negotiate());
  struct Case {
    uint8_t command;
    std::string value, answer;
  } cases[] = {
      {1, Bytes({0, 0, 0, 0}), Bytes({0, 0, 9, 0x60})},      // ask: the line's rate
      {1, Bytes({0, 0, 0x25, 0x80}), Bytes({0, 0, 0x25, 0x80})},
      {1, Bytes({0, 0, 0xff, 0}), Bytes({0, 0, 0xff, 0})},  // IAC doubled inside SB
      {2, Bytes({7}), Bytes({7})},
      {2, Bytes({0}), Bytes({7})},
      {2, Bytes({9}), Bytes({7})},  // not a data size: unchanged
      {3, Bytes({3}), Bytes({3})},
      {4, Bytes({2}), Bytes({2})},
      {5, Bytes({3}), Bytes({3})},  // RTS/CTS flow
      {5, Bytes({0}), Bytes({3})},
      {5, Bytes({1}), Bytes({1})},
      {5, Bytes({4}), Bytes({6})},  // BREAK ask
      {5, Bytes({5}), Bytes({5})},
      {5, Bytes({6}), Bytes({6})},
      {5, Bytes({7}), Bytes({8})},  // DTR ask: raised from the start
      {5, Bytes({10}), Bytes({11})},
      {5, Bytes({12}), Bytes({12})},
      {5, Bytes({10}), Bytes({12})},
      {5, Bytes({11}), Bytes({11})},
      {5, Bytes({13}), Bytes({14})},
      {5, Bytes({16}), Bytes({16})},
      {6, "", Bytes({0x60})},
      {7, "", Bytes({0x30})},
      {8, "", ""},
      {9, "", ""},
      {10, Bytes({0x10}), Bytes({0x10})},
      {11, Bytes({0x88}), Bytes({0x88})},
      {12, Bytes({3}), Bytes({3})},
  };
  for (const Case& k : cases) {
    c.SendCommand(k.command, k.value);
    auto answer = c.WaitSub(static_cast<uint8_t>(k.command + 100));
    ASSERT_TRUE(answer) << "command " << int(k.command);
    EXPECT_EQ(*answer, k.answer) << "command " << int(k.command);
  }
  c.SendCommand(0, "");
  auto signature = c.WaitSub(100);
  ASSERT_TRUE(signature);
  EXPECT_NE(signature->find("vmodem"), std::string::npos);
  ExpectCleanStop(ex);
}

// PURGE-DATA empties what waits on the line: 1 the data on its way to this
// DTE, 2 the data this DTE sent that is not on the line yet, 3 both. Each
// side sends 1000 bytes at 2400 bit/s (4 s on the line), the door's DTE
// purges while they cross, then both send END: a purged direction shows
// fewer than 1000 bytes before END, the other all of them.
TEST(VmodemRfc2217, PurgeEmptiesWhatWaits) {
  Exchange ex({"--line", "1:raw:0:2400", "--line", "2:rfc2217:0:2400:ATS0=1"});
  Rfc2217 door(ex.Port("2"));
  ASSERT_TRUE(door.Negotiate());
  Conn caller(ex.Port("1"));
  caller.Send("ATD2\r");
  ASSERT_TRUE(caller.WaitFor("CONNECT 2400\r\n")) << caller.buffer() << ex.Log();
  ASSERT_TRUE(door.WaitFor("CONNECT 2400\r\n")) << door.buffer();
  const std::string block(1000, 'b');
  struct {
    int value;
    bool towardsDte, towardsLine;
  } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    door.Clear();
    caller.Clear();
    caller.Send(block);
    door.SendData(block);
    ASSERT_TRUE(door.WaitFor("b")) << "the caller's data is under way";
    door.SendCommand(12, Bytes({c.value}));
    ASSERT_EQ(door.WaitSub(112), Bytes({c.value}));
    caller.Send("END");
    door.SendData("END");
    ASSERT_TRUE(door.WaitFor("END", 30s));
    ASSERT_TRUE(caller.WaitFor("END", 30s));
    size_t atDoor = door.buffer().find("END"), atCaller = caller.buffer().find("END");
    if (c.towardsDte)
      EXPECT_LT(atDoor, block.size());
    else
      EXPECT_EQ(atDoor, block.size());
    if (c.towardsLine)
      EXPECT_LT(atCaller, block.size());
    else
      EXPECT_EQ(atCaller, block.size());
  }
  ExpectCleanStop(ex);
}

// SET-MODEMSTATE-MASK filters the notifications: with CD alone asked for,
// a ring (RI) says nothing, the carrier does.
TEST(VmodemRfc2217, ModemStateMask) {
  Exchange ex({"--line", "1:raw:0:9600", "--line", "2:rfc2217:0:9600:ATS0=2", "--ring-interval", "0.3"});
  Rfc2217 bbs(ex.Port("2"));
  ASSERT_TRUE(bbs.Negotiate());
  bbs.SendCommand(11, Bytes({kCd | kDeltaCd}));
  ASSERT_TRUE(bbs.WaitSub(111));
  Conn caller(ex.Port("1"));
  caller.Send("ATD2\r");
  ASSERT_TRUE(bbs.WaitFor("CONNECT"));
  auto up = bbs.WaitModemState([](uint8_t s) { return (s & kCd) != 0; });
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, kCd | kDeltaCd);
  size_t after_accept = 0;
  for (auto& s : bbs.subs())
    if (s.command == 107) ++after_accept;
  EXPECT_EQ(after_accept, 2u) << "the initial state and the carrier only, no RI";
  ExpectCleanStop(ex);
}

// Telnet the server does not know is refused, never a hang; a client that
// leaves in the middle of a subnegotiation leaves the port usable.
TEST(VmodemRfc2217, UnknownOptionsAndHalfSubnegotiation) {
  Exchange ex({"--line", "3:rfc2217:0:2400"});
  {
    Rfc2217 c(ex.Port("3"));
    c.Send(Bytes({255, 251, 99, 255, 253, 98, 255, 253, 1}));  // WILL 99, DO 98, DO ECHO
    EXPECT_TRUE(c.WaitNegotiation(254, 99));  // DONT 99
    EXPECT_TRUE(c.WaitNegotiation(252, 98));  // WONT 98
    EXPECT_TRUE(c.WaitNegotiation(252, 1));   // WONT ECHO
    c.Send(Bytes({255, 250, 24, 1, 255, 240}));  // a subnegotiation for another option
    ASSERT_TRUE(c.Negotiate());
    c.SendData("AT\r");
    EXPECT_TRUE(c.WaitFor("OK\r\n"));
    c.Send(Bytes({255, 250, 44, 1, 0, 0}));  // half a SET-BAUDRATE, then gone
  }
  Rfc2217 next(ex.Port("3"));
  ASSERT_TRUE(next.Negotiate());
  EXPECT_TRUE(next.WaitModemState([](uint8_t) { return true; }));
  next.SendData("ATI0\r");
  EXPECT_TRUE(next.WaitFor("OK\r\n")) << next.buffer();
  next.SendCommand(1, Bytes({0, 0, 0, 0}));
  EXPECT_EQ(next.WaitSub(101), Bytes({0, 0, 9, 0x60}));
  ExpectCleanStop(ex);
}

// Bad command lines end with a message and exit code 2.
TEST(VmodemArguments, Rejected) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--line"},
      {"--line", "1:raw:0"},
      {"--line", "1:serial:0:2400"},
      {"--line", "1:raw:70000:2400"},
      {"--line", "1:raw:0:fast"},
      {"--line", "1:raw:0:0"},
      {"--line", "abc:raw:0:2400"},
      {"--line", "1:raw:0:2400", "--line", "1:raw:0:2400"},
      {"--line", "1:raw:0:2400:ATD2"},
      {"--line", "1:raw:0:2400:ATS0=1;ATQ7"},
      {"--line", "1:raw:0:2400", "--ring-interval", "soon"},
      {"--line", "1:raw:0:2400", "--ring-interval", "0"},
      {"--line", "1:raw:0:2400", "--bogus"},
  };
  for (const auto& args : cases) {
    Outcome o = RunToEnd(args);
    std::string shown;
    for (auto& a : args) shown += a + " ";
    EXPECT_EQ(o.status, 2) << shown;
    EXPECT_NE(o.err.find("vmodem: "), std::string::npos) << shown << o.err;
    EXPECT_TRUE(o.out.empty()) << shown;
  }
  Outcome help = RunToEnd({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--line NUMBER:KIND:PORT:RATE"), std::string::npos);
}

}  // namespace
}  // namespace vmtest
