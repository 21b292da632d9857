// The JSON value that every layer shares (objects keep insertion order, 64-bit integers
// stay exact) and the nesting limit that guards recursive walks over caller input.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvik/json/ordered_map.h"
#include "tarvik/json/value_fwd.h"

namespace tarvik::json {

// Containers nested deeper than this are refused where caller input is read, so that no
// recursive walk over an accepted value (copying, writing, converting) can exhaust the stack.
// Real conversations stay within a few dozen levels.
inline constexpr std::size_t MAX_DEPTH = 256;

// Frees `v` and leaves it null without allocating. The JSON library's own destructor first
// moves every item of a container into a scratch vector, and when memory is exhausted that
// allocation fails inside a destructor, which ends the process; this empties the containers
// from the innermost out, so that each one the library then destroys holds nothing.
void release(Value& v) noexcept;

// The same for each value of a list, which is left empty.
void release(std::vector<Value>& values) noexcept;

// Replaces what `slot` holds (an object's value for a key met again, say) by `value`, freeing
// the old content without allocating.
void put(Value& slot, Value&& value) noexcept;

// Makes `to` (null) a copy of `from`. The library's copy frees a half-made copy with its own
// destructor when memory runs out; this one builds from the top down and releases what it
// made before the failure leaves.
void copy_into(const Value& from, Value& to);

class OwnedValue;

}  // namespace tarvik::json

// A Value made from an OwnedValue (assigned, inserted, pushed) takes its content as from a
// Value, rather than as from a foreign type to convert: moved, or copied by copy_into.
template <>
struct nlohmann::adl_serializer<tarvik::json::OwnedValue> {
  static void to_json(tarvik::json::Value& j, const tarvik::json::OwnedValue& v);
  static void to_json(tarvik::json::Value& j, tarvik::json::OwnedValue&& v) noexcept;
};

namespace tarvik::json {

// A JSON value that is freed without allocating however it goes: out of scope, unwound,
// assigned over. It is the type of every JSON value the library owns (records, template
// variables, results), so that the library's own destructor only ever meets values without
// content; nested values live inside it as plain Values. Copies are made by copy_into.
// Otherwise it is used as a Value.
class OwnedValue : public Value {
 public:
  OwnedValue() noexcept = default;
  // Scalars, texts and the like, as a Value is made from them.
  template <typename T>
    requires(std::is_constructible_v<Value, T &&> && !std::is_base_of_v<Value, std::remove_cvref_t<T>>)
  OwnedValue(T&& v) : Value(std::forward<T>(v)) {}  // NOLINT: as implicit as Value's own
  OwnedValue(Value&& v) noexcept : Value(std::move(v)) {}  // NOLINT: takes the content over
  OwnedValue(const Value& v) { copy_into(v, *this); }      // NOLINT: a copy
  OwnedValue(const OwnedValue& v) : OwnedValue(static_cast<const Value&>(v)) {}
  OwnedValue(OwnedValue&& v) noexcept : Value(std::move(static_cast<Value&>(v))) {}
  OwnedValue& operator=(Value&& v) noexcept {
    put(*this, std::move(v));
    return *this;
  }
  OwnedValue& operator=(const Value& v) { return *this = OwnedValue(v); }
  OwnedValue& operator=(const OwnedValue& v) { return *this = OwnedValue(v); }
  OwnedValue& operator=(OwnedValue&& v) noexcept { return *this = static_cast<Value&&>(v); }
  template <typename T>
    requires(std::is_constructible_v<Value, T &&> && !std::is_base_of_v<Value, std::remove_cvref_t<T>>)
  OwnedValue& operator=(T&& v) {
    return *this = Value(std::forward<T>(v));
  }
  ~OwnedValue() { release(*this); }
};

}  // namespace tarvik::json

inline void nlohmann::adl_serializer<tarvik::json::OwnedValue>::to_json(tarvik::json::Value& j,
                                                                       const tarvik::json::OwnedValue& v) {
  tarvik::json::copy_into(v, j);
}
inline void nlohmann::adl_serializer<tarvik::json::OwnedValue>::to_json(tarvik::json::Value& j,
                                                                       tarvik::json::OwnedValue&& v) noexcept {
  tarvik::json::put(j, std::move(static_cast<tarvik::json::Value&>(v)));
}

namespace tarvik::json {

// Number of container levels in `v`: 0 for a scalar, 1 for a container of scalars, and so on.
// Walks without recursion and stops early: any depth above `limit` is returned as limit + 1.
std::size_t nesting_depth(const Value& v, std::size_t limit);

}  // namespace tarvik::json
