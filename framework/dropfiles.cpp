// The text drop files: DOOR.SYS, Wildcat's CALLINFO.BBS and RBBS's
// DORINFOn.DEF, read at start-up and written back at the door exit, and the
// write-back dispatch of the exit.
//
// Lines are read as the BBSes wrote them: "whole" lines with LINE INPUT
// semantics, "items" with INPUT semantics (a comma inside an item splits it
// and shifts the rest, as it did for the BBS's own door kits). A file that
// ends early reads as empty lines, so a truncated drop file still gives a
// session, but it is never written back. The few fields that a file of
// another form, or one with a line left out, gets wrong (the port, the rate,
// the level, the minutes) are checked before the session starts.
// Write-backs are composed in memory and replace the file in one atomic
// rewrite with the line ends the BBS used; their numbers are plain digits
// ("20", not " 20 "), which every reader of these files takes.
#include <algorithm>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "driver/platform/unique_fd.h"
#include "framework/door.h"
#include "framework/dropfiles_internal.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/output.h"
#include "sessionio/timing.h"

namespace dropfile_detail {

// Common start of every reader: data bits and the sysop's name.
void BeginRead() {
  S.DATABITS = 8;
  S.SYSOPNAME = S.SYSOPFIRST + " " + S.SYSOPLAST;
}

bool Missing(const std::exception& e) {
  const auto* dos = dynamic_cast<const dos::DosError*>(&e);
  return dos && (dos->code() == dos::kFileNotFound || dos->code() == dos::kPathNotFound);
}

// The end of the program when the drop file is not there, or cannot be read
// (a link of another user, a directory, FIFO or device, an I/O error: the
// reason says which).
[[noreturn]] void ReadFailed(const std::exception& e) {
  if (Missing(e)) {
    ShowFailure("Could not find ( " + S.DROPFILE + " )!");
    if (const std::string note = DroppedDriveNote(S.DROPFILE); !note.empty()) ShowFailure(note);
  } else ShowFailure("Could not read ( " + S.DROPFILE + " )! " + e.what());
  dos::EndProgram();
}

// A local session has no port, whatever the file's port field said.
void LocalHasNoPort() {
  if (S.IsLocal()) S.COMNUM = 0;
}

namespace {
const std::string* g_readFrom = nullptr;
std::string g_lastRead;
}  // namespace

std::string TakeDropFile() {
  g_lastRead = g_readFrom ? *g_readFrom : dos::ReadWholeFile(S.DROPFILE, kDropFileLimit);
  return g_lastRead;
}

void ReadFrom(const std::string* bytes) { g_readFrom = bytes; }

const std::string& LastRead() { return g_lastRead; }

int MemoryFile(std::string_view bytes) {
  dos::UniqueFd fd(memfd_create("drop file", MFD_CLOEXEC));
  if (!fd) dos::ThrowErrno(errno, S.DROPFILE);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) dos::ThrowErrno(errno, S.DROPFILE);
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd.get(), 0, SEEK_SET) != 0) dos::ThrowErrno(errno, S.DROPFILE);
  return fd.release();
}

}  // namespace dropfile_detail

namespace {

using dropfile_detail::BeginRead;
using dropfile_detail::LocalHasNoPort;
using dropfile_detail::ReadFailed;

// The minutes left that a write-back gives the BBS: none once time is over.
int MinutesLeftAtExit() { return std::max(0, TimeLeft()); }

// Sequential reading of a text drop file, one read per line of its table;
// past the end every read gives an empty line, an empty item or 0, and the
// first such read is remembered.
class DropReader {
 public:
  // This start-up's drop file (TakeDropFile).
  DropReader() { f_.OpenReading(dropfile_detail::MemoryFile(dropfile_detail::TakeDropFile()), S.DROPFILE); }
  // The file that a write-back then replaces.
  explicit DropReader(dos::ReadAndReplace& file) { f_.OpenReading(file.NewReader(), S.DROPFILE); }
  std::string Whole() { return Past() ? std::string() : f_.ReadLine(); }
  std::string Item() { return Past() ? std::string() : f_.ReadItem(); }
  double Number() { return Past() ? 0.0 : f_.ReadNumber(); }
  // A numeric item, and the text it was read from.
  double Number(std::string& text) {
    text = Item();
    return dos::NumericValue(text);
  }
  bool AtEnd() { return f_.Eof(); }
  // The line of the first read past the end (0: none).
  int MissingLine() const { return missing_; }
  dos::LineEnd SeenLineEnd() const { return f_.SeenLineEnd(); }

