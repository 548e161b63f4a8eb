// The callback verification: the door's main line and its own state.
//
// Endings: a lost caller, the sysop's F8, the keyboard time-out and the time
// limit end the session by raising SessionEnd (sessionio/ending.h) inside
// whatever session I/O call meets them: every call below that shows a
// text, reads an answer or waits may raise it (the sessionio headers say
// which of their calls do). DoorMain takes a lost caller and F8 itself
// (ErrorHandler, as error 255) while TRAPCARRIER is 1, and so does RunStep,
// which tries its step again without the caller; every other ending is the
// framework's door exit (RunDoor, CloseDoor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/text.h"
#include "driver/platform/verified.h"
#include "sessionio/ending.h"

struct NeverCallList;  // the never-call list as a session holds it (controls.cpp)

// What the application keeps beside the session record.
struct AppState {
  std::string CURLEVEL;
  bool DONE = false;  // the verification went through: a normal ending
  std::vector<std::string> WCLINES;    // USERINFO.DAT, first 18 lines
  std::vector<std::string> DOORLINES;  // door.sys lines 1-31 (or 1-52)
  dos::LineEnd WCLINEEND = dos::LineEnd::CrLf, DOORLINEEND = dos::LineEnd::CrLf;  // as the files had them
  bool SHORTDOORSYS = false;
  std::string DOORLINE15;              // door.sys line 15 without leading blanks
  std::string USERFILE;
  std::string VERSIONTEXT, VERSIONLINE;
  dos::TextFile LOG;                   // the caller log, open from the level check on
  // The refusal log: written from the level check on (REFUSALS); where the
  // caller is (STAGE, the prompt or step, for the log's reasons); whether
  // the session's ending has its line already.
  bool REFUSALS = false;
  std::string STAGE;
  bool ENDINGLOGGED = false;
  std::set<std::string> REFUSALSLOGGED;  // reason, stage and number of each line written this session
  int REFUSALLINES = 0;                  // lines written this session, the last "left out" one included
  std::shared_ptr<const NeverCallList> NEVERLIST;  // read at the session's first look
};

extern AppState A;

// The verified-numbers file, in the door's current directory.
inline constexpr const char* kNumbersFile = dos::kVerifiedNumbersFile;
// The door's backup of door.sys, in the BBS directory.
inline constexpr char kDoorSysBackup[] = "DOOR.VDB";

// The program's main line. Never returns: the program ends inside it, every
// SessionEnd included.
[[noreturn]] void DoorMain();
// veridial --check: what a start-up reads, checked without a caller and
// without changing a file, one line per item on standard output. The exit
// status: 0 when all is well, 1 otherwise.
int CheckDoor(bool withModem, bool withPort = false);
// veridial --try: a local session on copies of every file it would write, in
// a private directory; then what would have changed, and the copies removed.
int TryDoor();
// While --try runs: the caller log, the BBS directory and the door's own
// directory become their copies (called once the first items are read).
void UseCopies();
// True while --try runs.
bool TryingOut();
// What a try-out leaves undone because it would reach beyond the copies (the
// BBS's own raise), shown with the report at the end.
void NoteNotDoneInTryOut(std::string what);

