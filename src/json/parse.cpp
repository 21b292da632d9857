// JSON text reader: nlohmann's event parser (which does not recurse and, driven this way,
// does not throw) feeding a value builder that counts nesting, with the checks that make it
// accept exactly JSON.
#include "tarvik/json/parse.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "tarvik/json/reader.h"
#include "tarvik/text/utf8.h"

namespace tarvik::json {

namespace {

// The event parser shows the text it last read in its error ("...; last read: 'tru\xE2'"),
// ending at the byte where reading failed: often the first byte of a character, or a byte
// that is no UTF-8 at all. So that the error text is UTF-8, the shown text is cut after its
// last whole character, and a byte sequence before that which is not UTF-8 shows as U+FFFD.
std::string whole_characters_only(std::string message, const std::string& last_read) {
  if (text::is_valid_utf8(last_read)) return message;
  std::size_t whole = 0;  // where a trailing run that is not UTF-8 starts
  for (std::size_t pos = 0; pos < last_read.size();) {
    const int length = text::sequence_length_at(last_read, pos);
    pos += static_cast<std::size_t>(length < 0 ? -length : length);
    if (length > 0 || pos < last_read.size()) whole = pos;
  }
  const std::string shown = "last read: '" + last_read + "'";
  const std::size_t at = message.find(shown);
  if (at != std::string::npos) {
    const std::string cut = text::decode_lossy(std::string_view(last_read).substr(0, whole));
    message.replace(at, shown.size(), "last read: '" + cut + "'");
  }
  return message;
}

class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return put(Value(nullptr)); }  // not produced by JSON text

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // operator[] keeps an existing key's position; the later value then replaces it. The
    // parser clears its buffer before the next string, so the key may be taken.
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_read, const nlohmann::detail::exception& e) {
    error_ = whole_characters_only(e.what(), last_read);
    return false;
  }

  OwnedValue take() { return std::move(root_); }

  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  std::string take_error() { return std::move(error_); }

 private:
  // Places a value where the parser stands: the root, the slot of the last key, or the end
  // of the innermost array. Returns where it was placed.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json::put(*slot_, std::move(v));
    return slot_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (stack_.size() >= MAX_DEPTH) {
      error_ = too_deep_message();
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // What was read when reading fails (exhausted memory, or an error) is freed without
  // allocating; a finished value has been taken out by then.
  OwnedValue root_;
  // Containers being filled, outermost first. Pointers stay valid: a container is only
  // appended to while it is the innermost one, after its children are finished.
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

// Runs the event parser over `text` into a value.
Result<OwnedValue, std::string> parse_events(std::string_view text) {
  Builder builder;
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::detail::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  if (!ok) {
    std::string error = builder.take_error();
    if (error.empty()) error = "invalid JSON text";
    return make_err(std::move(error));
  }
  return builder.take();
}

// The error for a character at `pos` that the event parser lets pass although it is not JSON
// (see parse_json): the error it gives for any other stray control character there, which
// names the line and column and shows the text read up to it, with the character spelled
// as `shown`. A control character outside strings always stops the parser where it stands,
// and it is the only one in what the error shows, as everything read before it was valid.
std::string stray_character_error(std::string_view text, std::size_t pos, std::string_view shown) {
  static constexpr std::string_view STAND_IN = "<U+0001>";
  std::string copy(text);
  copy[pos] = '\x01';
  auto parsed = parse_events(copy);
  if (parsed.ok()) return "invalid JSON text";  // unreachable: U+0001 is never valid there
  std::string error = std::move(parsed).error();
  const std::size_t at = error.rfind(STAND_IN);
  if (at != std::string::npos) error.replace(at, STAND_IN.size(), shown);
  return error;
}

}  // namespace

Result<OwnedValue, std::string> parse_json(std::string_view text) {
  TARVIK_ASSIGN_OR_RETURN(OwnedValue value, parse_events(text));
  // The event parser skips a leading byte order mark and takes a NUL byte for the end of the
  // text (as if reading a C string). Neither is JSON whitespace: a text that parsed despite
  // one of them held something else besides its one value, and is refused. (A NUL inside a
  // string is refused by the parser itself, so the first NUL is where it stopped.)
  if (text.starts_with("\xEF\xBB\xBF")) return make_err(stray_character_error(text, 0, "<U+FEFF>"));
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_err(stray_character_error(text, nul, "<U+0000>"));
  }
  return value;
}

}  // namespace tarvik::json
