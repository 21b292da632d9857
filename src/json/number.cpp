// Shortest round-trip digits, taken from std::to_chars's scientific form.
#include "tarvik/json/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvik::json {

FloatDigits float_digits(double d) {
  FloatDigits out;
  if (!std::isfinite(d)) return out;  // no digits: see the header
  // Scientific form with the shortest round-trip digits: "-d.ddde-xx". Bounded by
  // 1 sign + 17 digits + 1 point + "e-324": 32 bytes are plenty.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return out;  // unreachable for a finite double
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.' && out.count < FloatDigits::MAX_DIGITS) out.buffer[out.count++] = *p;
  }
  if (p != end) ++p;  // 'e'
  bool exponent_negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    exponent_negative = *p == '-';
    ++p;
  }
  int exponent = 0;
  std::from_chars(p, end, exponent);
  out.exponent = exponent_negative ? -exponent : exponent;
  return out;
}

}  // namespace tarvik::json
