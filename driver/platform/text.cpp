// Text files as BASIC's OPEN ... FOR INPUT / OUTPUT / APPEND saw them.
//
// Items: a blank line (or a line of blanks) is one empty item, so that a file
// read one item per line stays in step with its lines. A quoted item without
// its closing quote ends at the line end. A CR not followed by LF is data.
#include "driver/platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "driver/platform/appendlock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/names.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"
#include "driver/platform/unique_fd.h"

namespace dos {

namespace {
constexpr int kCtrlZ = 0x1A;
bool Blank(int c) { return c == ' ' || c == '\t'; }

// Opens a file for appending, created when missing: with read access too,
// to see a final Ctrl-Z; a file we may only write to is appended to as it
// is. Throws DosError.
UniqueFd OpenForAppend(std::string_view dosName) {
  const FilePlace place(dosName, FilePlace::Last::Follow);
  place.RequireSafeDirectory();
  UniqueFd fd(place.Open(O_RDWR | O_CREAT | O_APPEND, kOwnFileMode));
  if (!fd && (errno == EACCES || errno == EPERM)) fd.reset(place.Open(O_WRONLY | O_CREAT | O_APPEND, kOwnFileMode));
  if (!fd) place.ThrowOpenError(errno);
  // Another user's file is not written: what went into it would be theirs.
  struct stat st;
  if (fstat(fd.get(), &st) == 0) place.RequireOwnedByUs(st);
  return fd;
}

// A FILE* that takes over the descriptor; the descriptor is closed and the
// error thrown when there is none.
std::FILE* AdoptStream(UniqueFd fd, const char* mode, const std::string& name) {
  std::FILE* f = fdopen(fd.get(), mode);
  if (!f) ThrowErrno(errno, name);
  static_cast<void>(fd.release());  // the stream's now
  return f;
}
}  // namespace

TextFile::~TextFile() {
  if (f_) std::fclose(f_);
}

TextFile::TextFile(TextFile&& o) noexcept
    : f_(std::exchange(o.f_, nullptr)), part_(std::exchange(o.part_, -1)), partAt_(o.partAt_),
      name_(std::move(o.name_)), seen_(o.seen_), end_(o.end_),
      writing_(o.writing_), left_(o.left_), in_(std::move(o.in_)), inPos_(std::exchange(o.inPos_, 0)),
      ctrlZ_(std::exchange(o.ctrlZ_, std::string::npos)) {}

TextFile& TextFile::operator=(TextFile&& o) noexcept {
  if (this != &o) {
    if (f_) std::fclose(f_);
    f_ = std::exchange(o.f_, nullptr);
    part_ = std::exchange(o.part_, -1);
    partAt_ = o.partAt_;
    name_ = std::move(o.name_);
    seen_ = o.seen_;
    end_ = o.end_;
    writing_ = o.writing_;
    left_ = o.left_;
    in_ = std::move(o.in_);
    inPos_ = std::exchange(o.inPos_, 0);
    ctrlZ_ = std::exchange(o.ctrlZ_, std::string::npos);
  }
  return *this;
}

void TextFile::Open(std::string_view dosName, Mode mode) {
  if (f_) {
    std::FILE* old = std::exchange(f_, nullptr);
    std::fclose(old);
  }
  part_ = -1;
  name_ = std::string(dosName);
  seen_ = LineEnd::CrLf;
  writing_ = mode != Mode::Read;
  left_ = -1;
  in_.clear();
  inPos_ = 0;
  ctrlZ_ = std::string::npos;
  if (mode == Mode::Read) {
    // By the link rule, a regular file only, read from this one descriptor.
    OpenReading(FilePlace(dosName, FilePlace::Last::Follow).OpenRegular(O_RDONLY), dosName);
    return;
  }
  if (mode == Mode::Write) {
    UniqueFd fd(FilePlace(dosName, FilePlace::Last::Follow).OpenOrThrow(O_WRONLY | O_CREAT | O_TRUNC, kOwnFileMode));
    f_ = AdoptStream(std::move(fd), "wb", name_);
    return;
  }
  // Append: a Ctrl-Z at the end would hide what is appended after it, so it
  // goes (as DOS BASIC's append dropped it).
  UniqueFd fd = OpenForAppend(dosName);
  struct stat st;
  unsigned char last = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last == kCtrlZ) {
    if (ftruncate(fd.get(), st.st_size - 1) != 0) ThrowErrno(errno, name_);
  }
  f_ = AdoptStream(std::move(fd), "ab", name_);
}

