#include "converter/convert.h"

#include <sys/stat.h>

#include <cerrno>

#include <exception>
#include <stdexcept>
#include <string>

#include "converter/banner.h"
#include "converter/replacement.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/places.h"
#include "driver/platform/text.h"
#include "driver/platform/verified.h"

namespace conv {
namespace {

constexpr const char* kNumbers = dos::kVerifiedNumbersFile;
constexpr const char* kBackup = "VERIDIAL.BAK";
constexpr const char* kSaved = "VERIDIAL.TMP";

using dos::TextFile;

// Reported with the numbers file left as it was.
class NotConverted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Finish(Console& screen) {
  screen.Color(15, 0);
  screen.Line();
}

std::string TrimTrailingBlanks(std::string s) {
  size_t end = s.find_last_not_of(' ');
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

bool StartsWithQuote() {
  TextFile f;
  f.Open(kNumbers, TextFile::Mode::Read);
  if (f.Eof()) return false;
  std::string first = f.ReadLine();
  return !first.empty() && first[0] == '"';
}

void CopyOrStop(const char* to) {
  if (!dos::CopyFile(kNumbers, to))
    throw NotConverted(std::string("it could not be copied to ") + to);
}

// Steps from the append-open on; any failure escapes to the handler.
void Convert(Console& screen) {
  // Creates an empty file when there is none.
  {
    TextFile f;
    f.Open(kNumbers, TextFile::Mode::Append);
    f.Close();
  }
  // A FIFO or a device holds no numbers to convert (and a FIFO would keep
  // the reading below waiting for good).
  {
    const dos::FilePlace place(kNumbers, dos::FilePlace::Last::Follow);
    struct stat st;
    if (place.Stat(st) && !S_ISREG(st.st_mode)) throw NotConverted("it is not a regular file");
  }
  if (StartsWithQuote()) {
    screen.Line();
    screen.Line("File does not need converting");
    Finish(screen);
    return;
  }

  screen.Line();
  screen.Line(std::string("Backing up ") + kNumbers);
  screen.Line();
  CopyOrStop(kBackup);
  CopyOrStop(kSaved);

  TextFile in;
  in.Open(kSaved, TextFile::Mode::Read);
  ReplaceNumbers(kNumbers, [&](LineSink& out) {
    // The end test comes after each line: an empty input fails on the first
    // read (62), which the handler reports as a missing file.
    do {
      std::string line = TrimTrailingBlanks(in.ReadLine());
      screen.Foreground(1);
      screen.Locate(15, 1);
      screen.Write("Converting ");
      screen.Line(line);
      out.Write(dos::VerifiedRecord(line, " "));
    } while (!in.Eof());
  });
  in.Close();

  screen.Line();
  screen.Foreground(15);
  screen.Line("OLD File saved as VERIDIAL.TMP");
  Finish(screen);
}

// The numbers file may be deleted by the handler only when it holds nothing:
// missing, or a regular file without a single line (the empty file the
// append-open made, or one that was empty from the start).
bool NumbersFileIsEmpty() {
  std::string path = dos::HostPath(kNumbers);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  try {
    TextFile f;
    f.Open(kNumbers, TextFile::Mode::Read);
    return f.Eof();
  } catch (const std::exception&) {
    return false;
  }
}

void Handler(Console& screen, const std::exception& e) {
  screen.Color(15, 0);
  if (NumbersFileIsEmpty()) {
    dos::DeleteFile(kNumbers);
    screen.Line("VERIDIAL.NUM FILE NOT FOUND");
  } else {
    screen.Line(std::string("VERIDIAL.NUM NOT CONVERTED: ") + e.what() + " - the file is left as it was");
  }
}

}  // namespace

void RunConverter(Console& screen) {
  screen.ClearScreen();
  screen.Locate(3, 3);
  screen.Write(Banner());
  screen.Locate(12, 1);
  // The plain lines start in the default grey on black, not in the banner's
  // last colours.
  screen.Color(7, 0);
  try {
    Convert(screen);
  } catch (const std::exception& e) {
    Handler(screen, e);
  }
  screen.Flush();
}

}  // namespace conv
