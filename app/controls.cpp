// The sysop's controls: the never-call list, the limits that keep the door
// from becoming a prank dialler (a dial limit per number across the nodes,
// quiet hours), and the refusal log of every attempt that did not verify.
// Each is optional: without its file or its option the door does as before.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/app.h"
#include "driver/platform/appendlock.h"
#include "driver/platform/clock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/lines.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "driver/platform/unique_fd.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/output.h"

namespace {

constexpr char kNeverCallFile[] = "VERIDIAL.NEV";
constexpr char kRefusalFile[] = "VERIDIAL.LOG";
constexpr char kDialFile[] = "VERIDIAL.DIA";

// Far longer than a line of the door's (some 35 bytes): a longer one is
// none of its own.
constexpr std::size_t kDialLineLimit = 256;
constexpr long kDay = 86400;

// ---- the refusal log ------------------------------------------------------

// A caller's session writes at most this many lines to the refusal log
// (the last of them saying that more were left out), each reason for each
// number at each prompt once: a caller typing 911 again and again fills no
// disk.
constexpr int kRefusalLinesPerSession = 16;

// A data item of a log line: printable, and no double quote to end it
// early. A leading = + - or @ gets a ' before it, so that a spreadsheet that
// opens the log does not take the caller's name for a formula.
std::string LogItem(std::string_view text) {
  std::string s = dos::Printable(text);
  std::replace(s.begin(), s.end(), '"', '\'');
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) s.insert(0, 1, '\'');
  return s;
}

// Where refusals go: the file REFUSALS= names, or VERIDIAL.LOG when the
// sysop has made one. Empty: no refusal log.
std::string RefusalFile() {
  if (!S.REFUSALFILE.empty()) return S.REFUSALFILE;
  try {
    const dos::FilePlace place(kRefusalFile, dos::FilePlace::Last::Follow);
    struct stat st;
    // Where another user could take the log away, the append says why.
    if (place.Stat(st) || !place.DirectoryProblem().empty()) return kRefusalFile;
  } catch (const dos::DosError&) {
    return kRefusalFile;  // a link of another user: the append says so
  }
  return {};
}

// The number as far as this round of the entry has it.
std::string NumberSoFar() {
  if (A.STAGE == "area code" || A.STAGE.empty() || A.STAGE == "welcome screen") return {};
  if (A.STAGE == "exchange") return S.AREACODE;
  if (A.STAGE == "last four digits") return S.AREACODE + "-" + S.PREFIX;
  return DashedNumber();
}

// ---- the never-call list --------------------------------------------------

// What each byte is to a line of the list.
enum : unsigned char { kBlank = 1, kDigit = 2, kAnyDigit = 4, kSeparator = 8, kComment = 16, kText = 0x80 };
constexpr std::array<unsigned char, 256> kKinds = [] {
  std::array<unsigned char, 256> k{};
  k.fill(kText);
  k[' '] = k['\t'] = kBlank;
  for (int c = '0'; c <= '9'; ++c) k[c] = kDigit;
  k['x'] = k['X'] = kAnyDigit;
  k['-'] = k['.'] = k['('] = k[')'] = kSeparator;
  k['#'] = kComment;
  return k;
}();
unsigned char KindOf(char c) { return kKinds[static_cast<unsigned char>(c)]; }
bool Blank(char c) { return KindOf(c) == kBlank; }

// Digits and x's as four bits each, an x as 0 with the four bits of a mask
// set: a number matches where it agrees outside the mask.
struct Packed {
  std::uint64_t value = 0, mask = 0;
};
Packed Pack(std::string_view digits) {
  Packed p;
  for (char c : digits) {
    p.value <<= 4;
    p.mask <<= 4;
    if (c == 'x') p.mask |= 0xF;
    else p.value |= static_cast<std::uint64_t>(c - '0');
  }
  return p;
}
int FormIndex(std::size_t digits) { return digits == 3 ? 0 : digits == 6 ? 1 : 2; }

