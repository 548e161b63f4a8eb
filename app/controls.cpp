// The sysop's controls: the never-call list, the limits that keep the door
// from becoming a prank dialler (a dial limit per number across the nodes,
// quiet hours), and the refusal log of every attempt that did not verify.
// Each is optional: without its file or its option the door does as before.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <queue>
#include <string>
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

// An entry as digits and 'x' (any digit): 3 an area code, 6 an area code and
// exchange, 10 a whole number. Blanks, '-', '.', '(' and ')' only separate.
// Empty for a line that is none of these.
std::string NeverCallEntry(std::string_view line) {
  std::string e;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '-' || c == '.' || c == '(' || c == ')') continue;
    if (c == 'X') c = 'x';
    if ((c < '0' || c > '9') && c != 'x') return {};
    e += c;
  }
  return e.size() == 3 || e.size() == 6 || e.size() == 10 ? e : std::string();
}

bool Matches(const std::string& entry, const std::string& digits) {
  if (entry.size() != digits.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i)
    if (entry[i] != 'x' && entry[i] != digits[i]) return false;
  return true;
}

// Reads the list by the link rule, a regular file only, and looks for an
// entry of the digits' length that matches them.
bool ListHolds(const std::string& digits) {
  const std::string name = S.NEVERFILE.empty() ? kNeverCallFile : S.NEVERFILE;
  const dos::FilePlace place(name, dos::FilePlace::Last::Follow);
  // Where another user could take the list away, its absence tells nothing.
  place.RequireSafeDirectory();
  struct stat st;
  // No list of the default name: nothing is on it. One the sysop named must
  // be there: the door does not dial past a list it cannot read.
  if (!place.Stat(st) && errno == ENOENT && S.NEVERFILE.empty()) return false;
  dos::TextFile list;
  list.OpenReading(dos::OpenOwnFile(name, O_RDONLY), name);
  bool found = false;
  for (long number = 1; !list.Eof(); ++number) {
    std::string text = list.ReadLine();
    text.erase(std::min(text.find('#'), text.size()));
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    const std::string entry = NeverCallEntry(text);
    if (entry.empty()) {
      if (!A.NEVERCALLWARNED) {
        A.NEVERCALLWARNED = true;
        ShowFailure(name + " line " + std::to_string(number) +
                    " is no number, area code, exchange or pattern: left out");
      }
      continue;
    }
    if (Matches(entry, digits)) found = true;
  }
  return found;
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
  if (!ListHolds(digits)) return false;
  std::string shown = digits.substr(0, 3);
  if (digits.size() > 3) shown += "-" + digits.substr(3, 3);
  if (digits.size() > 6) shown += "-" + digits.substr(6);
  LogRefusal("never-call list", shown);
  A.ENDINGLOGGED = false;  // the caller is asked again: the session goes on
  return true;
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
