// The incremental JSON value scanner: a strict JSON reader's state machine, fed one byte at a
// time, with nesting on an explicit stack.
#include "tarvik/parsing/json_value_scanner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarvik::parsing {

namespace {

using Expect = JsonValueScanner::Expect;

constexpr std::array<std::string_view, 3> LITERALS{"true", "false", "null"};

// Enough significant digits to decide whether a decimal number rounds to infinity: the
// boundary (halfway between the largest double and 2^1024) has 309 significant digits.
constexpr std::size_t NUMBER_DIGIT_CAP = 800;
constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000'000;

bool is_json_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

int hex_value(unsigned char b) {
  if (is_digit(b)) return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

void number_digit(JsonNumberScan& n, unsigned char d) {
  if (n.digits.empty() && d == '0') {
    if (n.in_fraction) n.point -= 1;
    return;
  }
  if (!n.in_fraction) n.point += 1;
  if (n.digits.size() < NUMBER_DIGIT_CAP) {
    n.digits.push_back(static_cast<char>(d));
  } else if (d != '0') {
    n.dropped_nonzero = true;
  }
}

void exponent_digit(JsonNumberScan& n, unsigned char d) {
  n.exponent = std::min(EXPONENT_CAP, n.exponent * 10 + (d - '0'));
}

// Whether the number reads as a finite double, as strtod would round it.
bool number_is_finite(const JsonNumberScan& n) {
  if (n.digits.empty()) return true;  // zero
  const std::int64_t power = n.point + (n.exponent_negative ? -n.exponent : n.exponent);
  if (power > 310) return false;
  if (power < 300) return true;
  // Near the boundary: let strtod round the digits exactly. A dropped non-zero tail is
  // stood for by one digit past the cap, which keeps the comparison with the boundary.
  std::string text = n.digits;
  if (n.dropped_nonzero) text.push_back('1');
  text += 'e';
  text += std::to_string(power - static_cast<std::int64_t>(text.size() - 1));
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

void start_number(JsonValueScanner& s) {
  s.number.digits.clear();
  s.number.dropped_nonzero = false;
  s.number.in_fraction = false;
  s.number.point = 0;
  s.number.exponent = 0;
  s.number.exponent_negative = false;
}

// A value has ended; true when it was the whole text's value.
bool value_done(JsonValueScanner& s) {
  if (s.open.empty()) return true;
  s.expect = Expect::AfterValue;
  return false;
}

// Starts a value with byte `b`; true when that completes the whole text's value.
bool begin_value(JsonValueScanner& s, unsigned char b) {
  switch (b) {
    case '"':
      s.expect = Expect::String;
      s.in_key = false;
      return false;
    case '{':
      s.open.push_back('{');
      s.expect = Expect::KeyOrClose;
      return false;
    case '[':
      s.open.push_back('[');
      s.expect = Expect::ValueOrClose;
      return false;
    case 't':
    case 'f':
    case 'n':
      s.expect = Expect::Literal;
      s.literal = b == 't' ? 0 : b == 'f' ? 1 : 2;
      s.literal_pos = 1;
      return false;
    case '-':
      start_number(s);
      s.expect = Expect::NumberMinus;
      return false;
    default:
      break;
  }
  if (is_digit(b)) {
    // A number standing alone is complete with its first digit.
    if (s.open.empty()) return true;
    start_number(s);
    number_digit(s.number, b);
    s.expect = b == '0' ? Expect::NumberZero : Expect::NumberInt;
    return false;
  }
  s.expect = Expect::Dead;
  return false;
}

bool close_container(JsonValueScanner& s) {
  s.open.pop_back();
  return value_done(s);
}

void string_byte(JsonValueScanner& s, unsigned char b) {
  if (s.utf8_left > 0) {
    if (b < s.utf8_low || b > s.utf8_high) {
      s.expect = Expect::Dead;
      return;
    }
    s.utf8_left -= 1;
    s.utf8_low = 0x80;
    s.utf8_high = 0xBF;
    return;
  }
  if (b < 0x20) {
    s.expect = Expect::Dead;
  } else if (b == '\\') {
    s.expect = Expect::Escape;
  } else if (b < 0x80) {
    // plain ASCII; the closing quote is handled by the caller
  } else if (b >= 0xC2 && b <= 0xDF) {
    s.utf8_left = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    s.utf8_left = 2;
    if (b == 0xE0) s.utf8_low = 0xA0;
    if (b == 0xED) s.utf8_high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    s.utf8_left = 3;
    if (b == 0xF0) s.utf8_low = 0x90;
    if (b == 0xF4) s.utf8_high = 0x8F;
  } else {
    s.expect = Expect::Dead;
  }
}

void hex_byte(JsonValueScanner& s, unsigned char b) {
  const int digit = hex_value(b);
  if (digit < 0) {
    s.expect = Expect::Dead;
    return;
  }
  s.code_unit = static_cast<std::uint16_t>(s.code_unit * 16 + digit);
  if (--s.hex_left > 0) return;
  const bool high = s.code_unit >= 0xD800 && s.code_unit <= 0xDBFF;
  const bool low = s.code_unit >= 0xDC00 && s.code_unit <= 0xDFFF;
  if (s.low_surrogate) {
    s.low_surrogate = false;
    s.expect = low ? Expect::String : Expect::Dead;
  } else if (high) {
    s.expect = Expect::LowSurrogateBackslash;
  } else {
    s.expect = low ? Expect::Dead : Expect::String;
  }
}

void start_hex(JsonValueScanner& s, bool low_surrogate) {
  s.expect = Expect::Hex;
  s.hex_left = 4;
  s.code_unit = 0;
  s.low_surrogate = low_surrogate;
}

// Feeds one byte; true when it completes the whole text's value.
bool scan_byte(JsonValueScanner& s, unsigned char b) {
  for (;;) {  // a byte that ends a number is read again after it
    switch (s.expect) {
      case Expect::Dead:
        return false;
      case Expect::Value:
        if (is_json_space(b)) return false;
        return begin_value(s, b);
      case Expect::ValueOrClose:
        if (is_json_space(b)) return false;
        if (b == ']') return close_container(s);
        return begin_value(s, b);
      case Expect::KeyOrClose:
      case Expect::Key:
        if (is_json_space(b)) return false;
        if (b == '"') {
          s.expect = Expect::String;
          s.in_key = true;
        } else if (b == '}' && s.expect == Expect::KeyOrClose) {
          return close_container(s);
        } else {
          s.expect = Expect::Dead;
        }
        return false;
      case Expect::Colon:
        if (is_json_space(b)) return false;
        s.expect = b == ':' ? Expect::Value : Expect::Dead;
        return false;
      case Expect::AfterValue:
        if (is_json_space(b)) return false;
        if (b == ',') {
          s.expect = s.open.back() == '[' ? Expect::Value : Expect::Key;
          return false;
        }
        if ((b == ']' && s.open.back() == '[') || (b == '}' && s.open.back() == '{')) {
          return close_container(s);
        }
        s.expect = Expect::Dead;
        return false;
      case Expect::String:
        if (b == '"' && s.utf8_left == 0) {
          if (s.in_key) {
            s.expect = Expect::Colon;
            return false;
          }
          return value_done(s);
        }
        string_byte(s, b);
        return false;
      case Expect::Escape:
        if (b == 'u') {
          start_hex(s, false);
        } else {
          const bool simple = b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' ||
                              b == 'n' || b == 'r' || b == 't';
          s.expect = simple ? Expect::String : Expect::Dead;
        }
        return false;
      case Expect::Hex:
        hex_byte(s, b);
        return false;
      case Expect::LowSurrogateBackslash:
        s.expect = b == '\\' ? Expect::LowSurrogateU : Expect::Dead;
        return false;
      case Expect::LowSurrogateU:
        if (b == 'u') {
          start_hex(s, true);
        } else {
          s.expect = Expect::Dead;
        }
        return false;
      case Expect::Literal: {
        const std::string_view literal = LITERALS[s.literal];
        if (b != static_cast<unsigned char>(literal[s.literal_pos])) {
          s.expect = Expect::Dead;
          return false;
        }
        if (++s.literal_pos < literal.size()) return false;
        return value_done(s);
      }
      case Expect::NumberMinus:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        if (s.open.empty()) return true;
        number_digit(s.number, b);
        s.expect = b == '0' ? Expect::NumberZero : Expect::NumberInt;
        return false;
      case Expect::NumberZero:
      case Expect::NumberInt:
      case Expect::NumberFraction:
        if (is_digit(b) && s.expect != Expect::NumberZero) {
          number_digit(s.number, b);
          return false;
        }
        if (b == '.' && s.expect != Expect::NumberFraction) {
          s.number.in_fraction = true;
          s.expect = Expect::NumberDot;
          return false;
        }
        if (b == 'e' || b == 'E') {
          s.expect = Expect::NumberExp;
          return false;
        }
        break;  // the number has ended before this byte
      case Expect::NumberDot:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        number_digit(s.number, b);
        s.expect = Expect::NumberFraction;
        return false;
      case Expect::NumberExp:
        if (b == '+' || b == '-') {
          s.number.exponent_negative = b == '-';
          s.expect = Expect::NumberExpSign;
          return false;
        }
        [[fallthrough]];
      case Expect::NumberExpSign:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        exponent_digit(s.number, b);
        s.expect = Expect::NumberExpDigits;
        return false;
      case Expect::NumberExpDigits:
        if (is_digit(b)) {
          exponent_digit(s.number, b);
          return false;
        }
        break;  // the number has ended before this byte
    }
    // Only numbers inside a container get here: one standing alone completed at its
    // first digit.
    s.expect = number_is_finite(s.number) ? Expect::AfterValue : Expect::Dead;
  }
}

}  // namespace

std::optional<std::size_t> find_valid_json_value(JsonValueScanner& scanner,
                                                 std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scanner.expect == Expect::String && scanner.utf8_left == 0) {
      // Most of a value is string text: printable ASCII other than a quote or a backslash
      // leaves the scanner as it is, so a run of it is passed over at once.
      while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++i;
      }
      if (i == text.size()) break;
    }
    if (scanner.expect == Expect::Dead) return std::nullopt;
    if (scan_byte(scanner, static_cast<unsigned char>(text[i]))) return i + 1;
  }
  return std::nullopt;
}

}  // namespace tarvik::parsing
