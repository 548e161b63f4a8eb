// The verified-numbers file, VERIDIAL.NUM: one quoted line per verified
// number, "3125550123","JOHN DOE". The door searches it and appends to it;
// vericonv converts older files to it, lists, finds and removes records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace dos {

inline constexpr char kVerifiedNumbersFile[] = "VERIDIAL.NUM";

// The name as a record holds it: a double quote would end the item early
// and a control character (below 32, and 127) break the line, and either
// would shift every later pair. A ' stands for the quote, a blank for the
// other; the rest stays as it is.
std::string RecordedName(std::string_view name);

// One record with its CR LF, the name as RecordedName gives it.
std::string VerifiedRecord(std::string_view number, std::string_view name);

// The records of a verified-numbers file as the door's search reads them:
// its items two by two by TextFile's rules (a blank line is an item and
// shifts the pairs; a file of bare numbers reads two lines to a record), up
// to a Ctrl-Z or the end. The file is read in large blocks and each record
// is looked at where it lies in the block: nothing of it is copied (but a
// record longer than a block, read by TextFile), so going through the file
// costs little more than reading it.
class VerifiedReader {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 19;
  static constexpr std::size_t kItemLimit = 65536;  // TextFile::kTextLimit: an item is kept up to it

  // Reads `fd`, which stays the caller's and is never closed (a lock of the
  // file stays held), from its start with pread, `length` bytes at most
  // (-1: to its end). `block`: the size of a read.
  VerifiedReader(int fd, long long length, std::string name, std::size_t block = kBlock);

  // True when the text is empty (nothing, or a Ctrl-Z first).
  bool AtEnd();
  // The next record; false at the end, and when the text ends after a
  // number item without its name (lone()). Throws DosError for a read error.
  bool Next() { return Written() || NextItems(); }
  // The record's two items (the lone number's), valid until Next again.
  std::string_view number() const { return number_; }
  std::string_view name() const { return name_; }
  // Whether the record's number item is `number`: most differ in their last
  // digit, so most are told apart without a call to compare them.
  bool NumberIs(std::string_view number) const;
  // The text ended after a number, without its name: a reader of pairs runs
  // past the end (the door's error 62).
  bool lone() const { return lone_; }
  // The bytes of the file the records so far took; the blocks read so far.
  long long offset() const { return bufAt_ + static_cast<long long>(begin_); }
  long blocks() const { return blocks_; }

 private:
  bool Written();
  bool NextItems();
  bool More();
  bool LongRecord();
  int fd_;
  long long to_;
  std::string file_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;  // the records not yet taken: buf_[begin_, end_)
  long long bufAt_ = 0;              // the file offset of buf_[0]
  bool final_ = false;               // the text ends at end_
  bool lone_ = false;
  long blocks_ = 0;
  std::string_view number_, name_;
  std::string longNumber_, longName_;  // a record longer than the buffer
};

namespace verified_detail {

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
// The bytes of `v` that are `c`, each as its high bit (the lowest one exact).
inline std::uint64_t BytesOf(std::uint64_t v, char c) {
  const std::uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}
// Eight bytes that are all digits.
inline bool Digits8(std::uint64_t v) {
  constexpr std::uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0ULL, kThrees = 0x3030303030303030ULL;
  return (v & kNibbles) == kThrees && ((v + 0x0606060606060606ULL) & kNibbles) == kThrees;
}

}  // namespace verified_detail

// A record as the door writes it, "3125550123","NAME" and its line end,
// taken at once, eight bytes at a time, where it lies whole in the buffer;
// any other is left to the item rules.
inline bool VerifiedReader::Written() {
  using namespace verified_detail;
  const char* p = buf_.data() + begin_;
  const char* end = buf_.data() + end_;
  if (end - p < 24 || p[0] != '"' || p[11] != '"' || p[12] != ',' || p[13] != '"') return false;
  if (!Digits8(Load8(p + 1)) || static_cast<unsigned char>(p[9] - '0') > 9 ||
      static_cast<unsigned char>(p[10] - '0') > 9)
    return false;
  // The name runs to the first quote, which its line's end must follow; an
  // LF before it would end the item there.
  const char* name = p + 14;
  const char* at = name;
  for (;; at += 8) {
    if (end - at < 8 || static_cast<std::size_t>(at - name) > kItemLimit) return false;
    const std::uint64_t v = Load8(at);
    if (const std::uint64_t hit = BytesOf(v, '"') | BytesOf(v, '\n')) {
      at += __builtin_ctzll(hit) / 8;
      break;
    }
  }
  if (*at != '"' || static_cast<std::size_t>(at - name) > kItemLimit || end - at < 3) return false;
  const char* lf = at[1] == '\n' ? at + 1 : at[1] == '\r' && at[2] == '\n' ? at + 2 : nullptr;
  if (lf == nullptr) return false;
  number_ = std::string_view(p + 1, 10);
  name_ = std::string_view(name, static_cast<std::size_t>(at - name));
  begin_ = static_cast<std::size_t>(lf + 1 - buf_.data());
  lone_ = false;
  return true;
}

inline bool VerifiedReader::NumberIs(std::string_view number) const {
  using namespace verified_detail;
  if (number_.size() != number.size()) return false;
  // Ten digits, as the door writes them, in two looks.
  if (number.size() == 10) {
    std::uint16_t a, b;
    std::memcpy(&a, number_.data() + 8, 2);
    std::memcpy(&b, number.data() + 8, 2);
    return a == b && Load8(number_.data()) == Load8(number.data());
  }
  return number_ == number;
}

// Removes the records (lines of two items) of `number`, and of those only
// the ones whose name is `name` (ignoring case) when one is given. Under the
// append lock and by an atomic rewrite, so that a door appending meanwhile
// loses nothing; every other line stays byte for byte. The count removed; 0
// leaves the file untouched. Throws DosError (70 read-only or locked ...).
long RemoveVerified(std::string_view dosName, std::string_view number, const std::optional<std::string>& name);

}  // namespace dos
