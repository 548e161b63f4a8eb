// The controls' options on the command line: a word, '=', a value, in any
// case, anywhere after the configuration file; a path keeps its case.
#include <gtest/gtest.h>

#include "framework/door.h"

namespace {

TEST(ControlOptions, ValuesAsTypedAndNoOtherOptionInsideThem) {
  const DoorOptions o =
      ParseCommandLine("door.cfg never=/srv/Local/Never.Lst  MaxDials=3 quiet=22-08 REFUSALS=logs/Refused.Log");
  EXPECT_EQ(o.never, "/srv/Local/Never.Lst");
  EXPECT_EQ(o.maxDials, "3");
  EXPECT_EQ(o.quiet, "22-08");
  EXPECT_EQ(o.refusals, "logs/Refused.Log");
  // "Local" inside the path is no LOCAL option.
  EXPECT_EQ(o.dropType, "");
  EXPECT_EQ(o.rest, "");
  const DoorOptions plain = ParseCommandLine("DOOR.CFG LOCAL");
  EXPECT_EQ(plain.never, "");
  EXPECT_EQ(plain.maxDials, "");
  EXPECT_EQ(plain.dropType, "LOCAL");
  const DoorOptions mixed = ParseCommandLine("DOOR.CFG IRQ=4 NEVER=a.nev LOCAL");
  EXPECT_EQ(mixed.never, "a.nev");
  EXPECT_EQ(mixed.irq, "IRQ=4");
  EXPECT_EQ(mixed.dropType, "LOCAL");
}

// ONVERIFY= runs to the end of the line, blanks, case and options that
// stand in it included: they are the command's words. PORT=tcp: and TELNET=
// as the other values.
TEST(ControlOptions, TheVerifyCommandIsTheRestOfTheLine) {
  const DoorOptions o = ParseCommandLine(
      "DOOR32.CFG port=TCP:127.0.0.1:4242 telnet=n NODE=2 ONVERIFY=node /bbs/oputil.js user group %HANDLE% +verified "
      "NODE=9 LOCAL ");
  EXPECT_TRUE(o.hasOnVerify);
  EXPECT_EQ(o.onVerify, "node /bbs/oputil.js user group %HANDLE% +verified NODE=9 LOCAL");
  EXPECT_EQ(o.node, "2");
  EXPECT_EQ(o.port, "tcp:127.0.0.1:4242");
  EXPECT_EQ(o.telnet, "n");
  EXPECT_EQ(o.dropType, "");
  EXPECT_EQ(o.rest, "");
  EXPECT_FALSE(ParseCommandLine("DOOR.CFG NODE=1").hasOnVerify);
  EXPECT_EQ(TelnetSetting("Yes"), 1);
  EXPECT_EQ(TelnetSetting("n"), 0);
  EXPECT_EQ(TelnetSetting("raw"), -1);
}

}  // namespace
