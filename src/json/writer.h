// Writing a JSON value as text the way prompts show it: no line breaks or indentation,
// strings escaped minimally, numbers in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>

#include "json/value.h"

namespace tarvik::json {

enum class Separators : std::uint8_t {
  Compact,  // {"a":1,"b":[1,2]}
  Spaced,   // {"a": 1, "b": [1, 2]}: one space after each "," and ":" outside strings
};

// Appends the text of `v`. Objects keep their key order. Strings escape the quotation mark
// and backslash, U+0008, U+000C, U+000A, U+000D and U+0009 as \b \f \n \r \t, other
// characters below U+0020 as \u00xx (lower-case hex); everything else ("/", U+007F,
// non-ASCII) is written unchanged. Floats that are not finite are written as null.
// Walks without recursion, so any nesting depth is safe.
void write_json(const Value& v, std::string& out, Separators separators = Separators::Compact);
std::string to_json_text(const Value& v, Separators separators = Separators::Compact);

// Shortest text that reads back as the same double: plain decimals with at least one
// fractional digit ("1.0", "0.001") for magnitudes from 1e-5 up to below 1e16, otherwise
// an exponent without "+" or leading zeros ("1e16", "1.5e-7").
std::string format_double(double d);

}  // namespace tarvik::json
