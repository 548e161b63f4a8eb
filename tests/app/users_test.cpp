// The PCBoard USERS record: the fields it fills, the byte-for-byte return
// of what the door did not change, the refusals and errors, the MBF reals,
// and record locks between processes.
#include "app/users.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "driver/platform/errors.h"
#include "driver/platform/records.h"
#include "framework/door.h"
#include "tests/support/doortest.h"
#include "tests/support/skip.h"

using doortest::Attr;
using doortest::Read;
using doortest::Row;
using doortest::Write;

// While set, every fdatasync of this test program fails with EIO, as a
// dying disk's would.
static bool g_failSync = false;

extern "C" int fdatasync(int fd) {
  if (g_failSync) {
    errno = EIO;
    return -1;
  }
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace {

constexpr int kLen = 400;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string Pad(const std::string& s, std::size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, ' ');
  return out;
}

// Hand-worked MBF patterns (bytes 0 to 7).
const std::string kMbf10 = Bytes({0, 0, 0, 0, 0, 0, 0x20, 0x84});
const std::string kMbf123456789 = Bytes({0, 0, 0, 0xA0, 0xA2, 0x79, 0x6B, 0x9B});
const std::string kMbf2p40 = Bytes({0, 0, 0, 0, 0, 0, 0, 0xA9});

// Pointer i of the last-message-read block: pointer 0 zeros, the others
// distinct non-zero bytes.
std::string Pointer(int i) {
  if (i == 0) return std::string(4, '\0');
  std::string p;
  for (int j = 0; j < 4; ++j) p += static_cast<char>((i * 4 + j) * 7 + 3);
  return p;
}

std::string Reserved() {
  std::string r;
  for (int i = 0; i < 15; ++i) r += static_cast<char>(i);
  return r;
}

// A caller's record with every field filled, written out by offset.
std::string CallerRecord() {
  std::string r;
  r += Pad("JOHN Q PUBLIC", 25);
  r += Pad("SPRINGFIELD, IL", 24);
  r += Pad("SECRET", 12);
  r += "312-555-0101 ";
  r += "312-555-0199 ";
  r += "930105";
  r += "14:32";
  r += "Y";
  r += "Z";
  r += "\xA5";  // packed flags
  r += "930104";
  r += Bytes({10});          // 107 security
  r += Bytes({0xD2, 0x04});  // 108 calls: 1234
  r += Bytes({0xF0});        // 110 page length 240
  r += Bytes({0xFD, 0xFF});  // 111 uploads: -3
  r += Bytes({0x02, 0x03});  // 113 downloads: 770
  r += kMbf10;               // 115 bytes today
  r += Pad("Likes ANSI", 30);
  r += Pad("Sysop's friend", 30);
  r += Bytes({45, 0});  // 183 minutes today
  r += "940630";
  r += "\x05";                                // 191 expired level, raw
  r += Bytes({7});                            // 192 last conference
  r += Bytes({0x01, 0x02, 0x04, 0x08, 0x10});  // 193
  r += Bytes({0x80, 0x40, 0x20, 0x10, 0x00});  // 198
  r += Bytes({0xFF, 0x00, 0xFF, 0x00, 0x7F});  // 203
  r += kMbf123456789;                         // 208 total downloaded
  r += kMbf2p40;                              // 216 total uploaded
  r += "N";
  for (int i = 0; i < 40; ++i) r += Pointer(i);
  r += Reserved();
  return r;
}

// Record 2 of three; its neighbours hold bytes no field would produce.
std::string UsersFile() {
  return std::string(kLen, '\xEE') + CallerRecord() + std::string(kLen, '\x11');
}

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const dos::DosError& e) {
    return e.code();
  }
  return 0;
}

using Procedure = void (*)(double&);

class UsersTest : public doortest::DoorTest {
 protected:
  void SetUp() override {
    DoorTest::SetUp();
    A = AppState{};
    DefineWindows();
    S.BAUD = 1;
    S.DROPTYPE = "PCB14";
    S.NETWORK = 1;
    S.USERRECNO = 2;
    A.USERFILE = "bbs\\USERS";
    std::filesystem::create_directories(dir_ / "bbs");
    dos::SetSharingRetry(3, 1);
    dos::SetLockWait(30);
  }
  void TearDown() override {
    dos::SetSharingRetry(3, 1);
    dos::SetLockWait(30);
    DoorTest::TearDown();
  }
  std::filesystem::path Users() { return dir_ / "bbs" / "users"; }
  std::string File() { return Read(Users()); }
  void ReadRecord() {
    ASSERT_EQ(ReadUserRecord(), UserRefusal::kNone);
  }
  void WriteRecord() {
    ASSERT_EQ(WriteUserRecord(), UserRefusal::kNone);
  }
};

