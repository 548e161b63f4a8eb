// veridial --check: everything a start-up reads, checked without a caller
// and without changing a file. The door's own start-up, readers and parsers
// do the reading (the framework in check mode: no terminal, no port until
// the port's own check); this file only judges what they found and says, one
// line per item, "ok" or what to change.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/users.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/serial/serial.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"

namespace {

int g_faults = 0;
// A comma on the line of one of items 1 to 8 (a comment holding one, say)
// ends that item there: the text after it becomes the next item, and every
// later item is read from the line before its own. 0: none.
int g_commaLine = 0, g_commaItem = 0;
std::vector<std::string> g_captured;  // failure lines of the door's own code

// The sink CheckDoor hands to SetFailureSink. It stores a copy of the text, since a string_view
// gives no hold on the characters once the call is over.
void Capture(std::string_view line) { g_captured.emplace_back(line); }

// The failure lines captured since the last call, joined.
std::string TakeCaptured() {
  std::string all;
  // Two captured lines "a" and "b" come back as "a; b", and nothing captured gives an empty
  // string. Clearing the list afterwards keeps a message from turning up again in a later item's
  // fault.
  for (const std::string& l : g_captured) all += (all.empty() ? "" : "; ") + l;
  g_captured.clear();
  return all;
}

void Say(const std::string& what, const std::string& verdict) {
  std::printf("%s: %s\n", what.c_str(), verdict.c_str());
  std::fflush(stdout);
}
void Ok(const std::string& what, const std::string& detail = {}) {
  Say(what, detail.empty() ? "ok" : "ok (" + detail + ")");
}
void Fault(const std::string& what, const std::string& change) {
  ++g_faults;
  if (g_commaLine != 0 && what.starts_with("item ") && std::atoi(what.c_str() + 5) > g_commaItem) {
    return Say(what, change + " (line " + std::to_string(g_commaLine) + " holds a comma, which ends item " +
                         std::to_string(g_commaItem) + " there: the text after it was read as item " +
                         std::to_string(g_commaItem + 1) +
                         " and each later item from the line before its own; a comment must hold no comma)");
  }
  Say(what, change);
}

// Where a comma splits one of the lines of items 1 to 8 (lines 5 to 12).
void FindSplittingComma(const std::string& configName) {
  g_commaLine = g_commaItem = 0;
  std::vector<std::string> lines;
  try {
    lines = dos::SplitLines(dos::ReadWholeFile(configName, 1 << 20));
  } catch (const dos::DosError&) {
    return;
  }
  for (std::size_t i = 4; i < lines.size() && i < 12; ++i) {
    if (dos::LineItems(lines[i]).size() > 1) {
      g_commaLine = static_cast<int>(i) + 1;
      g_commaItem = static_cast<int>(i) - 3;
      return;
    }
  }
}
void Warn(const std::string& what, const std::string& note) { Say(what, "warning: " + note); }

std::string Quoted(const std::string& v) { return "\"" + v + "\""; }

// The name is copied into a string at once: getpwuid may reuse its storage at the next call, and
// DirectoryProblem asks for two users in one message. A user without a passwd entry is shown by
// number, as "uid 1234".
std::string UserName(uid_t uid) {
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return "uid " + std::to_string(uid);
}

// The directory that holds a file, as a name the FilePlace rule walks.
std::string DirectoryOf(const std::string& dosName) {
  const std::string parent = std::filesystem::path(dos::HostPath(dosName)).parent_path().string();
  // A file name without a directory part lies in the current directory, and an empty string would
  // not name that.
  return parent.empty() ? "." : parent;
}

// What is wrong with a directory the door reads from or writes in, or
// empty: reached by the link rule, a directory, writable, and by the
// configuration's rule the door's user's or root's, like every directory
// above it, and not writable by group or others unless sticky.
std::string DirectoryProblem(const std::string& dir) {
  try {
    const dos::FilePlace place(dir, dos::FilePlace::Last::Follow);
    struct stat st;
    if (!place.Stat(st)) return "does not exist: create it";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (!place.Writable()) return "is not writable for " + UserName(geteuid()) + ": give the door's user write access";
    if (!dos::TrustedOwner(st.st_uid)) {
      return "belongs to " + UserName(st.st_uid) + ", not to the door's user (" + UserName(geteuid()) +
             ") or root: another user could change what the door finds there; chown it";
    }
    // The rule of the files in it, from the directory itself upwards.
    const std::string why = dos::FilePlace(dir + "/.", dos::FilePlace::Last::Entry).DirectoryProblem();
    if (!why.empty()) return why.substr(why.find(": ") + 2) + "; the door refuses its files there";
  } catch (const dos::DosError& e) {
    return std::string(e.what()) + ": make the link as root or the door's user (chown -h)";
  }
  return {};
}

// A note for a directory that passes: shared ones let others add files.
std::string DirectoryNote(const std::string& dir) {
  struct stat st;
  if (stat(dos::HostPath(dir).c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) && (st.st_mode & S_ISVTX))
    return "shared (sticky): the door uses only its own files there and refuses another user's";
  return {};
}

void CheckDirectory(const std::string& role, const std::string& dir) {
  const std::string problem = DirectoryProblem(dir);
  if (problem.empty()) Ok(role + " " + Quoted(dir), DirectoryNote(dir));
  else Fault(role + " " + Quoted(dir), problem);
}

// A file the door reads and may rewrite: what is wrong with it, or empty.
// `rewritten`: the door replaces it (read-only or not a regular file is then
// a fault). `own`: a file of the door's own (VERIDIAL.NUM, its controls, the
// caller log), which another user's copy or an unsafe directory refuses.
std::string FileProblem(const std::string& name, bool rewritten, bool own = false) {
  try {
    const dos::FilePlace place(name, dos::FilePlace::Last::Follow);
    struct stat st;
    if (own) place.RequireSafeDirectory();
    if (!place.Stat(st)) return "not found";
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "is not a regular file (a device or FIFO): the door never replaces one";
    if (own) place.RequireOwnedByUs(st);
    if (rewritten) dos::RequireWritable(name);
  } catch (const dos::DosError& e) {
    return e.what();
  }
  return {};
}

bool EndsWithUpper(const std::string& name, const std::string& tail) {
  // Only the name is put into capitals, so `tail` must be given in capitals: "pcboard.sys" matches
  // "PCBOARD.SYS". The size test comes first because the unsigned subtraction would wrap round for
  // a name shorter than the tail.
  const std::string up = dos::UpperCase(name);
  return up.size() >= tail.size() && up.compare(up.size() - tail.size(), tail.size(), tail) == 0;
}

// The lines a text drop file needs for its reader.
int LinesNeeded(const std::string& type) {
  if (type == "DOORSYS") return 31;
  if (type == "WILDCAT") return 29;
  if (type == "RBBS") return 12;
  // Zero stands for a type without a line count to check; CheckDropFile then skips the count.
  return 0;
}

// Asked of paths the start-up or the item readers have already treated. A mark that is still
// there, in either case of letters, was not replaced by a node number.
bool HoldsNodeMark(const std::string& path) { return dos::UpperCase(path).find("%NODE%") != std::string::npos; }

// The command line's options, before the start-up reads them.
void CheckOptions(const DoorOptions& o) {
  if (o.hasNode) {
    if (NodeWordValid(o.node)) Ok("NODE=" + o.node);
    else Fault("NODE=" + o.node, "give the node number, one to four digits (NODE=1)");
  }
  if (o.hasDropFile && o.dropFile.empty()) Fault("DROP=", "give the drop file's path (DROP=/srv/bbs/node1/DOOR.SYS)");
  if (!o.dropType.empty()) Ok("option " + o.dropType, "the drop-file type");
  if (!o.telnet.empty() && TelnetSetting(o.telnet) < 0) {
    Fault("TELNET=" + o.telnet, "give Y (the caller's connection speaks telnet) or N (it is raw)");
  }
  if (!o.rest.empty()) Warn("options " + Quoted(o.rest), "not options of the door, ignored");
}

// The drop file and its type, after the start-up has read it (or failed to).
void CheckDropFile(const DoorOptions& o, bool readerFailed, const std::string& readerMessage) {
  const std::string what = std::string(o.hasDropFile ? "DROP=, the drop file" : "line 1, the drop file") + " " +
                           Quoted(S.DROPFILE);
  if (S.DROPTYPE == "LOCAL") {
    Ok("the drop file", "LOCAL: none is read, the sysop logs on at the keyboard");
    return;
  }
  if (HoldsNodeMark(S.DROPFILE)) {
    Fault(what, "holds %NODE%: give the node on the command line (NODE=1)");
    return;
  }
  if (readerFailed && readerMessage.find("gives no socket") != std::string::npos) return Fault(what, readerMessage);
  if (readerFailed) {
    Fault(what, readerMessage + ": give the path of the drop file the BBS writes for the door");
    return;
  }
  const std::string problem = FileProblem(S.DROPFILE, S.DROPTYPE != "DOOR32");
  if (!problem.empty()) {
    Fault(what, problem);
    return;
  }
  // The type: an option, or the name's ending; none of them reads the file
  // as a PCBOARD.SYS.
  const std::string type = S.DROPTYPE;
  if (o.dropType.empty() && type == "PCB14" && !EndsWithUpper(S.DROPFILE, "PCBOARD.SYS")) {
    Warn(what, "its name tells no type, so it is read as a PCBoard 14.x PCBOARD.SYS: give the type option if it is "
               "another (DOORSYS, WILDCAT, RBBS)");
    return;
  }
  const int needed = LinesNeeded(type);
  if (needed > 0) {
    const auto lines = dos::SplitLines(dos::ReadWholeFile(S.DROPFILE, 1 << 20)).size();
    if (static_cast<int>(lines) < needed) {
      Fault(what, "has " + std::to_string(lines) + " lines, a " + type + " drop file " + std::to_string(needed) +
                      ": the BBS must write the whole file");
      return;
    }
  }
  std::string detail = "type " + type + (o.dropType.empty() ? " from its name" : " from the option") + "; " +
                       S.USERNAME + ", level " + std::to_string(S.SECURITY);
  if (S.IsLocal()) detail += ", local";
  else if (com::ComStreamDevice(SessionDevice())) detail += ", over the caller's connection";
  else detail += ", COM" + dos::TrimLeft(dos::NumberText(S.COMNUM)) + " at " + std::to_string(S.BAUD) + " bit/s";
  Ok(what, detail);
}

// The configuration's lines 2 to 4: any text.
void CheckNames() {
  // Pointers to the session's own strings, so the values shown are those the start-up has just
  // read. An empty name warns but does not count as a fault.
  const std::pair<const char*, const std::string*> names[] = {
      {"line 2, the BBS's name", &S.BBSNAME},
      {"line 3, the sysop's first name", &S.SYSOPFIRST},
      {"line 4, the sysop's last name", &S.SYSOPLAST}};
  for (const auto& [what, value] : names) {
    if (value->empty()) Warn(what, "empty");
    else Ok(std::string(what) + " " + Quoted(*value));
  }
}

struct ItemSpec {
  // Worded to follow "item 4, " in the middle of a line. The position in kItems is the item number
  // less one, so a new item must go in at its place in the configuration.
  const char* what;
};
// What each item must hold, by number.
constexpr ItemSpec kItems[] = {
    {"the caller log's path"},
    {"the BBS type (GAP, WC3X or PCB14)"},
    {"the BBS directory"},
    {"the BBS's area code (three digits)"},
    {"the long-distance prefix"},
    {"Y or N: ask a caller inside the area whether the call is long distance"},
    {"Y or N: allow long distance (N refuses numbers outside the area)"},
    {"not used"},
    {"the level a caller must hold"},
    {"the level a verified caller gets"},
    {"WC3X: the text for line 12 of USERINFO.DAT"},
};

// `n` runs from 1 to 11, as kItems has no entry beyond. Item(4, "312") gives: item 4, the BBS's
// area code (three digits) "312".
std::string Item(int n, const std::string& value) {
  return "item " + std::to_string(n) + ", " + kItems[n - 1].what + " " + Quoted(value);
}
// The form without a value, for an item that is missing or not used.
std::string Item(int n) { return "item " + std::to_string(n) + ", " + kItems[n - 1].what; }

// An empty string is not a number here, which spares the callers a test of their own.
bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

void CheckCallerLog() {
  const std::string what = Item(1, S.LOGFILE);
  if (S.LOGFILE.empty()) return Fault(what, "give the caller log's path (CALLERS.LOG)");
  if (HoldsNodeMark(S.LOGFILE)) return Fault(what, "holds %NODE%: give the node on the command line (NODE=1)");
  const std::string problem = FileProblem(S.LOGFILE, false, true);
  const std::string dir = DirectoryProblem(DirectoryOf(S.LOGFILE));
  if (problem == "not found" || !dir.empty()) {
    if (dir.empty()) return Ok(what, "created at the first caller");
    return Fault(what, "its directory " + Quoted(DirectoryOf(S.LOGFILE)) + " " + dir);
  }
  if (!problem.empty()) return Fault(what, problem);
  try {
    const dos::FilePlace place(S.LOGFILE, dos::FilePlace::Last::Follow);
    if (!place.Writable()) return Fault(what, "cannot be appended to: give the door's user write access");
  } catch (const dos::DosError& e) {
    return Fault(what, e.what());
  }
  Ok(what);
}

// Items 1 to 8 as ReadFirstItems left them; `read` of them were there.
void CheckFirstItems(int read) {
  // Each item is judged only when `read` says it was taken, as the fields after that hold nothing
  // from this configuration. With `read` at 5, items 1 to 5 get their lines and item 6 is reported
  // missing at the end.
  if (read >= 1) CheckCallerLog();
  if (read >= 2) {
    // A warning and not a fault, because the door still serves such a BBS; it just raises no user
    // data there.
    if (KnownBbsType()) Ok(Item(2, S.BBSTYPE));
    else Warn(Item(2, S.BBSTYPE), UnknownBbsTypeNote() + " (GAP, WC3X and PCB14 are raised)");
  }
  if (read >= 3) {
    const std::string what = Item(3, S.BBSDIR);
    if (!KnownBbsType()) Ok(what, "not used by BBS type " + S.BBSTYPE);
    else if (HoldsNodeMark(S.BBSDIR)) Fault(what, "holds %NODE%: give the node on the command line (NODE=1)");
    else if (S.BBSTYPE == "PCB14") {
      // USERS is written in place: the directory itself is not written.
      try {
        const dos::FilePlace place(S.BBSDIR, dos::FilePlace::Last::Follow);
        struct stat st;
        if (!place.Stat(st) || !S_ISDIR(st.st_mode)) Fault(what, "is no directory: give the PCBoard directory of USERS");
        else Ok(what);
      } catch (const dos::DosError& e) {
        Fault(what, e.what());
      }
    } else {
      // The backup is a new file in this directory, so the directory itself must be writable,
      // unlike the PCB14 case above.
      const std::string problem = DirectoryProblem(S.BBSDIR);
      if (problem.empty()) Ok(what, std::string("door.sys and its backup ") + kDoorSysBackup + " are written there");
      else Fault(what, problem);
    }
  }
  if (read >= 4) {
    // "312" passes; "31" and "3l2" do not.
    if (S.LOCALAREA.size() == 3 && AllDigits(S.LOCALAREA)) Ok(Item(4, S.LOCALAREA));
    else Fault(Item(4, S.LOCALAREA), "give the BBS's own area code, three digits (312)");
  }
  if (read >= 5) {
    const std::string what = Item(5, S.LDPREFIX);
    // An empty prefix gets past this test, having no wrong character, and is judged by the next
    // one. That one waits for `read` to reach 7, because until item 7 is taken ALLOWLD does not
    // yet say whether a prefix is needed.
    if (S.LDPREFIX.find_first_not_of("0123456789*#,") != std::string::npos) {
      Fault(what, "holds what a modem does not dial: digits, * # and , only (1)");
    } else if (S.LDPREFIX.empty() && S.ALLOWLD != "N" && read >= 7) {
      Fault(what, "empty while long distance is allowed: give the prefix (1)");
    } else {
      Ok(what);
    }
  }
  // Items 6 and 7 keep their first character only (ReadFirstItems).
  if (read >= 6) {
    // An empty item 6 is accepted here, while an empty item 7 is a fault.
    if (S.ASKLD == "Y" || S.ASKLD == "N" || S.ASKLD.empty()) Ok(Item(6, S.ASKLD));
    else Fault(Item(6, S.ASKLD), "give Y or N");
  }
  if (read >= 7) {
    if (S.ALLOWLD == "Y" || S.ALLOWLD == "N") Ok(Item(7, S.ALLOWLD));
    else Fault(Item(7, S.ALLOWLD), "give Y or N");
  }
  if (read >= 8) Ok(Item(8));
  // `read` is at most 7 here, so the item named is between 1 and 8 and stays inside kItems.
  if (read < 8) Fault(Item(read + 1), "missing: the configuration ends before it; the door would end with error 62");
}

// The BBS type's user files, read as the start-up reads them (no backup is
// made). False when the caller's level is not known from them.
void CheckUserFiles(bool dropFileRead) {
  // Needs items 2 and 3, for the type and the directory BbsFile builds on. WC3X goes through both
  // USERINFO.DAT and door.sys, GAP through door.sys alone, PCB14 through USERS; for another type
  // nothing is looked at.
  if (S.BBSTYPE == "WC3X") {
    const std::string what = "USERINFO.DAT " + Quoted(dos::HostPath(BbsFile("USERINFO.DAT")));
    std::string problem = FileProblem(BbsFile("USERINFO.DAT"), true);
    if (problem.empty()) {
      try {
        ReadUserInfo();
      } catch (const dos::DosError& e) {
        // Running out of lines gets words of its own, since the bare error would not tell the
        // sysop how many lines are expected. Other errors keep their own text.
        problem = e.code() == dos::kInputPastEnd ? "has fewer than its 18 lines" : e.what();
      }
    }
    if (problem.empty()) Ok(what);
    else Fault(what, problem);
  }
  if (S.BBSTYPE == "GAP" || S.BBSTYPE == "WC3X") {
    const std::string what = "door.sys " + Quoted(dos::HostPath(BbsFile("door.sys")));
    std::string problem = FileProblem(BbsFile("door.sys"), true);
    if (problem.empty()) {
      try {
        ReadDoorLines();
      } catch (const dos::DosError& e) {
        problem = e.code() == dos::kInputPastEnd ? "has fewer than 31 lines: the BBS must write all of them"
                                                 : e.what();
      }
    }
    if (!problem.empty()) Fault(what, problem + (problem == "not found" ? ": give the directory of the BBS's door.sys in item 3" : ""));
    else if (A.SHORTDOORSYS) Ok(what, "31 lines: after a verification the door exit writes the drop file back");
    else Ok(what, "52 lines, level " + dos::TrimLeft(A.DOORLINES[14]));
  }
  if (S.BBSTYPE == "PCB14") {
    // Set before ReadUserRecord is called, as that call is given no path.
    A.USERFILE = BbsFile("USERS");
    const std::string what = "USERS " + Quoted(dos::HostPath(A.USERFILE));
    if (S.DROPTYPE == "LOCAL") return Fault(what, "not read: a local session has no PCBOARD.SYS, which BBS type PCB14 needs");
    if (!dropFileRead) return Fault(what, "not checked: the drop file could not be read");
    // A missing USERS is let through on purpose: ReadUserRecord then answers kNotFound, and the
    // message for that points to item 3.
    if (const std::string problem = FileProblem(A.USERFILE, false); !problem.empty() && problem != "not found") {
      return Fault(what, problem);
    }
    UserRefusal refused = UserRefusal::kNone;
    try {
      refused = ReadUserRecord();
    } catch (const dos::DosError& e) {
      return Fault(what, std::string(e.what()) + ": the drop file's record number must be one of USERS");
    }
    if (refused == UserRefusal::kNotFound) return Fault(what, "not found: give the PCBoard directory in item 3");
    if (refused == UserRefusal::kNotPcb14) {
      return Fault(what, "not read: the drop file is no PCBoard 14.x PCBOARD.SYS (type " + S.DROPTYPE +
                             "); BBS type PCB14 needs one");
    }
    try {
      // Tested after the record has been read, so a wrong directory or record number is reported
      // before a question of access rights.
      const dos::FilePlace place(A.USERFILE, dos::FilePlace::Last::Follow);
      if (!place.Writable()) return Fault(what, "is not writable: the caller's record is written in place");
    } catch (const dos::DosError& e) {
      return Fault(what, e.what());
    }
    Ok(what, "record " + dos::TrimLeft(dos::NumberText(S.USERRECNO)) + ", " + dos::TrimRight(S.USERRECNAME.str()) +
                 ", level " + std::to_string(S.SECURITY));
  }
}

// `read` counts from item 9 here: 1 means item 9 was taken, 2 item 10 as well, 3 item 11 too.
void CheckLevels(int read, bool levelKnown) {
  if (read >= 1) {
    const std::string what = Item(9, S.OLDLEVEL);
    // The level as a plain number would be written, to compare with what the configuration says.
    // "010" gives "10", differs and is a fault that proposes 10; "abc" gives an empty text and the
    // general example is proposed instead.
    const std::string plain = AllDigits(S.OLDLEVEL) ? dos::TrimLeft(dos::NumberText(dos::NumericValue(S.OLDLEVEL)))
                                                    : std::string();
    if (S.OLDLEVEL.empty()) {
      Fault(what, "empty: give the level of the callers to verify (10)");
    } else if (plain != S.OLDLEVEL) {
      Fault(what, "compared as text with the caller's level, which is written as a plain number: write " +
                      (plain.empty() ? std::string("a level such as 10") : plain));
    } else if (levelKnown && S.OLDLEVEL != A.DOORLINE15 && S.OLDLEVEL != A.CURLEVEL) {
      Ok(what, "the caller in the drop file holds level " + A.CURLEVEL + " and would go back to the BBS");
    } else {
      Ok(what);
    }
  }
  if (read >= 2) {
    const std::string what = Item(10, S.NEWLEVEL);
    const double v = dos::NumericValue(S.NEWLEVEL);
    // The highest level accepted is 255 for PCB14 and 32767 for the other types.
    const double top = S.BBSTYPE == "PCB14" ? 255 : 32767;
    // The last comparison writes the value back as text, which catches what the numeric tests let
    // by: "020" has the value 20 but differs from "20". "20.5" already fails the floor test, and
    // blanks around the number are allowed.
    if (S.NEWLEVEL.empty() || v < 0 || v > top || v != std::floor(v) ||
        dos::TrimLeft(dos::NumberText(v)) != dos::TrimLeft(dos::TrimRight(S.NEWLEVEL))) {
      Fault(what, "give a whole number from 0 to " + dos::TrimLeft(dos::NumberText(top)) + " (20)");
    } else {
      Ok(what);
    }
  }
  if (read >= 3) Ok(Item(11, S.WCLEVEL));
  const int wanted = S.BBSTYPE == "WC3X" ? 3 : 2;
  // Item 11 is wanted for WC3X alone. With two level items read, WC3X gets "item 11, missing" and
  // any other type gets no line here.
  if (read < wanted) Fault(Item(9 + read), "missing: the configuration ends before it; the door would end with error 62");
}

void CheckDisplayFiles() {
  for (const char* name : {"WELCOME", "NOCALL", "goodbye"}) {
    const std::string problem = FileProblem(name, false);
    // Two tests, because FileProblem may find nothing wrong with a file that FileExists still does
    // not accept; the fault then reads "cannot be read".
    if (problem.empty() && dos::FileExists(name)) {
      Ok(std::string("display file ") + name);
    } else {
      Fault(std::string("display file ") + name,
            (problem.empty() ? std::string("cannot be read") : problem) +
                " in the door's directory: callers would see \"File not found - Please report to sysop!\"; copy "
                "the sample from share/veridial");
    }
  }
  // These two are optional, so "not found" is reported as ok, unlike in the loop above.
  for (const char* name : {"WELCOMEG.", "NOCALLG."}) {
    const std::string problem = FileProblem(name, false);
    if (problem == "not found") {
      Ok(std::string("display file ") + name, "none: ANSI callers see the plain one");
    } else if (problem.empty()) {
      Ok(std::string("display file ") + name);
    } else {
      Fault(std::string("display file ") + name, problem);
    }
  }
}

void CheckNumbers() {
  const std::string what = std::string("the verified numbers ") + kNumbersFile;
  const std::string problem = FileProblem(kNumbersFile, false, true);
  if (problem == "not found") return Ok(what, "none yet: created at the first search");
  if (!problem.empty()) return Fault(what, problem);
  std::string layout;
  try {
    layout = NumbersFileProblem();
  } catch (const dos::DosError& e) {
    layout = e.what();
  }
  if (layout.empty()) Ok(what);
  else Fault(what, layout);
}

void CheckDialing() {
  // Bad settings end the check here, since DialText does not test them and would show examples
  // built on them.
  const std::string bad = CheckDialSettings();
  if (!bad.empty()) return Fault("dial settings", bad);
  // Examples through the door's own dial text.
  const std::string area = S.AREACODE, prefix = S.PREFIX, suffix = S.SUFFIX;
  // The session's number is borrowed for the examples and put back below, so DialText can be used
  // as it is.
  S.AREACODE = S.LOCALAREA;
  S.PREFIX = "555";
  S.SUFFIX = "0123";
  // With an empty flag the area code alone decides what is long distance. For area 312 and prefix
  // 1 the examples are 555-0123 and 1-213-555_0123; with VERIDIAL_LOCAL_DIGITS at 10 the local one
  // becomes 312-555-0123. VERIDIAL_DIAL_PREFIX, when set, stands in front of both.
  const std::string local = DialText("");
  // The far area must differ from the BBS's own, or the second example would come out as a local
  // number. A BBS in 213 therefore gets 312.
  S.AREACODE = S.LOCALAREA == "213" ? "312" : "213";
  const std::string far = DialText("");
  S.AREACODE = area, S.PREFIX = prefix, S.SUFFIX = suffix;
  Ok("dial settings", "a local number is dialled ATDT" + local + ", a long-distance one ATDT" + far);
}

// What came from the port within `seconds`, or until a result code.
std::string ModemAnswer(int port, double seconds) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int err = 0;
    // Pieces are added up and the whole text is searched each time, because "OK" may arrive split
    // over two reads.
    got += com::ComRead(port, com::kMaxRead, err);
    for (const char* result : {"OK", "ERROR"}) {
      // A result code counts when it is a line of its own: between line ends, at the very start,
      // or between bare carriage returns. "ATZ\r\r\nOK\r\n" matches the first form, while an "OK"
      // inside other text does not stop the wait.
      if (got.find(std::string("\r\n") + result + "\r\n") != std::string::npos ||
          got.find(std::string(result) + "\r\n") == 0 || got.find(std::string("\r") + result + "\r") != std::string::npos)
        return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || dos::HangupRequested()) return got;
    // The hang-up descriptor is watched with the port, so a signal wakes the wait at once. One
    // millisecond is added to the time-out because the cast above drops the fraction, and poll
    // would otherwise return just short of the deadline.
    pollfd p[2] = {{com::ComEventFd(port), POLLIN, 0}, {dos::HangupFd(), POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(left.count()) + 1);
  }
}

