// Door start-up: the local windows, the command line, the configuration
// file's framework lines, the drop-file type and its reader; and the exit.
#include "framework/door.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <sys/stat.h>

#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/text.h"
#include "driver/platform/program.h"
#include "driver/platform/records.h"
#include "driver/platform/strings.h"
#include "driver/platform/unique_fd.h"
#include "driver/serial/serial.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "framework/dropfiles_internal.h"
#include "session/session.h"
#include "session/text.h"
#include "sessionio/colors.h"
#include "sessionio/ending.h"
#include "sessionio/output.h"

namespace {

std::string g_commandLine;
dos::TextFile g_config;
DoorOptions g_started;  // the command line as the last start-up read it
bool g_checkMode = false;
std::string g_checkIrq, g_checkAddr;  // OpenComPort's words in check mode
std::string g_dropFileDevice;  // DOOR32.SYS comm type 2
bool g_onDialOut = false;
bool g_dropFileTakenAlong = false;  // ReleaseConnection: the copy serves every type
void (*g_tryOut)() = nullptr;  // --try: what each start-up ends with
bool g_configBom = false;
DropFileCopy g_firstDropFile;  // a session's own: emptied with the record
const bool g_copyReset = (OnSessionReset([] {
                            g_firstDropFile = {};
                            g_dropFileTakenAlong = false;
                          }),
                          true);
// Where a start-up is: what a new call's start-up that ended there could
// not do.
enum class Step { kConfiguration, kDropFile, kPort };
Step g_step = Step::kConfiguration;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A start-up failure: local screen only, then the end of the program.
[[noreturn]] void StartupFailure(std::string_view message, bool withUsage) {
  ShowFailure(message);
  if (withUsage) {
    LocalColor(14, 0);
    LocalPrint("Example: DOOR DOORCONF.CFG        (for local or remote use)", 1);
    LocalPrint("         DOOR DOORCONF.CFG LOCAL  (for local mode use)", 1);
    LocalPrint("veridial --help lists every option and setting.", 1);
  }
  dos::EndProgram();
}

// A configuration file that another user could have written: the sysop's
// screen and standard error say why and what mends it; nothing is written.
[[noreturn]] void RefuseConfiguration(std::string_view word, const std::string& why) {
  const std::string head = "Configuration file ( " + std::string(word) + " ) refused: another user could have put it there.";
  // Both lines go to standard error as well, once the console's screen has
  // ended, below it.
  ShowFailure(head);
  ShowFailure(why);
  dos::EndProgram();
}

// Finds a word option such as "IRQ=": removes it from `rest` up to and
// including the next blank and returns the word without the blank.
bool TakeWord(std::string& rest, std::string_view option, std::string& word) {
  const auto at = rest.find(option);
  if (at == std::string::npos) return false;
  const auto blank = rest.find(' ', at);
  const std::size_t end = blank == std::string::npos ? rest.size() : blank;
  word = rest.substr(at, end - at);
  rest = CutText(rest, static_cast<int>(at) + 1, static_cast<int>(end) + 1);
  return true;
}

// Finds a value option such as "NEVER=": removes it from `rest` and `typed`
// (the same line before upper-casing, byte for byte in step with it) up to
// and including the next blank, and returns the value as typed.
std::string TakeValue(std::string& rest, std::string& typed, std::string_view option) {
  const auto at = rest.find(option);
  if (at == std::string::npos) return {};
  const auto blank = rest.find(' ', at);
  const std::size_t end = blank == std::string::npos ? rest.size() : blank;
  std::string value = typed.substr(at + option.size(), end - at - option.size());
  rest = CutText(rest, static_cast<int>(at) + 1, static_cast<int>(end) + 1);
  typed = CutText(typed, static_cast<int>(at) + 1, static_cast<int>(end) + 1);
  return value;
}

// Finds a plain option and removes its letters.
bool TakeOption(std::string& rest, std::string_view option) {
  const auto at = rest.find(option);
  if (at == std::string::npos) return false;
  rest = CutText(rest, static_cast<int>(at) + 1, static_cast<int>(at + option.size()));
  return true;
}

}  // namespace