 private:
  bool Past() {
    ++reads_;
    const bool end = f_.Eof();
    if (end && missing_ == 0) missing_ = reads_;
    return end;
  }
  dos::TextFile f_;
  int reads_ = 0, missing_ = 0;
};

// A drop file that ended before the line `line` when the write-back read it
// again at exit.
struct EndedEarly : std::runtime_error {
  explicit EndedEarly(int line)
      : std::runtime_error("It ends before line " + std::to_string(line) + ": not written back.") {}
};

// A number as the write-backs put it: plain digits, a sign only when
// negative, a zero before a point (" 20" -> "20", " .5" -> "0.5").
std::string PlainNumber(double v, dos::Precision p) {
  std::string t = dos::TrimLeft(dos::NumberText(v, p));
  if (!t.empty() && t[0] == '.') t.insert(0, "0");
  if (t.size() > 1 && t[0] == '-' && t[1] == '.') t.insert(1, "0");
  return t;
}

// The contents of a rewritten drop file, line by line.
class DropWriter {
 public:
  explicit DropWriter(dos::LineEnd end) : eol_(end == dos::LineEnd::Lf ? "\n" : "\r\n") {}
  void Line(std::string_view text) {
    out_ += text;
    out_ += eol_;
  }
  template <std::size_t N>
  void Line(const Fixed<N>& field) {
    Line(field.str());
  }
  void Number(double v) { Line(PlainNumber(v, dos::Precision::Single)); }
  void BigNumber(double v) { Line(PlainNumber(v, dos::Precision::Double)); }
  // Replaces the file that was read, never another one at its name.
  void Replace(const dos::ReadAndReplace& file) const { file.Replace(out_); }