TEST_F(UsersTest, ReadFillsEveryField) {
  Write(Users(), UsersFile());
  ReadRecord();
  struct Text {
    const char* name;
    std::string got, want;
  };
  std::string pointers;
  for (const auto& p : S.LASTMSGREAD) pointers += p.str();
  std::string wantPointers;
  for (int i = 0; i < 40; ++i) wantPointers += Pointer(i);
  for (const Text& t : std::vector<Text>{
           {"USERRECNAME", S.USERRECNAME, Pad("JOHN Q PUBLIC", 25)},
           {"CITY", S.CITY, Pad("SPRINGFIELD, IL", 24)},
           {"PASSWORD", S.PASSWORD, Pad("SECRET", 12)},
           {"DATAPHONE", S.DATAPHONE, "312-555-0101 "},
           {"HOMEPHONE", S.HOMEPHONE, "312-555-0199 "},
           {"LASTDATEON", S.LASTDATEON, "930105" + std::string(14, ' ')},
           {"LASTTIMEON", S.LASTTIMEON, "14:32"},
           {"EXPERT", S.EXPERT, "Y"},
           {"PROTOCOL", S.PROTOCOL, "Z    "},
           {"USERFLAGS", S.USERFLAGS, "\xA5"},
           {"WCFIELD21", S.WCFIELD21, "930104    "},
           {"COMMENT1", S.COMMENT1, Pad("Likes ANSI", 30)},
           {"COMMENT2", S.COMMENT2, Pad("Sysop's friend", 30)},
           {"EXPDATE", S.EXPDATE, "940630" + std::string(14, ' ')},
           {"EXPIREDLEVEL", S.EXPIREDLEVEL, "\x05" + std::string(19, ' ')},
           {"CONFERENCES", S.CONFERENCES, Bytes({1, 2, 4, 8, 16}) + std::string(45, ' ')},
           {"CONFEXPIRED", S.CONFEXPIRED, Bytes({0x80, 0x40, 0x20, 0x10, 0}) + std::string(45, ' ')},
           {"CONFSELECTED", S.CONFSELECTED, Bytes({0xFF, 0, 0xFF, 0, 0x7F}) + std::string(45, ' ')},
           {"DELETEFLAG", S.DELETEFLAG, "N"},
           {"LASTMSGREAD", pointers, wantPointers},
           {"USERRESERVED", S.USERRESERVED, Reserved()},
       }) {
    EXPECT_EQ(t.got, t.want) << t.name;
  }
  struct Number {
    const char* name;
    double got, want;
  };
  auto number = [](const char* name, auto got, double want) {
    return Number{name, static_cast<double>(got), want};
  };
  for (const Number& n : {
           number("SECURITY", S.SECURITY, 10),
           number("NUMTIMESON", S.NUMTIMESON, 1234),
           number("PAGELEN", S.PAGELEN, 240),
           number("UPFILES", S.UPFILES, -3),
           number("DLFILES", S.DLFILES, 770),
           number("BYTESLEFT", S.BYTESLEFT, 10),
           number("WCFIELD9", S.WCFIELD9, 45),
           number("CONFERENCE", S.CONFERENCE, 7),
           number("DLBYTES", S.DLBYTES, 123456789),
           number("UPBYTES", S.UPBYTES, 1099511627776.0),
       }) {
    EXPECT_EQ(n.got, n.want) << n.name;
  }
}

TEST_F(UsersTest, ReadThenWriteLeavesTheFileByteForByte) {
  // The read replaces what the session held before (here: another record).
  S.CITY = "ELSEWHERE";
  S.SECURITY = 99;
  Write(Users(), UsersFile());
  ReadRecord();
  WriteRecord();
  EXPECT_EQ(File(), UsersFile());
}

