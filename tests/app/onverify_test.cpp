// ONVERIFY=: the sysop's command after a verification. The caller's data
// goes in only through the placeholders, each inside its own word, and a
// value that would be read as an option, or that holds a control byte,
// keeps the command from running; the caller log has the command, what it
// said and how it ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "session/session.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::LocalApp;
using Words = std::vector<std::string>;

class VerifyHook : public LocalApp {
 protected:
  void SetUp() override {
    LocalApp::SetUp();
    S.USERNAME = "John Doe";
    S.USERHANDLE = "JohnDoe";
    S.USERRECNO = 7;
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "2000";
    S.NODE = 3;
  }
};

TEST_F(VerifyHook, PlaceholdersAreReplacedInsideTheirOwnWords) {
  struct Case {
    const char* what;
    const char* line;
    const char* name;
    const char* handle;
    Words words;
    const char* why;  // "" when it may run
  } cases[] = {
      {"every placeholder, any case", "raise %name% %Handle% %RECORD% %NUMBER% %OLDLEVEL% %NEWLEVEL% n%NODE%",
       "John Doe", "JohnDoe",
       Words{"raise", "John Doe", "JohnDoe", "7", "3125552000", "10", "20", "n3"}, ""},
      {"blanks and shell characters stay in one word", "oputil user group %HANDLE% +verified", "x",
       "a b;rm -rf /`x`$(y)", Words{"oputil", "user", "group", "a b;rm -rf /`x`$(y)", "+verified"}, ""},
      {"no handle: the name", "raise %HANDLE%", "John Doe", "", Words{"raise", "John Doe"}, ""},
      {"a handle that would be an option", "raise %HANDLE%", "x", "-rf", Words{"raise", "-rf"},
       "the handle \"-rf\" would start an option of the command (put -- before it)"},
      {"after --, it is an argument", "raise -- %HANDLE%", "x", "-rf", Words{"raise", "--", "-rf"}, ""},
      {"inside a word it starts no option", "raise --user=%HANDLE%", "x", "-rf", Words{"raise", "--user=-rf"}, ""},
      {"a control byte", "raise %NAME%", "John\nDoe", "x", Words{"raise", "John\nDoe"},
       "the name holds a control byte"},
      {"blanks between words do not count", "  raise\t %NODE%  ", "x", "x", Words{"raise", "3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S.USERNAME = c.name;
    S.USERHANDLE = c.handle;
    std::string why;
    EXPECT_EQ(VerifyHookWords(c.line, why), c.words);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(CheckVerifyHook(c.line), "");
  }
}

TEST_F(VerifyHook, TheProgramIsTheSysopsOwn) {
  EXPECT_NE(CheckVerifyHook("%HANDLE% x"), "");
  EXPECT_NE(CheckVerifyHook("/bin/%NAME%"), "");
  EXPECT_NE(CheckVerifyHook("   "), "");
  EXPECT_EQ(CheckVerifyHook("/usr/bin/node /bbs/oputil.js user group %HANDLE% +verified"), "");
}

TEST_F(VerifyHook, TheCallerLogHasTheCommandItsOutputAndItsEnd) {
  RunVerifyHook("printf %s\\n said %HANDLE%");
  RunVerifyHook("false %HANDLE%");
  RunVerifyHook("/nonexistent/raise %HANDLE%");
  S.USERHANDLE = "-x";
  RunVerifyHook("printf %HANDLE%");
  const std::string log = apptest::LogText();
  EXPECT_NE(log.find("ONVERIFY printf %s\\n said JohnDoe\r\nONVERIFY said: said\r\nONVERIFY said: JohnDoe\r\n"
                     "ONVERIFY ended with exit status 0\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ONVERIFY printf -x\r\nONVERIFY not run: the handle \"-x\" would start an option of the "
                     "command (put -- before it)\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ONVERIFY false JohnDoe\r\nONVERIFY ended with exit status 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ONVERIFY /nonexistent/raise JohnDoe\r\nONVERIFY could not be started: No such file or "
                     "directory\r\n"),
            std::string::npos)
      << log;
}

TEST_F(VerifyHook, ACommandThatDoesNotEndIsEnded) {
  RunVerifyHook("sleep 300", 1);
  EXPECT_NE(apptest::LogText().find("ONVERIFY sleep 300\r\nONVERIFY ended by the door after 1 seconds\r\n"),
            std::string::npos)
      << apptest::LogText();
}

}  // namespace
