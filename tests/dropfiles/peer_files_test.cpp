// Drop files as other BBS packages write them (tests/dropfiles/peer, named
// after the form each shows): the type their name gives, the session their
// reader starts, or the message that stops a file whose lines do not fit.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/dropfiles/dropfile_fixture.h"

namespace {

using droptest::DropFileTest;
using Mock = com::testing::MockDevice;

std::string Fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(VERIDIAL_SOURCE_DIR) / "tests/dropfiles/peer" / name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

droptest::Reader ReaderOf(const std::string& type) {
  if (type == "DOORSYS") return ReadDoorSys;
  if (type == "WILDCAT") return ReadCallInfo;
  if (type == "RBBS") return ReadDorInfo;
  return ReadPcbSys14;
}

struct PeerCase {
  const char* fixture;
  const char* dropFile;  // the name the BBS gives it
  const char* type;      // the type that name gives
  // The session it starts; empty `stop`: it starts one.
  std::function<void(Mock& com1, Mock& com2)> check;
  const char* stop = "";
};

class PeerFiles : public DropFileTest {};

TEST_F(PeerFiles, EachStartsItsSessionOrStopsSayingWhy) {
  const PeerCase cases[] = {
      {"DOOR.SYS-52-lines-multinode", "DOOR.SYS", "DOORSYS",
       [](Mock& c1, Mock&) {
         EXPECT_EQ(S.BAUD, 9600);
         EXPECT_EQ(c1.opens, 1);
         EXPECT_EQ(c1.settings.rate, 9600);
         EXPECT_EQ(c1.settings.dataBits, 8);
         EXPECT_EQ(S.USERNAME, "JANE Q CALLER");
         EXPECT_EQ(S.SECURITY, 10);
         EXPECT_EQ(S.TIMEALLOWED, 45);
         EXPECT_EQ(S.GRAPHICS, 1);
         EXPECT_EQ(S.DROPFILESHORT, 0);
       }},
      {"door.sys-lower-case", "door.sys", "DOORSYS",
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.BAUD, 1);
         EXPECT_EQ(c1.opens + c2.opens, 0);
         EXPECT_EQ(S.USERNAME, "JANE Q CALLER");
         EXPECT_EQ(S.SECURITY, 10);
         EXPECT_EQ(S.PASSWORD.str(), "SECRET      ");
       }},
      {"CALLINFO.BBS-rate-code-6", "CALLINFO.BBS", "WILDCAT",
       [](Mock&, Mock& c2) {
         EXPECT_EQ(S.BAUD, 38400);
         EXPECT_EQ(c2.opens, 1);
         EXPECT_EQ(c2.settings.rate, 38400);
         EXPECT_EQ(S.USERNAME, "JANE Q CALLER");
         EXPECT_EQ(S.SECURITY, 10);
         EXPECT_EQ(S.TIMEALLOWED, 45);
       }},
      {"CALLINFO.BBS-rate-code-7", "CALLINFO.BBS", "WILDCAT",
       [](Mock&, Mock& c2) {
         EXPECT_EQ(S.BAUD, 57600);
         EXPECT_EQ(c2.opens, 1);
         EXPECT_EQ(c2.settings.rate, 57600);
       }},
      {"DORINFO1.DEF-COM0", "DORINFO1.DEF", "RBBS",
       [](Mock& c1, Mock& c2) {
         EXPECT_EQ(S.BAUD, 1);  // whatever line 5's 9600 says
         EXPECT_EQ(S.COMNUM, 0);
         EXPECT_EQ(c1.opens + c2.opens, 0);
         EXPECT_EQ(S.USERNAME, "JANE CALLER");
         EXPECT_EQ(S.SECURITY, 10);
       }},
      {"DORINFO1.DEF-BAUD-R", "DORINFO1.DEF", "RBBS",
       [](Mock&, Mock& c2) {
         EXPECT_EQ(S.BAUD, 57600);
         EXPECT_EQ(S.DATABITS, 8);
         EXPECT_EQ(c2.opens, 1);
         EXPECT_EQ(c2.settings.rate, 57600);
         EXPECT_EQ(c2.settings.dataBits, 8);
         EXPECT_EQ(c2.settings.parity, 0);
         EXPECT_EQ(S.TIMEALLOWED, 45);
       }},
      // Line 5 left out: line 5 holds line 6's flag, line 9 the name, line
      // 10 the city (whose comma puts the later lines back in step).
      {"DOOR.SYS-without-line-5", "DOOR.SYS", "DOORSYS", nullptr,
       "Drop file ( DOOR.SYS ) line 9 holds \"JANE Q CALLER\", not a flag (Y or N)!"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    TearDown();
    SetUp();
    ASSERT_EQ(DropTypeFromName(c.dropFile), c.type);
    const std::string bytes = Fixture(c.fixture);
    const bool ended = Read(ReaderOf(c.type), c.dropFile, bytes);
    if (*c.stop) {
      EXPECT_TRUE(ended);
      EXPECT_EQ(doortest::Row(1), c.stop);
      EXPECT_EQ(com_[1]->opens + com_[2]->opens, 0);
    } else {
      ASSERT_FALSE(ended) << doortest::Row(1);
      c.check(*com_[1], *com_[2]);
    }
    EXPECT_EQ(File(c.dropFile), bytes);  // reading changes nothing
  }
}

}  // namespace