// After the read, a change to some fields changes the record in exactly
// the bytes of the door's own fields (level, data phone, second comment);
// what the session holds in any other field never reaches the file.
struct ChangeCase {
  const char* name;
  std::function<void()> change;
  std::vector<std::pair<int, std::string>> bytes;  // offset, new bytes
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class UsersChange : public UsersTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(UsersChange, TouchesOnlyItsBytes) {
  const ChangeCase& c = GetParam();
  Write(Users(), UsersFile());
  ReadRecord();
  c.change();
  WriteRecord();
  std::string want = UsersFile();
  for (const auto& [offset, bytes] : c.bytes) want.replace(kLen + offset, bytes.size(), bytes);
  EXPECT_EQ(File(), want);
}

const std::string kNote = "(312)555-1234 VERIDIAL ";

INSTANTIATE_TEST_SUITE_P(
    Cases, UsersChange,
    ::testing::Values(
        ChangeCase{"Verification",
                   [] {
                     S.SECURITY = 20;
                     S.DATAPHONE = "312-555-1234";
                     S.COMMENT2 = kNote;
                   },
                   {{107, Bytes({20})}, {61, "312-555-1234 "}, {153, Pad(kNote, 30)}}},
        // The framework refreshes some of these from PCBOARD.SYS on the new
        // call (the minutes used among them, in its own count): the BBS's
        // record keeps its own.
        ChangeCase{"OtherTextsStay",
                   [] {
                     S.LASTDATEON = "991231 and more";
                     S.PROTOCOL = "XMODEM";
                     S.EXPIREDLEVEL = "\x0Bxyz";
                     S.CITY = "ELSEWHERE";
                     S.CONFERENCES = "\x7F";
                   },
                   {}},
        ChangeCase{"OtherNumbersAndPointersStay",
                   [] {
                     S.NUMTIMESON = -1;
                     S.PAGELEN = 1000;  // not even checked: it is not written
                     S.WCFIELD9 = 135;
                     S.DLBYTES = 10;
                     S.BYTESLEFT = 0;
                     S.LASTMSGREAD[39] = "\x01\x02\x03\x04";
                   },
                   {}}),
    [](const auto& info) { return info.param.name; });

// What another node (or the BBS) wrote into the caller's record between the
// start-up read and the write-back stays, byte for byte: conference flags,
// the minutes used as the BBS counts them, a real written in another byte
// form of zero; only the door's own fields change.
TEST_F(UsersTest, WriteKeepsWhatAnotherNodeChangedMeanwhile) {
  Write(Users(), UsersFile());
  ReadRecord();
  std::string changed = UsersFile();
  changed.replace(kLen + 193, 5, Bytes({0x81, 0x02, 0x44, 0x08, 0x90}));  // mail waiting and more
  changed.replace(kLen + 183, 2, Bytes({0xF9, 0xFF}));                    // -7 minutes
  changed.replace(kLen + 115, 8, Bytes({9, 9, 9, 9, 9, 9, 0x89, 0}));     // MBF zero, other bytes
  changed.replace(kLen + 49, 12, Pad("NEWPASS", 12));
  Write(Users(), changed);
  S.SECURITY = 20;
  S.DATAPHONE = "312-555-1234";
  S.COMMENT2 = kNote;
  WriteRecord();
  std::string want = changed;
  want.replace(kLen + 107, 1, Bytes({20}));
  want.replace(kLen + 61, 13, "312-555-1234 ");
  want.replace(kLen + 153, 30, Pad(kNote, 30));
  EXPECT_EQ(File(), want);
}

// The three refusals, in their order, for both procedures.
struct RefusalCase {
  const char* name;
  const char* userFile;
  const char* dropType;
  bool file;
  UserRefusal result;
  const char* message;  // on screen row 1, or nothing
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class UsersRefusal : public UsersTest,
                     public ::testing::WithParamInterface<std::tuple<RefusalCase, bool>> {};

TEST_P(UsersRefusal, ResultAndMessage) {
  const auto& [c, writing] = GetParam();
  if (c.file) Write(Users(), UsersFile());
  A.USERFILE = c.userFile;
  S.DROPTYPE = c.dropType;
  S.CITY = "UNCHANGED";
  const UserRefusal result = (writing ? WriteUserRecord : ReadUserRecord)();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Row(1), c.message);
  if (*c.message) {
    EXPECT_EQ(Attr(1, 1) & 0x0F, 12);
  }
  if (c.result != UserRefusal::kNone) {
    EXPECT_EQ(S.CITY, Fixed<24>("UNCHANGED"));
    if (c.file) {
      EXPECT_EQ(File(), UsersFile());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsersRefusal,
    ::testing::Combine(
        ::testing::Values(
            RefusalCase{"NoUserFile", "", "PCB14", true, UserRefusal::kNoUserFile,
                        "Error: USERFILE$ not set to path and name of user file!"},
            RefusalCase{"NoUserFileBeforeDropType", "", "PCB121", false, UserRefusal::kNoUserFile,
                        "Error: USERFILE$ not set to path and name of user file!"},
            RefusalCase{"Pcb12", "bbs\\USERS", "PCB121", true, UserRefusal::kNotPcb14, ""},
            RefusalCase{"DropTypeBeforeMissingFile", "bbs\\NOSUCH", "DOORSYS", false, UserRefusal::kNotPcb14, ""},
            RefusalCase{"MissingFile", "bbs\\NOSUCH", "PCB14", false, UserRefusal::kNotFound, "Can't find users file!"},
            RefusalCase{"Pcb14", "bbs\\USERS", "PCB14", true, UserRefusal::kNone, ""},
            RefusalCase{"Pcb145", "bbs\\USERS", "PCB145", true, UserRefusal::kNone, ""}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Write" : "Read");
    });

// Record numbers: rounded to a whole number, below 1 an error.
TEST_F(UsersTest, RecordNumbers) {
  struct Case {
    float recno;
    int code;
    std::string city;  // what a read finds
  };
  Write(Users(), std::string(kLen, 'a') + UsersFile());  // the caller is record 3 now
  for (Case c : {Case{0, 63}, Case{-3, 63}, Case{0.4F, 63}, Case{2.6F, 0, "SPRINGFIELD, IL"},
                 Case{1, 0, std::string(24, 'a')}}) {
    S.USERRECNO = c.recno;
    S.CITY = "";
    EXPECT_EQ(CodeOf([] { (void)ReadUserRecord(); }),
              c.code)
        << c.recno;
    EXPECT_EQ(CodeOf([] { (void)WriteUserRecord(); }),
              c.code)
        << c.recno;
    if (c.code == 0) {
      EXPECT_EQ(S.CITY, Fixed<24>(c.city)) << c.recno;
    }
  }
}

// A record the file does not hold (wholly or in part) is neither read as
// zeros nor made up by the write.
TEST_F(UsersTest, RecordPastTheEnd) {
  struct Case {
    std::string file;
    float recno;
  };
  for (const Case& c : {Case{UsersFile(), 4}, Case{UsersFile(), 400}, Case{UsersFile().substr(0, 1000), 3},
                        Case{"", 1}}) {
    Write(Users(), c.file);
    S.CITY = "KEPT";
    S.USERRECNO = c.recno;
    EXPECT_EQ(CodeOf([] { (void)ReadUserRecord(); }),
              dos::kInputPastEnd)
        << c.recno;
    EXPECT_EQ(S.CITY, Fixed<24>("KEPT"));
    EXPECT_EQ(CodeOf([] { (void)WriteUserRecord(); }),
              dos::kBadRecordNumber)
        << c.recno;
    EXPECT_EQ(File(), c.file) << c.recno;
  }
}

// The raised level is synced before the write counts as done: a sync that
// fails is the write-back's error.
TEST_F(UsersTest, WriteIsSynced) {
  Write(Users(), UsersFile());
  ReadRecord();
  S.SECURITY = 20;
  g_failSync = true;
  const int code = CodeOf([] { (void)WriteUserRecord(); });
  g_failSync = false;
  EXPECT_EQ(code, dos::ErrnoToDos(EIO));
  EXPECT_NE(code, 0);
}

// A level outside 0 to 255 is an error, and nothing reaches the file.
TEST_F(UsersTest, LevelOutOfRange) {
  struct Case {
    int16_t value;
    int code;
  };
  Write(Users(), UsersFile());
  ReadRecord();
  for (Case c : {Case{256, 5}, Case{-1, 5}, Case{1000, 5}, Case{255, 0}, Case{0, 0}}) {
    Write(Users(), UsersFile());
    S.SECURITY = c.value;
    EXPECT_EQ(CodeOf([] { (void)WriteUserRecord(); }),
              c.code)
        << c.value;
    if (c.code != 0) {
      EXPECT_EQ(File(), UsersFile()) << c.value;
    }
  }
  EXPECT_EQ(File()[kLen + 107], '\0');  // the last case, level 0, went through
}

// --- MBF reals ---

struct MbfCase {
  const char* name;
  std::string bytes;
  double value;
  bool toDouble = true;  // bytes -> value
  bool toMbf = true;     // value -> bytes
  friend void PrintTo(const MbfCase& c, std::ostream* os) { *os << c.name; }
};

MbfDouble AsMbf(const std::string& b) {
  MbfDouble m;
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(b[i]);
  return m;
}

std::string Hex(const MbfDouble& m) {
  std::string s;
  char buf[4];
  for (uint8_t b : m) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

class Mbf : public ::testing::TestWithParam<MbfCase> {};

TEST_P(Mbf, KnownPatterns) {
  const MbfCase& c = GetParam();
  if (c.toDouble) {
    const double got = MbfToDouble(AsMbf(c.bytes));
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.value)) << got << " " << c.value;
  }
  if (c.toMbf) {
    EXPECT_EQ(Hex(DoubleToMbf(c.value)), Hex(AsMbf(c.bytes)));
  }
}

const double kMax = std::ldexp(2.0 - std::ldexp(1.0, -52), 126);  // largest double below 2^127
const std::string kMbfMax = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF});
const std::string kMbfMin = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
const std::string kZero(8, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, Mbf,
    ::testing::Values(
        MbfCase{"Zero", kZero, 0.0},
        MbfCase{"One", Bytes({0, 0, 0, 0, 0, 0, 0, 0x81}), 1.0},
        MbfCase{"MinusOne", Bytes({0, 0, 0, 0, 0, 0, 0x80, 0x81}), -1.0},
        MbfCase{"Half", Bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), 0.5},
        MbfCase{"Ten", kMbf10, 10.0},
        MbfCase{"Count", kMbf123456789, 123456789.0},
        MbfCase{"TwoToThe40", kMbf2p40, 1099511627776.0},
        MbfCase{"MinusThreeQuarters", Bytes({0, 0, 0, 0, 0, 0, 0xC0, 0x80}), -0.75},
        MbfCase{"Smallest", Bytes({0, 0, 0, 0, 0, 0, 0, 0x01}), std::ldexp(1.0, -128)},
        MbfCase{"LargestDouble", Bytes({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF}), kMax},
        // 55 fraction bits into 52: to nearest, ties to even.
        MbfCase{"LowBitsDown", Bytes({0x03, 0, 0, 0, 0, 0, 0, 0x81}), 1.0, true, false},
        MbfCase{"LowBitsUp", Bytes({0x05, 0, 0, 0, 0, 0, 0, 0x81}), 1.0 + std::ldexp(1.0, -52), true, false},
        MbfCase{"TieToEvenDown", Bytes({0x04, 0, 0, 0, 0, 0, 0, 0x81}), 1.0, true, false},
        MbfCase{"TieToEvenUp", Bytes({0x0C, 0, 0, 0, 0, 0, 0, 0x81}), 1.0 + std::ldexp(1.0, -51), true, false},
        MbfCase{"AllOnesCarries", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81}), 2.0, true, false},
        MbfCase{"LargestMbf", kMbfMax, std::ldexp(1.0, 127), true, false},
        // Exponent 0 is zero whatever the other bytes hold.
        MbfCase{"ZeroExponent", Bytes({1, 2, 3, 4, 5, 6, 0xC7, 0}), 0.0, true, false},
        // What MBF cannot hold.
        MbfCase{"MinusZero", kZero, -0.0, false, true},
        MbfCase{"NaN", kZero, std::numeric_limits<double>::quiet_NaN(), false, true},
        MbfCase{"Infinity", kMbfMax, std::numeric_limits<double>::infinity(), false, true},
        MbfCase{"MinusInfinity", kMbfMin, -std::numeric_limits<double>::infinity(), false, true},
        MbfCase{"TwoToThe127", kMbfMax, std::ldexp(1.0, 127), false, true},
        MbfCase{"Huge", kMbfMin, -1e300, false, true},
        MbfCase{"BelowSmallest", kZero, std::ldexp(1.0, -129), false, true},
        MbfCase{"Tiny", kZero, -1e-300, false, true},
        MbfCase{"Denormal", kZero, std::numeric_limits<double>::denorm_min(), false, true}),
    [](const auto& info) { return info.param.name; });

