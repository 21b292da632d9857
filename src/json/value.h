// The JSON value that every layer shares (objects keep insertion order, 64-bit integers
// stay exact) and the nesting limit that guards recursive walks over caller input.
#pragma once

#include <cstddef>
#include <exception>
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

class OwnedValue;

}  // namespace tarvik::json

// A Value made from an OwnedValue (assigned, inserted, pushed) takes its content as from a
// Value, rather than as from a foreign type to convert.
template <>
struct nlohmann::adl_serializer<tarvik::json::OwnedValue> {
  static void to_json(tarvik::json::Value& j, const tarvik::json::OwnedValue& v);
  static void to_json(tarvik::json::Value& j, tarvik::json::OwnedValue&& v) noexcept;
};

namespace tarvik::json {

// A JSON value that is freed without allocating when it goes out of scope: for a value built
// up piece by piece on a path where memory may run out, whose destruction during unwinding
// must not end the process. Otherwise it is used as a Value.
class OwnedValue : public Value {
 public:
  OwnedValue() noexcept = default;
  template <typename T>
    requires std::is_constructible_v<Value, T&&>
  OwnedValue(T&& v) : Value(std::forward<T>(v)) {}  // NOLINT: as implicit as Value's own
  OwnedValue(const OwnedValue& v) : Value(static_cast<const Value&>(v)) {}
  OwnedValue(OwnedValue&& v) noexcept : Value(std::move(static_cast<Value&>(v))) {}
  OwnedValue& operator=(Value v) noexcept {
    release(*this);
    Value::operator=(std::move(v));
    return *this;
  }
  OwnedValue& operator=(const OwnedValue& v) { return *this = Value(static_cast<const Value&>(v)); }
  OwnedValue& operator=(OwnedValue&& v) noexcept { return *this = Value(std::move(static_cast<Value&>(v))); }
  ~OwnedValue() { release(*this); }
};

}  // namespace tarvik::json

inline void nlohmann::adl_serializer<tarvik::json::OwnedValue>::to_json(tarvik::json::Value& j,
                                                                       const tarvik::json::OwnedValue& v) {
  j = static_cast<const tarvik::json::Value&>(v);
}
inline void nlohmann::adl_serializer<tarvik::json::OwnedValue>::to_json(tarvik::json::Value& j,
                                                                       tarvik::json::OwnedValue&& v) noexcept {
  j = std::move(static_cast<tarvik::json::Value&>(v));
}

namespace tarvik::json {

// Releases a value when the scope that holds it ends, however it ends; declare it right after
// the value.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(Value& v) noexcept : v_(v) {}
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
  ~ReleaseAtExit() { release(v_); }

 private:
  Value& v_;
};

// Releases a value when the scope that holds it is left by an exception (exhausted memory,
// above all), and leaves it alone otherwise: for a value the scope builds and returns.
class ReleaseOnThrow {
 public:
  explicit ReleaseOnThrow(Value& v) noexcept : v_(v), exceptions_(std::uncaught_exceptions()) {}
  ReleaseOnThrow(const ReleaseOnThrow&) = delete;
  ReleaseOnThrow& operator=(const ReleaseOnThrow&) = delete;
  ~ReleaseOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) release(v_);
  }

 private:
  Value& v_;
  int exceptions_;
};

// Number of container levels in `v`: 0 for a scalar, 1 for a container of scalars, and so on.
// Walks without recursion and stops early: any depth above `limit` is returned as limit + 1.
std::size_t nesting_depth(const Value& v, std::size_t limit);

}  // namespace tarvik::json
