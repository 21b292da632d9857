// Reading typed records from a JSON value while tracking the path of the field being read,
// so that every failure names where it happened ("messages[0].content[1].type: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/json/value.h"
#include "tarvik/text/result.h"

namespace tarvik::json {

// One step of a field path: an object key, an array position, or a step without a name.
struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Nameless };

  Kind kind = Kind::Nameless;
  std::string key;        // for Kind::Key
  std::size_t index = 0;  // for Kind::Index

  static PathSegment of_key(std::string_view key) { return {Kind::Key, std::string(key), 0}; }
  static PathSegment of_index(std::size_t index) { return {Kind::Index, {}, index}; }
  static PathSegment nameless() { return {}; }

  bool operator==(const PathSegment&) const = default;
};

// The path as text: keys joined by ".", positions as "[i]" glued to what precedes them,
// nameless steps as "?" (so 'messages[0].content[1].type').
std::string path_text(std::span<const PathSegment> path);

// A reading failure: where it happened and what went wrong.
struct FieldPathError {
  std::vector<PathSegment> path;
  std::string message;

  // "path: message", or the message alone when the path is empty or has no named step.
  std::string to_string() const;

  bool operator==(const FieldPathError&) const = default;
};

template <typename T>
using ReadResult = Result<T, FieldPathError>;

// What the primitive readers name as expected in their invalid-type messages.
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_BORROWED_STRING = "a borrowed string";
inline constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
inline constexpr std::string_view EXPECTED_SEQUENCE = "a sequence";
inline constexpr std::string_view EXPECTED_MAP = "a map";
inline constexpr std::string_view EXPECTED_USIZE = "usize";

// How a found value is named in messages: null, boolean `true`, integer `2`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_found(const Value& found);

