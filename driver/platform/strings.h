// Text helpers as the DOS programs had them: letters are the ASCII ones only
// (code page 437's accented letters stay as they are).
#pragma once

#include <string>
#include <string_view>

namespace dos {

// BASIC's UCASE$: a-z become A-Z, every other byte stays.
inline std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The text without its leading / trailing blanks.
inline std::string TrimLeft(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}
inline std::string TrimRight(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

// The stand-in that data shows for a control byte (below 32, and 127): a
// name or a stored record never breaks a line, moves a cursor, clears a
// screen or retitles a terminal. Bytes of 128 and above are CP437
// characters and stay.
inline constexpr char kControlStandIn = '?';

// Appends `text` to `out` with every control byte replaced by the stand-in.
inline void AppendPrintable(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  out += text;
  for (std::size_t i = from; i < out.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b == 0x7F) out[i] = kControlStandIn;
  }
}

// `text` with every control byte replaced by the stand-in.
inline std::string Printable(std::string_view text) {
  std::string out;
  AppendPrintable(out, text);
  return out;
}

}  // namespace dos
