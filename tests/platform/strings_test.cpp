// The DOS programs' letter case and blank trimming: ASCII letters only.
#include <gtest/gtest.h>

#include "driver/platform/strings.h"

namespace {

TEST(Strings, UpperCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(dos::UpperCase("john doe, jr."), "JOHN DOE, JR.");
  EXPECT_EQ(dos::UpperCase("m\x81ller"), "M\x81LLER");  // cp437 u-umlaut stays
  EXPECT_EQ(dos::UpperCase(""), "");
}

TEST(Strings, Trimming) {
  EXPECT_EQ(dos::TrimLeft("  10 "), "10 ");
  EXPECT_EQ(dos::TrimRight("  gap  "), "  gap");
  EXPECT_EQ(dos::TrimLeft("   "), "");
  EXPECT_EQ(dos::TrimRight("   "), "");
}

}  // namespace
