// PCBOARD.SYS of PCBoard 12.x and 14.x: the first 128 bytes of the file are
// one record, read at start-up and updated at the door exit. Both directions
// go through the one layout table below, so a field is read and written at
// the same place. Bytes no field names are never changed.
//
// A file shorter than a record reads as blanks past its end in the text
// fields and as zero bytes in the binary ones (blanks read as a number would
// give 8 224 minutes, node 32); the write-back keeps the file's length and
// puts back only the bytes it held. The rewrite replaces the whole file
// atomically, so everything after the record stays.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
#include "framework/door.h"
#include "framework/dropfiles_internal.h"
#include "session/session.h"
#include "sessionio/timing.h"

namespace {

using dropfile_detail::BeginRead;
using dropfile_detail::LocalHasNoPort;
using dropfile_detail::ReadFailed;

constexpr int kRecordLength = 128;

enum class Enc { NumberText, Text, Int16, Int32, Float32, CharCode };

struct Field {
  int offset;
  int width;
  Enc enc;
};

// PCBoard 14.x.
namespace v14 {
constexpr Field kDisplay{0, 2, Enc::NumberText};
constexpr Field kPrinter{2, 2, Enc::NumberText};
constexpr Field kPageBell{4, 2, Enc::NumberText};
constexpr Field kCallerAlarm{6, 2, Enc::NumberText};
constexpr Field kSysopFlags{8, 1, Enc::Text};  // "N" sysop next, "X" exit after
constexpr Field kGraphics{11, 1, Enc::Text};   // "Y", "7" (7 data bits), other
constexpr Field kRate{13, 5, Enc::NumberText};
constexpr Field kRateToo{18, 5, Enc::NumberText};  // "L..." = local
constexpr Field kRecNo{23, 2, Enc::Int16};
constexpr Field kPassword{40, 12, Enc::Text};
constexpr Field kUsedThirds{54, 2, Enc::Int16};  // a third of the minutes used
constexpr Field kByteLimit{63, 2, Enc::Int16};
constexpr Field kConference{65, 1, Enc::CharCode};
constexpr Field kCredit{78, 2, Enc::Int16};  // minutes of credit
constexpr Field kName{84, 25, Enc::Text};
constexpr Field kTimeAllowed{109, 2, Enc::Int16};
constexpr Field kNode{111, 1, Enc::CharCode};
constexpr Field kCarry{121, 4, Enc::Int32};
constexpr Field kPortDigit{125, 1, Enc::Text};
}  // namespace v14

// PCBoard 12.x.
namespace v12 {
constexpr Field kDisplay{0, 2, Enc::NumberText};
constexpr Field kPrinter{2, 2, Enc::NumberText};
constexpr Field kPageBell{4, 2, Enc::NumberText};
constexpr Field kCallerAlarm{6, 2, Enc::NumberText};
constexpr Field kSysopFlags{8, 2, Enc::Text};
constexpr Field kRate{10, 4, Enc::NumberText};  // "L..." = local
constexpr Field kName{14, 27, Enc::Text};
constexpr Field kGraphics{56, 2, Enc::Text};
constexpr Field kRecNo{70, 2, Enc::Int16};
constexpr Field kSecondsLeft{76, 4, Enc::Float32};
}  // namespace v12

constexpr int WidthOf(Enc e) {
  switch (e) {
    case Enc::Int16: return 2;
    case Enc::Int32: return 4;
    case Enc::Float32: return 4;
    case Enc::CharCode: return 1;
    default: return 0;
  }
}

constexpr bool Fits(Field f) {
  return f.offset >= 0 && f.offset + f.width <= 128 &&
         (WidthOf(f.enc) == 0 ? f.width > 0 : WidthOf(f.enc) == f.width);
}
static_assert(Fits(v14::kDisplay) && Fits(v14::kPrinter) && Fits(v14::kPageBell) &&
              Fits(v14::kCallerAlarm) && Fits(v14::kSysopFlags) && Fits(v14::kGraphics) &&
              Fits(v14::kRate) && Fits(v14::kRateToo) && Fits(v14::kRecNo) &&
              Fits(v14::kPassword) && Fits(v14::kUsedThirds) && Fits(v14::kByteLimit) &&
              Fits(v14::kConference) && Fits(v14::kCredit) && Fits(v14::kName) &&
              Fits(v14::kTimeAllowed) && Fits(v14::kNode) && Fits(v14::kCarry) &&
              Fits(v14::kPortDigit));
static_assert(Fits(v12::kDisplay) && Fits(v12::kPrinter) && Fits(v12::kPageBell) &&
              Fits(v12::kCallerAlarm) && Fits(v12::kSysopFlags) && Fits(v12::kRate) &&
              Fits(v12::kName) && Fits(v12::kGraphics) && Fits(v12::kRecNo) &&
              Fits(v12::kSecondsLeft));

// One record with its typed fields. `held` bytes came from the file.
class PcbRecord {
 public:
  PcbRecord() { bytes_.fill(' '); }

