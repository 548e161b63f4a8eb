// A text file read line by line from an open descriptor, each line cut at a
// bound: for files that are read as they stand while they are locked, or
// through a place found by the link rule, where a TextFile (opened by name)
// would not read the very file that was checked.
//
// Lines end at LF (a CR before it belongs to the end); a Ctrl-Z ends the
// text. Each line comes with its byte offsets in the file, so that a
// rewrite can copy the file and leave lines out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace dos {

class LineScanner {
 public:
  // Reads `fd` from its start (pread: the descriptor's offset is not used).
  LineScanner(int fd, std::size_t maxLine, std::string name);

  // The next line; false at the end (or a Ctrl-Z). Throws DosError for a
  // read error.
  bool Next() { return InBuffer() || Read(); }

  // For a reader that finds line ends itself as it scans: the bytes not yet
  // taken that lie in the buffer, up to any Ctrl-Z (empty when none do: then
  // Next reads on). Take(n, lines) takes that many whole lines, the first n
  // of those bytes, as Next would have: number() goes on, start() and end()
  // are the bounds of the bytes taken; view() and text() are not kept.
  std::string_view Ahead() const { return pos_ < ctrlZ_ ? std::string_view(buf_).substr(pos_, ctrlZ_ - pos_) : ""; }
  void Take(std::size_t n, long lines) {
    start_ = bufAt_ + static_cast<off_t>(pos_);
    number_ += lines;
    pos_ += n;
    end_ = bufAt_ + static_cast<off_t>(pos_);
    ended_ = true;
    cut_ = false;
  }

  // The line, at most maxLine bytes, without its end: where it lies whole
  // in the scanner's buffer, seen there (valid until Next); text() copies.
  std::string_view view() const { return view_; }
  const std::string& text() const;
  bool cut() const { return cut_; }                  // the line was longer than maxLine
  bool ended() const { return ended_; }              // it had its LF
  long number() const { return number_; }            // 1-based
  off_t start() const { return start_; }             // the line's first byte
  off_t end() const { return end_; }                 // one past its LF (or its last byte)

 private:
  bool InBuffer();
  bool Read();
  bool Fill();
  int fd_;
  std::size_t max_;
  std::string name_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t ctrlZ_ = 0;  // the first Ctrl-Z in buf_ (its size: none)
  off_t bufAt_ = 0;        // the file offset of buf_[0]
  bool eof_ = false;
  std::string_view view_;
  mutable std::string text_;
  mutable bool copied_ = false;  // text_ holds view_
  bool cut_ = false, ended_ = false;
  long number_ = 0;
  off_t start_ = 0, end_ = 0;
};

// A line that lies whole in the buffer, before any Ctrl-Z, seen there: the
// common case, without a call.
inline bool LineScanner::InBuffer() {
  if (pos_ >= ctrlZ_) return false;
  const char* from = buf_.data() + pos_;
  const void* lf = std::memchr(from, '\n', ctrlZ_ - pos_);
  if (lf == nullptr) return false;
  std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
  start_ = bufAt_ + static_cast<off_t>(pos_);
  ++number_;
  pos_ += n + 1;
  if (n > 0 && from[n - 1] == '\r') --n;
  cut_ = n > max_;
  view_ = std::string_view(from, cut_ ? max_ : n);
  copied_ = false;
  ended_ = true;
  end_ = bufAt_ + static_cast<off_t>(pos_);
  return true;
}

}  // namespace dos