// The answer's lines without the echo of the command, joined by " / ".
std::string AnswerLines(const std::string& raw, const std::string& command) {
  std::string out, line;
  // The added carriage return closes a last line that came without one. "ATZ\r\r\nOK\r\n" with the
  // command "ATZ" gives "OK"; two lines "A" and "OK" give "A / OK".
  for (char c : raw + "\r") {
    if (c == '\r' || c == '\n') {
      if (!line.empty() && line != command) out += (out.empty() ? "" : " / ") + line;
      // Other control characters are dropped. The cast keeps bytes from 128 up, which would count
      // as negative where char is signed.
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 32) {
      line += c;
    }
  }
  return out;
}

// What to do about a port that would not open, by the cause the driver saw.
std::string PortAdvice(int port, const std::string& setting) {
  const std::string why = com::ComLastError(port);
  if (why.empty()) return "";  // the rate: its line says what to give
  if (why.find("cannot connect") != std::string::npos)
    return ": nothing answers at that address; start the network serial server there, or give its address in " + setting;
  if (why.find("No such file") != std::string::npos) return ": give the modem's device in " + setting;
  if (why.find("lock") != std::string::npos) return ": end the program that holds the port, or give another device in " + setting;
  if (why.find("ermission") != std::string::npos)
    return ": give the door's user read and write access to the device (the dialout group)";
  return ": check the device " + setting + " names";
}