// The entry's own count of digits (the long-distance 1 gone) of an entry of
// `digits` digits, 0 for none of the forms: 3 digits (or x's) an area code,
// 6 an area code and exchange, 10 a whole number, each also with a 1 before
// it.
std::size_t FormOf(std::size_t digits, bool leadingOne) {
  if (digits == 3 || digits == 6 || digits == 10) return digits;
  if ((digits == 4 || digits == 7 || digits == 11) && leadingOne) return digits - 1;
  return 0;
}

// An entry as its words give it, packed as they are read, the
// long-distance 1 with it when it has one (1-312-555-0123).
struct Entry {
  Packed packed;
  std::size_t digits = 0;
  // The entry's own count of digits (the 1 gone), 0 for none of the forms.
  std::size_t Form() const {
    return FormOf(digits, digits > 0 && (packed.value >> (4 * (digits - 1))) == 1 &&
                              (packed.mask >> (4 * (digits - 1))) == 0);
  }
  // Without the long-distance 1 when it has one; `form` is Form().
  Packed Own(std::size_t form) const {
    if (form == digits) return packed;
    const std::uint64_t keep = (std::uint64_t{1} << (4 * form)) - 1;
    return {packed.value & keep, packed.mask & keep};
  }
};

// What one line of the list holds (the comment gone): nothing but blanks,
// no entry (a line left out), or an entry.
enum class LineHolds { Nothing, NoEntry, Entry };

// The entry of one line: the longest run of words from the line's start,
// made only of digits, x's (any digit) and the separators ('-', '.',
// brackets), that is one of the forms, with nothing after it or a
// description: text that does not start with another word of digits. A '#'
// starts a comment: the line ends there. Read in one pass.
LineHolds NeverCallEntry(std::string_view line, Entry& entry) {
  Entry run, best;
  bool ended = false;  // a run of words ends here: it may be the entry
  bool text = false;   // the line holds more than blanks
  constexpr std::size_t kLongest = 11;  // no longer run is an entry
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && Blank(line[at])) ++at;
    if (at == line.size()) break;
    Entry word = run;  // the run with this word's digits
    unsigned char kinds = 0;
    std::size_t end = at;
    // Without a branch on what each byte is (digits and separators mix).
    for (; end < line.size(); ++end) {
      const unsigned char k = KindOf(line[end]);
      if (k & (kBlank | kComment)) break;
      kinds |= k;
      const bool digit = k == kDigit, any = k == kAnyDigit;
      const unsigned shift = digit || any ? 4 : 0;
      word.packed.value = word.packed.value << shift | (digit ? static_cast<unsigned>(line[end] - '0') : 0);
      word.packed.mask = word.packed.mask << shift | (any ? 0xF : 0);
      word.digits += shift / 4;
    }
    const bool comment = end < line.size() && KindOf(line[end]) == kComment;
    if (end == at) break;  // the comment
    text = true;
    const bool entryWord = (kinds & kText) == 0;
    // Digits that go on belong to the number; anything else describes it.
    if (ended && !(entryWord && (kinds & kDigit)) && run.Form() != 0) best = run;
    ended = entryWord && word.digits <= kLongest;
    if (!ended) break;
    run = word;
    if (comment) break;
    at = end;
  }
  if (ended && run.Form() != 0) best = run;
  if (best.Form() == 0) return text ? LineHolds::NoEntry : LineHolds::Nothing;
  entry = best;
  return LineHolds::Entry;
}

// The lines big lists hold, one word of digits, x's and separators up to
// the line's end, are taken at a look at their first sixteen bytes, a bit
// for each byte (the first byte's the lowest) of the kinds an entry's word
// is made of, and of the line ends.
constexpr std::size_t kWindow = 16;
class Window {
 public:
  // Sixteen bytes at `p`, all of them there to read.
  explicit Window(const char* p);

