// The incremental JSON value scanner: tells, byte by byte and across calls, where a JSON value
// that arrives in pieces ends. The tool-call parser uses it for complex parameter values and
// raw parameter objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::parsing {

// Magnitude of the JSON number being scanned, kept in bounded space so that a number
// that ends inside a container can be checked for overflow (a reader rejects numbers that
// do not fit a double).
struct JsonNumberScan {
  std::string digits;               // significant digits, leading zeros dropped, capped
  bool dropped_nonzero = false;     // a non-zero digit fell beyond the cap
  bool in_fraction = false;
  std::int64_t point = 0;           // the mantissa is 0.<digits> * 10^point
  std::int64_t exponent = 0;        // saturating
  bool exponent_negative = false;

  bool operator==(const JsonNumberScan&) const = default;
};

// What a strict JSON reader would know after reading a text byte by byte: whether the
// text is a prefix of some valid JSON text, and where inside the value it stands. Feeding
// text to it costs time linear in the text; nesting is an explicit stack, never recursion.
struct JsonValueScanner {
  enum class Expect : std::uint8_t {
    Value,         // a value: at the start, after ',' in an array, after ':'
    ValueOrClose,  // after '[': a value or ']'
    KeyOrClose,    // after '{': a key or '}'
    Key,           // after ',' in an object
    Colon,
    AfterValue,    // inside a container: ',' or the container's closer
    String,
    Escape,
    Hex,
    LowSurrogateBackslash,  // after a high-surrogate escape: "\u" of the low one
    LowSurrogateU,
    Literal,
    NumberMinus,
    NumberZero,
    NumberInt,
    NumberDot,
    NumberFraction,
    NumberExp,
    NumberExpSign,
    NumberExpDigits,
    Dead,  // no continuation can make the text valid JSON
  };

  std::string open;  // '[' or '{' for every container still open, innermost last
  Expect expect = Expect::Value;
  bool in_key = false;
  bool low_surrogate = false;      // the \u escape being read must be a low surrogate
  std::uint8_t utf8_left = 0;      // continuation bytes still due in a string
  std::uint8_t utf8_low = 0x80;    // range of the next continuation byte
  std::uint8_t utf8_high = 0xBF;
  std::uint8_t hex_left = 0;
  std::uint16_t code_unit = 0;
  std::uint8_t literal = 0;        // which of true, false, null
  std::uint8_t literal_pos = 0;
  JsonNumberScan number;

  bool operator==(const JsonValueScanner&) const = default;
};

// The byte offset in `text` just after the character at which the scanned prefix followed
// by `text` first becomes exactly one complete JSON value (optionally surrounded by JSON
// whitespace), or none: the answer of testing the accumulated text after every character,
// found in one pass. `scanner` holds a prefix in which no value has completed yet and is
// advanced over the bytes examined, all of `text` when none is returned; once it has
// reported a completed value it must be reset before further use. Text that can never
// become valid JSON never completes.
std::optional<std::size_t> find_valid_json_value(JsonValueScanner& scanner, std::string_view text);

}  // namespace tarvik::parsing
