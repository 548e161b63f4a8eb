// Number text as BASIC's STR$ and PRINT write it, and VAL.
//
// A number is written in plain form when that form needs no more digits than
// the precision holds (7 single, 16 double, counting zeros after the point
// before the first significant digit and zeros before it in a whole number):
// 1234567 -> " 1234567", 1E-07 -> " .0000001"; otherwise in the exponent form
// with at least two exponent digits: 12345678 -> " 1.234568E+07",
// 1E-08 -> " 1E-08", doubles "1D+16". A value that is not a finite number
// (which BASIC never had) is written as " inf", "-inf" or " nan".
#include "driver/platform/numbers.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace dos {

namespace {

// The shortest significant digits (at most maxDigits) that read back as the
// same value at the precision, and the decimal exponent of the first digit.
void ShortestDigits(double v, Precision p, std::string& digits, int& exp10) {
  int maxDigits = p == Precision::Single ? 7 : 16;
  char buf[64];
  for (int k = 1; k <= maxDigits; ++k) {
    std::snprintf(buf, sizeof buf, "%.*e", k - 1, v);
    double back = std::strtod(buf, nullptr);
    bool same = p == Precision::Single ? static_cast<float>(back) == static_cast<float>(v) : back == v;
    if (same || k == maxDigits) break;
  }
  // buf: d[.ddd]e[+-]xx
  digits.clear();
  const char* s = buf;
  for (; *s && *s != 'e'; ++s)
    if (*s >= '0' && *s <= '9') digits += *s;
  exp10 = *s == 'e' ? std::atoi(s + 1) : 0;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

std::string NumberText(double value, Precision p) {
  double v = p == Precision::Single ? static_cast<double>(static_cast<float>(value)) : value;
  if (std::isnan(v)) return " nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : " inf";
  if (v == 0) return " 0";
  std::string out = v < 0 ? "-" : " ";
  std::string d;
  int x;
  ShortestDigits(std::fabs(v), p, d, x);
  int k = static_cast<int>(d.size());
  int maxDigits = p == Precision::Single ? 7 : 16;
  int plainDigits = x >= 0 ? std::max(k, x + 1) : (-x - 1) + k;
  if (plainDigits <= maxDigits) {
    if (x >= 0) {
      if (k <= x + 1) {
        out += d + std::string(x + 1 - k, '0');
      } else {
        out += d.substr(0, x + 1) + "." + d.substr(x + 1);
      }
    } else {
      out += "." + std::string(-x - 1, '0') + d;
    }
    return out;
  }
  out += d[0];
  if (k > 1) out += "." + d.substr(1);
  out += p == Precision::Single ? 'E' : 'D';
  out += x < 0 ? '-' : '+';
  int ax = std::abs(x);
  if (ax < 10) out += '0';
  out += std::to_string(ax);
  return out;
}

std::string PrintedNumber(double value, Precision p) { return NumberText(value, p) + " "; }

namespace {

// VAL ignores blanks, tabs and line feeds anywhere in the number.
bool Ignored(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// "&H" hex and "&O" / "&" octal constants: BASIC integers, so values up to
// FFFF wrap to 16 bits and up to FFFFFFFF to 32 bits (&HFFFF is -1).
double RadixValue(std::string_view t, size_t i) {
  int base = 8;
  while (i < t.size() && Ignored(t[i])) ++i;
  if (i < t.size() && (t[i] == 'H' || t[i] == 'h')) {
    base = 16;
    ++i;
  } else if (i < t.size() && (t[i] == 'O' || t[i] == 'o')) {
    ++i;
  }
  unsigned long long v = 0;
  bool any = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (Ignored(c)) continue;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    if (digit >= base) break;
    any = true;
    if (v > 0xFFFFFFFFull) continue;  // already too big; keep reading
    v = v * base + digit;
  }
  if (!any) return 0;
  if (v <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(v));
  if (v <= 0xFFFFFFFFull) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<double>(v);  // BASIC would overflow; the plain value
}

}  // namespace

double NumericValue(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && Ignored(t[i])) ++i;
  if (i < t.size() && t[i] == '&') return RadixValue(t, i + 1);

  std::string clean;  // the number without the blanks, for strtod
  auto next = [&]() -> char {
    while (i < t.size() && Ignored(t[i])) ++i;
    return i < t.size() ? t[i] : '\0';
  };
  char c = next();
  if (c == '+' || c == '-') {
    clean += c;
    ++i;
  }
  bool mantissa = false;
  while ((c = next()) >= '0' && c <= '9') {
    clean += c;
    mantissa = true;
    ++i;
  }
  if (c == '.') {
    clean += '.';
    ++i;
    while ((c = next()) >= '0' && c <= '9') {
      clean += c;
      mantissa = true;
      ++i;
    }
  }
  if (!mantissa) return 0;
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    ++i;
    std::string ex = "e";
    c = next();
    if (c == '+' || c == '-') {
      ex += c;
      ++i;
    }
    bool any = false;
    while ((c = next()) >= '0' && c <= '9') {
      ex += c;
      any = true;
      ++i;
    }
    if (any) clean += ex;
  }
  double v = std::strtod(clean.c_str(), nullptr);
  if (std::isinf(v)) v = v < 0 ? -DBL_MAX : DBL_MAX;
  return v;
}

long HexValue(std::string_view text) {
  unsigned long v = 0;
  bool big = false;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    if (v > (static_cast<unsigned long>(std::numeric_limits<long>::max()) - digit) / 16) big = true;
    if (!big) v = v * 16 + digit;
  }
  return big ? std::numeric_limits<long>::max() : static_cast<long>(v);
}

namespace {
template <typename T>
T RoundSaturate(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // half away from zero
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}
}  // namespace

int16_t ToInteger(double value) { return RoundSaturate<int16_t>(value); }
int32_t ToLong(double value) { return RoundSaturate<int32_t>(value); }

}  // namespace dos
