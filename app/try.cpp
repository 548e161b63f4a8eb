// veridial --try: the sysop tries the door. A local session runs on copies
// of everything it would write (the BBS's user data, the caller log, the
// door's own files, the drop file, the sysop's control files) in a private
// directory; at the end it shows what would have changed, file by file and
// line by line, and removes the copies. The BBS's files are only read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "driver/platform/names.h"
#include "driver/platform/places.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "framework/door.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace {

// One file the session may write: where it is, and where its copy is.
struct Copied {
  std::string role;  // what the sysop knows it as
  fs::path original, copy;
  bool existed = false;
};

struct TryState {
  bool active = false;
  fs::path root;      // the private directory
  fs::path startDir;  // the door's directory the sysop ran it in
  std::vector<Copied> files;
  std::string dropFile, neverFile, refusalFile;  // the copies the start-ups name
  std::vector<std::string> notDone;               // what only the report tells
};

TryState g_try;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A regular file is copied with its owner and mode, and a link of another
// user as a link of that user (to the same place): the session's rules for
// files of another user, and for links, then meet the copy as they would
// meet the original. A link of root's or the door's user is followed;
// anything else is not the door's to read.
bool CopyRegular(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return false;
  std::error_code ec;
  if (S_ISLNK(st.st_mode) && !dos::TrustedOwner(st.st_uid)) {
    fs::path target = fs::read_symlink(from, ec);
    if (ec) return false;
    if (target.is_relative()) target = from.parent_path() / target;
    fs::create_symlink(target, to, ec);
    return !ec && ::lchown(to.c_str(), st.st_uid, st.st_gid) == 0;
  }
  if (!fs::is_regular_file(from, ec) || ::stat(from.c_str(), &st) != 0) return false;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) { /* a user's own try: the copy stays theirs */ }
    ::chmod(to.c_str(), st.st_mode & 07777);
  }
  return true;
}

// The host path of a name as the door reads it, made absolute against the
// directory the sysop started in.
fs::path HostOf(const std::string& dosName) {
  fs::path p = dos::HostPath(dosName);
  if (p.is_relative()) p = g_try.startDir / p;
  return p.lexically_normal();
}

// Copies one file into `dir` of the private directory under its own name
// and returns the copy's path (the copy stands for it whether or not the
// original exists: a file the session creates is created there).
std::string CopyInto(const std::string& role, const std::string& dosName, const std::string& dir) {
  if (dosName.empty()) return dosName;
  const fs::path original = HostOf(dosName);
  const fs::path where = g_try.root / dir;
  fs::create_directories(where);
  const fs::path copy = where / original.filename();
  Copied c{role, original, copy, CopyRegular(original, copy)};
  g_try.files.push_back(c);
  return copy.string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string& l : dos::SplitLines(text)) lines.push_back(dos::Printable(l));
  return lines;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

constexpr int kShownPerFile = 20;

// What changed between two forms of a file, one line per change.
std::vector<std::string> Changes(const std::string& before, const std::string& after) {
  std::vector<std::string> out;
  if (before.find('\0') != std::string::npos || after.find('\0') != std::string::npos) {
    // A record file (PCBoard's USERS): where its bytes changed.
    std::size_t first = 0;
    while (first < before.size() && first < after.size() && before[first] == after[first]) ++first;
    std::size_t last = std::max(before.size(), after.size());
    while (last > first && last <= before.size() && last <= after.size() && before[last - 1] == after[last - 1])
      --last;
    out.push_back("bytes " + std::to_string(first) + " to " + std::to_string(last - 1) + " changed (" +
                  std::to_string(before.size()) + " bytes before, " + std::to_string(after.size()) + " after)");
    return out;
  }
  const std::vector<std::string> a = Lines(before), b = Lines(after);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) out.push_back("line " + std::to_string(i + 1) + ": " + Quote(a[i]) + " -> " + Quote(b[i]));
  for (std::size_t i = common; i < b.size(); ++i) out.push_back("line " + std::to_string(i + 1) + " added: " + b[i]);
  for (std::size_t i = common; i < a.size(); ++i) out.push_back("line " + std::to_string(i + 1) + " removed: " + a[i]);
  if (out.empty()) out.push_back("its line ends changed");
  return out;
}