// Opens the line as the door would (its lock taken and released), says what
// its modem lines show and, `withModem`, what the modem answers to ATZ.
// `what` names it, `port` is the session's port number.
void CheckLine(const std::string& what, const std::string& device, int port, int32_t baud, bool withModem,
               bool dialOut, bool withPort) {
  const std::string atz = std::string(dialOut ? "the dial-out modem's" : "the modem's") + " answer to ATZ";
  // A live call must not be taken: a network port is connected to only when
  // the sysop asks, and a line in use is not opened at all.
  if (com::ComNetworkDevice(device) && !withPort) {
    Ok(what, "not opened: a network port is opened only with --check-port, as its server may drop the "
             "connection it has (the BBS's, a call on it) for the check's");
    if (withModem) Warn(atz, "not asked: the port was not opened (--check-port)");
    return;
  }
  if (const std::string busy = com::ComDeviceInUse(device); !busy.empty()) {
    Warn(what, busy + ": not opened, so that a call on it is not disturbed; check it while the line is free");
    if (withModem) Warn(atz, "not asked: the line is in use");
    return;
  }
  S.BAUD = baud;
  try {
    if (dialOut) OpenCheckedDialOut();
    else OpenCheckedPort();
  } catch (const dos::ProgramEnd&) {
    S.BAUD = 1;
    const std::string setting = dialOut ? std::string("DIALOUT=") : PortSetting().substr(0, PortSetting().find(' '));
    return Fault(what, TakeCaptured() + PortAdvice(port, setting));
  }
  const std::string note = com::ComLastError(port);
  int dcd, ri, dsr, cts, d1, d2, d3, d4, err = 0;
  com::ComModemStatus(port, dcd, ri, dsr, cts, d1, d2, d3, d4, err);
  const std::string lines = std::string("DCD ") + (dcd ? "on" : "off") + ", CTS " + (cts ? "on" : "off") +
                            ", DSR " + (dsr ? "on" : "off");
  std::string modem;
  if (withModem && !dcd) {
    com::ComSend(port, "ATZ\r", err);
    modem = AnswerLines(ModemAnswer(port, 5), "ATZ");
  }
  com::ComClose(port, err);
  S.BAUD = 1;
  std::string opened = "opened at " + std::to_string(S.LOCKEDRATE != 0 ? S.LOCKEDRATE : baud) + " bit/s";
  if (device.starts_with("rfc2217://")) opened += " over the network (no lock file)";
  else if (note.empty()) opened += ", its lock taken and released";
  opened += "; " + lines;
  if (!cts) {
    Fault(what, opened + ": the door sends nothing while CTS is off; check the modem is on and the cable carries CTS");
  } else if (!note.empty()) {
    Warn(what, opened + "; " + note);
  } else if (dcd) {
    // A caller online on this line raises DCD too: the check cannot tell.
    Warn(what, opened + ": DCD is on: a call is up on this line, or the modem holds DCD without one (set it to AT&C1, "
                        "DCD follows the carrier)");
  } else if (!dsr) {
    Warn(what, opened + ": DSR is off; is the modem on?");
  } else {
    Ok(what, opened);
  }
  if (!withModem) return;
  if (dcd) Fault(atz, "not asked: DCD is on, ATZ would go into a call");
  else if (modem.empty()) Fault(atz, "none within 5 seconds: check the modem is on and set to this rate");
  else if (modem.size() >= 2 && modem.compare(modem.size() - 2, 2, "OK") == 0) Ok(atz + " " + Quoted(modem));
  else Fault(atz + " " + Quoted(modem), "the modem did not say OK: check its stored profile (AT&W)");
}

