// PCBoard 14.x USERS record. The record's layout is the one table below,
// walked by the same code in both directions, so a field is read and
// written at the same place with the same encoding. The table covers all
// 400 bytes (checked at compile time): nothing of the record is lost on the
// way through the session record, and the write-back changes only the
// door's own fields in the record as the file holds it.
#include "app/users.h"

#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/records.h"
#include "session/session.h"
#include "sessionio/output.h"

namespace {

constexpr int kRecordLength = 400;
using Record = std::array<char, kRecordLength>;

// Text: fixed width, blank-padded; raw bytes travel the same way, byte for
// byte. Byte: one unsigned byte. Int16: signed, low byte first. Mbf: an
// eight-byte MBF double.
enum class Enc { Text, Byte, Int16, Mbf };

// A text field of the session record, reached through a pair of functions
// so that fields of any width (and the array of pointers) fit one table.
// The session field is fixed-width, padded with blanks: at least as wide as
// the record's field (checked below), it gives the record its first bytes.
struct TextSlot {
  int width;
  std::string (*get)();
  void (*set)(std::string_view);
};
using Slot = std::variant<TextSlot, int16_t Session::*, double Session::*>;

struct Field {
  int offset;
  int width;
  Enc enc;
  const char* name;
  Slot slot;
};

template <auto Member>
constexpr TextSlot TextOf() {
  return {static_cast<int>(std::remove_reference_t<decltype(S.*Member)>::width()),
          [] { return std::string((S.*Member).str()); }, [](std::string_view v) { S.*Member = v; }};
}

using Pointers = decltype(Session::LASTMSGREAD);
constexpr int kPointers = static_cast<int>(std::tuple_size_v<Pointers>);
constexpr int kPointerWidth = static_cast<int>(Pointers::value_type::width());

// The 40 last-message-read pointers, side by side as the record keeps them.
constexpr TextSlot kLastMsgRead{
    kPointers * kPointerWidth,
    [] {
      std::string s;
      for (const auto& p : S.LASTMSGREAD) s += p.str();
      return s;
    },
    [](std::string_view v) {
      for (int i = 0; i < kPointers; ++i) S.LASTMSGREAD[i] = v.substr(i * kPointerWidth, kPointerWidth);
    }};

constexpr Field kFields[] = {
    {0, 25, Enc::Text, "USERRECNAME", TextOf<&Session::USERRECNAME>()},
    {25, 24, Enc::Text, "CITY", TextOf<&Session::CITY>()},
    {49, 12, Enc::Text, "PASSWORD", TextOf<&Session::PASSWORD>()},
    {61, 13, Enc::Text, "DATAPHONE", TextOf<&Session::DATAPHONE>()},
    {74, 13, Enc::Text, "HOMEPHONE", TextOf<&Session::HOMEPHONE>()},
    {87, 6, Enc::Text, "LASTDATEON", TextOf<&Session::LASTDATEON>()},  // YYMMDD
    {93, 5, Enc::Text, "LASTTIMEON", TextOf<&Session::LASTTIMEON>()},  // HH:MM
    {98, 1, Enc::Text, "EXPERT", TextOf<&Session::EXPERT>()},
    {99, 1, Enc::Text, "PROTOCOL", TextOf<&Session::PROTOCOL>()},
    {100, 1, Enc::Text, "USERFLAGS", TextOf<&Session::USERFLAGS>()},
    {101, 6, Enc::Text, "WCFIELD21", TextOf<&Session::WCFIELD21>()},  // last new-files scan
    {107, 1, Enc::Byte, "SECURITY", &Session::SECURITY},
    {108, 2, Enc::Int16, "NUMTIMESON", &Session::NUMTIMESON},
    {110, 1, Enc::Byte, "PAGELEN", &Session::PAGELEN},
    {111, 2, Enc::Int16, "UPFILES", &Session::UPFILES},
    {113, 2, Enc::Int16, "DLFILES", &Session::DLFILES},
    {115, 8, Enc::Mbf, "BYTESLEFT", &Session::BYTESLEFT},  // downloaded today
    {123, 30, Enc::Text, "COMMENT1", TextOf<&Session::COMMENT1>()},
    {153, 30, Enc::Text, "COMMENT2", TextOf<&Session::COMMENT2>()},
    {183, 2, Enc::Int16, "WCFIELD9", &Session::WCFIELD9},  // minutes used today
    {185, 6, Enc::Text, "EXPDATE", TextOf<&Session::EXPDATE>()},
    {191, 1, Enc::Text, "EXPIREDLEVEL", TextOf<&Session::EXPIREDLEVEL>()},
    {192, 1, Enc::Byte, "CONFERENCE", &Session::CONFERENCE},
    {193, 5, Enc::Text, "CONFERENCES", TextOf<&Session::CONFERENCES>()},
    {198, 5, Enc::Text, "CONFEXPIRED", TextOf<&Session::CONFEXPIRED>()},
    {203, 5, Enc::Text, "CONFSELECTED", TextOf<&Session::CONFSELECTED>()},
    {208, 8, Enc::Mbf, "DLBYTES", &Session::DLBYTES},
    {216, 8, Enc::Mbf, "UPBYTES", &Session::UPBYTES},
    {224, 1, Enc::Text, "DELETEFLAG", TextOf<&Session::DELETEFLAG>()},
    {225, kPointers * kPointerWidth, Enc::Text, "LASTMSGREAD", kLastMsgRead},
    {385, 15, Enc::Text, "USERRESERVED", TextOf<&Session::USERRESERVED>()},
};

constexpr bool SlotFits(const Field& f) {
  switch (f.enc) {
    case Enc::Text:
      return std::holds_alternative<TextSlot>(f.slot) && f.width > 0 &&
             std::get<TextSlot>(f.slot).width >= f.width;
    case Enc::Byte: return std::holds_alternative<int16_t Session::*>(f.slot) && f.width == 1;
    case Enc::Int16: return std::holds_alternative<int16_t Session::*>(f.slot) && f.width == 2;
    case Enc::Mbf: return std::holds_alternative<double Session::*>(f.slot) && f.width == 8;
  }
  return false;
}

// Each field starts where the one before ends, and the last ends the record.
constexpr bool CoversTheRecord() {
  int at = 0;
  for (const Field& f : kFields) {
    if (f.offset != at || !SlotFits(f)) return false;
    at += f.width;
  }
  return at == kRecordLength;
}
static_assert(CoversTheRecord());

// The fields the door itself changes; the write-back puts only these into
// the record as the file holds it, so whatever the BBS or another node
// keeps in the rest (flags, counters, reals in any byte form) stays.
constexpr std::string_view kDoorsOwn[] = {"SECURITY", "DATAPHONE", "COMMENT2"};

constexpr bool AllInTheTable() {
  for (std::string_view name : kDoorsOwn) {
    bool found = false;
    for (const Field& f : kFields) found = found || name == f.name;
    if (!found) return false;
  }
  return true;
}
static_assert(AllInTheTable());

bool DoorsOwn(const Field& f) {
  for (std::string_view name : kDoorsOwn)
    if (name == f.name) return true;
  return false;
}

enum class Way { In, Out };
enum class Which { All, DoorsOwn };

// Moves fields between the record and the session record: all of them, or
// only the door's own. Out fills the record in memory and throws before
// anything reaches the file.
void Transfer(Record& rec, Way way, Which which = Which::All) {
  for (const Field& f : kFields) {
    if (which == Which::DoorsOwn && !DoorsOwn(f)) continue;
    char* p = rec.data() + f.offset;
    switch (f.enc) {
      case Enc::Text: {
        const TextSlot& t = std::get<TextSlot>(f.slot);
        if (way == Way::In) {
          t.set(std::string_view(p, static_cast<std::size_t>(f.width)));
        } else {
          t.get().copy(p, static_cast<std::size_t>(f.width));  // a wider field: its first bytes
        }
        break;
      }
      case Enc::Byte: {
        int16_t& v = S.*std::get<int16_t Session::*>(f.slot);
        if (way == Way::In) {
          v = static_cast<uint8_t>(p[0]);
        } else {
          if (v < 0 || v > 255) {
            throw dos::DosError(dos::kIllegalFunctionCall,
                                std::string(f.name) + " " + std::to_string(v) +
                                    " does not fit its byte in the USERS record (0 to 255; error 5)");
          }
          p[0] = static_cast<char>(v);
        }
        break;
      }
      case Enc::Int16: {
        int16_t& v = S.*std::get<int16_t Session::*>(f.slot);
        if (way == Way::In) {
          v = static_cast<int16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
        } else {
          const auto u = static_cast<uint16_t>(v);
          p[0] = static_cast<char>(u & 0xFF);
          p[1] = static_cast<char>(u >> 8);
        }
        break;
      }
      case Enc::Mbf: {
        double& v = S.*std::get<double Session::*>(f.slot);
        MbfDouble m;
        if (way == Way::In) {
          for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(p[i]);
          v = MbfToDouble(m);
        } else {
          m = DoubleToMbf(v);
          for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(m[i]);
        }
        break;
      }
    }
  }
}

// Nothing at the name: a users file that is there but may not be read (a
// link of another user, a FIFO) is no "can't find", its open says why.
bool Missing(const std::string& name) {
  struct stat st;
  return !dos::FilePlace(name, dos::FilePlace::Last::Follow).Stat(st);
}

// The three refusals, in their order; true when the file may be opened.
UserRefusal MayOpen() {
  if (A.USERFILE.empty()) {
    ShowFailureText("Error: USERFILE$ not set to path and name of user file!");
    return UserRefusal::kNoUserFile;
  }
  if (S.DROPTYPE != "PCB145" && S.DROPTYPE != "PCB14") return UserRefusal::kNotPcb14;
  if (!dos::FileExists(A.USERFILE) && Missing(A.USERFILE)) {
    ShowFailureText("Can't find users file!");
    return UserRefusal::kNotFound;
  }
  return UserRefusal::kNone;
}

long RecordNumber() {
  const long n = dos::ToLong(S.USERRECNO);
  if (n < 1) {
    throw dos::DosError(dos::kBadRecordNumber,
                        A.USERFILE + ": bad record number " + std::to_string(n) + " (error 63)");
  }
  return n;
}

std::string PastEnd(long n, int code) {
  return A.USERFILE + ": record " + std::to_string(n) + " lies past the end of the file (error " +
         std::to_string(code) + ")";
}

// Opens the file and, on a network, locks record n around `access`. Every
// open on Linux is shared between processes, so NETWORK not 0 needs nothing
// more at the open. The guard lets the lock go on every way out.
template <typename Access>
void WithRecord(long n, Access access) {
  dos::RecordFile f;
  f.Open(A.USERFILE, kRecordLength);
  dos::FileLock held;
  if (S.NETWORK == 1) held = f.Hold(n);
  access(f);
  if (const int err = held.Unlock()) dos::ThrowErrno(err, A.USERFILE);
  f.Close();
}

}  // namespace