void DefineWindows() {
  int err = 0;
  const bool big = S.BIGSTATUS != 0;
  win::WinDefine(1, 0, 1, 1, big ? 22 : 23, 80, err);
  win::WinDefine(2, 0, big ? 23 : 24, 1, 25, 80, err);
  win::WinAnsiOn(1, err);
  win::WinAnsiOn(2, err);
  S.CURWINDOW = 1;
}

namespace {

std::string ReadConfigLine() { return g_config.Eof() ? std::string() : g_config.ReadLine(); }

}  // namespace

void SetCommandLine(std::string_view line) { g_commandLine = line; }

dos::TextFile& ConfigFile() { return g_config; }

bool ConfigHadByteOrderMark() { return g_configBom; }

std::string DroppedDriveNote(std::string_view dosName) {
  if (dosName.size() < 2 || dosName[1] != ':' || !std::isalpha(static_cast<unsigned char>(dosName[0]))) return {};
  const std::string setting = std::string("VERIDIAL_DRIVE_") + static_cast<char>(std::toupper(dosName[0]));
  const char* dir = std::getenv(setting.c_str());
  if (dir && *dir) return {};
  return "The drive letter " + dos::UpperCase(dosName.substr(0, 2)) + " was dropped (" + setting +
         " is not set), so the door looked for " + dos::HostPath(dosName) + "; set " + setting +
         " to the directory that drive stands for";
}

std::string FileNameAsDos(std::string_view name) {
  const auto last = name.find_last_not_of(" \t");
  return last == std::string_view::npos ? std::string() : std::string(name.substr(0, last + 1));
}

std::string CutText(std::string_view text, int first, int last) {
  std::string out;
  if (first > 1) out = text.substr(0, std::min<std::size_t>(first - 1, text.size()));
  if (last >= 0 && static_cast<std::size_t>(last) < text.size()) out += text.substr(last);
  return out;
}

DoorOptions ParseCommandLine(std::string_view text) {
  DoorOptions o;
  std::string typed(text);
  typed.erase(0, std::min(typed.find_first_not_of(' '), typed.size()));
  // Upper-casing keeps every byte's place, so both forms split alike.
  const std::string line = dos::UpperCase(typed);
  const auto blank = line.find(' ');
  o.configWord = blank == std::string::npos ? line : line.substr(0, blank + 1);
  o.configName = Trim(typed.substr(0, o.configWord.size()));
  std::string rest = CutText(line, 1, static_cast<int>(o.configWord.size()));

  // The values first: a path may hold the letters of another option
  // ("LOCAL"). The drop file first of all, then the node, before any option
  // could be found inside "NODE=".
  std::string typedRest = CutText(typed, 1, static_cast<int>(o.configWord.size()));
  // The hook's command line runs to the end of the line, with blanks and
  // whatever looks like an option in it: taken before everything else.
  if (const auto at = rest.find("ONVERIFY="); at != std::string::npos) {
    o.hasOnVerify = true;
    o.onVerify = Trim(typedRest.substr(at + 9));
    rest.resize(at);
    typedRest.resize(at);
  }
  o.hasDropFile = rest.find("DROP=") != std::string::npos;
  o.dropFile = TakeValue(rest, typedRest, "DROP=");
  o.hasNode = rest.find("NODE=") != std::string::npos;
  o.node = TakeValue(rest, typedRest, "NODE=");
  o.never = TakeValue(rest, typedRest, "NEVER=");
  o.refusals = TakeValue(rest, typedRest, "REFUSALS=");
  o.maxDials = TakeValue(rest, typedRest, "MAXDIALS=");
  o.quiet = TakeValue(rest, typedRest, "QUIET=");
  o.telnet = TakeValue(rest, typedRest, "TELNET=");
  // Device names keep their case; the two words of the inherited
  // connections are words, in any case.
  o.dialOut = TakeValue(rest, typedRest, "DIALOUT=");
  o.port = TakeValue(rest, typedRest, "PORT=");
  for (std::string* device : {&o.port, &o.dialOut}) {
    const std::string upper = dos::UpperCase(*device);
    if (upper == "STDIO") *device = "stdio";
    else if (upper.starts_with("FD:")) *device = "fd:" + device->substr(3);
    else if (upper.starts_with("TCP:")) *device = "tcp:" + device->substr(4);
  }

  std::string word;
  TakeWord(rest, "IRQ=", o.irq);
  TakeWord(rest, "ADDR=&H", o.addr);
  o.ps2 = TakeOption(rest, "PS2");
  if (TakeWord(rest, "LOCKED:", word)) {
    o.lockedRate = dos::ToLong(dos::NumericValue(std::string_view(word).substr(7)));
  }
  // The type options in this order: the last one present wins.
  for (const char* type : {"LOCAL", "PCB121", "PCB122", "DOORSYS", "RBBS", "WILDCAT", "DOOR32"}) {
    if (TakeOption(rest, type)) o.dropType = type;
  }
  o.network = TakeOption(rest, "NETWORK");
  o.hideName = TakeOption(rest, "HIDENAME");
  o.rest = Trim(rest);
  return o;
}

