// The callback: the announcement, the hang-up, the dialling with one redial,
// the session started again on the new call, and the password check.
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "driver/platform/clock.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "framework/door.h"
#include "framework/session.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/macros.h"
#include "sessionio/output.h"

namespace {

constexpr int kTries = 2;         // the first dialling and one redial
constexpr int kCarrierWaits = 40;  // one-second waits for the caller's modem
constexpr int kPasswordTries = 4;

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The dial command, sent twice at most: true once the caller's modem has
// answered (carrier on the port).
bool DialUntilConnected(const std::string& dial) {
  ClearScreen();
  for (int tries = 0;;) {
    WaitSeconds(1);
    ShowNoColor("ATZ", 1);
    WaitSeconds(3);
    ShowNoColor("ATDT" + Literal(dial), 1);
    WaitSeconds(1);
    for (int waits = 0; waits < kCarrierWaits; ++waits) {
      WaitSeconds(1);
      if (CarrierDetected()) return true;
    }
    if (++tries == kTries) return false;
    // The redial is a dialing too: past the limit it does not go out.
    CheckDialLimit();
    NewLines(1);
    ShowNoColor("Caller did not Connect, Redialing Number ", 1);
    NewLines(1);
  }
}

// The caller's answer against the password the BBS holds: neither case nor
// trailing blanks count.
bool RightPassword(const std::string& answer) {
  return dos::TrimRight(answer) == dos::TrimRight(dos::UpperCase(S.PASSWORD.str()));
}

}  // namespace

std::string CheckDialSettings() {
  const std::string digits = Setting("VERIDIAL_LOCAL_DIGITS");
  if (digits.empty() || digits == "7" || digits == "10") return {};
  return "VERIDIAL_LOCAL_DIGITS is \"" + digits + "\": it must be 7 (exchange and number) or 10 (area code too)";
}

std::string DialText(const std::string& ldflag) {
  std::string text;
  if (ldflag == "Y" || S.AREACODE != S.LOCALAREA) {
    text = S.LDPREFIX + "-" + S.AREACODE + "-" + S.PREFIX + "_" + S.SUFFIX;
  } else if (Setting("VERIDIAL_LOCAL_DIGITS") == "10") {
    // Where local calls need the area code.
    text = DashedNumber();
  } else {
    text = S.PREFIX + "-" + S.SUFFIX;
  }
  // An outside line or the cancelling of call waiting comes first.
  return Setting("VERIDIAL_DIAL_PREFIX") + text;
}

void Callback(const std::string& ldflag) {
  A.STAGE = "callback";
  if (S.BAUD != 1) {
    CheckQuietHours();
    CheckDialLimit();
  }
  NewLines(2);
  ShowNoColor("Dropping carrier and calling you back.", 1);
  ShowNoColor("Please do not answer voice.", 1);
  ShowNoColor("Simply type 'ATA' at the terminal mode to answer the call.", 1);
  NewLines(2);
  ShowText("Disconnecting you, " + Literal(S.FIRSTNAME), 0, 1, 11);
  if (S.BAUD != 1) {
    WaitSent();  // the caller reads why the line goes before it goes
    WaitSeconds(2);
    S.IGNORECARRIER = 1;
    SetDTR(0);
    WaitSeconds(3);
    SetDTR(1);
    if (!DialUntilConnected(DialText(ldflag))) {
      LogRefusal("no answer after two tries");
      EndSession();
    }
  }
  // The new call is a session of its own: the drop file is read again and
  // the port opened afresh, which drops whatever the modem said meanwhile.
  WaitSeconds(2);
  StartDoor();
  WaitSeconds(1);
  ClearScreen();
  S.IGNORECARRIER = 0;
  ShowNoColor("@X07You are Connected with Veridial", 1);
  A.STAGE = "password";
  for (int attempt = 1;; ++attempt) {
    NewLines(2);
    ShowStatusMessage(LevelLine(), 0, 11, 7);
    ShowText("This is " + Literal(S.BBSNAME) + " calling for " + Literal(S.FIRSTNAME), 0, 0, 14);
    NewLines(1);
    ShowText("                       <--------------->", 0, 1, 10);
    S.INPUTCHARS = S.ALLCHARS;
    S.UPCASEINPUT = 1;
    S.ECHOCHAR = "*";
    InputLine("What is your password? :", 0, 15, 14);
    if (RightPassword(S.INPUTTEXT)) break;
    ShowText("Incorrect Password!", 0, 1, 14);
    if (attempt == kPasswordTries) {
      NewLines(1);
      WriteLog("User failed password check ");
      LogRefusal("four wrong passwords");
      // The door hangs up itself: that is no loss of carrier.
      S.IGNORECARRIER = 1;
      SetDTR(0);
      WaitSeconds(5);
      EndSession();
    }
  }
  ShowFile("goodbye", 0, 0, 0);
  LogCallback();
}

void LogCallback() {
  WriteLog("Call back at " + dos::TimeText() + " - " + dos::DateText());
  WriteLog("Number I called " + DashedNumber());
  WriteLog("OLD LEVEL " + S.OLDLEVEL + " NEW LEVEL " + S.NEWLEVEL);
}
