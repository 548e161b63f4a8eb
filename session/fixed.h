// A text field of exactly N characters: shorter values are padded with
// blanks on the right, longer ones cut, on every assignment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

template <std::size_t N>
class Fixed {
 public:
  Fixed() : s_(N, ' ') {}
  Fixed(std::string_view v) { assign(v); }  // NOLINT: assignment from text is the point
  Fixed(const char* v) { assign(v); }       // NOLINT
  Fixed& operator=(std::string_view v) { assign(v); return *this; }
  Fixed& operator=(const char* v) { assign(v); return *this; }
  Fixed& operator=(const std::string& v) { assign(v); return *this; }

  const std::string& str() const { return s_; }
  operator const std::string&() const { return s_; }  // NOLINT
  static constexpr std::size_t width() { return N; }
  bool operator==(const Fixed&) const = default;
  friend std::string operator+(const std::string& a, const Fixed& b) { return a + b.s_; }
  friend std::string operator+(const Fixed& a, const std::string& b) { return a.s_ + b; }
  friend std::string operator+(const char* a, const Fixed& b) { return a + b.s_; }
  friend std::string operator+(const Fixed& a, const char* b) { return a.s_ + b; }

 private:
  void assign(std::string_view v) {
    s_.assign(v.substr(0, N));
    s_.resize(N, ' ');
  }
  std::string s_;
};