// The caller's connection of a socket or standard-I/O road: the BBS hands
// it to the door at run time (or, tcp:, listens for the door then), so the
// check only says what it will be.
void CheckConnection(const DoorOptions& o, const std::string& device) {
  const std::string name = device.substr(0, device.find(','));
  const std::string what = o.port.empty() ? "the caller's connection, DOOR32.SYS's socket " + Quoted(name)
                                          : "the caller's connection PORT=" + o.port;
  std::string how;
  if (name == "stdio") how = "the caller on standard input and output";
  else if (name.starts_with("fd:")) how = "the socket the BBS hands the door as descriptor " + name.substr(3);
  else how = "a connection the door makes to " + name.substr(4) + ", the BBS's door socket";
  const int telnet = TelnetSetting(o.telnet);
  std::string speaks;
  if (telnet == 1) speaks = "telnet (TELNET=" + o.telnet + ")";
  else if (telnet == 0) speaks = "raw (TELNET=" + o.telnet + ")";
  else if (name.starts_with("tcp:")) speaks = "raw: the BBS has decoded telnet already";
  else speaks = "telnet on a socket or pipe, raw on a terminal";
  Ok(what, "it comes from the BBS at run time: " + how + "; spoken " + speaks);
}

void CheckDialOut(int port, int32_t baud, bool withModem, bool withPort) {
  const std::string dialOut = DialOutDevice();
  if (dialOut.empty()) {
    return Fault("DIALOUT=", "none: no number can be called back over the caller's connection, so every caller is "
                             "told so; give the dial-out modem's line (DIALOUT=/dev/ttyS1 or rfc2217://host:port)");
  }
  if (com::ComStreamDevice(dialOut)) {
    return Fault("DIALOUT=" + dialOut, "a connection cannot dial: give a modem's line (a tty or rfc2217://host:port)");
  }
  CheckLine("the dial-out line DIALOUT=" + dialOut, dialOut, port, baud, withModem, true, withPort);
}

