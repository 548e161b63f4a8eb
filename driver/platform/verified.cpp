/*
 * Builds the records of the number file and removes them by copying everything else. A removal
 * scans the file under the append lock, notes the byte ranges of matching lines and gives the
 * rewrite the gaps between them, so kept lines are never parsed and formatted anew. The lock is
 * held from the scan through the copy, which keeps the noted offsets valid.
 */
#include "driver/platform/verified.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    const std::vector<std::string> items = LineItems(lines.text());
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
