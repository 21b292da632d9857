// Shortest round-trip decimal digits of a double: the one digit generator behind every
// printer of floats (JSON text, Liquid's and Jinja's number printing), each of which lays
// the digits out in its own spelling.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik::json {

// A finite double as sign, digits and exponent: value = d.ddd... x 10^exponent, where the
// digits are the fewest that read back as the same double ("15", exponent 0 for 1.5;
// "1", exponent 16 for 1e16; "5", exponent -324 for the smallest subnormal). The digits
// have no leading or trailing zeros, except that zero is the one digit "0" with exponent 0.
// `negative` is the sign bit, so -0.0 is negative.
struct FloatDigits {
  static constexpr std::size_t MAX_DIGITS = 17;  // the most any double needs

  bool negative = false;
  int exponent = 0;
  std::size_t count = 0;
  char buffer[MAX_DIGITS] = {};

  std::string_view digits() const { return {buffer, count}; }
  // Digits before the decimal point when written without an exponent (exponent + 1); zero
  // or negative when the value is below 1 ("0.00ddd").
  int decimal_point() const { return exponent + 1; }
};

// The digits of `d`, which must be finite (NaN and the infinities have none: each printer
// spells them its own way and must test for them first; given one, the result has no
// digits).
FloatDigits float_digits(double d);

}  // namespace tarvik::json
