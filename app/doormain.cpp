// The session driver: start-up, the caller's BBS data, the level check, the
// caller log, the welcome screen and the endings.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/app.h"
#include "app/users.h"
#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/input.h"
#include "sessionio/output.h"

AppState A;

namespace {

constexpr char kCopyrightLine[] = "Copyright (C) 1993 Tolverane - All Rights Reserved";

// The first character of an answer item, upper-cased; a blank gives "".
std::string FirstUpper(const std::string& item) {
  if (item.empty() || item[0] == ' ') return {};
  return dos::UpperCase(item.substr(0, 1));
}

}  // namespace

std::string BbsFile(const char* name) { return S.BBSDIR + "\\" + name; }

// Reads door.sys lines 1 to 31, and 32 to 52 when the file goes on.
void ReadDoorLines() {
  dos::TextFile f;
  f.Open(BbsFile("door.sys"), dos::TextFile::Mode::Read);
  A.DOORLINES.clear();
  for (int i = 0; i < 31; ++i) A.DOORLINES.push_back(f.ReadLine());
  A.SHORTDOORSYS = f.Eof();
  if (!A.SHORTDOORSYS) {
    for (int i = 31; i < 52; ++i) A.DOORLINES.push_back(f.ReadLine());
  }
  A.DOORLINEEND = f.SeenLineEnd();
  f.Close();
  NoteLeftThere(BbsFile("door.sys"));
}

void ReadUserInfo() {
  dos::TextFile f;
  f.Open(BbsFile("USERINFO.DAT"), dos::TextFile::Mode::Read);
  A.WCLINES.clear();
  for (int i = 0; i < 18; ++i) A.WCLINES.push_back(f.ReadLine());
  A.WCLINEEND = f.SeenLineEnd();
  f.Close();
  NoteLeftThere(BbsFile("USERINFO.DAT"));
}

bool KnownBbsType() { return S.BBSTYPE == "GAP" || S.BBSTYPE == "WC3X" || S.BBSTYPE == "PCB14"; }

std::string UnknownBbsTypeNote() { return S.BBSTYPE + ": no user data will be raised"; }

void ReadFirstItems(int& read) {
  dos::TextFile& cfg = ConfigFile();
  read = 0;
  // Trailing blanks of a file name did not count on DOS.
  S.LOGFILE = FileNameAsDos(WithNode(cfg.ReadItem()));
  ++read;
  S.BBSTYPE = dos::UpperCase(dos::TrimRight(cfg.ReadItem()));
  ++read;
  S.BBSDIR = FileNameAsDos(WithNode(cfg.ReadItem()));
  ++read;
  S.LOCALAREA = cfg.ReadItem();
  ++read;
  S.LDPREFIX = cfg.ReadItem();
  ++read;
  S.ASKLD = FirstUpper(cfg.ReadItem());
  ++read;
  S.ALLOWLD = FirstUpper(cfg.ReadItem());
  ++read;
  cfg.ReadItem();
  ++read;
}

void ReadLevelItems(int& read) {
  dos::TextFile& cfg = ConfigFile();
  read = 0;
  S.OLDLEVEL = cfg.ReadItem();
  ++read;
  S.NEWLEVEL = cfg.ReadItem();
  ++read;
  if (S.BBSTYPE == "WC3X") {
    S.WCLEVEL = cfg.ReadItem();
    ++read;
  }
}

