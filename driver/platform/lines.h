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
#include <string>
#include <string_view>

namespace dos {

class LineScanner {
 public:
  // Reads `fd` from its start (pread: the descriptor's offset is not used).
  LineScanner(int fd, std::size_t maxLine, std::string name);

  // The next line; false at the end (or a Ctrl-Z). Throws DosError for a
  // read error.
  bool Next();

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

}  // namespace dos