std::string invalid_type_message(const Value& found, std::string_view expected);
std::string invalid_value_message(const Value& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
// `expected` lists the record's keys in declared order.
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string too_deep_message();

// The state of one reading: the path from the root to the value being read and the number
// of containers entered on the way. One reader serves one top-level read.
class Reader {
 public:
  Reader() = default;

  // A reader for a caller that hands the value over: strings and objects read whole are moved
  // out of it instead of copied, so a large value is not held twice. The caller must own the
  // value as non-const; after the read it holds only what was not taken.
  static Reader taking() {
    Reader r;
    r.takes_values_ = true;
    return r;
  }
  bool takes_values() const { return takes_values_; }

  // A failure with `message` at the current path.
  FieldPathError fail(std::string message) const;
  FieldPathError invalid_type(const Value& found, std::string_view expected) const {
    return fail(invalid_type_message(found, expected));
  }

  // Runs `read` with a key appended to the path. The key must outlive the call.
  template <typename F>
  auto at_key(std::string_view key, F&& read) {
    steps_.push_back({PathSegment::Kind::Key, key, 0});
    auto result = std::forward<F>(read)();
    steps_.pop_back();
    return result;
  }

  // Runs `read` with a position appended to the path.
  template <typename F>
  auto at_index(std::size_t index, F&& read) {
    steps_.push_back({PathSegment::Kind::Index, {}, index});
    auto result = std::forward<F>(read)();
    steps_.pop_back();
    return result;
  }

  // Containers entered so far on the way to the current value.
  std::size_t depth() const { return depth_; }

  // Entering one more container level. Check `can_enter()` first; a failed read abandons the
  // reader, so the level needs no undoing on that path.
  bool can_enter() const { return depth_ < MAX_DEPTH; }
  class Level {
   public:
    explicit Level(Reader& reader) : reader_(reader) { ++reader_.depth_; }
    ~Level() { --reader_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Reader& reader_;
  };

 private:
  struct Step {
    PathSegment::Kind kind;
    std::string_view key;
    std::size_t index;
  };
  std::vector<Step> steps_;
  std::size_t depth_ = 0;
  bool takes_values_ = false;
};

template <typename R>
struct ResultValue;
template <typename T, typename E>
struct ResultValue<Result<T, E>> {
  using type = T;
};
// The value type of what a reader function `F(Reader&, const Value&)` returns.
template <typename F>
using ReadValueOf = typename ResultValue<std::invoke_result_t<F&, Reader&, const Value&>>::type;

// Primitive readers. Each refuses a value of another kind with the invalid-type message. The
// string and object readers move what they read out of `v` when the reader takes values.
ReadResult<std::string> read_string(Reader& r, const Value& v);
// A view of the string inside `v`, which must outlive the view.
ReadResult<std::string_view> read_borrowed_string(Reader& r, const Value& v);
ReadResult<bool> read_bool(Reader& r, const Value& v);
// A non-negative integer that fits std::size_t; others are refused as invalid values.
ReadResult<std::size_t> read_usize(Reader& r, const Value& v);
// An object taken whole (a copy, or moved out), refused when nested past MAX_DEPTH.
ReadResult<OwnedValue> read_object(Reader& r, const Value& v);
// An object whose values are all strings; keys end up in byte-wise order and a later equal
// key replaces the earlier value.
ReadResult<std::map<std::string, std::string>> read_string_map(Reader& r, const Value& v);

// Null reads as absent; anything else by `read_inner`.
template <typename F>
ReadResult<std::optional<ReadValueOf<F>>> read_optional(Reader& r, const Value& v, F&& read_inner) {
  using T = ReadValueOf<F>;
  if (v.is_null()) return std::optional<T>();
  TARVIK_ASSIGN_OR_RETURN(T inner, read_inner(r, v));
  return std::optional<T>(std::move(inner));
}

// An array whose elements are read in order, each under its position.
template <typename F>
ReadResult<std::vector<ReadValueOf<F>>> read_list(Reader& r, const Value& v, F&& read_element) {
  using T = ReadValueOf<F>;
  if (!v.is_array()) return make_err(r.invalid_type(v, EXPECTED_SEQUENCE));
  if (!r.can_enter()) return make_err(r.fail(too_deep_message()));
  Reader::Level level(r);
  const auto& items = v.get_ref<const Value::array_t&>();
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    TARVIK_ASSIGN_OR_RETURN(T item, r.at_index(i, [&] { return read_element(r, items[i]); }));
    out.push_back(std::move(item));
  }
  return out;
}

// What a record does with keys that it does not declare.
enum class UnknownKeys : std::uint8_t { Reject, Ignore };

struct FieldSpec {
  std::string_view key;
  // Key form: leaving the key out fails with "missing field"; otherwise the field keeps the
  // value it had before reading.
  bool required;
  // Position form: the array may end before this field, which then keeps its prior value;
  // otherwise a short array fails with "invalid length".
  bool may_end_before;
};

struct RecordShape {
  std::string_view name;  // as in "struct Message"
  std::span<const FieldSpec> fields;
  UnknownKeys unknown_keys;
};

namespace detail {
std::optional<std::size_t> find_field(const RecordShape& shape, std::string_view key);
std::string expected_keys_message(const RecordShape& shape, std::string_view key);
std::string record_expecting(const RecordShape& shape);
std::string record_length_expecting(const RecordShape& shape);
}  // namespace detail

// Reads a record either from an object, key by key in the object's order, or from an array
// of its values in declared order. `read_field(index, value)` reads one field's value into the
// record being built and returns std::optional<FieldPathError>; it runs with the field's key or
// position already on the path. Fields that are not read keep the values they had.
template <typename F>
std::optional<FieldPathError> read_record(Reader& r, const Value& v, const RecordShape& shape,
                                          F&& read_field) {
  const std::size_t count = shape.fields.size();
  if (v.is_object()) {
    if (!r.can_enter()) return r.fail(too_deep_message());
    Reader::Level level(r);
    std::vector<bool> seen(count, false);
    // Plain references rather than structured bindings: lambdas below capture them.
    for (const auto& entry : v.get_ref<const Value::object_t&>()) {
      const std::string& key = entry.first;
      const Value& value = entry.second;
      const std::optional<std::size_t> index = detail::find_field(shape, key);
      if (!index) {
        if (shape.unknown_keys == UnknownKeys::Ignore) continue;
        return r.at_key(key, [&] { return r.fail(detail::expected_keys_message(shape, key)); });
      }
      if (seen[*index]) return r.fail(duplicate_field_message(key));
      seen[*index] = true;
      std::optional<FieldPathError> failure =
          r.at_key(shape.fields[*index].key, [&] { return read_field(*index, value); });
      if (failure) return failure;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i] && shape.fields[i].required) {
        return r.fail(missing_field_message(shape.fields[i].key));
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (!r.can_enter()) return r.fail(too_deep_message());
    Reader::Level level(r);
    const auto& items = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= items.size()) {
        if (shape.fields[i].may_end_before) continue;
        return r.fail(invalid_length_message(i, detail::record_length_expecting(shape)));
      }
      std::optional<FieldPathError> failure =
          r.at_index(i, [&] { return read_field(i, items[i]); });
      if (failure) return failure;
    }
    if (items.size() > count) {
      return r.fail(invalid_length_message(items.size(), "fewer elements in array"));
    }
    return std::nullopt;
  }
  return r.invalid_type(v, detail::record_expecting(shape));
}

// Turns a field reader's result into the record field, or into the failure that ends reading.
// The field may be of another type that takes the result (an OwnedValue for a Value).
template <typename F, typename T>
  requires std::is_assignable_v<F&, T&&>
std::optional<FieldPathError> assign(F& field, ReadResult<T>&& result) {
  if (!result) return std::move(result).error();
  field = std::move(result).value();
  return std::nullopt;
}

}  // namespace tarvik::json
