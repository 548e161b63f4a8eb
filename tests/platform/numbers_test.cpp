/*
 * Holds number conversions to the manner of BASIC: values to text, text to values, and doubles to
 * 16-bit and 32-bit integers. The tests are mainly tables of input and expected result, and one
 * feeds the written text back into the reader, so both directions have to agree. Malformed or
 * out-of-range input is expected to yield a value, not an error.
 */
#include "driver/platform/numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

namespace dos {
namespace {

// The value is a double even for single precision, so the rounding to a single is left to
// NumberText.
struct TextCase {
  double value;
  Precision precision;
  const char* text;
};

TEST(NumberText, WritesAsBasicPrintsNumbers) {
  // A blank takes the place of the plus sign, and the zero before the point is dropped. Singles
  // have 7 digits and the mark E, doubles 16 and D. Plain form is kept while the digits fit:
  // 0.1234567 needs 7 after the point, but 0.0001234567 would need 10 and becomes 1.234567E-04.
  const TextCase cases[] = {
      {0, Precision::Single, " 0"},
      {-0.0, Precision::Single, " 0"},
      {5, Precision::Single, " 5"},
      {0.5, Precision::Single, " .5"},
      {-12, Precision::Single, "-12"},
      {-0.25, Precision::Single, "-.25"},
      {1.5, Precision::Single, " 1.5"},
      {100, Precision::Single, " 100"},
      {32767, Precision::Single, " 32767"},
      {123.456, Precision::Single, " 123.456"},
      {0.1, Precision::Single, " .1"},
      {0.1f, Precision::Single, " .1"},          // float's 0.100000001 prints short
      {0.1 + 0.2, Precision::Single, " .3"},
      {1.0 / 3, Precision::Single, " .3333333"},
      {2.0 / 3, Precision::Single, " .6666667"},
      {-2.0 / 3, Precision::Single, "-.6666667"},
      {1234567, Precision::Single, " 1234567"},   // 7 digits: plain
      {1234567.5, Precision::Single, " 1234568"},
      {12345678, Precision::Single, " 1.234568E+07"},
      {10000000, Precision::Single, " 1E+07"},
      {9999999.5, Precision::Single, " 1E+07"},   // rounds to float 10000000
      {-25000000, Precision::Single, "-2.5E+07"},
      {1e20, Precision::Single, " 1E+20"},
      {3.4e38, Precision::Single, " 3.4E+38"},
      {0.000001, Precision::Single, " .000001"},
      {1e-7, Precision::Single, " .0000001"},     // 7 digits after the point: plain
      {1.5e-7, Precision::Single, " 1.5E-07"},
      {1e-8, Precision::Single, " 1E-08"},
      {-2.5e-8, Precision::Single, "-2.5E-08"},
      {0.0001234567, Precision::Single, " 1.234567E-04"},
      {0.1234567, Precision::Single, " .1234567"},
      {0, Precision::Double, " 0"},
      {0.1 + 0.2, Precision::Double, " .3"},
      {-0.5, Precision::Double, "-.5"},
      {12345678, Precision::Double, " 12345678"},
      {1234567890123456.0, Precision::Double, " 1234567890123456"},
      {1e16, Precision::Double, " 1D+16"},
      {1.0 / 3, Precision::Double, " .3333333333333333"},
      {1e-17, Precision::Double, " 1D-17"},
      {1e100, Precision::Double, " 1D+100"},
      {-1.25e-300, Precision::Double, "-1.25D-300"},
      {std::numeric_limits<double>::infinity(), Precision::Single, " inf"},
      {-std::numeric_limits<double>::infinity(), Precision::Double, "-inf"},
      {1e39, Precision::Single, " inf"},  // beyond a single's range
      {std::nan(""), Precision::Single, " nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.value, c.precision), c.text)
        << c.value << (c.precision == Precision::Single ? " single" : " double");
  }
}

TEST(NumberText, PrintedNumberAddsOneBlank) {
  EXPECT_EQ(PrintedNumber(5), " 5 ");
  EXPECT_EQ(PrintedNumber(-12), "-12 ");
  EXPECT_EQ(PrintedNumber(1e16, Precision::Double), " 1D+16 ");
}

// Values that 7 (16) digits hold exactly come back from their own text.
TEST(NumberText, ReadsBackAsTheSameValue) {
  const double singles[] = {5, -12, 0.5, 0.1, 1234567, 1e-8, -2.5e-8, 3.4e38, 1.5e-7};
  for (double v : singles)
    EXPECT_EQ(static_cast<float>(NumericValue(NumberText(v))), static_cast<float>(v)) << NumberText(v);
  const double doubles[] = {0.1, 1.0 / 3, 1e16, 1e-17, 123456789.125, -1.25e-300};
  for (double v : doubles) EXPECT_EQ(NumericValue(NumberText(v, Precision::Double)), v) << v;
}

// A std::string, so the row padded with NULs keeps all its 8 bytes; a char pointer would end at
// the first NUL.
struct ValueCase {
  std::string text;
  double value;
};

TEST(NumericValue, ReadsAsBasicVal) {
  // Hex constants take their sign from the width they fit: &HFFFF fills 16 bits and is -1, &H10000
  // needs more and is 65536, and &HFFFFFFFF fills 32 bits and is -1 again. A bare & means octal,
  // so &17 is 8 + 7 = 15 and &9 has no valid digit.
  const ValueCase cases[] = {
      {"", 0},
      {"Local", 0},
      {"  9600", 9600},
      {"-1", -1},
      {"14400", 14400},
      {"+7", 7},
      {".5", 0.5},
      {"-.25", -0.25},
      {"1.5E3", 1500},
      {"1.5e-2", 0.015},
      {"1.5D2", 150},
      {"2E", 2},          // an exponent mark without digits adds nothing
      {"2E+", 2},
      {"E5", 0},
      {".", 0},
      {"-", 0},
      {"--5", 0},
      {"12abc", 12},
      {"3.14.15", 3.14},
      {"2400 BAUD,N,8,1", 2400},
      {"1 2", 12},        // VAL ignores blanks inside the number
      {"- 5", -5},
      {"\t42", 42},
      {"1 . 5", 1.5},
      {std::string("19200\0\0\0", 8), 19200},
      {"&H2E8", 744},
      {"&h3f8", 1016},
      {"&HFFFF", -1},     // a 16-bit integer constant
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&O17", 15},
      {"&17", 15},
      {"&H", 0},
      {"&HG", 0},
      {"&9", 0},
      {"1e400", DBL_MAX},
      {"-1e400", -DBL_MAX},
  };
  // Allows a difference of 4 units in the last place, unlike the exact comparison of the read-back
  // test.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(NumericValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexValue, ReadsHexDigitsUpToTheFirstOther) {
  // The last row has 20 digits, 80 bits, and must stop at LONG_MAX instead of wrapping.
  const std::pair<const char*, long> cases[] = {
      {"2E8", 744}, {"3f8", 1016}, {"", 0}, {"G1", 0}, {"FFz", 255}, {"0", 0},
      {"7FFFFFFF", 0x7FFFFFFFL}, {"FFFFFFFFFFFFFFFFFFFF", LONG_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(HexValue(text), value) << text;
}

TEST(IntegerConversion, RoundsHalfAwayAndSaturates) {
  // Converting a double outside the target's range is undefined in C++, so the limits and NaN need
  // handling before the cast. 32767.4 is above the limit yet rounds to it.
  const std::pair<double, int16_t> ints[] = {
      {2.5, 3}, {-2.5, -3}, {1.4, 1}, {-1.4, -1}, {0.5, 1}, {32767.4, 32767},
      {40000, 32767}, {-40000, -32768}, {std::nan(""), 0}, {1e300, 32767},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(ToInteger(v), want) << v;
  // 2147483646.6 rounds up to exactly the largest value; a double holds every 32-bit integer
  // exactly.
  const std::pair<double, int32_t> longs[] = {
      {3e9, INT32_MAX}, {-3e9, INT32_MIN}, {-1.5, -2}, {2147483646.6, 2147483647}, {14400, 14400},
  };
  for (const auto& [v, want] : longs) EXPECT_EQ(ToLong(v), want) << v;
}

}  // namespace
}  // namespace dos