namespace {

// A door killed in the middle of a rewrite leaves its new file behind under
// a temporary name, with the caller's data (the password) in it.
void RemoveStaleTemporaries() {
  for (const std::string& name :
       {BbsFile("door.sys"), BbsFile(kDoorSysBackup), BbsFile("USERINFO.DAT"), S.DROPFILE})
    dos::RemoveStaleTemporaries(name);
  RemoveStaleScreenTemporaries();
}

void LoadBbsData() {
  if (S.BBSTYPE == "WC3X") ReadUserInfo();
  if (S.BBSTYPE == "GAP" || S.BBSTYPE == "WC3X") {
    dos::CopyFile(BbsFile("door.sys"), BbsFile(kDoorSysBackup));
    ReadDoorLines();
  }
  if (S.BBSTYPE == "PCB14") {
    A.USERFILE = BbsFile("USERS");
    const UserRefusal refused = ReadUserRecord();
    if (refused == UserRefusal::kNotPcb14) ShowFailureText("Not running PCBoard 14.x");
    // The others have said what is wrong already.
    if (refused != UserRefusal::kNone) CloseDoor();
  }
}

void StartSession() {
  StartDoor();
  S.BIGSTATUS = 1;
  // The status rows move up one row now; the windows follow them, or the
  // first status row would fall outside the status window.
  DefineWindows();
  S.PROGNAME = "Veridial";
  S.PROGVERSION = "(" VERIDIAL_VERSION ")";
  A.VERSIONTEXT = VersionText(VERIDIAL_VERSION);
  A.VERSIONLINE = A.VERSIONTEXT + "@X0D (1-05-93 / 12:04am)";
  ClearScreen();
  NewLines(1);
}

void Main() {
  S.TRAPCARRIER = 1;
  int read = 0;
  ReadFirstItems(read);
  UseCopies();
  S.CLOSELINE1 = "\xFF";
  S.CLOSELINE2 = "\xFF";

  RemoveStaleTemporaries();
  LoadBbsData();

  A.DOORLINE15 = A.DOORLINES.size() >= 15 ? dos::TrimLeft(A.DOORLINES[14]) : std::string();
  A.CURLEVEL = dos::TrimLeft(dos::NumberText(S.SECURITY));
  ReadLevelItems(read);
  ShowStatusMessage(LevelLine(), 0, kLightCyan, kLightGray);
  // A caller of another level goes back to the BBS without a trace.
  if (S.OLDLEVEL != A.DOORLINE15 && S.OLDLEVEL != A.CURLEVEL) dos::EndProgram();
  ConfigFile().Close();

  A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
  WriteLog(std::string(56, '*'));
  WriteLog(S.USERNAME + " is logging in at " + dos::TimeText() + " " + dos::DateText());
  A.REFUSALS = true;
  A.STAGE = "welcome screen";
  ShowWelcome();
  VerifyCaller();
  SetNewSecurity();
  A.DONE = true;
  std::optional<std::string> other;
  RunStep([&other] { other = RecordVerifiedNumber(); });
  if (other) {
    // Another node verified the number for another account meanwhile: one
    // number, one account. Nothing is written back.
    A.DONE = false;
    RefuseDuplicate(*other);
  }
  // The BBS's own raise, where the door cannot reach its users through a
  // file; before the write-back, which a short door.sys ends in the exit.
  if (StartOptions().hasOnVerify) RunVerifyHook(StartOptions().onVerify);
  WriteBack();
  A.DONE = true;
  EndSession();
}

}  // namespace

std::string VersionText(std::string_view version) {
  const std::size_t space = version.find(' ');
  std::string text = "@X0A(@X0C" + std::string(version.substr(0, space));
  if (space != std::string_view::npos) text += " @XF6" + std::string(version.substr(space + 1));
  return text + "@X0A )";
}

void CloseAllFiles() {
  ConfigFile().Close();
  A.LOG.Close();
}

std::string LevelLine() {
  std::string line = "   Callers Security (" + A.CURLEVEL + ")                      New Level for user (" +
                     S.NEWLEVEL + ")";
  if (line.size() < 78) line.resize(78, ' ');
  return line;
}

void WriteLog(const std::string& line) {
  // The log is read with cat and tail -f: the names in a line are data.
  A.LOG.WriteLine(VisibleData(line));
  A.LOG.Flush();
}

namespace {

// Session I/O's own lines (a stalled output): into the open caller log, or
// appended to it when it is closed at that moment (the ending's last
// texts). A log that cannot be written takes nothing from the ending.
void LogFromSessionIo(std::string_view line) {
  try {
    if (A.LOG.IsOpen()) {
      WriteLog(std::string(line));
    } else if (!S.LOGFILE.empty()) {
      dos::TextFile log;
      log.Open(S.LOGFILE, dos::TextFile::Mode::Append);
      log.WriteLine(VisibleData(line));
      log.Close();
    }
  } catch (const dos::DosError&) {
  }
}

}  // namespace

void ShowWelcome() {
  ClearScreen();
  // The sysop learns of a BBS type whose user data the door cannot raise
  // while the welcome stays up.
  if (!KnownBbsType()) ShowSysopNote(UnknownBbsTypeNote());
  ShowStatusMessage(LevelLine(), 0, kLightCyan, kLightGray);
  NewLines(2);
  auto centred = [](const std::string& text) {
    CenterNext(text);
    ShowNoColor(text, 1);
  };
  centred("@X0AWelcome to the Veridial Verifier @X0D (@X0BVersion " + A.VERSIONTEXT + "@X0D)");
  NewLines(3);
  centred("@X0FWritten  by");
  centred("@X0ETolverane");
  NewLines(3);
  centred("@X02The Varnholt BBS");
  centred("@X01Marrowfield, CA");
  centred("@X03(555) 555-0173");
  centred("@X0412/24/14.4");
  NewLines(1);
  NewLines(2);
  ShowNoColor("@WAIT@      ", 1);
}