// Every double MBF can hold comes back exactly; any MBF value reads as the
// nearest double (checked against an exact wider computation).
TEST(MbfProperty, RoundTripsAndRounding) {
  std::mt19937_64 rng(1993);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t fraction = rng() & ((uint64_t{1} << 52) - 1);
    const int power = static_cast<int>(rng() % 255) - 128;  // -128 .. 126
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    const double v = sign * std::ldexp(1.0 + std::ldexp(static_cast<double>(fraction), -52), power);
    ASSERT_EQ(MbfToDouble(DoubleToMbf(v)), v) << v;
  }
  for (double whole = 0; whole < 1e6; whole += 1) ASSERT_EQ(MbfToDouble(DoubleToMbf(whole)), whole);
  for (double whole = 1e15; whole < 1e15 + 1e5; whole += 1) ASSERT_EQ(MbfToDouble(DoubleToMbf(whole)), whole);

  if (LDBL_MANT_DIG < 56) VERIDIAL_SKIP() << "long double cannot hold 56 bits";
  for (int i = 0; i < 200000; ++i) {
    MbfDouble m;
    const uint64_t r = rng();
    for (int b = 0; b < 8; ++b) m[b] = static_cast<uint8_t>(r >> (8 * b));
    if (m[7] == 0) m[7] = 1;
    uint64_t fraction = m[6] & 0x7F;
    for (int b = 5; b >= 0; --b) fraction = fraction << 8 | m[b];
    const long double exact =
        std::ldexp(static_cast<long double>(fraction | uint64_t{1} << 55), m[7] - 129 - 55);
    const double want = static_cast<double>((m[6] & 0x80) ? -exact : exact);
    ASSERT_EQ(MbfToDouble(m), want) << Hex(m);
  }
}