  std::uint32_t digit = 0;  // digits
  std::uint32_t lf = 0;     // LFs
  // The kinds of an entry's words, found when asked.
  struct Words {
    std::uint32_t word = 0;    // digits, x's and separators
    std::uint32_t digits = 0;  // digits and x's
    std::uint32_t any = 0;     // x's
  };
  Words Kinds() const;
  // Each byte's low four bits, the first byte's the highest: a digit's value
  // (an x's is 8).
  std::uint64_t Nibbles() const;

 private:
#if defined(__SSE2__)
  static __m128i Bytes(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
  __m128i v_;
#else
  const char* p_;
#endif
};

#if defined(__SSE2__)
Window::Window(const char* p) : v_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) {
  const __m128i fromZero = _mm_sub_epi8(v_, Bytes('0'));
  digit = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(fromZero, Bytes(9)), fromZero)));
  lf = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v_, Bytes('\n'))));
}

Window::Words Window::Kinds() const {
  const __m128i x = _mm_cmpeq_epi8(_mm_or_si128(v_, Bytes(0x20)), Bytes('x'));
  const __m128i bracket = _mm_cmpeq_epi8(_mm_and_si128(v_, Bytes(0xFE)), Bytes('('));
  const __m128i separator =
      _mm_or_si128(bracket, _mm_or_si128(_mm_cmpeq_epi8(v_, Bytes('-')), _mm_cmpeq_epi8(v_, Bytes('.'))));
  Words w;
  w.any = static_cast<std::uint32_t>(_mm_movemask_epi8(x));
  w.digits = digit | w.any;
  w.word = w.digits | static_cast<std::uint32_t>(_mm_movemask_epi8(separator));
  return w;
}

std::uint64_t Window::Nibbles() const {
  // Two bytes' low nibbles to a byte, the first one high, then eight such bytes.
  const __m128i low = _mm_and_si128(v_, Bytes(0x0F));
  const __m128i pairs =
      _mm_and_si128(_mm_or_si128(_mm_slli_epi16(low, 4), _mm_srli_epi16(low, 8)), _mm_set1_epi16(0xFF));
  std::uint64_t packed;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&packed), _mm_packus_epi16(pairs, pairs));
  return __builtin_bswap64(packed);
}
#else
Window::Window(const char* p) : p_(p) {
  for (std::size_t i = 0; i < kWindow; ++i) {
    if (KindOf(p[i]) == kDigit) digit |= std::uint32_t{1} << i;
    if (p[i] == '\n') lf |= std::uint32_t{1} << i;
  }
}

Window::Words Window::Kinds() const {
  Words w;
  for (std::size_t i = 0; i < kWindow; ++i) {
    const unsigned char k = KindOf(p_[i]);
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (k & (kDigit | kAnyDigit | kSeparator)) w.word |= bit;
    if (k & (kDigit | kAnyDigit)) w.digits |= bit;
    if (k == kAnyDigit) w.any |= bit;
  }
  return w;
}

std::uint64_t Window::Nibbles() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kWindow; ++i) n = n << 4 | (static_cast<unsigned char>(p_[i]) & 0xF);
  return n;
}
#endif

// The bits set in a window's mask.
constexpr std::array<unsigned char, 256> kBitsIn = [] {
  std::array<unsigned char, 256> n{};
  for (std::size_t i = 1; i < n.size(); ++i) n[i] = static_cast<unsigned char>(n[i / 2] + (i & 1));
  return n;
}();
unsigned BitsIn(std::uint32_t m) { return kBitsIn[m & 0xFF] + kBitsIn[m >> 8 & 0xFF]; }