void CheckPort(const DoorOptions& o, bool sessionLocal, int32_t baud, bool withModem, bool withPort) {
  if (sessionLocal) return Ok("the port", "none: the session is local");
  const int port = static_cast<int>(std::lround(S.COMNUM));
  const std::string session = SessionDevice();
  if (com::ComStreamDevice(session)) {
    CheckConnection(o, session);
    return CheckDialOut(port, baud, withModem, withPort);
  }
  if (!o.telnet.empty()) Warn("TELNET=" + o.telnet, "not used: the caller's line is no connection");
  if (!o.dialOut.empty()) Warn("DIALOUT=" + o.dialOut, "not used: the callback goes out on the caller's own line");
  const std::string name = "COM" + std::to_string(port);
  const std::string device = PortDevice();
  CheckLine("the port " + name + " " + Quoted(device) + " from " + PortSetting(), device, port, baud, withModem, false, withPort);
}

// The never-call list as a session reads it: each line it would leave out
// (and so dial the number the sysop meant), one by one.
void CheckNeverCallLines() {
  std::string file;
  long entries = 0, leftOut = 0;
  const auto what = [&file] { return (S.NEVERFILE.empty() ? "the never-call list " : "NEVER=") + file; };
  try {
    const bool present = CheckNeverCallList(file, entries, [&](long line, const std::string& shown) {
      ++leftOut;
      Fault("the never-call list " + file + " line " + std::to_string(line) + " " + shown,
            "is no number, area code, exchange or pattern: the door leaves it out and dials what it meant; write "
            "3125550123, 1-312-555-0123, 312-555 or 312 (an x for any digit), a description after a blank");
    });
    if (!present) return Ok(what(), "none: no number is refused by a list");
  } catch (const dos::DosError& e) {
    if (e.code() == dos::kFileNotFound) return Fault(what(), "not found: the door dials no number past a list it cannot read");
    return Fault(what(), e.what());
  }
  const std::string held = std::to_string(entries) + (entries == 1 ? " entry" : " entries");
  if (leftOut == 0) Ok(what(), held);
  else Say(what(), held + "; " + std::to_string(leftOut) + " left out, each named above");
}