std::string DropTypeFromName(std::string_view dropFile) {
  // A DOS name: a BBS set to lower-case names writes door.sys.
  const std::string name = dos::UpperCase(dropFile);
  std::string type = "PCB14";
  if (EndsWith(name, "PCBOARD.SYS")) type = "PCB14";
  if (EndsWith(name, "DOOR.SYS")) type = "DOORSYS";
  if (EndsWith(name, "CALLINFO.BBS")) type = "WILDCAT";
  if (name.find("DORINFO") != std::string_view::npos) type = "RBBS";
  // A name of today's BBSes, which write it in any case.
  if (EndsWith(dos::UpperCase(name), "DOOR32.SYS")) type = "DOOR32";
  return type;
}

bool NodeWordValid(std::string_view node) {
  return !node.empty() && node.size() <= 4 && node.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string WithNode(std::string_view path) {
  std::string out(path);
  if (!g_started.hasNode) return out;
  static constexpr std::string_view kMark = "%NODE%";
  for (std::size_t at = 0; (at = dos::UpperCase(out).find(kMark, at)) != std::string::npos;) {
    out.replace(at, kMark.size(), g_started.node);
    at += g_started.node.size();
  }
  return out;
}

void SetCheckMode(bool on) { g_checkMode = on; }

void SetTryOut(void (*afterStart)()) { g_tryOut = afterStart; }

const DoorOptions& StartOptions() { return g_started; }

namespace {

void Start(bool newCall) {
  g_step = Step::kConfiguration;
  // Video: the sysop's terminal stands for a colour adapter.
  S.VIDEOSEG = static_cast<int16_t>(0xB800);
  const DoorOptions o = ParseCommandLine(g_commandLine);
  g_started = o;
  // The caller is on standard input and output: the sysop's screen stays in
  // memory, as for a door run detached.
  if (o.port == "stdio") win::ConsoleKeepOff();
  if (!g_checkMode) win::ConsoleStart();
  DefineWindows();
  S.DROPTYPE = "PCB14";

  if (o.configWord.empty()) StartupFailure("No configuration file given!", true);
  if (o.configWord == "LOCAL") {
    StartupFailure("Must still include a configuration file for local mode use!", true);
  }
  // Found as typed (else ignoring case); trailing blanks of a DOS file name
  // do not count. The messages show the word upper-cased, blank and all.
  const std::string& configName = o.configName;
  try {
    g_config.Close();
    // It names the files the door writes: one that another user could have
    // put there is not read at all.
    const dos::FilePlace place(configName, dos::FilePlace::Last::Follow);
    dos::UniqueFd fd(place.OpenRegular(O_RDONLY));
    struct stat st;
    const std::string why = fstat(fd.get(), &st) == 0 ? place.WhoElseCouldReplace(st) : "cannot be checked";
    if (!why.empty()) {
      fd.reset();  // not read at all
      RefuseConfiguration(o.configWord, why);
    }
    g_config.OpenReading(fd.release(), configName);
    // A configuration file shorter than four lines: the missing lines are empty.
    // An editor's UTF-8 byte-order mark before line 1 is no part of it.
    S.DROPFILE = ReadConfigLine();
    g_configBom = S.DROPFILE.starts_with("\xEF\xBB\xBF");
    if (g_configBom) S.DROPFILE.erase(0, 3);
    // Trailing blanks of a DOS file name did not count (an editor leaves them).
    S.DROPFILE = FileNameAsDos(S.DROPFILE);
    if (o.hasDropFile) S.DROPFILE = o.dropFile;
    S.BBSNAME = ReadConfigLine();
    S.SYSOPFIRST = ReadConfigLine();
    S.SYSOPLAST = ReadConfigLine();
  } catch (const dos::DosError& e) {
    if (e.code() == dos::kFileNotFound || e.code() == dos::kPathNotFound || e.code() == dos::kBadFileName)
    {
      if (const std::string note = DroppedDriveNote(configName); !note.empty()) {
        ShowFailure("Configuration file ( " + o.configWord + " ) not found!");
        StartupFailure(note, false);
      }
      StartupFailure("Configuration file ( " + o.configWord + " ) not found!", false);
    }
    // A link of another user, a FIFO, a device: the reason.
    StartupFailure("Configuration file ( " + o.configWord + " ) not read: " + e.what(), false);
  }
  if (o.hasNode && !NodeWordValid(o.node)) {
    StartupFailure("NODE=" + o.node + " is no node number: give one to four digits (NODE=1)", false);
  }
  if (o.hasDropFile && o.dropFile.empty()) StartupFailure("DROP= needs the drop file's path", false);
  if (!o.telnet.empty() && TelnetSetting(o.telnet) < 0) {
    StartupFailure("TELNET=" + o.telnet + ": give Y (the caller's connection speaks telnet) or N (it is raw)", false);
  }
  S.DROPFILE = WithNode(S.DROPFILE);
  S.DROPTYPE = DropTypeFromName(S.DROPFILE);

  if (o.ps2) com::ComUsePs2Ports();
  S.LOCKEDRATE = o.lockedRate;
  if (!o.dropType.empty()) S.DROPTYPE = o.dropType;
  if (g_tryOut) S.DROPTYPE = "LOCAL";

  // Linux always shares files between processes.
  S.NETWORK = 1;
  dos::SetSharingRetry(5, 2);
  if (o.network) S.NETWORK = 1;
  S.NEVERFILE = o.never;
  S.REFUSALFILE = o.refusals;
  S.MAXDIALS = o.maxDials;
  S.QUIETHOURS = o.quiet;

  S.INPUTCOLOR = 11;
  S.ECHOCHAR.clear();
  S.KEYTIMEOUT = 300;
  S.ALLCHARS.clear();
  for (int c = 1; c <= 255; ++c) S.ALLCHARS += static_cast<char>(c);
  S.INPUTCHARS = S.ALLCHARS;
  S.FILENOTFOUND = "File not found - Please report to sysop!";

  g_dropFileDevice.clear();
  // The check never waits on a FIFO or a device where the drop file should be.
  if (g_checkMode && S.DROPTYPE != "LOCAL") {
    struct stat st;
    try {
      if (dos::FilePlace(S.DROPFILE, dos::FilePlace::Last::Follow).Stat(st) && !S_ISREG(st.st_mode)) {
        StartupFailure("( " + S.DROPFILE + " ) is not a regular file", false);
      }
    } catch (const dos::DosError& e) {
      StartupFailure("Could not read ( " + S.DROPFILE + " )! " + e.what(), false);
    }
  }
  g_step = Step::kDropFile;
  // DOOR32.SYS is read once: the new call takes it as the first read had it.
  const bool fromCopy = newCall && g_firstDropFile.type == S.DROPTYPE &&
                        (S.DROPTYPE == "DOOR32" || g_dropFileTakenAlong);
  dropfile_detail::ReadFrom(fromCopy ? &g_firstDropFile.bytes : nullptr);
  struct ReadFromFile {
    ~ReadFromFile() { dropfile_detail::ReadFrom(nullptr); }
  } fromFileAgain;
  if (S.DROPTYPE == "LOCAL") {
    if (!g_checkMode) LocalLogon();
  } else if (S.DROPTYPE.substr(0, 5) == "PCB12") ReadPcbSys12(o.irq, o.addr);
  else if (S.DROPTYPE == "PCB14") ReadPcbSys14(o.irq, o.addr);
  else if (S.DROPTYPE == "DOORSYS") ReadDoorSys(o.irq, o.addr);
  else if (S.DROPTYPE == "RBBS") ReadDorInfo(o.irq, o.addr);
  else if (S.DROPTYPE == "WILDCAT") ReadCallInfo(o.irq, o.addr);
  else if (S.DROPTYPE == "DOOR32") ReadDoor32(o.irq, o.addr);
  if (!newCall) {
    g_firstDropFile = {};
    if (S.DROPTYPE != "LOCAL") {
      g_firstDropFile = {S.DROPFILE, S.DROPTYPE, dropfile_detail::LastRead(), S.USERNAME, S.USERRECNO, S.SECURITY};
      NoteLeftThere(S.DROPFILE, g_firstDropFile.bytes);
    }
  }
  // The BBS's node number over the drop file's.
  if (o.hasNode) S.NODE = static_cast<float>(dos::NumericValue(o.node));
  S.TIMEADDED = 0;
  if (g_tryOut) g_tryOut();
}

}  // namespace

void StartDoor() { Start(false); }

std::string StartNewCall() {
  const Session before = S;
  std::string why;
  try {
    Start(true);
  } catch (const dos::ProgramEnd&) {
    why = g_step == Step::kPort       ? "the port could not be opened again"
          : g_step == Step::kDropFile ? "the drop file could not be read again"
                                      : "the configuration file could not be read again";
  }
  const DropFileCopy& first = g_firstDropFile;
  const bool sameCaller = S.USERNAME == first.userName && S.USERRECNO == first.userRecNo;
  if (why.empty() && !first.name.empty() && !sameCaller)
    why = "the drop file names another caller: " + S.USERNAME + ", record " + dos::TrimLeft(dos::NumberText(S.USERRECNO));
  // Nothing of a new call that cannot go on stays in the session.
  if (!why.empty()) S = before;
  return why;
}

const DropFileCopy& FirstDropFile() { return g_firstDropFile; }

namespace {

// The callback's own process, and what it knows of the BBS's files: what the
// door last left in each, and those whose caller-log line is given. By host
// path ignoring case, as DOS names find their files.
bool g_handedOff = false;
std::map<std::string, std::string> g_leftThere;
std::set<std::string> g_lineGiven;
const bool g_leftReset = (OnSessionReset([] {
                            g_handedOff = false;
                            g_leftThere.clear();
                            g_lineGiven.clear();
                          }),
                          true);

std::string LeftKey(std::string_view dosName) { return dos::UpperCase(dos::HostPath(dosName)); }

// Empty while the file holds what the door last left there, else why it is
// not written over.
std::string ChangedMeanwhile(std::string_view dosName) {
  try {
    struct stat st;
    if (!dos::FilePlace(dosName, dos::FilePlace::Last::Entry).Stat(st) && errno == ENOENT)
      return "is gone (the BBS removed it), not written again";
    const auto left = g_leftThere.find(LeftKey(dosName));
    if (left != g_leftThere.end() && dos::ReadWholeFile(dosName, dropfile_detail::kDropFileLimit) == left->second)
      return {};
  } catch (const dos::DosError&) {
    return {};  // a link of another user, a FIFO: the write refuses it
  }
  return "was written again meanwhile (the BBS's next caller), not written";
}

}  // namespace

void SetHandedOff(bool on) { g_handedOff = on; }

void NoteLeftThere(std::string_view dosName, std::string_view bytes) {
  g_leftThere[LeftKey(dosName)] = bytes.substr(0, dropfile_detail::kDropFileLimit);
}

void NoteLeftThere(std::string_view dosName) {
  try {
    NoteLeftThere(dosName, dos::ReadWholeFile(dosName, dropfile_detail::kDropFileLimit));
  } catch (const dos::DosError&) {
    g_leftThere.erase(LeftKey(dosName));
  }
}

bool MayWriteOver(std::string_view dosName, std::string_view level, std::string& line) {
  line.clear();
  if (!g_handedOff) return true;
  const std::string why = ChangedMeanwhile(dosName);
  if (why.empty()) return true;
  if (!level.empty() && g_lineGiven.insert(LeftKey(dosName)).second) {
    const std::size_t slash = dosName.find_last_of("\\/");
    line = std::string(slash == std::string_view::npos ? dosName : dosName.substr(slash + 1)) + " " + why +
           ": raise " + S.USERNAME + " to level " + std::string(level) + " by hand";
  }
  return false;
}

void OpenCheckedPort() {
  const bool check = g_checkMode;
  g_checkMode = false;
  try {
    OpenComPort(g_checkIrq, g_checkAddr);
  } catch (...) {
    g_checkMode = check;
    throw;
  }
  g_checkMode = check;
}

void OpenCheckedDialOut() {
  g_onDialOut = true;
  try {
    OpenCheckedPort();
  } catch (...) {
    g_onDialOut = false;
    throw;
  }
  g_onDialOut = false;
}

void OpenComPort(std::string_view irqWord, std::string_view addressWord) {
  if (g_checkMode) {
    g_checkIrq = irqWord;
    g_checkAddr = addressWord;
    return;
  }
  g_step = Step::kPort;
  const int port = static_cast<int>(std::lround(S.COMNUM));
  const int irq =
      irqWord.empty() ? 0 : dos::ToInteger(dos::NumericValue(irqWord.substr(std::min<std::size_t>(4, irqWord.size()))));
  const long address = addressWord.empty()
                           ? 0
                           : static_cast<long>(dos::NumericValue(
                                 addressWord.substr(std::min<std::size_t>(5, addressWord.size()))));
  int err = 0;
  if (irq != 0 && address != 0) {
    com::ComSetPort(port, static_cast<int>(address), irq, err);
    if (err != 0) {
      ShowFailure("Not able to set new IRQ and Address");
      dos::EndProgram();
    }
  }
  const std::string device = SessionDevice();
  com::ComSetDevice(port, device, err);
  err = 0;
  if (S.LOCKEDRATE != 0) S.BAUD = S.LOCKEDRATE;
  int rate = static_cast<int16_t>(S.BAUD & 0xFFFF);
  if (S.BAUD == 38400) rate = -384;
  if (S.BAUD == 57600) rate = -576;
  if (S.BAUD == 115200) rate = -1152;
  // A connection has no line rate; whatever the drop file says is taken.
  if (com::ComStreamDevice(device)) rate = -384;
  int parity = 0, stop = 0, data = 0;
  if (S.DATABITS == 7) {
    parity = 2, stop = 1, data = 7;
  } else if (S.DATABITS == 8) {
    parity = 0, stop = 1, data = 8;
  }
  com::ComOpen(port, rate, parity, stop, data, err);
  int ctsErr = 0;
  com::ComCtsFlowOn(port, ctsErr);
  if (err != 0) {
    ShowFailure("Error " + dos::NumberText(err) + " opening comm port");
    ShowFailure(PortFailure(err));
    dos::EndProgram();
  }
}

std::string PortSetting() {
  const std::string com = "VERIDIAL_COM" + dos::TrimLeft(dos::NumberText(S.COMNUM));
  if (g_onDialOut) return "DIALOUT=";
  if (!g_started.port.empty()) return "PORT=";
  if (!g_dropFileDevice.empty()) return "DOOR32.SYS's comm handle";
  const char* env = std::getenv(com.c_str());
  if (env && *env) return com;
  return com + " (not set: the default device)";
}

std::string PortDevice() {
  const std::string device = SessionDevice();
  if (!device.empty()) return device;
  const std::string com = "VERIDIAL_COM" + dos::TrimLeft(dos::NumberText(S.COMNUM));
  const char* env = std::getenv(com.c_str());
  if (env && *env) return env;
  return "/dev/ttyS" + std::to_string(std::lround(S.COMNUM) - 1);
}

std::string PortFailure(int err) {
  if (err == com::kBadRate) {
    const std::string rate = std::to_string(S.LOCKEDRATE != 0 ? S.LOCKEDRATE : S.BAUD);
    const std::string from = S.LOCKEDRATE != 0 ? "LOCKED:" + rate : "the drop file's rate " + rate;
    return from + ": the port cannot run at " + rate +
           " bit/s; give a rate it runs at (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)";
  }
  std::string why = com::ComLastError(static_cast<int>(std::lround(S.COMNUM)));
  if (why.empty()) why = "COM" + dos::TrimLeft(dos::NumberText(S.COMNUM)) + " (" + PortDevice() + "): " + com::ComErrorText(err);
  return why + " (the device of " + PortSetting() + ")";
}

void SetDropFileDevice(const std::string& device) { g_dropFileDevice = device; }

std::string DialOutDevice() { return g_started.dialOut; }

std::string SessionDevice() {
  if (g_onDialOut) return g_started.dialOut;
  const std::string device = g_started.port.empty() ? g_dropFileDevice : g_started.port;
  // TELNET= says how the caller's connection is spoken, where the kind of
  // descriptor does not tell it.
  if (!com::ComStreamDevice(device) || device.find(',') != std::string::npos) return device;
  const int telnet = TelnetSetting(g_started.telnet);
  return telnet < 0 ? device : device + (telnet == 1 ? ",telnet" : ",raw");
}

int TelnetSetting(std::string_view value) {
  const std::string v = dos::UpperCase(value);
  if (v == "Y" || v == "YES") return 1;
  if (v == "N" || v == "NO") return 0;
  return -1;
}

bool StreamSession() { return !S.IsLocal() && com::ComStreamDevice(SessionDevice()); }

namespace {

// Long enough for a modem to take a low DTR as its hang-up.
constexpr double kDtrDropSeconds = 0.25;

// The end of the program once the session is on the dial-out line, however
// it came (a caller lost there leaves a local session, the BBS's signal, the
// sysop's F8, a new call that could not start): the call still up there is
// hung up before the driver gives the port back, DTR back as it found it.
void HangUpDialOut() {
  int err = 0;
  com::ComDtrOff(static_cast<int>(std::lround(S.COMNUM)), err);
  if (err == 0) dos::TheClock().Wait({}, kDtrDropSeconds);
}

}  // namespace

void ReleaseConnection() {
  int err = 0;
  com::ComClose(static_cast<int>(std::lround(S.COMNUM)), err);
  g_dropFileTakenAlong = true;
}

void HangUpConnection() { com::ComHangUpConnection(SessionDevice()); }

void ForgetConnection() { com::ComForgetConnections(); }

void HangUpAtTheEndWhileDialling(bool on) {
  static bool dialling = false;
  dialling = on;
  // Registered after the port's opening, so it runs before the port is closed.
  static const bool once = (dos::AtProgramEnd([] {
                              if (dialling) HangUpDialOut();
                            }),
                            true);
  (void)once;
}

void MoveToDialOut() {
  const int port = static_cast<int>(std::lround(S.COMNUM));
  int err = 0;
  com::ComClose(port, err);
  g_onDialOut = true;
  OpenComPort(g_started.irq, g_started.addr);
  static const bool hangUpAtTheEnd = (dos::AtProgramEnd(HangUpDialOut), true);
  (void)hangUpAtTheEnd;
}

namespace {

[[noreturn]] void DoorExit() {
  if (dos::TrimRight(S.CLOSELINE1).empty()) {
    ShowText("Closing Door ", {.colour = kLightGreen});
    for (int i = 0; i < 3; ++i) {
      WaitSeconds(1);
      ShowText(". ", {.colour = kLightMagenta});
    }
    ShowText("@X0CClick!", {.colour = kLightRed, .breaks = 1});
    ShowText("@X0EReturning you to @BOARDNAME@ @X0D. . . @X0FPlease wait @X0D. . .", {.colour = kYellow, .breaks = 1});
  } else {
    ShowText(S.CLOSELINE1, {.colour = kLightGreen, .breaks = 1});
    ShowText(S.CLOSELINE2, {.colour = kLightMagenta, .breaks = 1});
  }
  // What the application wrote into the BBS's files stays: a caller lost
  // afterwards (or the BBS's hang-up signal) only ends the door. A caller
  // never online changed nothing of the drop file: it stays as the BBS
  // wrote it.
  if ((S.KEEPDROPFILE != 1 || S.CARRIERLOST != 1) && !NobodyCalled()) WriteBackDropFile();
  if (S.NETWORK == 1) dos::SetSharingRetry(3, 1);
  if (!S.IsLocal() && S.COMPORT != "COM0:") {
    // Closing gives the port back at once: the closing texts go out first.
    WaitSent();
    if (g_onDialOut) {
      // No BBS waits behind the dial-out line to take the caller back.
      S.IGNORECARRIER = 1;
      SetDTR(0);
      WaitSeconds(1);
    }
    const int port = static_cast<int>(std::lround(S.COMNUM));
    int err = 0;
    com::ComCtsFlowOff(port, err);
    com::ComClose(port, err);
  }
  dos::EndProgram();
}

}  // namespace

void CloseDoor() {
  try {
    DoorExit();
  } catch (const SessionEnd& again) {
    if (again.ToApplication()) throw;
    CloseDoor();
  }
}

void RunDoor(const std::function<void()>& body) {
  try {
    body();
  } catch (const SessionEnd& end) {
    if (end.ToApplication()) throw;
    CloseDoor();
  }
}