// The entry of `digits` digits (of the form `form`) that the first `end`
// bytes of the window hold, as Entry::Own gives it: its digits without the
// separators between them, an x as 0 with the four bits of its mask set.
[[gnu::always_inline]] inline Packed EntryIn(const Window& window, const Window::Words& w, unsigned end,
                                             unsigned digits, std::size_t form) {
  std::uint64_t value = window.Nibbles(), mask = 0;  // the first digit the highest
  const std::uint32_t in = (std::uint32_t{1} << end) - 1;
  for (std::uint32_t x = w.any & in; x != 0; x &= x - 1) mask |= std::uint64_t{0xF} << (60 - 4 * std::countr_zero(x));
  // Each byte that is no digit goes, the last first: the others stay where they are.
  const auto without = [](std::uint64_t n, int i) {
    const std::uint64_t keep = ~(~std::uint64_t{0} >> (4 * i));
    return (n & keep) | (n << 4 & ~keep);
  };
  for (std::uint32_t drop = ~w.digits & in; drop != 0;) {
    const int i = 31 - std::countl_zero(drop);
    drop &= ~(std::uint32_t{1} << i);
    value = without(value, i);
    if (mask != 0) mask = without(mask, i);
  }
  const unsigned shift = 64 - 4 * static_cast<unsigned>(form);
  const unsigned one = 4 * (digits - static_cast<unsigned>(form));  // the long-distance 1 goes
  mask = mask << one >> shift;
  return {(value << one >> shift) & ~mask, mask};
}

// A line at `p` whose first sixteen bytes are `window`, taken when it is
// one word of an entry's kinds and its line end within them: the bytes of
// the line with its end, and the entry's form (Entry::Form) and digits
// (Entry::Own); 0 to leave the line to NeverCallEntry, which takes such a
// line the same way.
[[gnu::always_inline]] inline std::size_t OneWordLine(const Window& window, const char* p, Packed& entry,
                                                      std::size_t& form) {
  const auto firstLf = static_cast<unsigned>(std::countr_zero(window.lf));
  // The commonest line: a whole number and nothing else.
  if (std::countr_one(window.digit) == 10 && (firstLf == 10 || (firstLf == 11 && p[10] == '\r'))) {
    form = 10;
    entry = {window.Nibbles() >> 24, 0};
    return firstLf + 1;
  }
  const Window::Words w = window.Kinds();
  const auto end = static_cast<unsigned>(std::countr_one(w.word));
  if (end == 0 || !(firstLf == end || (firstLf == end + 1 && p[end] == '\r'))) return 0;
  const unsigned digits = BitsIn(w.digits & ((std::uint32_t{1} << end) - 1));
  const bool leadingOne = w.digits != 0 && p[std::countr_zero(w.digits)] == '1';
  if ((form = FormOf(digits, leadingOne)) == 0) return 0;
  entry = EntryIn(window, w, end, digits, form);
  return firstLf + 1;
}

// The same for a line in the buffer's last bytes (`given` of them at `p`,
// fewer than kWindow).
[[gnu::noinline]] std::size_t TailLine(const char* p, std::size_t given, Packed& entry, std::size_t& form) {
  char tail[kWindow] = {};  // text after them
  std::memcpy(tail, p, given);
  return OneWordLine(Window(tail), tail, entry, form);
}

// A line named on the sysop's screen, cut to a readable length.
std::string Quote(const std::string& text) {
  constexpr std::size_t kShown = 60;
  return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

// The most entries a session holds (8 bytes each): far beyond any list of
// numbers never to call; a longer one is refused as one that cannot be read.
constexpr long kMostEntries = 1L << 22;

std::string NeverCallFile() { return S.NEVERFILE.empty() ? kNeverCallFile : S.NEVERFILE; }

// Memory for the entries of a big list: from 256 KiB on in whole huge pages
// where the system gives them (a fault for 2 MiB where pages of 4 KiB take
// 512 of them), below that as for anything else.
template <class T>
struct HugePages {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  HugePages() = default;
  template <class U>
  explicit HugePages(const HugePages<U>&) {}
  static std::size_t Bytes(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHuge) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    return bytes < kHuge / 8 ? bytes : (bytes + kHuge - 1) / kHuge * kHuge;
  }
  T* allocate(std::size_t n) {
    const std::size_t bytes = Bytes(n);
    if (bytes < kHuge / 8) return static_cast<T*>(::operator new(bytes));
    void* p = ::operator new(bytes, std::align_val_t{kHuge});
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = Bytes(n);
    if (bytes < kHuge / 8) ::operator delete(p, bytes);
    else ::operator delete(p, bytes, std::align_val_t{kHuge});
  }
  friend bool operator==(const HugePages&, const HugePages&) { return true; }
};

}  // namespace