 private:
  const char* eol_;
  std::string out_;
};

// The number of a port digit (a non-digit or nothing gives 0).
float DigitValue(std::string_view text, std::size_t index) {
  return index < text.size() ? static_cast<float>(dos::NumericValue(text.substr(index, 1))) : 0.0F;
}

float AsSingle(double v) {
  if (std::isnan(v)) return 0.0F;
  if (v > 3.4e38) return 3.4e38F;
  if (v < -3.4e38) return -3.4e38F;
  return static_cast<float>(v);
}

// DOOR.SYS and CALLINFO.BBS: the halves keep the blank between them.
void SplitKeepingBlank() {
  std::size_t p = S.USERNAME.find(' ');
  if (p == std::string::npos) {
    S.FIRSTNAME = S.USERNAME;
    S.LASTNAME = S.USERNAME;
  } else {
    S.FIRSTNAME = S.USERNAME.substr(0, p + 1);
    S.LASTNAME = S.USERNAME.substr(p);
  }
}

// Common end of the text readers.
void EndRead(std::string_view irq, std::string_view addr) {
  LocalHasNoPort();
  if (!S.IsLocal()) OpenComPort(irq, addr);
  StartTimeLimit();
  S.NODE = 1;
  S.FGCOLOR = 7;
}

const char* YesNo(float flag) { return flag == -1 ? "Y" : "N"; }

// "COM1:", "COM0:" (DOOR.SYS), "COM2" (DORINFOn.DEF): COM, digits, a colon
// or not.
bool IsPort(std::string_view text) {
  const std::string t = dos::UpperCase(dos::TrimRight(text));
  std::size_t i = 3;
  if (t.substr(0, 3) != "COM" || t.size() == i || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  return i == t.size() || (t[i] == ':' && i + 1 == t.size());
}

bool IsLocalPort(std::string_view text) { return dos::UpperCase(text.substr(0, 4)) == "COM0"; }

// A field that holds a number: blanks, a sign or not, then a digit (or a
// point and a digit). "Y", "GR" or a city do not.
bool IsNumber(std::string_view text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  if (text[i] == '-' || text[i] == '+') ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
}

bool IsFlag(std::string_view text) {
  const std::string t = dos::UpperCase(dos::TrimRight(text));
  return t == "Y" || t == "N";
}

// A field of the drop file as the sysop's screen shows it: the BBS's bytes,
// control characters as '?', a long one cut.
std::string Shown(std::string_view text) {
  std::string t = dos::TrimRight(text);
  if (t.size() > 40) t = t.substr(0, 40) + "...";
  for (char& c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return t;
}

// One field a drop file of its type must hold: line, text as read, what it
// must be, and whether it is.
struct Field {
  int line;
  std::string text;
  const char* what;
  bool fits;
};

// Stops the start-up at the first field that does not fit: the file is of
// another form or has lines left out, and a session on it would run on
// garbage (a rate from a flag, the city for the name).
void CheckFields(int missingLine, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    if (f.fits) continue;
    if (missingLine != 0 && f.line >= missingLine) {
      ShowFailure("Drop file ( " + S.DROPFILE + " ) ends before line " + std::to_string(f.line) +
                  ", which should hold " + f.what + "!");
    } else {
      ShowFailure("Drop file ( " + S.DROPFILE + " ) line " + std::to_string(f.line) + " holds \"" +
                  Shown(f.text) + "\", not " + f.what + "!");
    }
    dos::EndProgram();
  }
}

}  // namespace

void ReadDoorSys(std::string_view irq, std::string_view addr) {
  BeginRead();
  try {
    DropReader r;
    std::string port = r.Item();  // 1
    S.COMNUM = DigitValue(port, 3);
    if (IsLocalPort(port)) {
      S.BAUD = 1;
      S.COMNUM = 0;
    }
    std::string rateText, levelText, minutesText;
    int32_t rate = dos::ToLong(r.Number(rateText));  // 2
    if (!S.IsLocal()) S.BAUD = rate;
    S.DATABITS = AsSingle(r.Number());  // 3
    S.NODE = AsSingle(r.Number());      // 4
    if (r.Item() == "Y" && !S.IsLocal()) S.BAUD = 19200;  // 5
    std::string flags[4];  // 6 to 9
    for (std::string& f : flags) f = r.Item();
    if (flags[0] == "Y") S.DISPLAY = -1;
    if (flags[1] == "Y") S.PRINTER = -1;
    if (flags[2] == "Y") S.PAGEBELL = -1;
    if (flags[3] == "Y") S.CALLERALARM = -1;
    S.USERNAME = r.Item();                    // 10
    S.CITY = r.Whole();                       // 11
    S.HOMEPHONE = r.Item();                   // 12
    S.DATAPHONE = r.Item();                   // 13
    S.PASSWORD = r.Item();                    // 14
    S.SECURITY = dos::ToInteger(r.Number(levelText));  // 15
    S.NUMTIMESON = dos::ToInteger(r.Number());  // 16
    S.LASTDATEON = r.Item();                  // 17
    r.Number();                               // 18: seconds left, derived
    S.TIMEALLOWED = AsSingle(r.Number(minutesText));  // 19
    S.GRAPHICS = r.Item() == "GR" ? 1 : 0;    // 20
    S.PAGELEN = dos::ToInteger(r.Number());   // 21
    S.EXPERT = r.Item();                      // 22
    S.CONFERENCES = r.Item();                 // 23
    S.CONFERENCE = dos::ToInteger(r.Number());  // 24
    S.EXPIRATION = r.Item();                  // 25
    S.USERRECNO = AsSingle(r.Number());       // 26
    S.PROTOCOL = r.Item();                    // 27
    S.UPFILES = dos::ToInteger(r.Number());   // 28
    S.DLFILES = dos::ToInteger(r.Number());   // 29
    S.DLBYTES = r.Number();                   // 30
    S.BYTELIMIT = r.Number();                 // 31
    S.DROPFILESHORT = static_cast<int16_t>(r.MissingLine());
    // A file without its line 5 has the name where the last flag stands
    // (and, with no comma in the city, a flag where the minutes stand).
    CheckFields(r.MissingLine(), {{1, port, "a port (COM1: or COM0:)", IsPort(port)},
                 {2, rateText, "a rate", S.IsLocal() || IsNumber(rateText)},
                 {6, flags[0], "a flag (Y or N)", IsFlag(flags[0])},
                 {7, flags[1], "a flag (Y or N)", IsFlag(flags[1])},
                 {8, flags[2], "a flag (Y or N)", IsFlag(flags[2])},
                 {9, flags[3], "a flag (Y or N)", IsFlag(flags[3])},
                 {15, levelText, "a security level", IsNumber(levelText)},
                 {19, minutesText, "the minutes left", IsNumber(minutesText)}});
  } catch (const dos::DosError& e) {
    ReadFailed(e);
  }
  SplitKeepingBlank();
  EndRead(irq, addr);
}

void ReadCallInfo(std::string_view irq, std::string_view addr) {
  BeginRead();
  bool local = false;
  try {
    DropReader r;
    S.USERNAME = r.Item();  // 1
    std::string codeText, levelText, minutesText, rateText;
    const double code = r.Number(codeText);  // 2: rate code
    static constexpr int32_t kRates[] = {2400, 300, 1200, 9600, 19200, 38400, 38400};
    bool coded = false;
    for (int i = 0; i < 7; ++i)
      if (code == i) S.BAUD = kRates[i], coded = true;
    S.CITY = r.Whole();                        // 3
    S.SECURITY = dos::ToInteger(r.Number(levelText));  // 4
    S.TIMEALLOWED = AsSingle(r.Number(minutesText));   // 5
    S.GRAPHICS = r.Item() == "COLOR" ? 1 : 0;  // 6
    S.PASSWORD = r.Item();                     // 7
    S.USERRECNO = AsSingle(r.Number());        // 8
    S.WCFIELD9 = dos::ToInteger(r.Number());   // 9
    S.WCFIELD10 = r.Item();                    // 10
    r.Item();                                  // 11
    S.CONFERENCES = r.Item();                  // 12
    S.WCFIELD13 = dos::ToInteger(r.Number());  // 13
    S.WCFIELD14 = r.Number();                  // 14
    S.BYTELIMIT = r.Number();                  // 15
    S.DLBYTES = r.Number();                    // 16
    S.HOMEPHONE = r.Item();                    // 17
    S.LASTDATEON = r.Item();                   // 18
    S.EXPERT = r.Item() == "NOVICE" ? "N" : "Y";  // 19
    S.PROTOCOL = r.Item();                     // 20
    S.WCFIELD21 = r.Item();                    // 21
    S.NUMTIMESON = dos::ToInteger(r.Number()); // 22
    S.PAGELEN = dos::ToInteger(r.Number());    // 23
    S.WCFIELD24 = dos::ToInteger(r.Number());  // 24
    S.UPFILES = dos::ToInteger(r.Number());    // 25
    S.DLFILES = dos::ToInteger(r.Number());    // 26
    S.DATABITS = r.Item() == "7" ? 7 : 8;      // 27
    local = r.Item() == "LOCAL";               // 28
    std::string port = r.Item();               // 29
    S.COMNUM = port.empty() ? 0.0F : DigitValue(port, port.size() - 1);
    S.DROPFILESHORT = static_cast<int16_t>(r.MissingLine());
    // Any other code (7 for rates beyond the table): the rate itself stands
    // on line 31.
    if (!coded && !local) {
      r.Whole();  // 30
      S.BAUD = dos::ToLong(r.Number(rateText));  // 31
    }
    CheckFields(r.MissingLine(), {{2, codeText, "a rate code", local || IsNumber(codeText)},
                 {4, levelText, "a security level", IsNumber(levelText)},
                 {5, minutesText, "the minutes left", IsNumber(minutesText)},
                 {31, rateText, "a rate", local || coded || IsNumber(rateText)}});
  } catch (const dos::DosError& e) {
    ReadFailed(e);
  }
  // Applied once every line is read: it wins over the rate code of line 2
  // and over the port of line 29.
  if (local) {
    S.BAUD = 1;
    S.COMNUM = 0;
  }
  SplitKeepingBlank();
  S.PAGEBELL = 0;
  S.CALLERALARM = 0;
  EndRead(irq, addr);
}

void ReadDorInfo(std::string_view irq, std::string_view addr) {
  BeginRead();
  std::string port;
  try {
    DropReader r;
    r.Whole();  // 1 to 3: the BBS's and sysop's names
    r.Whole();
    r.Whole();
    port = r.Whole();  // 4
    S.COMNUM = DigitValue(port, 3);
    // 5: "2400 BAUD,N,8,1" or "57600 BAUD-R,N,8,1": the rate up to the
    // blank, then parity, data bits and stop bits as comma fields. Without a
    // blank the whole line is the rate; without a data-bits field the data
    // bits stay 8. The port pairs 7 data bits with even parity and 8 with
    // none, one stop bit, as these files always give them.
    const std::string line = r.Whole();
    const std::size_t blank = line.find(' ');
    const std::string rateText = line.substr(0, blank);
    S.BAUD = dos::ToLong(dos::NumericValue(rateText));
    if (blank != std::string::npos) {
      std::vector<std::string> fields;  // [0] the rate's word, then parity, data, stop
      for (std::size_t at = blank;;) {
        const std::size_t comma = line.find(',', at);
        fields.push_back(dos::TrimRight(dos::TrimLeft(line.substr(at, comma - at))));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (fields.size() > 2 && IsNumber(fields[2])) S.DATABITS = AsSingle(dos::NumericValue(fields[2]));
    }
    r.Number();                                // 6
    S.FIRSTNAME = r.Whole();                   // 7
    S.LASTNAME = r.Whole();                    // 8
    S.CITY = r.Whole();                        // 9
    S.GRAPHICS = AsSingle(r.Number());         // 10
    std::string levelText, minutesText;
    S.SECURITY = dos::ToInteger(r.Number(levelText));   // 11
    S.TIMEALLOWED = AsSingle(r.Number(minutesText));    // 12
    S.DROPFILESHORT = static_cast<int16_t>(r.MissingLine());
    CheckFields(r.MissingLine(), {{4, port, "a port (COM1 or COM0)", IsPort(port)},
                 {5, line, "a rate", IsLocalPort(port) || IsNumber(rateText)},
                 {11, levelText, "a security level", IsNumber(levelText)},
                 {12, minutesText, "the minutes left", IsNumber(minutesText)}});
  } catch (const dos::DosError& e) {
    ReadFailed(e);
  }
  S.USERNAME = S.FIRSTNAME + " " + S.LASTNAME;
  // COM0 is a local session, as in DOOR.SYS, whatever line 5 says.
  if (S.BAUD == 0 || IsLocalPort(port)) {
    S.BAUD = 1;
    S.COMNUM = 0;
  }
  S.PAGEBELL = 0;
  S.CALLERALARM = 0;
  EndRead(irq, addr);
}

// The lines a write-back keeps as the BBS wrote them, and their bytes.
constexpr std::size_t kKeptLines = 100000;
constexpr std::size_t kKeptBytes = 16 << 20;

// The rest of the file as whole lines, up to far more than any BBS writes;
// what lies past that is dropped (a huge file costs time, never memory).
void KeepRest(DropReader& r, std::vector<std::string>& kept) {
  for (std::size_t bytes = 0; !r.AtEnd() && kept.size() < kKeptLines && bytes < kKeptBytes;) {
    kept.push_back(r.Whole());
    bytes += kept.back().size();
  }
}

void WriteDoorSys() {
  std::string port, line5;
  double rate;
  dos::LineEnd end;
  dos::ReadAndReplace file(S.DROPFILE);
  {
    DropReader r(file);
    port = r.Item();
    rate = dos::ToLong(r.Number());
    S.DATABITS = AsSingle(r.Number());
    r.Item();
    line5 = r.Item();
    end = r.SeenLineEnd();
  }
  // Lines 32 on (the 52-line form's), as the BBS wrote them: the same file
  // read again from its start, as whole lines.
  std::vector<std::string> after31;
  {
    DropReader r(file);
    for (int n = 1; n <= 31; ++n) r.Whole();
    if (r.MissingLine() != 0) throw EndedEarly(r.MissingLine());
    KeepRest(r, after31);
  }
  int left = MinutesLeftAtExit();
  DropWriter w(end);
  w.Line(port);                                  // 1
  w.BigNumber(rate);                             // 2
  w.Number(S.DATABITS);                          // 3
  w.Number(S.NODE);                              // 4
  w.Line(line5);                                 // 5
  w.Line(YesNo(S.DISPLAY));                      // 6
  w.Line(YesNo(S.PRINTER));                      // 7
  w.Line(YesNo(S.PAGEBELL));                     // 8
  w.Line(YesNo(S.CALLERALARM));                  // 9
  w.Line(S.USERNAME);                            // 10
  w.Line(S.CITY);                                // 11
  w.Line(S.HOMEPHONE);                           // 12
  w.Line(S.DATAPHONE);                           // 13
  w.Line(S.PASSWORD);                            // 14
  w.Number(S.SECURITY);                          // 15
  w.Number(S.NUMTIMESON);                        // 16
  w.Line(S.LASTDATEON);                          // 17
  w.BigNumber(left * 60.0);                      // 18
  w.Number(left);                                // 19
  // 20: any graphics mode other than none is "GR" (the one graphics mode the
  // file knows), and data bits other than 7 count as 8, so the file always
  // keeps its 31 lines.
  w.Line(S.GRAPHICS != 0 ? "GR" : S.DATABITS == 7 ? "7E" : "NG");
  w.Number(S.PAGELEN);                           // 21
  w.Line(S.EXPERT);                              // 22
  w.Line(S.CONFERENCES);                         // 23
  w.Number(S.CONFERENCE);                        // 24
  w.Line(S.EXPIRATION);                          // 25
  w.Number(S.USERRECNO);                         // 26
  w.Line(S.PROTOCOL);                            // 27
  w.Number(S.UPFILES);                           // 28
  w.Number(S.DLFILES);                           // 29
  w.BigNumber(S.DLBYTES);                        // 30
  w.BigNumber(S.BYTELIMIT);                      // 31
  for (const std::string& l : after31) w.Line(l);
  w.Replace(file);
}

void WriteCallInfo() {
  double code;
  // Lines 8 on, as read at exit, up to KeepRest's bound (kept[0] is line 8).
  std::vector<std::string> kept;
  dos::LineEnd end;
  dos::ReadAndReplace file(S.DROPFILE);
  {
    DropReader r(file);
    r.Whole();
    code = r.Number();
    for (int i = 3; i <= 7; ++i) r.Whole();
    KeepRest(r, kept);
    end = r.SeenLineEnd();
    if (r.MissingLine() != 0) throw EndedEarly(r.MissingLine());
    if (kept.size() < 29 - 7) throw EndedEarly(static_cast<int>(kept.size()) + 8);
  }
  auto keptLine = [&](std::size_t n) { return n - 8 < kept.size() ? kept[n - 8] : std::string(); };
  DropWriter w(end);
  w.Line(S.USERNAME);                            // 1
  w.Number(code);                                // 2
  w.Line(S.CITY);                                // 3
  w.Number(S.SECURITY);                          // 4
  w.Number(MinutesLeftAtExit());                 // 5
  w.Line(S.GRAPHICS == 1 ? "COLOR" : "MONO");    // 6
  w.Line(S.PASSWORD);                            // 7
  w.Number(S.USERRECNO);                         // 8
  w.Number(S.WCFIELD9);                          // 9
  w.Line(S.WCFIELD10);                           // 10
  w.Line(keptLine(11));                          // 11
  w.Line(S.CONFERENCES);                         // 12
  w.Number(S.WCFIELD13);                         // 13
  w.BigNumber(S.WCFIELD14);                      // 14
  w.BigNumber(S.BYTELIMIT);                      // 15
  w.BigNumber(S.DLBYTES);                        // 16
  w.Line(S.HOMEPHONE);                           // 17
  w.Line(S.LASTDATEON);                          // 18
  w.Line(S.EXPERT == "N" ? "NOVICE" : "EXPERT"); // 19
  w.Line(S.PROTOCOL);                            // 20
  w.Line(S.WCFIELD21);                           // 21
  w.Number(S.NUMTIMESON);                        // 22
  w.Number(S.PAGELEN);                           // 23
  w.Number(S.WCFIELD24);                         // 24
  w.Number(S.UPFILES);                           // 25
  w.Number(S.DLFILES);                           // 26
  w.Number(S.DATABITS);                          // 27
  w.Line(S.IsLocal() ? "LOCAL" : "REMOTE");      // 28
  w.Line(keptLine(29));                          // 29
  for (std::size_t n = 30; n - 8 < kept.size(); ++n) w.Line(kept[n - 8]);
  w.Replace(file);
}

void WriteDorInfo() {
  std::string head[5], line8;
  double line6;
  dos::LineEnd end;
  dos::ReadAndReplace file(S.DROPFILE);
  {
    DropReader r(file);
    for (auto& l : head) l = r.Whole();
    line6 = r.Number();
    S.FIRSTNAME = r.Whole();
    line8 = r.Whole();
    r.Whole();
    S.GRAPHICS = AsSingle(r.Number());
    r.Whole();
    r.Whole();
    end = r.SeenLineEnd();
    if (r.MissingLine() != 0) throw EndedEarly(r.MissingLine());
  }
  DropWriter w(end);
  for (const auto& l : head) w.Line(l);  // 1 to 5
  w.Number(line6);                       // 6
  w.Line(S.FIRSTNAME);                   // 7
  w.Line(line8);                         // 8
  w.Line(S.CITY);                        // 9
  w.Number(S.GRAPHICS);                  // 10
  w.Number(S.SECURITY);                  // 11
  w.Number(MinutesLeftAtExit());         // 12
  w.Replace(file);
}

void WriteBackDropFile() {
  void (*write)() = nullptr;
  const std::string& type = S.DROPTYPE;
  if (type == "PCB14") write = WritePcbSys14;
  else if (type.substr(0, 5) == "PCB12") write = WritePcbSys12;
  else if (type == "DOORSYS") write = WriteDoorSys;
  else if (type == "WILDCAT") write = WriteCallInfo;
  else if (type == "RBBS") write = WriteDorInfo;
  if (!write) return;
  if (S.DROPFILESHORT != 0) {
    // What the door did not read it cannot write back: the BBS keeps its file.
    ShowFailure("Drop file ( " + S.DROPFILE + " ) ended before line " + std::to_string(S.DROPFILESHORT) +
                " when it was read: not written back.");
    return;
  }
  // A raise is lost with a file left as the BBS has it now: the caller log
  // says whom to raise by hand.
  const bool raised = S.SECURITY != FirstDropFile().security;
  std::string line;
  if (!MayWriteOver(S.DROPFILE, raised ? std::to_string(S.SECURITY) : std::string(), line)) {
    if (!line.empty()) LogLine(line);
    return;
  }
  try {
    write();
    NoteLeftThere(S.DROPFILE);
  } catch (const std::exception& e) {
    // The rewrite is atomic: the BBS still finds its file as it was.
    if (dropfile_detail::Missing(e)) ShowFailure("Could not find ( " + S.DROPFILE + " )! Nothing written back.");
    else ShowFailure("Could not write back ( " + S.DROPFILE + " )! " + e.what());
  }
}