// False when there was nothing to report.
bool Report() {
  if (g_try.files.empty()) return false;  // the session ended before it named its files
  std::printf("\nWhat the session would have changed (only the copies were written):\n");
  int changed = 0;
  for (const Copied& c : g_try.files) {
    std::error_code ec;
    const bool now = fs::is_regular_file(c.copy, ec);
    const std::string head = "  " + c.original.string() + (c.role.empty() ? "" : " (" + c.role + ")");
    if (!c.existed && !now) continue;
    if (c.existed && !now) {
      std::printf("%s: would be removed\n", head.c_str());
      ++changed;
      continue;
    }
    const std::string before = c.existed ? ReadAll(c.original) : std::string();
    const std::string after = ReadAll(c.copy);
    if (c.existed && before == after) continue;
    ++changed;
    std::printf("%s: %s\n", head.c_str(), c.existed ? "would change" : "would be created");
    const std::vector<std::string> lines = Changes(before, after);
    for (std::size_t i = 0; i < lines.size() && i < kShownPerFile; ++i) std::printf("      %s\n", lines[i].c_str());
    if (lines.size() > kShownPerFile) std::printf("      ... and %zu more\n", lines.size() - kShownPerFile);
  }
  if (changed == 0) std::printf("  nothing\n");
  for (const std::string& what : g_try.notDone) std::printf("Not done in the try-out: %s\n", what.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

bool TryingOut() { return g_try.active; }

void NoteNotDoneInTryOut(std::string what) { g_try.notDone.push_back(std::move(what)); }

namespace {

// Every start-up of the session (the callback's second one too) reads the
// configuration and the command line again: the files they name are the
// copies, made at the first start-up.
void AfterStart() {
  if (g_try.dropFile.empty()) {
    g_try.dropFile = CopyInto("the drop file", S.DROPFILE, "drop");
    if (!S.NEVERFILE.empty()) g_try.neverFile = CopyInto("the never-call list", S.NEVERFILE, "never");
    if (!S.REFUSALFILE.empty()) g_try.refusalFile = CopyInto("the refusal log", S.REFUSALFILE, "refusals");
  }
  S.DROPFILE = g_try.dropFile;
  if (!g_try.neverFile.empty()) S.NEVERFILE = g_try.neverFile;
  if (!g_try.refusalFile.empty()) S.REFUSALFILE = g_try.refusalFile;
}

}  // namespace

void UseCopies() {
  if (!g_try.active) return;
  S.LOGFILE = CopyInto("the caller log", S.LOGFILE, "log");
  // The BBS's user files, each under its own name (found ignoring case as
  // the door finds them); the directory's other files are not the door's.
  const std::string bbs = S.BBSDIR;
  const fs::path bbsCopy = g_try.root / "bbs";
  fs::create_directories(bbsCopy);
  for (const char* name : {"door.sys", kDoorSysBackup, "USERINFO.DAT", "USERS"}) {
    const fs::path original = HostOf(bbs + "\\" + name);
    const fs::path copy = bbsCopy / original.filename();
    g_try.files.push_back({std::string("the BBS's ") + name, original, copy, CopyRegular(original, copy)});
  }
  S.BBSDIR = bbsCopy.string();
  // The door's own directory: VERIDIAL.NUM, the display files, the controls'
  // default files. Every regular file of it is copied; the session runs there.
  const fs::path door = g_try.root / "door";
  fs::create_directories(door);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(g_try.startDir, ec)) {
    const fs::path copy = door / e.path().filename();
    if (CopyRegular(e.path(), copy)) g_try.files.push_back({"", e.path(), copy, true});
  }
  // The files the session may create there are compared at the end too.
  for (const char* name : {kNumbersFile, "VERIDIAL.DIA", "VERIDIAL.LOG", "WK40.BSV"}) {
    bool known = false;
    for (const Copied& c : g_try.files) known = known || (c.copy.parent_path() == door && dos::SameName(c.copy.filename().string(), name));
    if (!known) g_try.files.push_back({"", g_try.startDir / name, door / name, false});
  }
  if (::chdir(door.c_str()) != 0) dos::EndProgram();
}

int TryDoor() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veridial-try-XXXXXX";
  // mkdtemp makes it 0700: the copies hold the callers' data.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "veridial --try: no private directory %s: %s\n", pattern.c_str(), std::strerror(errno));
    return 1;
  }
  g_try.root = pattern;
  g_try.startDir = fs::current_path();
  g_try.active = true;
  SetTryOut(AfterStart);
  dos::RunProgram([] { DoorMain(); });
  std::error_code ec;
  fs::current_path(g_try.startDir, ec);
  const bool reported = Report();
  fs::remove_all(g_try.root, ec);
  // Said once done, so whoever reads it finds them gone.
  if (reported) {
    if (ec)
      std::printf("The copies in %s could not all be removed: %s\n", g_try.root.string().c_str(), ec.message().c_str());
    else
      std::printf("The copies in %s are removed.\n", g_try.root.string().c_str());
    std::fflush(stdout);
  }
  return 0;
}