// The list as a session holds it, read once: by the form of its entries,
// the whole ones and the patterns with x's, looked through until the first
// that matches (a million of them in a few milliseconds).
struct NeverCallList {
  std::string file;
  bool present = false;
  long entries = 0;
  std::vector<std::uint64_t, HugePages<std::uint64_t>> whole[3];
  std::vector<Packed, HugePages<Packed>> patterns[3];

  bool Holds(const std::string& digits) const {
    const Packed n = Pack(digits);
    const int form = FormIndex(digits.size());
    return std::find(whole[form].begin(), whole[form].end(), n.value) != whole[form].end() ||
           std::any_of(patterns[form].begin(), patterns[form].end(),
                       [&n](const Packed& p) { return ((p.value ^ n.value) & ~p.mask) == 0; });
  }
};

namespace {

// Reads the list by the link rule, a regular file only; each line left out
// goes to `leftOut`: its number, and its text quoted as the door shows it
// (cut when long). No list of the default name: an empty
// one. One the sysop named must be there: the door does not dial past a
// list it cannot read.
NeverCallList ReadNeverCallList(const std::function<void(long, const std::string&)>& leftOut) {
  NeverCallList list;
  list.file = NeverCallFile();
  const dos::FilePlace place(list.file, dos::FilePlace::Last::Follow);
  // Where another user could take the list away, its absence tells nothing.
  place.RequireSafeDirectory();
  struct stat st;
  if (!place.Stat(st) && errno == ENOENT && S.NEVERFILE.empty()) return list;
  // A list of the door's user or root only, as its other files.
  const dos::UniqueFd fd(dos::OpenOwnFile(list.file, O_RDONLY));
  list.present = true;
  // Room for a list of whole numbers, one a line, as big lists are.
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0)
    list.whole[2].reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size / 12, kMostEntries)));
  dos::LineScanner lines(fd.get(), dos::TextFile::kTextLimit, list.file);
  Entry entry;
  const auto add = [&list](std::size_t form, const Packed& p) {
    if (++list.entries > kMostEntries) {
      throw dos::DosError(dos::kIllegalFunctionCall, list.file + " holds more than " +
                                                         std::to_string(kMostEntries) + " entries, the most the door keeps");
    }
    if (p.mask == 0) list.whole[FormIndex(form)].push_back(p.value);
    else list.patterns[FormIndex(form)].push_back(p);
  };
  for (;;) {
    // The lines of one word that lie whole in the buffer, one after another.
    if (lines.number() > 0) {
      const std::string_view ahead = lines.Ahead();
      std::size_t used = 0, form = 0;
      long count = 0;
      Packed packed;
      for (;; ++count) {
        const std::size_t left = ahead.size() - used;
        const char* p = ahead.data() + used;
        const std::size_t n = left >= kWindow ? OneWordLine(Window(p), p, packed, form) : TailLine(p, left, packed, form);
        if (n == 0) break;
        used += n;
        add(form, packed);
      }
      if (count > 0) {
        lines.Take(used, count);
        continue;
      }
    }
    if (!lines.Next()) break;
    std::string_view text = lines.view();
    // A byte-order mark, as editors write one, begins the first line.
    if (lines.number() == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const LineHolds holds = NeverCallEntry(text, entry);
    if (holds == LineHolds::Nothing) continue;
    if (holds == LineHolds::NoEntry) {
      leftOut(lines.number(), Quote(dos::Printable(text.substr(0, std::min(text.find('#'), text.size())))));
      continue;
    }
    const std::size_t form = entry.Form();
    add(form, entry.Own(form));
  }
  return list;
}

