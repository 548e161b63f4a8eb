#include "driver/platform/verified.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "driver/platform/appendlock.h"
#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/lines.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"

namespace dos {

namespace {

// Far longer than any record ("number","name" of a BBS user name): a longer
// line is none of the door's, and is kept as it stands.
constexpr std::size_t kRecordLimit = 4096;

// Copies the bytes [start, end); an empty range succeeds at once. pread takes its own offset, so
// it does not matter where the scan left the descriptor.
bool CopyRange(int from, int to, off_t start, off_t end) {
  char buf[65536];
  while (start < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - start, sizeof buf));
    const ssize_t n = pread(from, buf, want, start);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the locked file shrank under us
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    start += n;
  }
  return true;
}

}  // namespace

VerifiedReader::VerifiedReader(int fd, long long length, std::string name, std::size_t block)
    : fd_(fd), to_(length < 0 ? std::numeric_limits<long long>::max() : length), file_(std::move(name)),
      buf_(std::max<std::size_t>(block, 16), '\0') {}

// Reads on behind what the buffer holds, the records not yet taken moved to
// its front first. False when they fill it: a record longer than the buffer.
bool VerifiedReader::More() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    bufAt_ += static_cast<long long>(begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return false;
  const long long at = bufAt_ + static_cast<long long>(end_);
  const std::size_t want =
      static_cast<std::size_t>(std::min<long long>(static_cast<long long>(buf_.size() - end_), to_ - at));
  ssize_t n = 0;
  if (want > 0) {
    do {
      n = pread(fd_, buf_.data() + end_, want, at);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ThrowErrno(errno, file_);
  }
  ++blocks_;
  const char* fresh = buf_.data() + end_;
  if (const void* z = std::memchr(fresh, 0x1A, static_cast<std::size_t>(n))) {
    end_ = static_cast<std::size_t>(static_cast<const char*>(z) - buf_.data());  // a Ctrl-Z ends the text
    final_ = true;
  } else {
    end_ += static_cast<std::size_t>(n);
    final_ = n == 0 || at + n >= to_;
  }
  return true;
}

bool VerifiedReader::AtEnd() {
  while (begin_ == end_ && !final_) More();
  return begin_ == end_;
}

bool VerifiedReader::NextItems() {
  lone_ = false;
  for (;;) {
    const char* from = buf_.data() + begin_;
    const char* end = buf_.data() + end_;
    if (from == end && final_) return false;
    ItemInText number, name;
    if (from < end && TakeItem(from, end, final_, number)) {
      if (number.next == end && final_) {  // no name follows
        number_ = number.item;
        lone_ = true;
        begin_ = end_;
        return false;
      }
      if (TakeItem(number.next, end, final_, name)) {
        number_ = number.item;
        name_ = name.item;
        begin_ = static_cast<std::size_t>(name.next - buf_.data());
        return true;
      }
    }
    if (!More()) return LongRecord();
  }
}

// A record that does not fit the buffer is read by TextFile's own rules,
// each item kept up to its bound; the blocks go on after it.
bool VerifiedReader::LongRecord() {
  TextFile part;
  part.ReadPart(fd_, file_, offset(), to_);
  part.ReadItem(longNumber_);
  number_ = longNumber_;
  if (part.Eof()) {
    lone_ = true;
    final_ = true;
    begin_ = end_ = 0;
    return false;
  }
  part.ReadItem(longName_);
  name_ = longName_;
  final_ = part.Eof();
  bufAt_ = part.Offset();
  begin_ = end_ = 0;
  return true;
}

static_assert(VerifiedReader::kItemLimit == TextFile::kTextLimit);

std::string RecordedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Where char is signed, a byte from 128 up is negative and would pass for a control character.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"') c = '\'';
    else if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

std::string VerifiedRecord(std::string_view number, std::string_view name) {
  return QuotedLine({std::string(number), RecordedName(name)}) + "\r\n";
}

long RemoveVerified(std::string_view dosName, std::string_view number, const std::optional<std::string>& name) {
  RequireWritable(dosName);
  AppendLock lock(dosName);
  std::vector<std::pair<off_t, off_t>> drop;
  LineScanner lines(lock.fd(), kRecordLimit, lock.name());
  while (lines.Next()) {
    if (lines.cut()) continue;
    const std::vector<std::string> items = LineItems(lines.view());
    if (items.size() != 2 || items[0] != number) continue;
    if (name && UpperCase(items[1]) != UpperCase(*name)) continue;
    drop.emplace_back(lines.start(), lines.end());
  }
  if (drop.empty()) return 0;
  struct stat st;
  if (fstat(lock.fd(), &st) != 0) ThrowErrno(errno, lock.name());
  RewriteFileWith(dosName, [&](int out) {
    off_t at = 0;
    for (const auto& [from, to] : drop) {
      if (!CopyRange(lock.fd(), out, at, from)) return false;
      at = to;
    }
    return CopyRange(lock.fd(), out, at, st.st_size);
  });
  lock.Release();
  return static_cast<long>(drop.size());
}

}  // namespace dos