// The sysop's controls as a session uses them.
void CheckControls() {
  // Each setting on its own: the door's own test names the first it finds.
  const std::string maxDials = S.MAXDIALS, quiet = S.QUIETHOURS;
  S.QUIETHOURS.clear();
  const std::string dialsBad = CheckControlSettings();
  S.QUIETHOURS = quiet;
  S.MAXDIALS.clear();
  const std::string quietBad = CheckControlSettings();
  S.MAXDIALS = maxDials;
  if (!maxDials.empty()) {
    if (dialsBad.empty()) Ok("MAXDIALS=" + maxDials, "a number is dialled at most " + maxDials + " times in 24 hours");
    else Fault("MAXDIALS=" + maxDials, dialsBad);
    if (const std::string dial = FileProblem("VERIDIAL.DIA", true, true); !dial.empty() && dial != "not found")
      Fault("the dial file VERIDIAL.DIA", dial);
  }
  if (!quiet.empty()) {
    if (quietBad.empty()) Ok("QUIET=" + quiet, "no callback in these hours");
    else Fault("QUIET=" + quiet, quietBad);
  }
  CheckNeverCallLines();

  std::string refusals = S.REFUSALFILE;
  if (refusals.empty() && FileProblem("VERIDIAL.LOG", false) != "not found") refusals = "VERIDIAL.LOG";
  if (refusals.empty()) return Ok("the refusal log", "none: REFUSALS= or a VERIDIAL.LOG of the sysop's turns it on");
  const std::string what = (S.REFUSALFILE.empty() ? "the refusal log " : "REFUSALS=") + refusals;
  const std::string problem = FileProblem(refusals, false, true);
  if (problem == "not found") {
    const std::string dir = DirectoryProblem(DirectoryOf(refusals));
    if (dir.empty()) return Ok(what, "created at the first refusal");
    return Fault(what, "its directory " + Quoted(DirectoryOf(refusals)) + " " + dir);
  }
  if (!problem.empty()) return Fault(what, problem);
  try {
    if (!dos::FilePlace(refusals, dos::FilePlace::Last::Follow).Writable())
      return Fault(what, "cannot be appended to: give the door's user write access");
  } catch (const dos::DosError& e) {
    return Fault(what, e.what());
  }
  Ok(what);
}