// Items 1 to 8 of the door configuration, each treated as the door treats
// it (%NODE% in the paths); `read` counts the items taken, so that a file
// ending early (error 62) tells where.
void ReadFirstItems(int& read);
// Items 9 and 10, and 11 for WC3X, in the same way.
void ReadLevelItems(int& read);
// A file of the BBS directory: BBSDIR, a backslash, the name.
std::string BbsFile(const char* name);
// door.sys of the BBS directory into DOORLINES (SHORTDOORSYS, DOORLINEEND),
// its bytes noted as the door leaves them (NoteLeftThere).
void ReadDoorLines();
// The first 18 lines of USERINFO.DAT into WCLINES (WCLINEEND), noted too.
void ReadUserInfo();
// GAP, WC3X and PCB14 are the BBS types whose user data the door raises.
bool KnownBbsType();
// What the sysop is told of any other: "GAPP: no user data will be raised".
std::string UnknownBbsTypeNote();
void ShowWelcome();
// The verification: number entry, the search of the verified numbers, the
// callback. Returns only for a caller who has been called back and has
// given the right password; every other outcome ends the program inside it.
void VerifyCaller();
// The number entry, from its first question: leaves AREACODE, PREFIX,
// SUFFIX and `ldflag` set, or ends the program (a refused long-distance
// number).
void EnterNumber(std::string& ldflag);
// Looks for the entered number among the verified ones; a number found ends
// the session through RefuseDuplicate.
void SearchNumbers();
// The re-enter question: true for (R)e-enter.
bool AskReenter();
// A number already verified, for the caller of that name: never returns.
[[noreturn]] void RefuseDuplicate(const std::string& name);
// What is wrong with the verified-numbers file's layout, read item by item
// as the search reads it; empty when nothing is. The file must be there.
std::string NumbersFileProblem();
// Appends the caller's number, as verified, to the verified-numbers file,
// unless it is there already: for the caller (nothing more is written), or
// for another name since the search (that name comes back, nothing written).
std::optional<std::string> RecordVerifiedNumber();
// The caller's number as "312-555-0123" (the log lines, a PCBoard data
// phone, a ten-digit local dial).
std::string DashedNumber();
// SECURITY as NEWLEVEL gives it: its numeric value, rounded.
void SetNewSecurity();

// The callback: announcement, hang-up, dialling, the new call's session and
// the password check. Returns for the right password; otherwise the session
// ends inside it.
void Callback(const std::string& ldflag);
// The callback of a caller over a connection (handoff.cpp). The node's
// lock, taken before the caller is told of a callback: when another
// callback of the node still runs, the caller is told so, the refusal is
// logged and the caller goes back to the BBS.
void TakeNodeCallbackLock();
// Hands the callback to a process of its own (out of the BBS's session and
// process group, without its descriptors, its drop file taken along in
// memory), which returns from here once the process the BBS started has
// ended; that one hangs up the caller's connection and ends with the
// usual exit status. A callback that cannot get a process of its own goes
// on here after the hang-up.
void HandOffCallback();
// How long the callback's own process may run in all: then it ends as for
// a lost caller (the dial-out line hung up), whatever it waits for.
inline constexpr int kHandedOffSeconds = 600;
// A session over a connection without a dial-out line: the caller is told
// that no number can be called back over telnet and goes back to the BBS.
[[noreturn]] void RefuseStreamCallback();
// Where the one-time code's random words come from: the kernel's random
// source unless a test puts another in (nullptr puts the kernel's back). A
// source gives four random bytes, or false when it has none.
using RandomSource = bool (*)(uint32_t& word);
void SetRandomSource(RandomSource source);
// The number as the modem dials it (the dial settings included).
std::string DialText(const std::string& ldflag);
// True when DialText gives exchange and number alone (a local seven-digit
// dial).
bool DialledAsSevenDigits(const std::string& ldflag);
// Empty when the dial settings are sound, else what is wrong with them.
std::string CheckDialSettings();
// The three caller-log lines of a callback whose password was right.
void LogCallback();

// ONVERIFY= (onverify.cpp): the command line after "ONVERIFY=". Empty when
// it is sound (its program written out), else what is wrong with it.
std::string CheckVerifyHook(std::string_view commandLine);
// Its words with the caller's data in the placeholders (%NAME%, %HANDLE%,
// %RECORD%, %NUMBER%, %OLDLEVEL%, %NEWLEVEL%, %NODE%, in any case, each
// inside its own word); `why` says why they may not run (a value that would
// start an option, a control byte).
std::vector<std::string> VerifyHookWords(std::string_view commandLine, std::string& why);
// How long the command may take after a verification.
inline constexpr int kVerifyHookSeconds = 30;
// After a verification: runs the command (no shell, at most `seconds`) and
// writes the command, its output and its exit status into the caller log.
void RunVerifyHook(std::string_view commandLine, int seconds = kVerifyHookSeconds);

