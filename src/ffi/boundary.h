// What every C entry point shares: reading host text, handing text back as C strings, and the
// trap that turns an internal failure (a C++ exception) into the error text of a record.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "text/result.h"

namespace tarvik::ffi {

// Starts every internal-failure text.
inline constexpr std::string_view INTERNAL_FAILURE_PREFIX = "internal error: ";

// The host's NUL-terminated text, with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string decode_c_text(const char* text);

// A malloc'ed NUL-terminated copy for a record; the host returns it through a _free function.
// Throws (an internal failure) when the text holds a NUL byte, naming `what` in the message.
char* to_c_string(std::string_view text, std::string_view what);

// Allocates `count` zeroed elements with malloc; NULL for 0. Exhausted memory throws
// std::bad_alloc, which the noexcept entry points turn into the end of the process.
void* alloc_zeroed(std::size_t count, std::size_t size);

template <typename T>
T* alloc_array(std::size_t count) {
  static_assert(std::is_trivial_v<T>, "C records only");
  return static_cast<T*>(alloc_zeroed(count, sizeof(T)));
}

// The error text for a failure with this message: the prefix, then the message, or
// "unknown error" when there is none (or it is empty), or "error message contained null
// bytes" when the message holds a NUL byte.
std::string internal_failure_text(std::optional<std::string_view> message);

// Inside a catch handler: the internal-failure text of the exception being handled.
// std::bad_alloc is rethrown, never turned into a text.
std::string current_failure_text();

// Runs `body` and returns its value, or the internal-failure text when it throws. Being
// noexcept, it ends the process on exhausted memory, which current_failure_text rethrows.
template <typename F>
auto catch_internal_failure(F&& body) noexcept -> Result<std::invoke_result_t<F>, std::string> {
  try {
    return body();
  } catch (...) {
    return make_err(current_failure_text());
  }
}

}  // namespace tarvik::ffi