// Where a program of ONVERIFY= is found: the path, or empty.
std::string FindProgram(const std::string& program) {
  const auto executable = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, colon - at);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (executable(candidate)) return candidate;
    at = colon + 1;
  }
  return {};
}

void CheckVerifyCommand(const DoorOptions& o) {
  if (!o.hasOnVerify) return;
  const std::string what = "ONVERIFY=" + o.onVerify;
  const std::string bad = CheckVerifyHook(o.onVerify);
  if (!bad.empty()) return Fault(what, bad);
  std::string why;
  const std::vector<std::string> words = VerifyHookWords(o.onVerify, why);
  const std::string found = FindProgram(words[0]);
  if (found.empty()) {
    return Fault(what, "the program " + Quoted(words[0]) + " is not found or cannot be run (PATH=" +
                           (std::getenv("PATH") ? std::getenv("PATH") : "") + ")");
  }
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  std::string detail = "runs " + found + ", at most " + std::to_string(kVerifyHookSeconds) + " seconds";
  if (!S.USERNAME.empty()) detail += "; for this drop file's caller: " + line;
  if (!why.empty()) detail += " (not run for this caller: " + why + ")";
  Ok(what, detail);
}

}  // namespace

int CheckDoor(bool withModem, bool withPort) {
  g_faults = 0;
  SetFailureSink(Capture);
  SetCheckMode(true);
  Say("checked as", UserName(geteuid()) + " (run the check as the user the BBS runs the door as)");

  bool ended = false;
  try {
    StartDoor();
  } catch (const dos::ProgramEnd&) {
    ended = true;
  }
  const DoorOptions& o = StartOptions();
  std::string message = TakeCaptured();
  if (!ConfigFile().IsOpen()) {
    Fault("the configuration file" + (o.configName.empty() ? std::string() : " " + Quoted(o.configName)),
          message.empty() ? "cannot be read" : message);
    SetFailureSink(nullptr);
    SetCheckMode(false);
    Say("result", "1 to change");
    return 1;
  }
  Ok("the configuration file " + Quoted(o.configName));
  if (ConfigHadByteOrderMark()) {
    Warn("the configuration file " + Quoted(o.configName),
         "begins with a UTF-8 byte-order mark (an editor's), which the door skips: save it without one");
  }
  FindSplittingComma(o.configName);
  CheckOptions(o);
  // An option the start-up refused ends it before the drop file.
  const bool optionsBad = (o.hasNode && !NodeWordValid(o.node)) || (o.hasDropFile && o.dropFile.empty()) ||
                          (!o.telnet.empty() && TelnetSetting(o.telnet) < 0);
  if (!optionsBad) CheckDropFile(o, ended, message);
  const bool dropFileRead = !ended && S.DROPTYPE != "LOCAL";
  CheckNames();
  // From here on nothing reaches a port: output stays on the screen in memory.
  const bool sessionLocal = !dropFileRead || S.IsLocal();
  const int32_t baud = S.BAUD;
  S.BAUD = 1;

  int read = 0;
  try {
    ReadFirstItems(read);
  } catch (const dos::DosError&) {
  }
  CheckFirstItems(read);
  bool levelKnown = false;
  if (read == 8) {
    CheckUserFiles(dropFileRead);
    A.DOORLINE15 = A.DOORLINES.size() >= 15 ? dos::TrimLeft(A.DOORLINES[14]) : std::string();
    A.CURLEVEL = dos::TrimLeft(dos::NumberText(S.SECURITY));
    levelKnown = dropFileRead;
    int levels = 0;
    try {
      ReadLevelItems(levels);
    } catch (const dos::DosError&) {
    }
    CheckLevels(levels, levelKnown);
  }
  ConfigFile().Close();
  TakeCaptured();

  const std::string here = std::filesystem::current_path().string();
  CheckDirectory("the door's directory, for VERIDIAL.NUM, VERIDIAL.NEV, .DIA, .LOG and WK40.BSV,", here);
  // The sysop's own places for the refusal log and the never-call list.
  for (const auto& [role, file] : {std::pair<const char*, const std::string*>{"REFUSALS=, the refusal log's directory,", &S.REFUSALFILE},
                                   {"NEVER=, the never-call list's directory,", &S.NEVERFILE}}) {
    if (file->empty()) continue;
    const std::string dir = DirectoryOf(*file);
    std::error_code ec;
    if (std::filesystem::weakly_canonical(dos::HostPath(dir), ec) != std::filesystem::weakly_canonical(here, ec))
      CheckDirectory(role, dir);
  }
  // DOOR32.SYS is never written back.
  if (dropFileRead && !HoldsNodeMark(S.DROPFILE) && S.DROPTYPE != "DOOR32") {
    CheckDirectory("the drop file's directory, for its write-back,", DirectoryOf(S.DROPFILE));
  }
  CheckDisplayFiles();
  CheckNumbers();
  CheckDialing();
  CheckControls();
  CheckVerifyCommand(o);
  CheckPort(o, sessionLocal, baud, withModem, withPort);
  TakeCaptured();
  if (dos::HangupRequested()) Fault("the check", "cut short by a signal: run it again");
  SetFailureSink(nullptr);
  SetCheckMode(false);
  Say("result", g_faults == 0 ? "all is well" : std::to_string(g_faults) + " to change");
  return g_faults == 0 ? 0 : 1;
}
