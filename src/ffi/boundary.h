// What every C entry point shares: reading host text, handing text back as C strings, and the
// trap that turns an internal failure (a C++ exception, exhausted memory included) into the
// error text of a record, so that no exception ever reaches the host.
#pragma once

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvik/text/result.h"

namespace tarvik::ffi {

// Starts every internal-failure text.
inline constexpr std::string_view INTERNAL_FAILURE_PREFIX = "internal error: ";

// What follows the prefix when memory ran out.
inline constexpr std::string_view OUT_OF_MEMORY_MESSAGE = "out of memory";

// The host's NUL-terminated text, with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string decode_c_text(const char* text);

// A malloc'ed NUL-terminated copy for a record; the host returns it through a _free function.
// Throws (an internal failure) when the text holds a NUL byte, naming `what` in the message,
// and std::bad_alloc when memory runs out.
char* to_c_string(std::string_view text, std::string_view what);

// Allocates `count` zeroed elements with malloc; NULL for 0. Exhausted memory throws
// std::bad_alloc, which the trap below turns into an internal-failure text.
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

// Inside a catch handler: the internal-failure text of the exception being handled;
// std::bad_alloc gives the out-of-memory text. Throws std::bad_alloc only when even that
// short text cannot be allocated.
std::string current_failure_text();

// Inside a catch handler: current_failure_text() as a malloc'ed C string, or NULL when
// memory is too short to make it.
char* current_failure_c_text() noexcept;

// The trap of every C call that returns a record R with an `error` field. Runs `build`, which
// returns a new R (malloc'ed, its success fields set); when `build` throws, returns instead a
// new zeroed R whose `error` holds the internal-failure text. Only when memory is so short
// that not even that small record can be made does it return NULL.
template <typename R, typename F>
R* record_or_failure(F&& build) noexcept {
  static_assert(std::is_trivial_v<R>, "C records only");
  try {
    return build();
  } catch (...) {
    char* text = current_failure_c_text();
    if (text == nullptr) return nullptr;
    auto* out = static_cast<R*>(std::calloc(1, sizeof(R)));
    if (out == nullptr) {
      std::free(text);
      return nullptr;
    }
    out->error = text;
    return out;
  }
}

// Runs `body`, a call that reports nothing to its host (an options builder, a constructor
// that returns its handle), and returns whether it completed. A failure inside it (in
// practice only exhausted memory) is kept from the host; `body` must then leave what it
// was changing as it was.
template <typename F>
bool completed(F&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvik::ffi
