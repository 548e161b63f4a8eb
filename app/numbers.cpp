// The verified-numbers file: one quoted line per verified number,
// "5551234567","NAME". The door searches it before a callback and appends to
// it after one; it never rewrites it.
#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "framework/door.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/errors.h"
#include "driver/platform/text.h"
#include "driver/platform/unique_fd.h"
#include "driver/platform/verified.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/output.h"

namespace {

// Reads the records until one of `phone` stored for another name than `own`
// (the caller's own, as a record holds it): that name, or nothing at the
// end. A record without a name is nobody's own. `ownSeen` tells whether the
// caller's own record was met. `progress`, when given, gets the records read
// so far and the bytes they took whenever the reader has read another
// block, and once more before the end (at a match: those before it).
std::optional<std::string> FindOtherRecord(dos::VerifiedReader& records, std::string_view phone, std::string_view own,
                                           bool& ownSeen, const std::function<void(long, long long)>& progress) {
  ownSeen = false;
  long count = 0, blocks = records.blocks();
  long long before = records.offset();
  while (records.Next()) {
    if (records.NumberIs(phone)) {
      const std::string_view name = records.name();
      if (name.empty() || name != own) {
        if (progress) progress(count, before);
        return std::string(name);
      }
      ownSeen = true;
    }
    ++count;
    before = records.offset();
    if (progress && records.blocks() != blocks) {
      blocks = records.blocks();
      progress(count, before);
    }
  }
  // An older file of bare numbers is read two lines to a record; an odd
  // count of them runs past the end.
  if (records.lone()) throw dos::DosError(dos::kInputPastEnd, std::string(kNumbersFile) + ": input past end of file");
  if (progress) progress(count, before);
  return std::nullopt;
}

std::string Phone() { return S.AREACODE + S.PREFIX + S.SUFFIX; }

// The search's progress: a dot for every seventh record, as the files of a
// few hundred callers always had; past the 150th of those, only one for
// every further 4 MiB searched, so that a file of a million records costs
// a caller at 2400 bit/s seconds of dots, not ten minutes of them.
constexpr long kRecordsPerDot = 7;
constexpr long kRecordDots = 150;
constexpr long long kBytesPerDot = 4LL << 20;

long DotsFor(long records, long long bytes) {
  return std::min(records / kRecordsPerDot, kRecordDots) + static_cast<long>(bytes / kBytesPerDot);
}

}  // namespace

void SearchNumbers() {
  A.STAGE = "search";
  ShowText("Checking previous verification records for @X02(@X05" + S.AREACODE + "@X06-@X05" +
               S.PREFIX + "@X06-@X05" + S.SUFFIX + "@X02)@X0A, Please Wait ", {.colour = kYellow, .breaks = 1});
  ShowText("@X02Looking for Number", {.colour = kYellow});
  // Created when missing, as the append will want it; opened once, by the
  // link rule (a file of the door's user or root only), and searched
  // through that descriptor. Another node may be appending meanwhile: its
  // record is not there yet. No lock is held while reading, so no append
  // ever waits for a search.
  dos::UniqueFd fd(dos::OpenOwnFile(kNumbersFile, O_RDWR | O_CREAT));
  dos::VerifiedReader records(fd.get(), dos::SettledLength(fd.get(), kNumbersFile), kNumbersFile);
  if (records.AtEnd()) return;
  // The dots of a block go out as one text: the caller gets the same bytes
  // as from a text per dot, the status line is drawn and the clock read
  // once per block.
  long shown = 0;
  auto dots = [&shown](long count, long long bytes) {
    const long due = DotsFor(count, bytes);
    if (due <= shown) return;
    ShownText text = "@X0C.";
    for (long i = shown + 1; i < due; ++i) text += "@X0E@X0C.";
    ShowText(text, {.colour = kYellow});
    shown = due;
  };
  bool ownSeen = false;
  // The caller's own record (a verification whose write-back never ended)
  // refuses nobody; a record of another name still does.
  const std::optional<std::string> other =
      FindOtherRecord(records, Phone(), dos::RecordedName(S.USERNAME), ownSeen, dots);
  fd.reset();
  if (other) RefuseDuplicate(*other);
  ShowText("@X0C.@X0B Not Found ", {.colour = kYellow, .breaks = 1, .beep = true});
  NewLines(1);
}

bool AskReenter() {
  A.STAGE = "re-enter question";
  InputLine("(R)e-enter number or (C)ontinue with callback? ", 0, 1, 14, {.chars = "RrCc"});
  return S.INPUTTEXT == "R" || S.INPUTTEXT == "r";
}

void RefuseDuplicate(const std::string& name) {
  NewLines(2);
  // HIDENAME: one caller does not learn another's name.
  const ShownText shown = StartOptions().hideName ? ShownText("another account") : Literal(name);
  ShowNoColor("Sorry, This number has already been verified - @X0DFor @X0C(@X0B" + shown + "@X0C)", 1);
  WriteLog("Duplicate number  " + DashedNumber() + " attempted! (PHONE NUMBER IS  :" + name + " NUMBER)");
  LogRefusal("duplicate of " + name);
  EndSession();
}

std::string NumbersFileProblem() {
  dos::TextFile file;
  file.OpenReading(dos::OpenOwnFile(kNumbersFile, O_RDONLY), kNumbersFile);
  if (file.Eof()) return {};
  // vericonv's own test: the current layout starts with a quoted number.
  if (const std::string first = file.ReadLine(); first.empty() || first[0] != '"') {
    return "of the older layout (bare numbers): run vericonv in the door's directory";
  }
  file.Close();
  file.Open(kNumbersFile, dos::TextFile::Mode::Read);
  file.StopAtSettledEnd();
  std::string number, name;
  for (long record = 1; !file.Eof(); ++record) {
    file.ReadItem(number);
    if (file.Eof()) {
      return "ends inside record " + std::to_string(record) +
             " (a number without its name): the search would end with error 62; keep the file as the door "
             "writes it";
    }
    file.ReadItem(name);
    // A blank line shifts the pairs: a name then stands where a number should.
    if (number.find_first_not_of("0123456789") != std::string::npos) {
      return "record " + std::to_string(record) + " holds \"" + number +
             "\" where a number should be: a blank or broken line put the records out of step; remove it";
    }
  }
  return {};
}

std::optional<std::string> RecordVerifiedNumber() {
  const std::string own = dos::RecordedName(S.USERNAME);
  std::optional<std::string> other;
  // The file is searched again under the append's lock: another node may
  // have verified the number for another account since the search, and a
  // try before this one (its sync failed) may have recorded it already.
  dos::AppendRecord(kNumbersFile, dos::VerifiedRecord(Phone(), S.USERNAME), [&](int fd, long long length) {
    dos::VerifiedReader records(fd, length, kNumbersFile);
    bool ownSeen = false;
    other = FindOtherRecord(records, Phone(), own, ownSeen, {});
    return !other && !ownSeen;
  });
  return other;
}

std::string DashedNumber() { return S.AREACODE + "-" + S.PREFIX + "-" + S.SUFFIX; }

void SetNewSecurity() { S.SECURITY = dos::ToInteger(dos::NumericValue(S.NEWLEVEL)); }
