/*
 * Sends the caller's output through a memory buffer to the descriptor that PutNewFile supplies,
 * then settles the case of the file's name. ReplaceNumbers wraps that descriptor in a LineSink,
 * runs the callback on it and flushes the remainder. An error on the way is thrown again before
 * the name is touched.
 */
#include "converter/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "driver/platform/errors.h"
#include "driver/platform/names.h"
#include "driver/platform/places.h"

namespace conv {

void LineSink::Write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kBuffer) Flush();
}

void LineSink::Line(std::string_view text) {
  Write(text);
  Write("\r\n");
}

void LineSink::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      dos::ThrowErrno(errno, name_);
    }
    // A write may take only part: with 70000 bytes pending and 65536 taken, the next turn sends
    // the other 4464.
    done += static_cast<std::size_t>(w);
  }
  buffer_.clear();
}

namespace {

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ReplaceNumbers(std::string_view dosName, const std::function<void(LineSink&)>& write) {
  const std::string name(dosName);
  const dos::FilePlace place(dosName, dos::FilePlace::Last::Follow);
  struct stat st;
  const bool existed = place.Stat(st);
  std::exception_ptr failure;
  const bool done = place.PutNewFile(
      existed ? (st.st_mode & 07777) : 0644,
      [&](int fd) {
        try {
          LineSink sink(fd, "a new " + name);
          write(sink);
          // LineSink has no flushing destructor, so the tail below kBuffer reaches the file only
          // through this call.
          sink.Flush();
          return true;
        } catch (...) {
          // Held until PutNewFile has returned, so the exception does not unwind through it.
          failure = std::current_exception();
          errno = EIO;
          return false;
        }
      },
      existed ? &st : nullptr);
  // Checked before done, so the caller gets the original error and not the EIO set above.
  if (failure) std::rethrow_exception(failure);
  if (!done) dos::ThrowErrno(errno, name);

  // Found under another case: the new file takes the name as written (on a
  // case-blind file system that rename only changes the case, if anything;
  // the contents are in place either way). A link keeps its own name.
  const std::string found = dos::HostPath(dosName);
  struct stat entry;
  if (::lstat(found.c_str(), &entry) == 0 && !S_ISLNK(entry.st_mode)) {
    std::string wanted = name;
    const std::size_t sep = wanted.find_last_of("\\/");
    if (sep != std::string::npos) wanted = wanted.substr(sep + 1);
    if (BaseOf(found) != wanted) {
      const std::size_t slash = found.rfind('/');
      // Keeps the directory: data/veridial.num with wanted VERIDIAL.NUM gives data/VERIDIAL.NUM.
      const std::string target = slash == std::string::npos ? wanted : found.substr(0, slash + 1) + wanted;
      ::rename(found.c_str(), target.c_str());
    }
  }
}

}  // namespace conv