// --- Locks between processes ---

// A child process that ends with the exit code `body` returns; it never
// comes back into the test program.
pid_t Child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);  // a child that hangs is killed and counts as failed
    int code = 1;
    try {
      code = body();
    } catch (const dos::DosError& e) {
      code = e.code();
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  return pid;
}

// The exit code of a child, or -1 when it did not exit.
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Eight nodes, each raising its own record of one USERS file again and
// again, all at once, while the BBS counts a call in every record under the
// record's lock: no lock of one record stands in the way of another, and no
// change of either side is lost.
TEST_F(UsersTest, NodesAndTheBbsUpdatingRecordsLoseNothing) {
  constexpr int kNodes = 8, kRounds = 25;
  std::string file;
  for (int i = 0; i < kNodes; ++i) file += CallerRecord().replace(0, 1, 1, static_cast<char>('A' + i));
  const std::string outsider = std::string(kLen, '\x11');
  Write(Users(), file + outsider);

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto waitForStart = [&] {
    close(go[1]);
    char c;
    return read(go[0], &c, 1) == 0;
  };
  std::vector<pid_t> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(Child([&, i] {
      if (!waitForStart()) return 3;
      S.USERRECNO = static_cast<float>(i + 1);
      for (int round = 1; round <= kRounds; ++round) {
        if (ReadUserRecord() != UserRefusal::kNone || S.USERRECNAME.str()[0] != 'A' + i) return 4;
        S.SECURITY = static_cast<int16_t>(10 + round);
        S.COMMENT2 = "round " + std::to_string(round);
        (void)WriteUserRecord();
      }
      return 0;
    }));
  }
  nodes.push_back(Child([&] {  // the BBS: the calls counter, read and written under the lock
    if (!waitForStart()) return 3;
    dos::RecordFile f;
    f.Open(Users().string(), kLen);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 1; i <= kNodes; ++i) {
        f.Lock(i);
        char rec[kLen];
        f.Read(i, rec);
        const int calls = (static_cast<uint8_t>(rec[108]) | static_cast<uint8_t>(rec[109]) << 8) + 1;
        rec[108] = static_cast<char>(calls & 0xFF);
        rec[109] = static_cast<char>(calls >> 8);
        f.Write(i, rec);
        f.Unlock(i);
      }
    }
    return 0;
  }));
  close(go[0]);
  close(go[1]);  // all start together
  for (pid_t pid : nodes) EXPECT_EQ(Reap(pid), 0);

  const std::string after = File();
  ASSERT_EQ(after.size(), file.size() + kLen);
  for (int i = 0; i < kNodes; ++i) {
    S.USERRECNO = static_cast<float>(i + 1);
    ReadRecord();
    EXPECT_EQ(S.NUMTIMESON, 1234 + kRounds) << i;
    EXPECT_EQ(S.SECURITY, 10 + kRounds) << i;
    EXPECT_EQ(S.COMMENT2, Fixed<30>("round " + std::to_string(kRounds))) << i;
    std::string want = CallerRecord().replace(0, 1, 1, static_cast<char>('A' + i));
    const std::string got = after.substr(i * kLen, kLen);
    // Apart from the counter and the door's fields the record is as it was.
    EXPECT_EQ(got.substr(0, 61), want.substr(0, 61)) << i;
    EXPECT_EQ(got.substr(74, 107 - 74), want.substr(74, 107 - 74)) << i;
    EXPECT_EQ(got.substr(110, 153 - 110), want.substr(110, 153 - 110)) << i;
    EXPECT_EQ(got.substr(183), want.substr(183)) << i;
  }
  EXPECT_EQ(after.substr(kNodes * kLen), outsider);
}

