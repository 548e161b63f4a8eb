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
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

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

// An entry as its words give it, packed as they are read: 3 digits (or x's)
// an area code, 6 an area code and exchange, 10 a whole number, each also
// with the long-distance 1 before it (1-312-555-0123).
struct Entry {
  Packed packed;
  std::size_t digits = 0;
  // The entry's own count of digits (the 1 gone), 0 for none of the forms.
  std::size_t Form() const {
    if (digits == 3 || digits == 6 || digits == 10) return digits;
    const bool leadingOne = digits > 0 && (packed.value >> (4 * (digits - 1))) == 1 &&
                            (packed.mask >> (4 * (digits - 1))) == 0;
    if ((digits == 4 || digits == 7 || digits == 11) && leadingOne) return digits - 1;
    return 0;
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

// A line that is one word of digits, x's and separators up to its line end,
// as big lists hold them, taken in one pass that finds the line's end on
// the way: the bytes of the line with its end, 0 to leave the line to
// NeverCallEntry (another line, or one that goes on past `end`).
std::size_t OneWordLine(std::string_view ahead, Entry& entry) {
  Entry word;
  std::size_t at = 0;
  for (; at < ahead.size(); ++at) {
    const unsigned char k = KindOf(ahead[at]);
    if (k & (kBlank | kComment | kText)) break;
    const bool digit = k == kDigit, any = k == kAnyDigit;
    const unsigned shift = digit || any ? 4 : 0;
    word.packed.value = word.packed.value << shift | (digit ? static_cast<unsigned>(ahead[at] - '0') : 0);
    word.packed.mask = word.packed.mask << shift | (any ? 0xF : 0);
    word.digits += shift / 4;
  }
  if (at < ahead.size() && ahead[at] == '\r') ++at;
  if (at == ahead.size() || ahead[at] != '\n' || word.digits > 11 || word.Form() == 0) return 0;
  entry = word;
  return at + 1;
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

}  // namespace

// The list as a session holds it, read once: by the form of its entries,
// the whole ones and the patterns with x's, looked through until the first
// that matches (a million of them in a few milliseconds).
struct NeverCallList {
  std::string file;
  bool present = false;
  long entries = 0;
  std::vector<std::uint64_t> whole[3];
  std::vector<Packed> patterns[3];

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
  // Room for a list of whole numbers, one a line, as big lists are, its
  // pages made at once rather than one fault at a time (where the kernel
  // can; Linux 5.14 and later).
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    std::vector<std::uint64_t>& room = list.whole[2];
    room.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size / 12, kMostEntries)));
    const long page = sysconf(_SC_PAGESIZE);
    const auto from = (reinterpret_cast<std::uintptr_t>(room.data()) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(room.data() + room.capacity()) / page * page;
#ifdef MADV_POPULATE_WRITE
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
  }
  dos::LineScanner lines(fd.get(), dos::TextFile::kTextLimit, list.file);
  Entry entry;
  const auto add = [&list, &entry] {
    if (++list.entries > kMostEntries) {
      throw dos::DosError(dos::kIllegalFunctionCall, list.file + " holds more than " +
                                                         std::to_string(kMostEntries) + " entries, the most the door keeps");
    }
    const std::size_t form = entry.Form();
    const Packed p = entry.Own(form);
    if (p.mask == 0) list.whole[FormIndex(form)].push_back(p.value);
    else list.patterns[FormIndex(form)].push_back(p);
  };
  for (;;) {
    // The lines of one word that lie whole in the buffer, one after another.
    if (lines.number() > 0) {
      const std::string_view ahead = lines.Ahead();
      std::size_t used = 0;
      long count = 0;
      while (const std::size_t n = OneWordLine(ahead.substr(used), entry)) {
        used += n;
        ++count;
        add();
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
    add();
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
