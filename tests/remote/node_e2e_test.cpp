// The door as today's BBSes run it: the drop file and the node on the
// command line, one DOOR.CFG for every node through %NODE%. A whole callback
// through the virtual modem, both start-ups (the first call and the
// callback) reading the drop file that DROP= names, as typed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/remote_door.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doortest::ReadFile;

namespace {

class NodeSession : public doortest::RemoteDoorTest {};

TEST_F(NodeSession, DropFileNodeAndNodePaths) {
  // Two node directories whose names differ only in case: DROP='s value must
  // reach the one typed. The other holds a caller of another name.
  for (const char* d : {"node2", "NODE2"}) fs::create_directories(dir_ / d);
  const std::string ours = doortest::DoorSys(kRate);
  std::string theirs = ours;
  theirs.replace(theirs.find("JOHN DOE"), 8, "MARY ROE");
  std::ofstream(dir_ / "node2" / "DOOR.SYS", std::ios::binary) << ours;
  std::ofstream(dir_ / "NODE2" / "DOOR.SYS", std::ios::binary) << theirs;
  std::ofstream(dir_ / "DOOR.CFG", std::ios::binary)
      << "/nowhere/DOOR.SYS\r\nThe Test BBS\r\nPat\r\nSysop\r\nnode%NODE%/CALLERS.LOG\r\nGAP\r\n"
      << (dir_ / "node%NODE%").string() << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
  fs::remove(dir_ / "DOOR.SYS");
  pid_ = doortest::StartDetachedDoor(dir_.string(),
                                     {"DOOR.CFG", "NODE=2", "DROP=" + (dir_ / "node2" / "DOOR.SYS").string()},
                                     {call_->Com1()});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(EnterNumber("312", "555", "2000")) << Diagnosis();
  ASSERT_TRUE(caller_->WaitFor("(R)e-enter number or (C)ontinue with callback? ", 30s)) << Diagnosis();
  caller_->SendData("c\r");
  ASSERT_TRUE(AnswerCallback()) << Diagnosis();
  ASSERT_TRUE(GivePassword("secret")) << Diagnosis();
  EXPECT_EQ(WaitDoor(60s), 0) << Diagnosis();

  const std::string log = ReadFile(dir_ / "node2" / "CALLERS.LOG");
  EXPECT_TRUE(std::regex_search(log, std::regex("JOHN DOE is logging in at [^\r]*\r\nCall back at [^\r]*\r\n"
                                                "Number I called 312-555-2000\r\nOLD LEVEL 10 NEW LEVEL 20\r\n")))
      << log << Diagnosis();
  EXPECT_FALSE(fs::exists(dir_ / "NODE2" / "CALLERS.LOG"));
  EXPECT_EQ(ReadFile(dir_ / "VERIDIAL.NUM"), "\"3125552000\",\"JOHN DOE\"\r\n");
  // Node 2's door.sys got the level (31 lines: the door exit then writes
  // the drop file back, line 4 the node); the other directory is untouched.
  const std::vector<std::string> lines = doortest::SplitDoorSys(ReadFile(dir_ / "node2" / "DOOR.SYS"));
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[3], "2");
  EXPECT_EQ(lines[9], "JOHN DOE");
  EXPECT_EQ(lines[14], "20");
  EXPECT_EQ(ReadFile(dir_ / "NODE2" / "DOOR.SYS"), theirs);
}

}  // namespace