  void Load(std::string_view data) {
    held_ = static_cast<int>(std::min<std::size_t>(data.size(), kRecordLength));
    std::copy_n(data.data(), held_, bytes_.begin());
  }
  int Held() const { return held_; }
  std::string_view Bytes() const { return {bytes_.data(), static_cast<std::size_t>(held_)}; }

  std::string Text(Field f) const {
    return std::string(bytes_.data() + f.offset, static_cast<std::size_t>(f.width));
  }
  double Number(Field f) const { return dos::NumericValue(Text(f)); }
  // Bytes past the end of the file count as zero.
  uint32_t Unsigned(Field f) const {
    Check(f);
    uint32_t v = 0;
    for (int i = f.width - 1; i >= 0; --i) {
      const int at = f.offset + i;
      v = v << 8 | (at < held_ ? static_cast<uint8_t>(bytes_[at]) : 0U);
    }
    return v;
  }
  int16_t Int16(Field f) const { return static_cast<int16_t>(Unsigned(f)); }
  int32_t Int32(Field f) const { return static_cast<int32_t>(Unsigned(f)); }
  float Float32(Field f) const { return std::bit_cast<float>(Unsigned(f)); }
  int CharCode(Field f) const { return static_cast<uint8_t>(Unsigned(f)); }

  // Padded with blanks or cut to the field's width.
  void SetText(Field f, std::string_view v) {
    for (int i = 0; i < f.width; ++i)
      bytes_[f.offset + i] = i < static_cast<int>(v.size()) ? v[i] : ' ';
  }
  void SetUnsigned(Field f, uint32_t v) {
    Check(f);
    for (int i = 0; i < f.width; ++i, v >>= 8) bytes_[f.offset + i] = static_cast<char>(v & 0xFF);
  }
  void SetInt16(Field f, int16_t v) { SetUnsigned(f, static_cast<uint16_t>(v)); }
  void SetInt32(Field f, int32_t v) { SetUnsigned(f, static_cast<uint32_t>(v)); }
  void SetFloat32(Field f, float v) { SetUnsigned(f, std::bit_cast<uint32_t>(v)); }

 private:
  static void Check(Field f) {
    // The tables are checked at compile time (below); this guards a misuse.
    if (WidthOf(f.enc) != f.width) throw dos::DosError(dos::kBadRecordLength, "field layout");
  }
  std::array<char, kRecordLength> bytes_;
  int held_ = 0;
};

PcbRecord ReadRecord() {
  PcbRecord rec;
  try {
    const std::string bytes = dropfile_detail::TakeDropFile();
    rec.Load(std::string_view(bytes).substr(0, kRecordLength));
  } catch (const dos::DosError& e) {
    ReadFailed(e);
  }
  return rec;
}

// The name with trailing blanks removed, split at its first blank (the
// blank belongs to neither half). A one-word name keeps LASTNAME.
void TakeName(const std::string& field) {
  std::size_t end = field.find_last_not_of(' ');
  S.USERNAME = end == std::string::npos ? std::string() : field.substr(0, end + 1);
  std::size_t p = S.USERNAME.find(' ');
  if (p == std::string::npos) {
    S.FIRSTNAME = S.USERNAME;
  } else {
    S.FIRSTNAME = S.USERNAME.substr(0, p);
    S.LASTNAME = S.USERNAME.substr(p + 1);
  }
}

void TakeSysopFlags(char c) {
  if (c == 'N') S.SYSOPNEXT = -1;
  if (c == 'X') S.EXITAFTER = -1;
}

// Where each layout keeps the four flags and the sysop's flags.
struct FlagFields {
  Field bell, alarm, display, printer, sysop;
};

// The steps both layouts end with: the port for a remote call, the time
// limit, the flags.
void FinishRead(const PcbRecord& rec, const FlagFields& f, std::string_view irq,
                std::string_view addr) {
  LocalHasNoPort();
  if (!S.IsLocal()) OpenComPort(irq, addr);
  StartTimeLimit();
  S.PAGEBELL = static_cast<float>(rec.Number(f.bell));
  S.CALLERALARM = static_cast<float>(rec.Number(f.alarm));
  S.DISPLAY = static_cast<float>(rec.Number(f.display));
  S.PRINTER = static_cast<float>(rec.Number(f.printer));
  TakeSysopFlags(rec.Text(f.sysop)[0]);
}

// A flag as the BBS reads it back: the number text left-aligned in two
// bytes ("-1", "0 ").
std::string FlagText(float v) {
  std::string t = dos::NumberText(v);
  t.erase(0, t.find_first_not_of(' '));
  return t;
}

void PutFlags(PcbRecord& rec, Field bell, Field alarm, Field display, Field printer) {
  rec.SetText(bell, FlagText(S.PAGEBELL));
  rec.SetText(alarm, FlagText(S.CALLERALARM));
  rec.SetText(display, FlagText(S.DISPLAY));
  rec.SetText(printer, FlagText(S.PRINTER));
}

// The sysop's flags as the record stores them: "X" wins over "N".
std::string SysopFlagText() {
  if (S.EXITAFTER == -1) return "X";
  if (S.SYSOPNEXT == -1) return "N";
  return " ";
}

constexpr std::size_t kLargestDropFile = 1 << 20;

// The file at exit, updated by `change`, replaced atomically. Only the bytes
// of the record the file held are put back; its length never changes.
template <typename Change>
void UpdateRecord(Change change) {
  // Read from the file that is then replaced; far more than any PCBOARD.SYS
  // is not one the BBS wrote.
  dos::ReadAndReplace file(S.DROPFILE);
  std::string data = file.ReadAll(kLargestDropFile + 1);
  if (data.size() > kLargestDropFile)
    throw dos::DosError(dos::kPathFileAccess, S.DROPFILE + ": far larger than a PCBOARD.SYS, not rewritten");
  PcbRecord rec;
  rec.Load(data);
  change(rec);
  data.replace(0, static_cast<std::size_t>(rec.Held()), rec.Bytes());
  file.Replace(data);
}

float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0F; }

}  // namespace

