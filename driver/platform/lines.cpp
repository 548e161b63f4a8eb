#include "driver/platform/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/platform/errors.h"

namespace dos {

namespace {
constexpr std::size_t kChunk = 65536;
constexpr char kCtrlZ = 0x1A;
}  // namespace

LineScanner::LineScanner(int fd, std::size_t maxLine, std::string name)
    : fd_(fd), max_(maxLine), name_(std::move(name)) {}

bool LineScanner::Fill() {
  if (pos_ < buf_.size()) return true;
  if (eof_) return false;
  bufAt_ += static_cast<off_t>(buf_.size());
  buf_.resize(kChunk);
  ssize_t n;
  do {
    n = pread(fd_, buf_.data(), kChunk, bufAt_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf_.clear();
    ThrowErrno(errno, name_);
  }
  buf_.resize(static_cast<std::size_t>(n));
  pos_ = 0;
  const void* z = std::memchr(buf_.data(), kCtrlZ, buf_.size());
  ctrlZ_ = z ? static_cast<std::size_t>(static_cast<const char*>(z) - buf_.data()) : buf_.size();
  if (n == 0) eof_ = true;
  return n > 0;
}

const std::string& LineScanner::text() const {
  if (!copied_) {
    text_.assign(view_);
    copied_ = true;
  }
  return text_;
}

// Any other line: read on as far as it goes, kept up to the bound.
bool LineScanner::Read() {
  text_.clear();
  copied_ = true;
  view_ = {};
  cut_ = ended_ = false;
  if (!Fill() || buf_[pos_] == kCtrlZ) {
    eof_ = true;
    buf_.clear();
    pos_ = 0;
    ctrlZ_ = 0;
    return false;
  }
  if (InBuffer()) return true;  // a read just made
  start_ = bufAt_ + static_cast<off_t>(pos_);
  ++number_;
  // Bytes of the line, kept up to the bound.
  auto keep = [this](const char* from, std::size_t n) {
    const std::size_t room = text_.size() < max_ ? max_ - text_.size() : 0;
    text_.append(from, std::min(n, room));
    if (n > room) cut_ = true;
  };
  bool lastWasCr = false;  // a CR that ended a piece: the line end's, if an LF follows
  while (Fill()) {
    const char* from = buf_.data() + pos_;
    const std::size_t left = buf_.size() - pos_;
    std::size_t take = left;
    const void* lf = std::memchr(from, '\n', left);
    if (lf) take = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
    if (ctrlZ_ < pos_ + take) {  // a Ctrl-Z comes first
      take = ctrlZ_ - pos_;
      lf = nullptr;
    }
    if (lastWasCr && (take > 0 || !lf)) keep("\r", 1);
    lastWasCr = take > 0 && from[take - 1] == '\r';
    keep(from, lastWasCr ? take - 1 : take);
    pos_ += take;
    if (lf) {
      ++pos_;
      ended_ = true;
      end_ = bufAt_ + static_cast<off_t>(pos_);
      view_ = text_;
      return true;
    }
    if (pos_ < buf_.size()) break;  // a Ctrl-Z ends the text here
  }
  // The last line, without its end: a CR there is data.
  if (lastWasCr) keep("\r", 1);
  end_ = bufAt_ + static_cast<off_t>(pos_);
  view_ = text_;
  return true;
}

}  // namespace dos
