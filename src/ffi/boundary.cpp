// Host text in and out of the C interface, and the internal-failure texts.
#include "tarvik/ffi/boundary.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tarvik/text/utf8.h"

namespace tarvik::ffi {

std::string decode_c_text(const char* text) {
  // The text must not be NULL, and strlen ends it at the first NUL byte.
  return text::decode_lossy(std::string_view(text, std::strlen(text)));
}

void* alloc_zeroed(std::size_t count, std::size_t size) {
  // A count of 0 returns NULL without calling calloc, whose result for 0 could be either NULL or a
  // pointer; calloc also returns NULL when count times size overflows, which becomes bad_alloc
  // here.
  if (count == 0) return nullptr;
  void* p = std::calloc(count, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

char* to_c_string(std::string_view text, std::string_view what) {
  // A NUL byte inside the text would cut it short for the host, which reads only up to the first
  // NUL.
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " contained a null byte");
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string internal_failure_text(std::optional<std::string_view> message) {
  std::string out(INTERNAL_FAILURE_PREFIX);
  if (!message || message->empty()) {
    out += "unknown error";
  } else if (message->find('\0') != std::string_view::npos) {
    out += "error message contained null bytes";
  } else {
    out += *message;
  }
  return out;
}

std::string current_failure_text() {
  try {
    // Rethrows the exception being handled so that its type can be matched; without an active
    // exception this calls std::terminate, so it works only inside a catch handler.
    throw;
  } catch (const std::bad_alloc&) {
    return internal_failure_text(OUT_OF_MEMORY_MESSAGE);
  } catch (const std::exception& e) {
    return internal_failure_text(e.what());
  } catch (const std::string& s) {
    return internal_failure_text(s);
  } catch (const char* s) {
    // A NULL message pointer gives the same "unknown error" text as a missing or empty message.
    return internal_failure_text(s == nullptr ? std::optional<std::string_view>() : s);
  } catch (...) {
    return internal_failure_text(std::nullopt);
  }
}

char* current_failure_c_text() noexcept {
  try {
    return to_c_string(current_failure_text(), "the error text");
  } catch (...) {
    return nullptr;  // a failure text never holds a NUL byte: memory is exhausted
  }
}

}  // namespace tarvik::ffi