// The session's list, read at its first look (and again should NEVER=
// name another file).
const NeverCallList& SessionNeverCallList() {
  if (!A.NEVERLIST || A.NEVERLIST->file != NeverCallFile()) {
    // Every line left out is named on the sysop's screen and standard
    // error, up to a screenful; --check lists them all.
    constexpr long kNamed = 20;
    long named = 0;
    std::string file = NeverCallFile();
    auto list = std::make_shared<NeverCallList>(ReadNeverCallList([&](long number, const std::string& shown) {
      if (++named <= kNamed) {
        ShowFailure(file + " line " + std::to_string(number) + " " + shown +
                    " is no number, area code, exchange or pattern: left out");
      }
    }));
    if (named > kNamed) {
      ShowFailure(file + ": " + std::to_string(named - kNamed) +
                  " more lines left out; veridial --check lists every one");
    }
    A.NEVERLIST = std::move(list);
  }
  return *A.NEVERLIST;
}

// ---- the dial limit and the quiet hours -------------------------------------

// A date and time as seconds on one scale (the local time read as if it had
// no zone: only differences count).
long long Stamp(const dos::Date& d, long seconds) {
  std::tm t{};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  return static_cast<long long>(timegm(&t)) + seconds;
}

// "12-24-2026" and "22:29:36" back to a stamp; false for anything else.
bool ParseStamp(const std::string& date, const std::string& time, long long& stamp) {
  int mo, dd, yy, h, mi, s;
  char tail;
  if (std::sscanf(date.c_str(), "%2d-%2d-%4d%c", &mo, &dd, &yy, &tail) != 3) return false;
  if (std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &tail) != 3) return false;
  if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
  stamp = Stamp(dos::Date{yy, mo, dd}, h * 3600L + mi * 60L + s);
  return true;
}

std::string TwoDigits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The whole number of a MAXDIALS= value, 0 when it is none.
long MaxDials() {
  const std::string& v = S.MAXDIALS;
  if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(v);
}

// The two hours of a QUIET= value; false when it is not "from-to".
bool QuietHours(int& from, int& to) {
  const std::string& v = S.QUIETHOURS;
  const auto dash = v.find('-');
  if (dash == std::string::npos || dash == 0 || dash > 2 || v.size() - dash - 1 == 0 || v.size() - dash - 1 > 2)
    return false;
  const std::string a = v.substr(0, dash), b = v.substr(dash + 1);
  if ((a + b).find_first_not_of("0123456789") != std::string::npos) return false;
  from = std::stoi(a);
  to = std::stoi(b);
  return from <= 23 && to <= 23 && from != to;
}

// `why` is one or more lines, each within the caller's 79 columns, joined
// by '\n'.
[[noreturn]] void RefuseCallback(const std::string& why, const std::string& reason) {
  NewLines(2);
  for (std::size_t from = 0; from <= why.size();) {
    const std::size_t end = std::min(why.find('\n', from), why.size());
    ShowText(why.substr(from, end - from), {.colour = kYellow, .breaks = 1});
    from = end + 1;
  }
  LogRefusal(reason);
  EndSession();
}

}  // namespace

// ---- what the rest of the door calls ---------------------------------------

std::string CheckControlSettings() {
  if (!S.MAXDIALS.empty() && MaxDials() == 0)
    return "MAXDIALS=" + S.MAXDIALS + ": it must be a whole number of dialings from 1 to 9999";
  int from, to;
  if (!S.QUIETHOURS.empty() && !QuietHours(from, to))
    return "QUIET=" + S.QUIETHOURS + ": it must be two hours of the day from 0 to 23, from-to (22-08)";
  return {};
}

