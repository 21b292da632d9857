// Parameter steps of the tool-call parser: parameter values, raw argument text, and the
// incremental test that tells where a JSON value ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/types.h"

namespace tarvik::parsing {

class FilterImpl;

// How far one step of the tool-call parser got: `consumed` bytes at the front of its text
// are dealt with; with `more` set the parser goes on with the text after them, in the state
// the step left behind, otherwise it stops there.
struct ActionStep {
  std::size_t consumed = 0;
  bool more = false;
};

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

// The four value steps of state ParamValue; each appends its outputs to `out`. The first
// `known_space` bytes of `text` are known to be whitespace: the parser held them back on its
// previous call, and a long run of them is not examined again on every call.
ActionStep handle_param_value_beginning(FilterImpl& filter, std::string_view text,
                                        std::size_t known_space, std::vector<FilterOutput>& out);
ActionStep handle_param_value_basic_type(FilterImpl& filter, std::string_view text,
                                         std::size_t known_space, std::vector<FilterOutput>& out);
ActionStep handle_param_value_complex_type(FilterImpl& filter, std::string_view text,
                                           std::size_t known_space,
                                           std::vector<FilterOutput>& out);
ActionStep handle_param_value_end_type(FilterImpl& filter, std::string_view text,
                                       std::size_t known_space, std::vector<FilterOutput>& out);

// Records the parameter name; streams it with an empty value piece when it is not empty.
void send_param_name_chunk(FilterImpl& filter, std::string_view name,
                           std::vector<FilterOutput>& out);

// Streams one piece of a value without its surrounding whitespace; returns the bytes
// consumed (the trailing whitespace is left for the next piece).
std::size_t send_param_value_chunk(FilterImpl& filter, std::string_view piece,
                                   std::size_t known_space, std::vector<FilterOutput>& out);

// Streams raw argument text with up to eight whitespace characters of indentation removed
// from each line; the line state persists in the filter across calls.
void send_raw_param_chunk_without_indentation(FilterImpl& filter, std::string_view piece,
                                              std::vector<FilterOutput>& out);

// Empties the held value text and the scanner that summarises it.
void clear_value_buffer(FilterImpl& filter);

// Byte lengths of the White_Space characters at either end of a text. Bytes that are not
// well-formed UTF-8 count as non-whitespace characters of one byte.
// `known` bytes at the front of the text are already known to be whitespace.
std::size_t leading_whitespace_length(std::string_view text, std::size_t known = 0);
std::size_t trailing_whitespace_length(std::string_view text, std::size_t known = 0);

// Length of the character starting at `pos` (1 for a byte that does not start a
// well-formed character).
std::size_t char_length_at(std::string_view text, std::size_t pos);

// An output carrying only a tool-call delta with the given index.
FilterOutput tool_call_output(std::size_t index);

}  // namespace tarvik::parsing
