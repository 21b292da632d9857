// JSON text reader: nlohmann's event parser (which does not recurse and, driven this way,
// does not throw) feeding a value builder that counts nesting.
#include "json/parse.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "text/utf8.h"

namespace tarvik::json {

namespace {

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
    // operator[] keeps an existing key's position; the later value then replaces it.
    slot_ = &(*stack_.back())[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser quotes the bytes it last read, which can end inside a character.
    error_ = text::decode_lossy(e.what());
    return false;
  }

  Value take() { return std::move(root_); }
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
    *slot_ = std::move(v);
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

  Value root_;
  // Containers being filled, outermost first. Pointers stay valid: a container is only
  // appended to while it is the innermost one, after its children are finished.
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Value, std::string> parse_json(std::string_view text) {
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

}  // namespace tarvik::json