// The new level and the verified number into the BBS's user data. Once it is
// written (KEEPDROPFILE), a lost caller or a hang-up signal only ends the door.
void WriteBack();
// After a lost carrier: door.sys gets back the contents it had at start-up,
// from its backup (DOOR.VDB), and the backup goes. Unchecked, as the DOS
// commands it stands for. In the callback's own process, a door.sys the BBS
// removed or wrote again (for its next caller) after the door's process it
// started had ended is left as it is (MayWriteOver), and so is it by the
// write-back: nothing would read it but the next caller's session, and it
// would keep this caller's data (the password).
void RestoreDoorSys();
// "(312)555-0123 VERIDIAL ": what the BBS's comment field gets.
std::string VerificationNote();
// Runs a step of the work that follows the recorded number; a failing step
// is started again (a few times, a pause between), then the error is logged
// and the session ends (StepFailed). A lost caller inside a step or a pause
// counts as a failure of the step (error 255); any other SessionEnd goes on.
void RunStep(const std::function<void()>& step);
[[noreturn]] void StepFailed(int code);
void CloseAllFiles();
// The version and copyright lines that close every ending shown to the
// caller.
void ShowCredits();
// The normal end of a session that reached the caller: closing credits, then
// the hang-up unless `hangUp` is false (the caller goes back to the BBS).
[[noreturn]] void EndSession(bool hangUp = true);
// The one error handler of the application (error 255 = carrier lost).
// For 255, `ending` says which trapped ending it stands for: a lost caller
// (or the BBS's hang-up signal), or the sysop's F8, which sends the caller
// back to the BBS without a hang-up.
[[noreturn]] void ErrorHandler(int code, EndReason ending = EndReason::CarrierLost);
// DoorMain's handling of what ended its main line: an error (`what` is
// shown to the sysop) or a trapped ending (255, `ending` as above), through
// ErrorHandler. An error or a lost caller inside the handler ends the
// program with a line that names both; any other SessionEnd there is the
// door exit.
[[noreturn]] void HandleEnding(int code, const char* what, EndReason ending = EndReason::CarrierLost);

// The level line shown on the sysop's bottom row.
std::string LevelLine();
// The version as the welcome and closing lines colour it: the number, then
// its stage ("Beta") where the version has one.
std::string VersionText(std::string_view version);
// Appends one line to the caller log.
void WriteLog(const std::string& line);

// The sysop's controls (controls.cpp).
// Empty when NEVER=, REFUSALS=, MAXDIALS= and QUIET= are sound, else what is
// wrong with them.
std::string CheckControlSettings();
// One line in the refusal log for an attempt that did not verify: `reason`
// and the number as far as it was entered (or `number`). Nothing without a
// refusal log; a log that cannot be written is shown to the sysop only.
void LogRefusal(const std::string& reason);
void LogRefusal(const std::string& reason, const std::string& number);
// At the end of a session that did not verify and has no line yet (a time
// limit, a keyboard time-out): its line.
void LogUnloggedEnding();
// True when the digits entered so far (3, 6 or 10 of them) are on the
// never-call list; the refusal is logged and the field is asked again. The
// list is read once a session, at the first look; each line of it that is
// no entry is named on the sysop's screen and standard error.
bool OnNeverCallList(const std::string& digits);
// veridial --check's read of the never-call list, as a session reads it:
// its file (set before the reading starts), its entries, each line left out
// (its number, its text quoted as the door shows it). False when there is
// none (none of the default name). Throws DosError as a session would end
// with.
bool CheckNeverCallList(std::string& file, long& entries,
                        const std::function<void(long line, const std::string& shown)>& leftOut);
// A code that is never dialled back, asked again: logged.
void LogForbiddenCode(const std::string& number);
// Before the callback of a remote session: inside the quiet hours, or when
// the number has been dialled MAXDIALS times in 24 hours, the caller is told
// why, the refusal is logged and the session ends.
void CheckQuietHours();
void CheckDialLimit();
// The dial limit's one locked step: a dialing of the number is recorded in
// VERIDIAL.DIA unless the limit is reached; then the text for the caller
// saying so comes back (empty: dial).
std::string TakeDialling();
