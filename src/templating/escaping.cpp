// Special-token escaping with its size bound, and the prompt's JSON text forms.
#include "tarvik/templating/escaping.h"

#include <cstring>
#include <utility>
#include <vector>

#include "tarvik/json/value.h"
#include "tarvik/json/writer.h"
#include "tarvik/text/utf8.h"

namespace tarvik::templating {

using errors::TarvikError;
using json::Value;

namespace {

TarvikError too_long() {
  return TarvikError::template_validation(
      "special-token escaping makes a text longer than its size limit of " +
      std::to_string(MAX_ESCAPED_TEXT_BYTES) + " bytes");
}

// The size `text` takes once `key` is replaced by `value`; counts before anything is built.
// `first` is where the key first occurs (any offset for an empty key).
std::size_t replaced_size(std::string_view text, const text::TextSearcher& searcher,
                          std::string_view key, std::string_view value, std::size_t first) {
  std::size_t matches = 0;
  if (key.empty()) {
    matches = 1;
    for (std::size_t pos = 0; pos < text.size(); pos += text::char_length_at(text, pos)) ++matches;
  } else if (value.size() != key.size()) {
    for (std::size_t pos = first; pos != std::string_view::npos;
         pos = searcher.find(text, pos + key.size())) {
      ++matches;
    }
  }
  if (value.size() <= key.size()) return text.size() - matches * (key.size() - value.size());
  const std::size_t growth = value.size() - key.size();
  if (matches != 0 && growth > (MAX_ESCAPED_TEXT_BYTES + 1) / matches) return MAX_ESCAPED_TEXT_BYTES + 1;
  return text.size() + matches * growth;
}

// Writes the replaced text into a buffer of the size counted beforehand.
std::string replace_all(std::string_view text, const text::TextSearcher& searcher,
                        std::string_view key, std::string_view value, std::size_t first,
                        std::size_t size) {
  std::string out(size, '\0');
  char* to = out.data();
  const auto put = [&to](std::string_view piece) {
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  };
  if (key.empty()) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t n = text::char_length_at(text, pos);
      put(value);
      put(text.substr(pos, n));
      pos += n;
    }
    put(value);
    return out;
  }
  std::size_t pos = 0;
  for (std::size_t found = first; found != std::string_view::npos;
       found = searcher.find(text, pos)) {
    put(text.substr(pos, found - pos));
    put(value);
    pos = found + key.size();
  }
  put(text.substr(pos));
  return out;
}

}  // namespace

RenderResult<std::string> escape_special_tokens(std::string_view text,
                                                const EscapedSpecialTokens& table) {
  return escape_special_tokens(std::string(text), table);
}

RenderResult<std::string> escape_special_tokens(std::string&& text, const EscapedSpecialTokens& table) {
  std::string current = std::move(text);
  for (const auto& [key, value] : table) {
    if (value == key && !key.empty()) continue;
    const text::TextSearcher searcher(key);
    // Later scans start at the first match: the text before it holds none.
    const std::size_t first = key.empty() ? 0 : searcher.find(current);
    if (first == std::string::npos) continue;
    const std::size_t size = replaced_size(current, searcher, key, value, first);
    if (size > MAX_ESCAPED_TEXT_BYTES) return make_err(too_long());
    current = replace_all(current, searcher, key, value, first, size);
  }
  return current;
}

RenderResult<json::OwnedValue> escape_value_special_tokens(Value&& value, const EscapedSpecialTokens& table) {
  if (table.empty()) return json::OwnedValue(std::move(value));
  return escape_value_special_tokens(static_cast<const Value&>(value), table);
}

RenderResult<json::OwnedValue> escape_value_special_tokens(const Value& value,
                                                           const EscapedSpecialTokens& table) {
  if (table.empty()) return json::OwnedValue(value);
  // Walks with an explicit stack so that no nesting depth can exhaust the call stack. Each
  // frame copies the children of one source container into its (already placed) result;
  // a result container is only appended to while its frame is on top.
  struct Frame {
    Value::const_iterator next;
    Value::const_iterator end;
    bool is_object;
    Value* target;
  };
  auto scalar_or_shell = [&](const Value& v) -> RenderResult<Value> {
    if (v.is_string()) {
      TARVIK_ASSIGN_OR_RETURN(std::string escaped,
                              escape_special_tokens(v.get_ref<const std::string&>(), table));
      return Value(std::move(escaped));
    }
    if (v.is_object()) return Value::object();
    if (v.is_array()) return Value::array();
    return v;
  };
  TARVIK_ASSIGN_OR_RETURN(json::OwnedValue result, scalar_or_shell(value));
  if (!value.is_structured()) return result;
  std::vector<Frame> stack;
  stack.push_back({value.cbegin(), value.cend(), value.is_object(), &result});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.end) {
      stack.pop_back();
      continue;
    }
    const auto it = frame.next++;
    const Value& child = *it;
    TARVIK_ASSIGN_OR_RETURN(Value converted, scalar_or_shell(child));
    Value* placed = nullptr;
    if (frame.is_object) {
      TARVIK_ASSIGN_OR_RETURN(std::string key, escape_special_tokens(it.key(), table));
      Value& slot = (*frame.target)[std::move(key)];
      json::put(slot, std::move(converted));
      placed = &slot;
    } else {
      frame.target->push_back(std::move(converted));
      placed = &frame.target->back();
    }
    if (child.is_structured() && !child.empty()) {
      stack.push_back({child.cbegin(), child.cend(), child.is_object(), placed});
    }
  }
  return result;
}

std::string json_escape_string(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  json::write_json_chars(text, escaped);
  return escaped;
}

std::string spaced_json(const Value& value) {
  return json::to_json_text(value, json::Separators::Spaced);
}

}  // namespace tarvik::templating
