// A fixed-size byte ring: one per call direction, so that a transmitter
// that outruns the line fills it and then waits, as on a real modem.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : buf_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return buf_.size(); }
  size_t free() const { return buf_.size() - size_; }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }

  // Stores as much of bytes as fits; returns how much that was.
  size_t Push(std::string_view bytes) {
    size_t n = std::min(bytes.size(), free());
    for (size_t i = 0; i < n; ++i) buf_[(head_ + size_ + i) % buf_.size()] = bytes[i];
    size_ += n;
    return n;
  }

  // Removes up to n bytes from the front and appends them to out.
  size_t PopTo(std::string& out, size_t n) {
    n = std::min(n, size_);
    const size_t taken = n;
    while (n > 0) {
      size_t run = std::min(n, buf_.size() - head_);
      out.append(buf_.data() + head_, run);
      head_ = (head_ + run) % buf_.size();
      size_ -= run;
      n -= run;
      if (size_ == 0) head_ = 0;
    }
    return taken;
  }

 private:
  std::vector<char> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vmodem