void TextFile::OpenReading(int fd, std::string_view dosName) {
  if (f_) {
    std::FILE* old = std::exchange(f_, nullptr);
    std::fclose(old);
  }
  part_ = -1;
  name_ = std::string(dosName);
  seen_ = LineEnd::CrLf;
  writing_ = false;
  left_ = -1;
  in_.clear();
  inPos_ = 0;
  ctrlZ_ = std::string::npos;
  f_ = AdoptStream(UniqueFd(fd), "rb", name_);
}

void TextFile::ReadPart(int fd, std::string_view name, long long from, long long to) {
  if (f_) {
    std::FILE* old = std::exchange(f_, nullptr);
    std::fclose(old);
  }
  part_ = fd;
  partAt_ = from;
  name_ = std::string(name);
  seen_ = LineEnd::CrLf;
  writing_ = false;
  left_ = to > from ? to - from : 0;
  in_.clear();
  inPos_ = 0;
  ctrlZ_ = std::string::npos;
}

long long TextFile::Offset() const {
  const long long buffered = static_cast<long long>(in_.size() - inPos_);
  if (part_ >= 0) return partAt_ - buffered;
  return f_ ? static_cast<long long>(ftello(f_)) - buffered : 0;
}

void TextFile::Close() {
  if (part_ >= 0) {  // the descriptor is the caller's
    part_ = -1;
    in_.clear();
    inPos_ = 0;
    return;
  }
  if (!f_) return;
  std::FILE* f = std::exchange(f_, nullptr);
  bool failed = std::fflush(f) != 0 || std::ferror(f);
  int err = errno;
  if (std::fclose(f) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  if (failed && writing_) ThrowErrno(err ? err : EIO, name_);
}

// The bytes a scan stops at; Ctrl-Z always ends the text.
struct TextStops {
  bool at[256] = {};
  constexpr TextStops(std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) at[b] = true;
    at[kCtrlZ] = true;
  }
};

namespace {
constexpr TextStops kLineEnd{'\n'};
constexpr TextStops kItemEnd{',', '\n'};
constexpr TextStops kQuoteEnd{'"', '\n'};
}  // namespace