UserRefusal ReadUserRecord() {
  if (const UserRefusal refused = MayOpen(); refused != UserRefusal::kNone) return refused;
  const long n = RecordNumber();
  Record rec{};
  int got = 0;
  WithRecord(n, [&](dos::RecordFile& f) { got = f.Read(n, rec.data()); });
  // Not a record of zeros in place of one the file does not hold.
  if (got < kRecordLength) throw dos::DosError(dos::kInputPastEnd, PastEnd(n, dos::kInputPastEnd));
  Transfer(rec, Way::In);
  return UserRefusal::kNone;
}

UserRefusal WriteUserRecord() {
  if (const UserRefusal refused = MayOpen(); refused != UserRefusal::kNone) return refused;
  const long n = RecordNumber();
  // The record as it is now, under the same lock as the write: what another
  // node changed since the start-up read is kept.
  WithRecord(n, [&](dos::RecordFile& f) {
    // The door never grows the BBS's user file with a record of its own.
    Record rec{};
    if (f.LengthBytes() / kRecordLength < n || f.Read(n, rec.data()) < kRecordLength) {
      throw dos::DosError(dos::kBadRecordNumber, PastEnd(n, dos::kBadRecordNumber));
    }
    Transfer(rec, Way::Out, Which::DoorsOwn);
    f.Write(n, rec.data());  // one write of the whole record, in place
    f.Sync();                // the raised level survives a crash
  });
  return UserRefusal::kNone;
}