void ShowCredits() {
  NewLines(2);
  ShowNoColor("@X09Veridial.@X07 " + A.VERSIONLINE, 1);
  ShowRainbow(kCopyrightLine, 0, 1, kLightGreen);
}

void EndSession(bool hangUp) {
  ShowCredits();
  CloseAllFiles();
  S.IGNORECARRIER = 1;
  S.TRAPCARRIER = 0;
  if (hangUp) {
    WaitSent();  // the closing credits reach the caller before the hang-up
    WaitSeconds(2);
    SetDTR(0);
    WaitSeconds(3);
  } else {
    WaitSent();  // the caller reads the last lines before the port is let go
  }
  dos::EndProgram();
}

void StepFailed(int code) {
  WriteLog("Error occured in Veridial Ver " + S.PROGVERSION + "- " + dos::NumberText(code));
  LogRefusal("write-back failed with error " + std::to_string(code));
  CloseAllFiles();
  EndSession();
}

void ErrorHandler(int code, EndReason ending) {
  const bool lost = code == dos::kCarrierLost;
  // The sysop's F8 sends the caller back to the BBS on a line that stays
  // up (the dial-out line is hung up however the session ends there); a
  // real loss has made the session local.
  const bool sentBack = lost && ending == EndReason::SysopReturn;
  const bool hangUp = !sentBack;
  if (A.DONE) {
    // The number is recorded: the steps try again themselves (RunStep). What
    // reaches here is a carrier lost at the ending, which starts again
    // locally, or an error outside the steps.
    if (lost) EndSession(hangUp);
    StepFailed(code);
  }
  if (!lost) LogRefusal("error " + std::to_string(code) + " at " + A.STAGE);
  else if (sentBack) LogRefusal("sent back to the BBS by the sysop at " + A.STAGE);
  else LogRefusal("carrier lost at " + A.STAGE);
  CloseAllFiles();
  A.LOG.Open(S.LOGFILE, dos::TextFile::Mode::Append);
  WriteLog("Carrier lost in Veridial Ver " + S.PROGVERSION);
  if (lost) {
    ShowText("Carrier drop handling is being done now.", {.colour = kLightRed, .breaks = 1});
    RestoreDoorSys();
    EndSession(hangUp);
  }
  WriteLog("Error occured in Veridial Ver " + S.PROGVERSION + "- " + dos::NumberText(code));
  CloseAllFiles();
  EndSession();
}

namespace {

// An error inside the application's handler is not handled again: what it
// was is said, and the program ends, as the program's environment would.
[[noreturn]] void EndAfterSecondError(int first, int second, const char* what) {
  std::string line = "Error " + std::to_string(first) + " in Veridial";
  if (second != first) line += ", then error " + std::to_string(second);
  line += ": ";
  line += what;
  ShowFailure(line);
  dos::EndProgram();
}

}  // namespace

void HandleEnding(int code, const char* what, EndReason ending) {
  // The log keeps the code; the sysop's screen says what failed.
  if (code != dos::kCarrierLost) ShowFailure(what);
  try {
    ErrorHandler(code, ending);
  } catch (const SessionEnd& end) {
    if (!end.ToApplication()) throw;  // the door exit (RunDoor)
    EndAfterSecondError(code, dos::kCarrierLost, end.what());
  } catch (const dos::DosError& e) {
    EndAfterSecondError(code, e.code(), e.what());
  }
}

void DoorMain() {
  SetLogSink(LogFromSessionIo);
  RunDoor(StartSession);
  // Whatever ends a session that did not verify leaves its refusal line.
  struct EndingLine {
    ~EndingLine() { LogUnloggedEnding(); }
  } endingLine;
  std::string badSettings = CheckDialSettings();
  if (badSettings.empty()) badSettings = CheckControlSettings();
  if (badSettings.empty() && StartOptions().hasOnVerify) badSettings = CheckVerifyHook(StartOptions().onVerify);
  if (!badSettings.empty()) {
    ShowFailure(badSettings);
    dos::EndProgram();
  }
  RunDoor([] {
    try {
      // The keyboard time-out and the time limit are the door exit, run
      // here: a caller lost while it shows its closing lines comes back
      // to the handler below as any other loss.
      RunDoor(Main);
    } catch (const SessionEnd& end) {
      // A lost caller or F8 while the door traps them: its own handling.
      if (!end.ToApplication()) throw;
      HandleEnding(dos::kCarrierLost, end.what(), end.reason());
    } catch (const dos::DosError& e) {
      HandleEnding(e.code(), e.what());
    }
  });
  dos::EndProgram();
}
