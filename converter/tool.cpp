#include "converter/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// 312-555-0123 for a ten-digit number; any other item as it stands.
std::string Shown(const std::string& number) {
  if (number.size() == 10 && number.find_first_not_of("0123456789") == std::string::npos)
    return number.substr(0, 3) + "-" + number.substr(3, 3) + "-" + number.substr(6);
  return dos::Printable(number);
}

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

// The records as the door's search reads them: items in pairs, whatever
// the lines; `each` gets number and name. A lone last item is reported.
template <class Each>
void ForEachRecord(std::FILE* err, Each each) {
  RequireNumbersFile();
  dos::TextFile f;
  f.Open(kNumbers, dos::TextFile::Mode::Read);
  std::string number, name;
  while (!f.Eof()) {
    f.ReadItem(number);
    if (f.Eof()) {
      std::fprintf(err, "vericonv: %s ends with a number without its name (%s): see vericonv check\n", kNumbers,
                   Shown(number).c_str());
      return;
    }
    f.ReadItem(name);
    each(number, name);
  }
}

void PrintRecord(std::FILE* out, const std::string& number, const std::string& name) {
  std::fprintf(out, "%s %s\n", Shown(number).c_str(), dos::Printable(name).c_str());
}

int List(std::FILE* out, std::FILE* err) {
  ForEachRecord(err, [&](const std::string& number, const std::string& name) { PrintRecord(out, number, name); });
  return 0;
}

int Find(const std::string& typed, std::FILE* out, std::FILE* err) {
  const std::string phone = TenDigits(typed);
  bool found = false;
  ForEachRecord(err, [&](const std::string& number, const std::string& name) {
    if (number != phone) return;
    found = true;
    PrintRecord(out, number, name);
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
    const std::size_t n = dos::LineItems(lines.text()).size();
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