// Reading goes through a buffer of our own: the scans below look at it a
// chunk at a time (a numbers file of a million lines is read per item).
bool TextFile::Fill() {
  if (inPos_ < in_.size()) return true;
  in_.clear();
  inPos_ = 0;
  ctrlZ_ = std::string::npos;
  if (left_ == 0) return false;
  std::size_t want = kChunk;
  if (left_ > 0 && static_cast<unsigned long long>(left_) < want) want = static_cast<std::size_t>(left_);
  in_.resize(want);
  std::size_t got = 0;
  if (part_ >= 0) {
    ssize_t n;
    do {
      n = pread(part_, in_.data(), want, partAt_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      in_.clear();
      ThrowErrno(errno, name_);
    }
    got = static_cast<std::size_t>(n);
    partAt_ += n;
  } else {
    got = std::fread(in_.data(), 1, want, f_);
  }
  in_.resize(got);
  if (got == 0) {
    if (part_ < 0 && std::ferror(f_)) ThrowErrno(errno ? errno : EIO, name_);
    return false;
  }
  if (left_ > 0) left_ -= static_cast<long long>(got);
  if (const void* z = std::memchr(in_.data(), kCtrlZ, got))
    ctrlZ_ = static_cast<std::size_t>(static_cast<const char*>(z) - in_.data());
  return true;
}

int TextFile::Peek() {
  if (!Fill()) return EOF;
  const unsigned char c = static_cast<unsigned char>(in_[inPos_]);
  return c == kCtrlZ ? EOF : c;
}

int TextFile::Get() {
  const int c = Peek();
  if (c != EOF) ++inPos_;
  return c;
}

// Takes bytes up to the first stop (appending them to `out` when given) and
// the stop itself, which it returns; EOF at the end or at a Ctrl-Z, which
// stays unread. `last` receives the last byte taken before the stop (-1:
// none).
int TextFile::TakeUntil(std::string* out, const TextStops& stops, int* last) {
  if (last) *last = -1;
  while (Fill()) {
    const char* from = in_.data() + inPos_;
    const char* end = in_.data() + in_.size();
    const char* at = from;
    while (at < end && !stops.at[static_cast<unsigned char>(*at)]) ++at;
    if (at > from) {
      // Past the bound the rest of the text is skipped, not kept.
      if (out && out->size() < kTextLimit)
        out->append(from, std::min(static_cast<std::size_t>(at - from), kTextLimit - out->size()));
      if (last) *last = static_cast<unsigned char>(at[-1]);
    }
    inPos_ += static_cast<std::size_t>(at - from);
    if (at < end) {
      const unsigned char c = static_cast<unsigned char>(*at);
      if (c == kCtrlZ) return EOF;
      ++inPos_;
      return c;
    }
  }
  return EOF;
}

// A line or an item that ended at an LF: a CR before it (`last`, the byte
// before the LF) belongs to the line end; without one the file uses LF alone.
void TextFile::EndAtLf(std::string& text, int last) {
  if (last != '\r') seen_ = LineEnd::Lf;
  else if (!text.empty() && text.back() == '\r') text.pop_back();
}

bool TextFile::Eof() {
  if (!IsOpen()) throw DosError(kBadFileNumber, "file not open");
  if (writing_) return true;
  return Peek() == EOF;
}

std::string TextFile::ReadLine() {
  if (!IsOpen()) throw DosError(kBadFileNumber, "file not open");
  if (writing_) throw DosError(kBadFileMode, name_ + ": open for writing");
  if (Peek() == EOF) throw DosError(kInputPastEnd, name_ + ": input past end of file");
  std::string line;
  int last = -1;
  if (TakeUntil(&line, kLineEnd, &last) == '\n') EndAtLf(line, last);
  return line;
}

std::string TextFile::ReadItem() {
  std::string item;
  ReadItem(item);
  return item;
}

// An item that lies whole in the buffer, taken in place by TakeItem (a
// numbers file is read so); false, taking nothing, for any other item.
bool TextFile::ItemInBuffer(std::string& item) {
  // The text ends at a Ctrl-Z, and where the reading limit ends it.
  const bool final = ctrlZ_ != std::string::npos || left_ == 0;
  const char* end = in_.data() + (ctrlZ_ != std::string::npos ? ctrlZ_ : in_.size());
  ItemInText got;
  if (!TakeItem(in_.data() + inPos_, end, final, got)) return false;
  item.assign(got.item);
  if (got.lfAlone) seen_ = LineEnd::Lf;
  inPos_ = static_cast<std::size_t>(got.next - in_.data());
  return true;
}

bool TakeItem(const char* p, const char* end, bool final, ItemInText& out) {
  out.lfAlone = false;
  // The loops below beat memchr within items of a few dozen bytes.
  auto kept = [](const char* from, const char* to) {
    return std::string_view(from, std::min(static_cast<std::size_t>(to - from), TextFile::kTextLimit));
  };
  // An item that ends at an LF: a CR before it belongs to the line end.
  auto endAtLf = [&out](const char* from, const char* lf, std::string_view& item) {
    if (lf > from && lf[-1] == '\r') {
      if (!item.empty() && item.back() == '\r') item.remove_suffix(1);
    } else {
      out.lfAlone = true;
    }
  };
  while (p < end && Blank(static_cast<unsigned char>(*p))) ++p;
  if (p < end && *p == '"') {
    const char* from = p + 1;
    const char* close = from;
    while (close < end && *close != '"' && *close != '\n') ++close;
    if (close == end) {
      if (!final) return false;
      out.item = kept(from, end);
      out.next = end;
      return true;
    }
    out.item = kept(from, close);
    if (*close == '\n') {  // no closing quote: the line end ends it
      endAtLf(from, close, out.item);
      out.next = close + 1;
      return true;
    }
    // What follows the closing quote up to the comma or line end does not count.
    const char* stop = close + 1;
    while (stop < end && *stop != ',' && *stop != '\n') ++stop;
    if (stop == end) {
      if (!final) return false;
      out.next = end;
      return true;
    }
    if (*stop == '\n' && !(stop > close + 1 && stop[-1] == '\r')) out.lfAlone = true;
    out.next = stop + 1;
    return true;
  }
  const char* stop = p;
  while (stop < end && *stop != ',' && *stop != '\n') ++stop;
  if (stop == end && !final) return false;
  std::string_view item = kept(p, stop);
  if (stop < end && *stop == '\n') endAtLf(p, stop, item);
  while (!item.empty() && Blank(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
  out.item = item;
  out.next = stop < end ? stop + 1 : end;
  return true;
}

void TextFile::ReadItem(std::string& item) {
  item.clear();
  if (!IsOpen()) throw DosError(kBadFileNumber, "file not open");
  if (writing_) throw DosError(kBadFileMode, name_ + ": open for writing");
  if (Peek() == EOF) throw DosError(kInputPastEnd, name_ + ": input past end of file");
  if (ItemInBuffer(item)) return;
  while (Blank(Peek())) Get();

  if (Peek() == '"') {
    Get();
    int last = -1;
    const int c = TakeUntil(&item, kQuoteEnd, &last);
    if (c == '\n') {
      EndAtLf(item, last);
      return;
    }
    if (c == '"') {  // the rest up to the next comma or line end does not count
      int last = -1;
      if (TakeUntil(nullptr, kItemEnd, &last) == '\n' && last != '\r') seen_ = LineEnd::Lf;
    }
    return;
  }
  int last = -1;
  if (TakeUntil(&item, kItemEnd, &last) == '\n') EndAtLf(item, last);
  while (!item.empty() && Blank(static_cast<unsigned char>(item.back()))) item.pop_back();
}

double TextFile::ReadNumber() { return NumericValue(ReadItem()); }

long long SettledLength(int fd, const std::string& name) {
  // Appends hold their lock for a look at the file and one write: this
  // waits a moment at most. The length while one is under way could end in
  // half a record; a lock held for good is an error of its own (thrown).
  // No lock file yet: no append has taken its lock.
  DataLock held(FilePlace(name, FilePlace::Last::Follow), false, false);
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  const int err = errno;
  held.Unlock();
  if (!known) ThrowErrno(err, name);
  return st.st_size;
}

void TextFile::StopAtSettledEnd() {
  if (!f_) throw DosError(kBadFileNumber, "file not open");
  const long long size = SettledLength(fileno(f_), name_);
  // What the buffer holds was read already; the limit counts from there.
  const long long at = ftello(f_);
  left_ = size > at ? size - at : 0;
}

void TextFile::Write(std::string_view text) {
  if (!IsOpen()) throw DosError(kBadFileNumber, "file not open");
  if (!writing_) throw DosError(kBadFileMode, name_ + ": open for reading");
  if (text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) ThrowErrno(errno ? errno : EIO, name_);
}

void TextFile::WriteLine(std::string_view text) {
  Write(text);
  Write(end_ == LineEnd::CrLf ? std::string_view("\r\n") : std::string_view("\n"));
}

void TextFile::Flush() {
  if (!IsOpen()) throw DosError(kBadFileNumber, "file not open");
  if (!writing_) return;
  errno = 0;
  if (std::fflush(f_) != 0) ThrowErrno(errno ? errno : EIO, name_);
}

void AppendRecord(std::string_view dosName, std::string_view lines,
                  const std::function<bool(int fd, long long length)>& wanted) {
  AppendLock lock(dosName);
  const int fd = lock.fd();
  const std::string& name = lock.name();
  // The length under the lock: what another process appended meanwhile counts.
  struct stat st;
  if (fstat(fd, &st) != 0) ThrowErrno(errno, name);
  off_t size = st.st_size;
  unsigned char last = 0;
  const bool hasLast = size > 0 && pread(fd, &last, 1, size - 1) == 1;
  bool write = true;
  if (wanted) write = wanted(fd, size);
  if (write) {
    bool open = hasLast && last != '\n';  // the last line has no end
    if (hasLast && last == kCtrlZ) {
      if (ftruncate(fd, size - 1) != 0) ThrowErrno(errno, name);
      --size;
      open = size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n';
    }
    std::string bytes;
    if (open) bytes = "\r\n";
    bytes += lines;
    ssize_t w;
    do {
      w = ::write(fd, bytes.data(), bytes.size());
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(bytes.size())) {
      // A short write (a full disk) would leave half a record: it goes again.
      const int err = w < 0 ? errno : ENOSPC;
      if (ftruncate(fd, size) != 0) { /* the write failed already */ }
      ThrowErrno(err, name);
    }
  }
  // A recorded number must survive a crash: it is what refuses the next try.
  // The sync waits for the disk without the lock, through a copy of the
  // descriptor; what another node appended meanwhile may follow the record,
  // so a failure leaves it where it is (a try again finds it and syncs once
  // more).
  UniqueFd kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!kept) ThrowErrno(errno, name);
  lock.Release();
  if (fdatasync(kept.get()) != 0 && errno != EINVAL) ThrowErrno(errno, name);
  if (kept.close() != 0) ThrowErrno(errno, name);
}

std::string QuotedLine(std::initializer_list<Item> items) {
  std::string line;
  bool first = true;
  for (const Item& it : items) {
    if (!first) line += ',';
    first = false;
    if (const auto* s = std::get_if<std::string>(&it)) {
      line += '"';
      line += *s;
      line += '"';
    } else {
      std::string n = NumberText(std::get<double>(it));
      line += n[0] == ' ' ? n.substr(1) : n;
    }
  }
  return line;
}

std::vector<std::string> LineItems(std::string_view line) {
  std::vector<std::string> items;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && Blank(static_cast<unsigned char>(line[at]))) ++at;
    std::string item;
    std::size_t comma;
    if (at < line.size() && line[at] == '"') {
      const std::size_t close = line.find('"', at + 1);
      item = line.substr(at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
      // What follows the closing quote up to the comma does not count.
      comma = close == std::string_view::npos ? close : line.find(',', close + 1);
    } else {
      comma = line.find(',', at);
      item = line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      while (!item.empty() && Blank(static_cast<unsigned char>(item.back()))) item.pop_back();
    }
    items.push_back(std::move(item));
    if (comma == std::string_view::npos) return items;
    at = comma + 1;
  }
}

std::vector<std::string> SplitLines(std::string_view contents, LineEnd* seen) {
  if (size_t z = contents.find(static_cast<char>(kCtrlZ)); z != std::string_view::npos)
    contents = contents.substr(0, z);
  std::vector<std::string> lines;
  LineEnd used = LineEnd::CrLf;
  size_t i = 0;
  while (i < contents.size()) {
    size_t nl = contents.find('\n', i);
    if (nl == std::string_view::npos) {
      lines.emplace_back(contents.substr(i));
      break;
    }
    size_t end = nl;
    if (end > i && contents[end - 1] == '\r') --end;
    else used = LineEnd::Lf;
    lines.emplace_back(contents.substr(i, end - i));
    i = nl + 1;
  }
  if (seen) *seen = used;
  return lines;
}

std::string ReadWholeFile(std::string_view dosName, std::size_t limit) {
  return ReadAndReplace(dosName).ReadAll(limit);
}

}  // namespace dos
