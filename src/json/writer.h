// The one JSON text writer of the library, and its string escaper: every layer that writes
// JSON text (prompts, template filters, error texts) calls these, so all of it reads alike.
//
// Entry points:
//   write_json / to_json_text  a whole value, compact ({"a":1}) or in the prompt style
//                              ({"a": 1}: one space after each "," and ":" outside strings);
//   write_json_string          one string as a quoted JSON string literal;
//   write_json_chars           the same without the quotation marks;
//   json_string_size           the length of that literal, before it is written;
//   format_double              one double as JSON writes it.
// The digits of a double come from json/number.h, which printers with another spelling of
// floats (Liquid's, Jinja's) use directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik/json/value_fwd.h"

namespace tarvik::json {

enum class Separators : std::uint8_t {
  Compact,  // {"a":1,"b":[1,2]}
  Spaced,   // {"a": 1, "b": [1, 2]}: one space after each "," and ":" outside strings
};

// Appends one double in a printer's own spelling of floats.
using FloatWriter = void (*)(double d, std::string& out);

// Appends the text of `v`. Objects keep their key order. Strings are escaped as by
// write_json_string. Floats are written by `float_writer` when one is given (a template engine
// printing an object keeps its own float spelling inside it), else as by format_double, with
// floats that are not finite written as null. Walks without recursion, so any nesting depth
// is safe.
void write_json(const Value& v, std::string& out, Separators separators = Separators::Compact,
                FloatWriter float_writer = nullptr);
std::string to_json_text(const Value& v, Separators separators = Separators::Compact);

// Appends `text` in quotation marks, escaping the quotation mark and backslash with a
// backslash, U+0008, U+000C, U+000A, U+000D and U+0009 as \b \f \n \r \t, and every other
// byte below 0x20 as \u00xx (lower-case hex); everything else ("/", U+007F, non-ASCII, even
// bytes that are not UTF-8) is copied unchanged.
void write_json_string(std::string_view text, std::string& out);

// The same without the quotation marks. Returns the bytes the escapes wrote; an escape writes
// at most JSON_ESCAPE_GROWTH bytes.
std::size_t write_json_chars(std::string_view text, std::string& out);
inline constexpr std::size_t JSON_ESCAPE_GROWTH = 6;

// The length write_json_string appends for `text`, quotation marks included; `escaped` gets
// the bytes its escapes write.
std::size_t json_string_size(std::string_view text, std::size_t& escaped);

// Shortest text that reads back as the same double: plain decimals with at least one
// fractional digit ("1.0", "0.001") for magnitudes from 1e-5 up to below 1e16, otherwise
// an exponent without "+" or leading zeros ("1e16", "1.5e-7"). Not finite: "null".
std::string format_double(double d);

}  // namespace tarvik::json
