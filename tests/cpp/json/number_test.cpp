// Shortest round-trip digits of doubles: exact forms, and reading back as the same double.
#include "tarvik/json/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tarvik::json {
namespace {

// Each case fixes the sign, the shortest digit string and the power of ten of the leading digit.
TEST(FloatDigits, SignDigitsAndExponent) {
  const struct {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  } cases[] = {
      {1.5, false, "15", 0},
      {-2.5, true, "25", 0},
      {0.0, false, "0", 0},
      {-0.0, true, "0", 0},
      {100.0, false, "1", 2},        // no trailing zeros
      {0.1, false, "1", -1},
      {0.3, false, "3", -1},         // not 0.29999999999999999
      {123.456, false, "123456", 2},
      {1e16, false, "1", 16},
      {1e23, false, "1", 23},        // shortest, though the double is 99999999999999991611392
      {12345678901234567.0, false, "12345678901234568", 16},
      {5e-324, false, "5", -324},    // smallest subnormal
      {std::numeric_limits<double>::max(), false, "17976931348623157", 308},
      {-std::numeric_limits<double>::min(), true, "22250738585072014", -308},
  };
  for (const auto& c : cases) {
    const FloatDigits f = float_digits(c.value);
    EXPECT_EQ(f.negative, c.negative) << c.digits;
    EXPECT_EQ(f.digits(), c.digits);
    EXPECT_EQ(f.exponent, c.exponent) << c.digits;
    // The decimal point sits after exponent + 1 digits: 123.456 has digits "123456" and exponent
    // 2, so the point falls after three digits.
    EXPECT_EQ(f.decimal_point(), c.exponent + 1) << c.digits;
  }
}

TEST(FloatDigits, NonFiniteValuesHaveNoDigits) {
  // Finite zero yields the digit "0", so a count of zero marks only non-finite input.
  EXPECT_EQ(float_digits(std::nan("")).count, 0u);
  EXPECT_EQ(float_digits(std::numeric_limits<double>::infinity()).count, 0u);
}

// Any finite bit pattern: the digits, without leading or trailing zeros, read back as the
// same double.
TEST(FloatDigits, RandomDoublesReadBackExactly) {
  // A fixed seed makes any failure recur with the same doubles.
  std::mt19937_64 rng(20261214);
  int checked = 0;
  while (checked < 20000) {
    // Random bit patterns reach subnormals, both signs and every exponent; skipped patterns are
    // not counted, so exactly 20000 finite values are checked.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    ++checked;
    const FloatDigits f = float_digits(d);
    ASSERT_GT(f.count, 0u);
    // A single digit is exempt, as zero's only digit is "0".
    if (f.count > 1) {
      ASSERT_NE(f.digits().front(), '0');
      ASSERT_NE(f.digits().back(), '0');
    }
    // Rebuilds scientific text: digits "123456" with exponent 2 give "1.23456e2".
    std::string text = f.negative ? "-" : "";
    text += f.digits().substr(0, 1);
    text += '.';
    text += f.digits().substr(1);
    text += 'e' + std::to_string(f.exponent);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Bit patterns are compared rather than using ==, so -0.0 read back as 0.0 fails.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

}  // namespace
}  // namespace tarvik::json