void LogRefusal(const std::string& reason) { LogRefusal(reason, NumberSoFar()); }

void LogRefusal(const std::string& reason, const std::string& number) {
  if (!A.REFUSALS) return;
  A.ENDINGLOGGED = true;
  const std::string file = RefusalFile();
  if (file.empty()) return;
  if (A.REFUSALLINES >= kRefusalLinesPerSession || !A.REFUSALSLOGGED.insert(reason + "\n" + A.STAGE + "\n" + number).second)
    return;
  const bool last = ++A.REFUSALLINES == kRefusalLinesPerSession;
  const std::string what = last ? "more refusals of this session left out" : reason;
  const std::string line = dos::DateText() + "," + dos::TimeText() + "," + dos::TrimLeft(dos::NumberText(S.NODE)) +
                           "," + dos::QuotedLine({LogItem(S.USERNAME), LogItem(number), LogItem(what)}) + "\r\n";
  try {
    dos::AppendRecord(file, line);
  } catch (const dos::DosError& e) {
    // The caller's session goes on: the refusal is on the sysop's screen.
    ShowFailure(std::string("The refusal log: ") + e.what());
  }
}

void LogUnloggedEnding() {
  if (!A.REFUSALS || A.ENDINGLOGGED || A.DONE) return;
  try {
    LogRefusal("session ended at " + A.STAGE);
  } catch (...) {
    // an ending that cannot be logged is not one to stop
  }
}

bool OnNeverCallList(const std::string& digits) {
  if (!SessionNeverCallList().Holds(digits)) return false;
  std::string shown = digits.substr(0, 3);
  if (digits.size() > 3) shown += "-" + digits.substr(3, 3);
  if (digits.size() > 6) shown += "-" + digits.substr(6);
  LogRefusal("never-call list", shown);
  A.ENDINGLOGGED = false;  // the caller is asked again: the session goes on
  return true;
}

bool CheckNeverCallList(std::string& file, long& entries,
                        const std::function<void(long line, const std::string& shown)>& leftOut) {
  file = NeverCallFile();
  const NeverCallList list = ReadNeverCallList(leftOut);
  entries = list.entries;
  return list.present;
}

void LogForbiddenCode(const std::string& number) {
  LogRefusal("forbidden code", number);
  A.ENDINGLOGGED = false;
}

void CheckQuietHours() {
  int from, to;
  if (S.QUIETHOURS.empty() || !QuietHours(from, to)) return;
  const int hour = static_cast<int>(dos::SecondsNow() / 3600);
  const bool quiet = from < to ? hour >= from && hour < to : hour >= from || hour < to;
  if (!quiet) return;
  const std::string f = TwoDigits(from) + ":00", t = TwoDigits(to) + ":00";
  RefuseCallback("@X0CSorry@X0E, no callbacks are made between @X0F" + f + "@X0E and @X0F" + t +
                     "@X0E.\n@X0BPlease call again after @X0F" + t + "@X0B.",
                 "quiet hours");
}

