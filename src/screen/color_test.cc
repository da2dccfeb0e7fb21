// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "orvane/screen.h"
#include "screen/scanner.h"

namespace orvane::screen {
namespace {

// One table row: the text passed to UIColor::fromHex and the colour it must give, with components
// written as fractions of 255.
struct HexCase {
  const char* name;
  const char* text;
  UIColor color;
};

// Turns a byte value into the 0 to 1 scale that fromHex produces, so expected channels read as the
// bytes typed.
constexpr double k = 1.0 / 255.0;

// Traced cases: "#fff" has 3 characters, so the opaque form applies to 0xfff: red (v >> 16) & 0xff
// = 0, green 0x0f = 15, blue 0xff = 1. "#2196f3zz" counts 8 characters, so the scanned 0x2196f3 is
// split as RRGGBBAA with red 0. Seventeen digits overflow to the 64-bit maximum, so every channel
// is 0xff.
TEST(UIColorHexTest, ReadsTheFormsAColourIsWrittenIn) {
  const HexCase kCases[] = {
      {"six digits", "#2196f3", {33 * k, 150 * k, 243 * k, 1}},
      {"eight digits carry alpha", "#2196f380", {33 * k, 150 * k, 243 * k, 128 * k}},
      {"upper-case digits", "#2196F3", {33 * k, 150 * k, 243 * k, 1}},
      {"no leading hash is transparent black", "2196f3", {0, 0, 0, 0}},
      {"empty text", "", {0, 0, 0, 0}},
      {"hash alone", "#", {0, 0, 0, 0}},
      {"hash then no hex digit", "#zz0000", {0, 0, 0, 0}},
      {"short form is one number, not expanded", "#fff", {0, 15 * k, 1, 1}},
      {"scan stops at the first non-digit", "#12g456", {0, 0, 0x12 * k, 1}},
      // Eight characters choose the alpha form even when the scan stops early.
      {"eight characters with a stray letter", "#2196f3zz", {0, 0x21 * k, 0x96 * k, 0xf3 * k}},
      {"seven digits read as 0xRRGGBB of the low bits", "#1234567", {0x23 * k, 0x45 * k, 0x67 * k, 1}},
      {"more than sixteen digits saturate", "#11223344556677889", {1, 1, 1, 1}},
      {"leading space is not skipped", "# 2196f3", {0, 0, 0, 0}},
      {"sign is not read", "#-2196f3", {0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    // Tags any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    const UIColor got = UIColor::fromHex(c.text);
    EXPECT_DOUBLE_EQ(got.red, c.color.red);
    EXPECT_DOUBLE_EQ(got.green, c.color.green);
    EXPECT_DOUBLE_EQ(got.blue, c.color.blue);
    EXPECT_DOUBLE_EQ(got.alpha, c.color.alpha);
  }
}

// The first scan stops at ':' with location 2. The second scan finds no hex digit there, so it
// must leave both the value and the location untouched.
TEST(ScannerTest, FailedScanLeavesLocationAndValue) {
  Scanner scanner("ff:zz");
  std::uint64_t v = 7;
  ASSERT_TRUE(scanner.scanHexLongLong(v));
  EXPECT_EQ(v, 0xffu);
  EXPECT_EQ(scanner.scanLocation(), 2u);
  v = 7;
  EXPECT_FALSE(scanner.scanHexLongLong(v));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(scanner.scanLocation(), 2u);
}

// Sixteen f digits leave v equal to max >> 4 before the last digit, which is not above it, so
// there is no overflow. With the seventeenth digit v exceeds it, so the result saturates while the
// location still passes all 17 digits.
TEST(ScannerTest, SixteenDigitsFitSeventeenSaturate) {
  Scanner fits("ffffffffffffffff");
  std::uint64_t v = 0;
  ASSERT_TRUE(fits.scanHexLongLong(v));
  EXPECT_EQ(v, std::numeric_limits<std::uint64_t>::max());
  Scanner over("10000000000000000");
  ASSERT_TRUE(over.scanHexLongLong(v));
  EXPECT_EQ(v, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(over.scanLocation(), 17u);
}

}  // namespace
}  // namespace orvane::screen
