// The verified caller's new level and number in the BBS's own user data:
// door.sys (GAP, WC3X), USERINFO.DAT (WC3X), the PCBoard USERS record
// (PCB14). Every BBS file is replaced whole or not at all, so a crash or a
// full disk at any moment leaves each in its last whole state.
#include <optional>
#include <string>

#include "app/app.h"
#include "app/users.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/text.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/ending.h"
#include "sessionio/output.h"

namespace {

// A step that fails once the number is recorded is tried again this often
// in all, this many seconds apart: long enough for another node's lock of a
// record or a file to go, short of keeping a caller waiting for minutes.
constexpr int kStepTries = 6;
constexpr int kStepPause = 2;

// The lines as one text with the line ends the file had.
std::string Joined(const std::vector<std::string>& lines, dos::LineEnd end) {
  const char* eol = end == dos::LineEnd::Lf ? "\n" : "\r\n";
  std::string text;
  for (const std::string& l : lines) text += l + eol;
  return text;
}

void Rewrite(const std::string& name, const std::string& contents) {
  dos::RequireWritable(name);
  dos::RewriteFile(name, contents);
  NoteLeftThere(name, contents);
}

// False for a BBS file the BBS removed or wrote again since the door last
// left it, in the callback's own process (MayWriteOver); the caller log says
// so, and whom to raise to `level` by hand.
bool Writable(const std::string& name, const std::string& level) {
  std::string line;
  if (MayWriteOver(name, level, line)) return true;
  if (!line.empty()) WriteLog(line);
  return false;
}

// Far more than any door.sys; a backup beyond it is not one the door made.
constexpr std::size_t kBackupLimit = 1 << 20;

}  // namespace

void RestoreDoorSys() {
  // Nothing of the backup over a door.sys the BBS has removed or written for
  // its next caller: it holds this caller's data (the password) for no one.
  if (!Writable(BbsFile("door.sys"), "")) {
    dos::DeleteFile(BbsFile(kDoorSysBackup));
    return;
  }
  // The backup is the door's own file: one that is a link now, or another
  // user's, gives door.sys nothing. door.sys itself is replaced as every
  // rewrite replaces it, keeping its owner and mode.
  const std::optional<std::string> backup = dos::ReadOwnFile(BbsFile(kDoorSysBackup), kBackupLimit + 1);
  if (backup && backup->size() <= kBackupLimit) {
    try {
      Rewrite(BbsFile("door.sys"), *backup);
    } catch (const dos::DosError&) {
      // not restored, as a failed copy under DOS
    }
  }
  dos::DeleteFile(BbsFile(kDoorSysBackup));
}

std::string VerificationNote() {
  return "(" + S.AREACODE + ")" + S.PREFIX + "-" + S.SUFFIX + " VERIDIAL ";
}

void RunStep(const std::function<void()>& step) {
  for (int attempt = 1;; ++attempt) {
    int code = 0;
    try {
      step();
      return;
    } catch (const SessionEnd& end) {
      // A lost caller the door traps: the session is local from then on,
      // and the step goes on without the caller.
      if (!end.ToApplication()) throw;
      code = dos::kCarrierLost;
    } catch (const dos::DosError& e) {
      // The log keeps the code; the sysop's screen says what stopped it.
      if (attempt == kStepTries) ShowFailure(e.what());
      code = e.code();
    }
    if (attempt == kStepTries) StepFailed(code);
    try {
      WaitSeconds(kStepPause);
    } catch (const SessionEnd& end) {
      // the carrier went during the pause: the next try runs locally
      if (!end.ToApplication()) throw;
    }
  }
}

void WriteBack() {
  if (S.BBSTYPE == "GAP") S.DATAPHONE = "(" + S.AREACODE + ")" + S.PREFIX + "-" + S.SUFFIX;
  if (S.BBSTYPE == "PCB14") S.DATAPHONE = DashedNumber();
  S.COMMENT2 = VerificationNote();
  if (S.BBSTYPE == "WC3X" && Writable(BbsFile("USERINFO.DAT"), S.WCLEVEL)) {
    RunStep([] {
      std::vector<std::string> lines = A.WCLINES;
      lines.resize(18);
      lines[11] = S.WCLEVEL;
      Rewrite(BbsFile("USERINFO.DAT"), Joined(lines, A.WCLINEEND));
    });
  }
  if ((S.BBSTYPE == "GAP" || S.BBSTYPE == "WC3X") && !Writable(BbsFile("door.sys"), S.NEWLEVEL)) {
    S.KEEPDROPFILE = 1;
    dos::DeleteFile(BbsFile(kDoorSysBackup));
  } else if (S.BBSTYPE == "GAP" || S.BBSTYPE == "WC3X") {
    RunStep([] {
      std::vector<std::string> lines = A.DOORLINES;
      lines[12] = S.DATAPHONE.str();
      lines[14] = S.NEWLEVEL;
      if (!A.SHORTDOORSYS) lines[49] = VerificationNote();
      // The new file replaces the old one before the backup goes: there is
      // always one of them.
      Rewrite(BbsFile("door.sys"), Joined(lines, A.DOORLINEEND));
      // From here on a lost caller or the BBS's hang-up signal must not put
      // the exit's own write-back over it (a short door.sys still ends
      // through the exit, whose write-back carries the new level).
      S.KEEPDROPFILE = 1;
      dos::DeleteFile(BbsFile(kDoorSysBackup));
    });
    if (A.SHORTDOORSYS) {
      CloseAllFiles();
      CloseDoor();
    }
  }
  if (S.BBSTYPE == "PCB14") {
    RunStep([] {
      (void)WriteUserRecord();  // its refusals are its own to report
    });
  }
  S.KEEPDROPFILE = 1;
}
