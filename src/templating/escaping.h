// Special-token escaping of the caller's texts, bounded in size, and the JSON text forms that
// prompts show (escaped strings without quotes, spaced JSON).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "tarvik/errors/tarvik_error.h"
#include "tarvik/json/value_fwd.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/text/result.h"

namespace tarvik::templating {

template <typename T>
using RenderResult = Result<T, errors::TarvikError>;

// Special-token replacements, iterated in ascending byte-wise order of the tokens.
using EscapedSpecialTokens = std::map<std::string, std::string>;

// The longest text escaping may build: the same bound the template engines put on any text
// they build, so a table whose replacements feed each other fails cleanly instead of
// doubling a text until memory runs out.
inline constexpr std::size_t MAX_ESCAPED_TEXT_BYTES = liquid::RenderLimits{}.max_text_bytes;

// Applies every pair of the table, in ascending key order, each over the result of the
// previous one: non-overlapping occurrences left to right, an empty key matching at every
// character boundary. Fails, before building it, on a text longer than MAX_ESCAPED_TEXT_BYTES.
RenderResult<std::string> escape_special_tokens(std::string_view text,
                                                const EscapedSpecialTokens& table);
// The same, reusing the text's storage where nothing is replaced.
RenderResult<std::string> escape_special_tokens(std::string&& text, const EscapedSpecialTokens& table);

// `escape_special_tokens` over every text of a JSON value, object keys included; keys that
// become equal keep the first one's position and the later one's value.
RenderResult<json::OwnedValue> escape_value_special_tokens(const json::Value& value,
                                                           const EscapedSpecialTokens& table);
// The same, handing the value back as it is when the table is empty.
RenderResult<json::OwnedValue> escape_value_special_tokens(json::Value&& value,
                                                           const EscapedSpecialTokens& table);

// Copies, or moves when MOVE is set: how the rendering path takes what the caller lent (to
// copy) or gave (to move) it.
template <bool MOVE, typename T>
decltype(auto) take(T& x) {
  if constexpr (MOVE) {
    return std::move(x);
  } else {
    return static_cast<const T&>(x);
  }
}

// The JSON string form of the text without its enclosing quotes.
std::string json_escape_string(std::string_view text);

// The JSON text of a value with one space after every "," and ":" outside strings.
std::string spaced_json(const json::Value& value);

}  // namespace tarvik::templating