void ReadPcbSys14(std::string_view irq, std::string_view addr) {
  using namespace v14;
  BeginRead();
  PcbRecord rec = ReadRecord();

  double rate = rec.Number(kRate);
  if (rate == 0) rate = rec.Number(kRateToo);
  S.BAUD = rec.Text(kRateToo)[0] == 'L' ? 1 : dos::ToLong(rate);

  S.PASSWORD = rec.Text(kPassword);
  S.PCBCARRY = rec.Int32(kCarry);
  S.BYTELIMIT = rec.Int16(kByteLimit);
  S.WCFIELD9 = dos::ToInteger(3.0 * rec.Int16(kUsedThirds));
  S.USERRECNO = rec.Int16(kRecNo);

  S.COMPORT = "COM" + rec.Text(kPortDigit) + ":";
  TakeName(rec.Text(kName));

  char graphics = rec.Text(kGraphics)[0];
  S.GRAPHICS = graphics == 'Y' ? 1 : 0;
  if (graphics == '7') S.DATABITS = 7;

  S.TIMEALLOWED = rec.Int16(kTimeAllowed);

  S.COMNUM = static_cast<float>(dos::NumericValue(S.COMPORT.substr(3, 1)));
  if (S.COMPORT == "COM0:" || S.COMPORT == "COM :") {
    S.BAUD = 1;
    S.COMNUM = 0;
  }
  FinishRead(rec, {kPageBell, kCallerAlarm, kDisplay, kPrinter, kSysopFlags}, irq, addr);
  S.NODE = static_cast<float>(rec.CharCode(kNode));
  S.CONFERENCE = static_cast<int16_t>(rec.CharCode(kConference));
  S.FGCOLOR = 7;
}

void ReadPcbSys12(std::string_view irq, std::string_view addr) {
  using namespace v12;
  BeginRead();
  PcbRecord rec = ReadRecord();

  std::string rate = rec.Text(kRate);
  S.BAUD = rate[0] == 'L' ? 1 : dos::ToLong(dos::NumericValue(rate));
  S.USERRECNO = rec.Int16(kRecNo);
  S.COMPORT = S.DROPTYPE == "PCB122" ? "COM2:" : "COM1:";
  TakeName(rec.Text(kName));
  // The field is two bytes; a "Y" in front is what graphics look like.
  S.GRAPHICS = rec.Text(kGraphics)[0] == 'Y' ? 1 : 0;
  S.TIMEALLOWED = std::floor(FiniteOrZero(rec.Float32(kSecondsLeft)) / 60.0F);

  S.COMNUM = static_cast<float>(dos::NumericValue(S.COMPORT.substr(3, 1)));
  FinishRead(rec, {kPageBell, kCallerAlarm, kDisplay, kPrinter, kSysopFlags}, irq, addr);
  S.FGCOLOR = 7;
}

void WritePcbSys14() {
  using namespace v14;
  UpdateRecord([](PcbRecord& rec) {
    int16_t credit = rec.Int16(kCredit);
    rec.SetInt32(kCarry, S.PCBCARRY);
    PutFlags(rec, kPageBell, kCallerAlarm, kDisplay, kPrinter);
    rec.SetText(kSysopFlags, SysopFlagText());
    rec.SetInt16(kCredit, dos::ToInteger(credit + static_cast<double>(S.TIMEADDED)));
    rec.SetText(kPassword, S.PASSWORD.str());
  });
}

void WritePcbSys12() {
  using namespace v12;
  UpdateRecord([](PcbRecord& rec) {
    PutFlags(rec, kPageBell, kCallerAlarm, kDisplay, kPrinter);
    rec.SetText(kSysopFlags, SysopFlagText());
    int t = TimeLeft();
    if (t <= 0) t = 0;
    S.TIMELEFT = static_cast<float>(t) + S.TIMEADDED;
    rec.SetFloat32(kSecondsLeft, S.TIMELEFT * 60.0F);
  });
}
