// Result<T, E>: a value or a contract error, for the failures callers are expected to handle.
// Result<void, E> is the form for operations that only succeed or fail. The two macros at the
// end propagate an error early, in the style of Abseil's RETURN_IF_ERROR / ASSIGN_OR_RETURN.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace tarvik {

// Wraps an error so that Result<T, E> can be built from it even when T and E are the same type.
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err<E> err) : v_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT
  // Any error type convertible to E propagates unchanged (TARVIK_RETURN_IF_ERROR relies on it).
  template <typename F>
    requires(!std::is_same_v<F, E> && std::is_convertible_v<F, E>)
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Err<E> err) : error_(std::move(err.error)) {}  // NOLINT: implicit by design
  template <typename F>
    requires(!std::is_same_v<F, E> && std::is_convertible_v<F, E>)
  Result(Err<F> err) : error_(E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// The success value of a Result<void, E>, for `return ok();`.
struct Ok {
  template <typename E>
  operator Result<void, E>() const {  // NOLINT: implicit by design
    return Result<void, E>();
  }
};
inline Ok ok() { return Ok{}; }

}  // namespace tarvik

#define TARVIK_RESULT_CONCAT_INNER(a, b) a##b
#define TARVIK_RESULT_CONCAT(a, b) TARVIK_RESULT_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); if it holds an error, returns that error from the enclosing
// function, whose Result must take the same (or a convertible) error type.
#define TARVIK_RETURN_IF_ERROR(expr)                                  \
  do {                                                                \
    auto&& tarvik_result_ = (expr);                                   \
    if (!tarvik_result_.ok())                                         \
      return ::tarvik::make_err(std::move(tarvik_result_).error());   \
  } while (false)

// `TARVIK_ASSIGN_OR_RETURN(auto x, f());` declares or assigns `x` from the value of the Result
// `f()`, or returns its error from the enclosing function.
#define TARVIK_ASSIGN_OR_RETURN(lhs, expr) \
  TARVIK_ASSIGN_OR_RETURN_IMPL(TARVIK_RESULT_CONCAT(tarvik_result_, __LINE__), lhs, expr)
#define TARVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return ::tarvik::make_err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
