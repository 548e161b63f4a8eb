#include "converter/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/lines.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "driver/platform/unique_fd.h"
#include "driver/platform/verified.h"

namespace conv {
namespace {

constexpr const char* kNumbers = dos::kVerifiedNumbersFile;
// Far longer than any record: a longer line is reported, not read whole.
constexpr std::size_t kLineLimit = 65536;

// Failures of the command line or the file: exit status 2.
struct ToolError {
  std::string what;
};

bool TenDigitNumber(std::string_view number) {
  return number.size() == 10 &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 312-555-0123 for a ten-digit number; any other item as it stands.
void AppendShown(std::string& out, std::string_view number) {
  if (!TenDigitNumber(number)) return dos::AppendPrintable(out, number);
  out.append(number.substr(0, 3)).append(1, '-').append(number.substr(3, 3)).append(1, '-').append(number.substr(6));
}

std::string Shown(std::string_view number) {
  std::string out;
  AppendShown(out, number);
  return out;
}

// The records list and find print, one a line, written in large pieces.
class RecordPrinter {
 public:
  explicit RecordPrinter(std::FILE* out) : out_(out) {}
  ~RecordPrinter() { Flush(); }
  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;
  void Print(std::string_view number, std::string_view name) {
    AppendShown(buf_, number);
    buf_ += ' ';
    dos::AppendPrintable(buf_, name);
    buf_ += '\n';
    if (buf_.size() >= kPiece) Flush();
  }
  void Flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  std::FILE* out_;
  std::string buf_;
};

// A number as the sysop types it (3125550123, 312-555-0123, (312) 555-0123):
// its ten digits.
std::string TenDigits(const std::string& typed) {
  std::string digits;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '(' || c == ')' || c == '.') continue;
    if (c < '0' || c > '9') throw ToolError{"\"" + dos::Printable(typed) + "\" is not a telephone number"};
    digits += c;
  }
  if (digits.size() != 10)
    throw ToolError{"\"" + dos::Printable(typed) + "\" is not a ten-digit number (area code, exchange, four digits)"};
  return digits;
}

void RequireNumbersFile() {
  if (!dos::FileExists(kNumbers)) throw ToolError{std::string(kNumbers) + " FILE NOT FOUND"};
}

// The records as the door's search reads them, by its reader: items in
// pairs, whatever the lines; `each` gets each record. A lone last item
// is reported once the records are printed.
template <class Each>
void ForEachRecord(std::FILE* err, RecordPrinter& printer, Each each) {
  RequireNumbersFile();
  const dos::UniqueFd fd(dos::FilePlace(kNumbers, dos::FilePlace::Last::Follow).OpenRegular(O_RDONLY));
  dos::VerifiedReader records(fd.get(), -1, kNumbers);
  while (records.Next()) each(records);
  printer.Flush();
  if (records.lone()) {
    std::fprintf(err, "vericonv: %s ends with a number without its name (%s): see vericonv check\n", kNumbers,
                 Shown(records.number()).c_str());
  }
}

int List(std::FILE* out, std::FILE* err) {
  RecordPrinter printer(out);
  ForEachRecord(err, printer, [&](const dos::VerifiedReader& r) { printer.Print(r.number(), r.name()); });
  return 0;
}

int Find(const std::string& typed, std::FILE* out, std::FILE* err) {
  const std::string phone = TenDigits(typed);
  bool found = false;
  RecordPrinter printer(out);
  ForEachRecord(err, printer, [&](const dos::VerifiedReader& r) {
    if (!r.NumberIs(phone)) return;
    found = true;
    printer.Print(r.number(), r.name());
  });
  return found ? 0 : 1;
}

int Remove(const std::string& typed, const std::optional<std::string>& name, std::FILE* out) {
  const std::string phone = TenDigits(typed);
  RequireNumbersFile();
  // A door's append holds the lock for a moment; the sysop at the keyboard
  // can wait some seconds for a busy file rather than be refused.
  dos::SetSharingRetry(100, 2);
  const long removed = dos::RemoveVerified(kNumbers, phone, name);
  const std::string who = name ? " for " + dos::Printable(*name) : std::string();
  if (removed == 0) {
    std::fprintf(out, "%s%s is not in %s\n", Shown(phone).c_str(), who.c_str(), kNumbers);
    return 1;
  }
  std::fprintf(out, "Removed %ld record%s of %s%s from %s\n", removed, removed == 1 ? "" : "s",
               Shown(phone).c_str(), who.c_str(), kNumbers);
  return 0;
}

// The layout as the door reads it: a record is one line of two items.
int Check(std::FILE* out) {
  RequireNumbersFile();
  const dos::FilePlace place(kNumbers, dos::FilePlace::Last::Follow);
  const dos::UniqueFd fd(place.OpenRegular(O_RDONLY));
  dos::LineScanner lines(fd.get(), kLineLimit, kNumbers);
  long faults = 0, items = 0, records = 0, last = 0;
  auto fault = [&](long line, const std::string& what) {
    std::fprintf(out, "line %ld: %s\n", line, what.c_str());
    ++faults;
  };
  while (lines.Next()) {
    last = lines.number();
    if (lines.cut()) {
      fault(last, "longer than any record (" + std::to_string(kLineLimit) + " bytes and more)");
      continue;
    }
    const std::size_t n = dos::LineItems(lines.view()).size();
    items += static_cast<long>(n);
    if (n == 2) ++records;
    if (n > 2) fault(last, "a record of " + std::to_string(n) + " items (a record has two)");
    if (n == 1) fault(last, "one item alone (a record has two): the records after it are read shifted");
    if (!lines.ended()) fault(last, "no line end");
  }
  if (items % 2 != 0)
    fault(last, "the file holds an odd number of items (" + std::to_string(items) +
                    "): the door's search runs past its end (error 62)");
  if (faults == 0) {
    std::fprintf(out, "%s: %ld record%s, the layout is sound\n", kNumbers, records, records == 1 ? "" : "s");
    return 0;
  }
  return 1;
}

}  // namespace

int RunNumbersTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  try {
    const std::string& command = args.at(0);
    if (command == "list" && args.size() == 1) return List(out, err);
    if (command == "find" && args.size() == 2) return Find(args[1], out, err);
    if (command == "remove" && args.size() >= 2) {
      std::optional<std::string> name;
      for (std::size_t i = 2; i < args.size(); ++i) name = name ? *name + " " + args[i] : args[i];
      return Remove(args[1], name, out);
    }
    if (command == "check" && args.size() == 1) return Check(out);
    std::fprintf(err, "vericonv: unknown command line; try vericonv --help\n");
    return 2;
  } catch (const ToolError& e) {
    std::fprintf(err, "vericonv: %s\n", e.what.c_str());
  } catch (const dos::DosError& e) {
    std::fprintf(err, "vericonv: %s\n", e.what());
  }
  return 2;
}

}  // namespace conv
