// Number text as the programs print and read numbers.
//
// Number text: a leading blank when not negative ("-" otherwise), no trailing
// blank, the shortest decimal form with at most 7 significant digits for
// single values (16 for doubles), no zero before a decimal point:
// 5 -> " 5", 0.5 -> " .5", -12 -> "-12". Very large or small magnitudes use
// the exponent form ("1E+07", "-2.5E-08"; doubles write "D" as the mark):
// a number is written plainly when that takes no more than 7 (16) digits,
// zeros after the point included (1E-07 -> " .0000001", 1E-08 -> " 1E-08",
// 12345678 -> " 1.234568E+07"). Single values are first rounded to float.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

enum class Precision { Single, Double };

std::string NumberText(double value, Precision p = Precision::Single);

// A printed number: the number text followed by one blank.
std::string PrintedNumber(double value, Precision p = Precision::Single);

// The numeric value of a text: leading blanks skipped, an optional sign,
// digits with an optional point and exponent; reading stops at the first
// character that cannot continue the number. No number gives 0. As BASIC's
// VAL: blanks, tabs and line feeds inside the number are skipped ("1 2" is
// 12), "D" also marks an exponent, and "&H2E8" / "&O17" are hexadecimal and
// octal integers (up to FFFF they wrap to 16 bits: "&HFFFF" is -1).
double NumericValue(std::string_view text);

// The value of hexadecimal digits (as after "&H"); stops at the first
// non-hex character; none gives 0.
long HexValue(std::string_view text);

// Rounds half away from zero and saturates to the type's range: BASIC's
// conversion of a number to an integer (16 bit) or a long (32 bit).
int16_t ToInteger(double value);
int32_t ToLong(double value);

}  // namespace dos
