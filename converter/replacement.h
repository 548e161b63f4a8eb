// The new VERIDIAL.NUM, written under a temporary name beside the old one
// and renamed over it only when it is complete, so that a crash or a full
// disk never leaves the numbers file missing or half written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace conv {

// The bytes of the new file, written a buffer at a time.
class LineSink {
 public:
  LineSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Bytes as they are / text and CR LF. Throw DosError (61 disk full ...).
  void Write(std::string_view bytes);
  void Line(std::string_view text);
  void Flush();

 private:
  static constexpr std::size_t kBuffer = 65536;
  int fd_;
  std::string name_;
  std::string buffer_;
};

// Replaces the numbers file `dosName` with what `write` gives: the file is
// reached by the programs' link rule (places.h), so a link of the sysop's
// (nodes sharing one numbers file) stays a link and the file it points to
// is replaced, while a link of another user is not followed (70). The new
// file gets the old one's mode and, where we may, its owner; it is synced
// before the rename. Found under another case (and no link), it is named
// as written afterwards. What `write` throws, or a failure of the
// replacement (DosError), leaves the old file as it was.
void ReplaceNumbers(std::string_view dosName, const std::function<void(LineSink&)>& write);

}  // namespace conv