// Another node holds `record` locked for `seconds`, or until `release` is
// closed when that is 0; it ends with exit code 0 when the record was
// unchanged as it let go.
struct Holder {
  pid_t pid = -1;
  int release = -1;
};

Holder HoldLock(const std::filesystem::path& users, long record, double seconds) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return {};
  const pid_t pid = Child([&] {
    close(ready[0]);
    close(release[1]);
    dos::RecordFile f;
    f.Open(users.string(), kLen);
    f.Lock(record);
    char before[kLen], after[kLen];
    f.Read(record, before);
    if (write(ready[1], "L", 1) != 1) return 3;
    if (seconds > 0) {
      timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
      nanosleep(&ts, nullptr);
    } else {
      char c;
      if (read(release[0], &c, 1) < 0) return 3;  // blocks until released
    }
    f.Read(record, after);
    return std::memcmp(before, after, kLen) == 0 ? 0 : 1;  // the lock goes as the process ends
  });
  close(ready[1]);
  close(release[0]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    close(ready[0]);
    return {};
  }
  close(ready[0]);
  return {pid, release[1]};
}

class UsersLocked : public UsersTest, public ::testing::WithParamInterface<bool> {};

// Another node's lock is waited out, however the sharing retries are set:
// the holder keeps it for 2 s, far beyond the door's own retries (5 of 2
// ticks), and the access goes through the first time.
TEST_P(UsersLocked, ForAMomentTheAccessWaits) {
  const bool writing = GetParam();
  Write(Users(), UsersFile());
  ReadRecord();
  S.SECURITY = 20;
  S.CITY = "BEFORE";
  dos::SetSharingRetry(5, 2);
  Holder h = HoldLock(Users(), 2, 2);
  ASSERT_GT(h.pid, 0);
  EXPECT_EQ(CodeOf([&] { (void)(writing ? WriteUserRecord : ReadUserRecord)(); }), 0);
  close(h.release);
  EXPECT_EQ(Reap(h.pid), 0) << "the record changed under the other node's lock";
  if (writing) {
    EXPECT_EQ(File()[kLen + 107], 20);
  } else {
    EXPECT_EQ(S.CITY, Fixed<24>("SPRINGFIELD, IL"));
  }
}

TEST_P(UsersLocked, ForGoodTheAccessFails) {
  const bool writing = GetParam();
  Write(Users(), UsersFile());
  ReadRecord();
  S.SECURITY = 20;
  S.CITY = "BEFORE";
  dos::SetLockWait(0.5);  // the bound, made short for the test
  Holder h = HoldLock(Users(), 2, 0);
  ASSERT_GT(h.pid, 0);
  auto access = [&] {
    (void)(writing ? WriteUserRecord : ReadUserRecord)();
  };
  EXPECT_EQ(CodeOf(access), dos::kPermissionDenied);
  EXPECT_EQ(S.CITY, Fixed<24>("BEFORE"));
  // Only that record is locked.
  S.USERRECNO = 3;
  EXPECT_EQ(CodeOf(access), 0);
  // Without NETWORK no lock is asked for.
  S.USERRECNO = 2;
  S.NETWORK = 0;
  S.SECURITY = 10;  // as the record holds it, so the holder sees no change
  S.CITY = "SPRINGFIELD, IL";
  EXPECT_EQ(CodeOf(access), 0);
  close(h.release);
  EXPECT_EQ(Reap(h.pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Access, UsersLocked, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Write" : "Read"; });

}  // namespace