namespace {

// A line of the dial file for `phone` dialled now by this node.
std::string DialLine(const std::string& phone) {
  return dos::DateText() + "," + dos::TimeText() + "," + phone + "," + dos::TrimLeft(dos::NumberText(S.NODE)) +
         "\r\n";
}

// The stamp of a line of the door's own form, kept while it is within the
// day around `now`: false for one that goes (older than a day, dated more
// than a day ahead by a clock that was wrong, which would otherwise stay for
// good) and for any other line, which is none of ours and is neither
// counted nor kept.
bool KeptLine(const dos::LineScanner& line, long long now, std::vector<std::string>& items, long long& at) {
  if (line.cut()) return false;
  items = dos::LineItems(line.text());
  if (items.size() != 4 || !ParseStamp(items[0], items[1], at)) return false;
  return at > now - kDay && at <= now + kDay;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string TakeDialling() {
  const long limit = MaxDials();
  if (limit == 0) return {};
  const std::string phone = S.AREACODE + S.PREFIX + S.SUFFIX;
  // Another node holds the lock for its own check and record, a moment
  // only: the lock waits it out (blocked in the kernel, bounded).
  dos::AppendLock lock(kDialFile);
  const long long now = Stamp(dos::TheClock().Today(), dos::SecondsNow());
  // Read as it streams, a line at a time: the file may be of any size. Of
  // this number's dialings of the last 24 hours only the count and the
  // `limit` latest are kept.
  long count = 0;
  std::priority_queue<long long, std::vector<long long>, std::greater<>> latest;
  bool drops = false;
  std::vector<std::string> items;
  long long at = 0;
  {
    dos::LineScanner lines(lock.fd(), kDialLineLimit, lock.name());
    while (lines.Next()) {
      if (!KeptLine(lines, now, items, at)) {
        drops = true;
        continue;
      }
      if (items[2] != phone) continue;
      ++count;
      latest.push(at);
      if (static_cast<long>(latest.size()) > limit) latest.pop();
    }
  }
  std::string refusal;
  if (count >= limit) {
    // The caller may come back when enough of them are a day old.
    const long long back = latest.top() + kDay + 59;
    const long of = static_cast<long>(((back % kDay) + kDay) % kDay);
    const bool tomorrow = back / kDay != now / kDay;
    refusal = "@X0CSorry@X0E, @X02(@X05" + S.AREACODE + "@X06-@X05" + S.PREFIX + "@X06-@X05" + S.SUFFIX +
              "@X02)@X0E has been called @X0C" + std::to_string(count) + (count == 1 ? "@X0E time" : "@X0E times") +
              " in 24 hours.\n@X0BPlease call again after @X0F" + TwoDigits(of / 3600) + ":" +
              TwoDigits(of / 60 % 60) + (tomorrow ? "@X0B tomorrow." : "@X0B.");
  }
  const std::string line = refusal.empty() ? DialLine(phone) : std::string();
  // Under the lock: a node waiting for it reads the file this leaves. Its
  // syncs wait until the lock has gone, so that nodes dialling at once do
  // not wait for one another's disk.
  dos::PendingSync later;
  if (drops) {
    // What is older than the window goes whenever the file is read, a
    // refusal's reading too: the file holds one day of dialings.
    dos::RequireWritable(kDialFile);
    dos::RewriteFileWith(
        kDialFile,
        [&](int out) {
          dos::LineScanner lines(lock.fd(), kDialLineLimit, lock.name());
          std::string buffer;
          while (lines.Next()) {
            if (!KeptLine(lines, now, items, at)) continue;
            buffer += lines.text();
            buffer += "\r\n";
            if (buffer.size() >= 65536) {
              if (!WriteAll(out, buffer)) return false;
              buffer.clear();
            }
          }
          return WriteAll(out, buffer + line);
        },
        &later);
  } else if (!line.empty()) {
    struct stat st;
    if (fstat(lock.fd(), &st) != 0) dos::ThrowErrno(errno, kDialFile);
    unsigned char last = 0;
    // A last line without its end (none of the door's) is ended first.
    const std::string bytes =
        (st.st_size > 0 && pread(lock.fd(), &last, 1, st.st_size - 1) == 1 && last != '\n' ? "\r\n" : "") + line;
    if (!WriteAll(lock.fd(), bytes)) {
      const int err = errno;
      if (ftruncate(lock.fd(), st.st_size) != 0) { /* the write failed already */ }
      dos::ThrowErrno(err, kDialFile);
    }
    later.file.reset(fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0));
  }
  lock.Release();
  if (const int err = later.Sync()) dos::ThrowErrno(err, kDialFile);
  return refusal;
}

void CheckDialLimit() {
  const std::string why = TakeDialling();
  if (!why.empty()) RefuseCallback(why, "dial limit");
}
