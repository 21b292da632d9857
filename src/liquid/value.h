// Values seen by a rendering: scalars, and arrays and objects that borrow JSON nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarvik/json/value_fwd.h"
#include "tarvik/text/budget.h"

namespace tarvik::liquid {

using Json = json::Value;

enum class ValueKind : std::uint8_t { Nil, Bool, Int, UInt, Float, String, Array, Object };

// Keeps alive something a rendering made itself (a captured text, a filter's result). The
// count is not atomic: values never leave the thread that renders, and copying values is the
// renderer's most frequent operation. What the budget holds for it is given back when the
// last owner lets go, wherever that happens.
class Owner {
 public:
  Owner() noexcept = default;
  Owner(const Owner& other) noexcept : held_(other.held_) {
    if (held_ != nullptr) ++held_->refs;
  }
  Owner(Owner&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
  Owner& operator=(const Owner& other) noexcept {
    Owner copy(other);
    std::swap(held_, copy.held_);
    return *this;
  }
  Owner& operator=(Owner&& other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~Owner() {
    if (held_ != nullptr && --held_->refs == 0) delete held_;
  }

  // Takes `value` into a new owner; `*where` is set to the kept value. `charged` bytes held
  // in `budget` (if any) for it are released when it is freed.
  template <typename T>
  static Owner hold(T value, const T** where, text::Budget* budget = nullptr, std::size_t charged = 0) {
    auto* held = new Held<T>(std::move(value));
    held->budget = budget;
    held->charged = charged;
    *where = &held->value;
    Owner owner;
    owner.held_ = held;
    return owner;
  }

 private:
  struct Base {
    std::size_t refs = 1;
    text::Budget* budget = nullptr;
    std::size_t charged = 0;
    virtual ~Base() {
      if (budget != nullptr) budget->release(charged);
    }
  };
  template <typename T>
  struct Held final : Base {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };
  Base* held_ = nullptr;
};

// Values borrow what the context and the template hold (both outlive a rendering); what a
// rendering makes itself is kept alive by `owner`.
struct Value {
  ValueKind kind = ValueKind::Nil;
  bool is_pair = false;  // Array of two: [text, *node], a round of a loop over an object
  union {                // the member that `kind` names
    bool boolean;
    std::int64_t int_value = 0;
    std::uint64_t uint_value;  // UInt: only values of 2^63 and more
    double float_value;
  };
  std::string_view text;         // String; the key of a pair
  const Json* node = nullptr;    // Array or Object; the value of a pair
  Owner owner;

  // The small makers are inline: a value is built field by field in place, and read back
  // at once as a whole.
  static Value nil() { return Value{}; }
  static Value of_bool(bool b) {
    Value v;
    v.kind = ValueKind::Bool;
    v.boolean = b;
    return v;
  }
  static Value of_int(std::int64_t i) {
    Value v;
    v.kind = ValueKind::Int;
    v.int_value = i;
    return v;
  }
  static Value of_uint(std::uint64_t u) {  // stored as Int when it fits
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return of_int(static_cast<std::int64_t>(u));
    Value v;
    v.kind = ValueKind::UInt;
    v.uint_value = u;
    return v;
  }
  static Value of_float(double d) {
    Value v;
    v.kind = ValueKind::Float;
    v.float_value = d;
    return v;
  }
  static Value borrowed_text(std::string_view s) {
    Value v;
    v.kind = ValueKind::String;
    v.text = s;
    return v;
  }
  // A text the rendering made; its room (Budget::room), held in `budget`, is given back when
  // the last value that keeps it goes.
  static Value owned_text(std::string s, text::Budget& budget);
  static Value of_json(const Json& j);
  static Value owned_json(Json j);
  static Value pair(std::string_view key, const Json& value);

  // Makes this value the JSON node `j` (as of_json does), keeping the owner: for a node that
  // lives inside what this value already keeps alive, or in the context.
  void set_json(const Json& j);

  // Back to nil, letting go of what it kept alive.
  void reset() {
    kind = ValueKind::Nil;
    is_pair = false;
    node = nullptr;
    text = {};
    owner = Owner();
  }

  bool truthy() const { return !(kind == ValueKind::Nil || (kind == ValueKind::Bool && !boolean)); }
  bool is_number() const {
    return kind == ValueKind::Int || kind == ValueKind::UInt || kind == ValueKind::Float;
  }
};

// "nil", "a boolean", "a number", "a string", "an array", "an object".
const char* kind_name(const Value& v);

std::size_t array_size(const Value& array);
Value array_at(const Value& array, std::size_t index);
// Makes `item` element `index` of `array` without keeping the array alive (its owner stays as
// it was): for a walk that keeps the array while it looks at one element after another.
void view_element(const Value& array, std::size_t index, Value& item);

// Appends a number as the reference engine prints it: integers in decimal, floats in the
// shortest form that reads back exactly, with ".0" or an exponent ("1.0e+16", "1.0e-05").
void append_number(std::string& out, const Value& number);

// Exact comparison of two numbers of any kinds: -1, 0 or 1, or 2 when a NaN is involved.
int compare_numbers(const Value& a, const Value& b);

}  // namespace tarvik::liquid