namespace {
constexpr int kMbfBias = 129;   // exponent byte of 1.0
constexpr int kIeeeBias = 1023;
constexpr int kMbfFraction = 55;
constexpr int kIeeeFraction = 52;
constexpr int kDropped = kMbfFraction - kIeeeFraction;
constexpr uint64_t kIeeeFractionMask = (uint64_t{1} << kIeeeFraction) - 1;
}  // namespace

double MbfToDouble(const MbfDouble& mbf) {
  const int exponent = mbf[7];
  if (exponent == 0) return 0.0;  // whatever the other bytes say
  const bool negative = (mbf[6] & 0x80) != 0;
  uint64_t fraction = mbf[6] & 0x7F;
  for (int i = 5; i >= 0; --i) fraction = fraction << 8 | mbf[i];
  // Round the 55 bits to 52: to nearest, ties to even.
  const uint64_t rest = fraction & ((uint64_t{1} << kDropped) - 1);
  const uint64_t half = uint64_t{1} << (kDropped - 1);
  fraction >>= kDropped;
  if (rest > half || (rest == half && (fraction & 1) != 0)) ++fraction;
  int power = exponent - kMbfBias;
  if (fraction > kIeeeFractionMask) {  // 1.111...1 rounded up to 2.0
    fraction = 0;
    ++power;
  }
  const uint64_t bits = static_cast<uint64_t>(negative) << 63 |
                        static_cast<uint64_t>(power + kIeeeBias) << kIeeeFraction | fraction;
  return std::bit_cast<double>(bits);
}

MbfDouble DoubleToMbf(double value) {
  MbfDouble out{};
  if (std::isnan(value)) return out;
  const auto bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>(bits >> kIeeeFraction & 0x7FF);
  if (biased == 0) return out;  // zero, or a denormal far below MBF's range
  const int power = biased - kIeeeBias;
  if (power < 1 - kMbfBias) return out;
  uint64_t fraction = (bits & kIeeeFractionMask) << kDropped;
  int exponent = power + kMbfBias;
  if (exponent > 255) {  // infinity or too large: the largest value
    fraction = (uint64_t{1} << kMbfFraction) - 1;
    exponent = 255;
  }
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(fraction >> (8 * i));
  out[6] = static_cast<uint8_t>((fraction >> 48 & 0x7F) | (negative ? 0x80 : 0));
  out[7] = static_cast<uint8_t>(exponent);
  return out;
}
