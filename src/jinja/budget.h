// The work and memory one rendering call may spend, checked as it goes. A failed check is a
// message; the renderer reports it with the template's name and the line at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jinja/environment.h"
#include "text/result.h"

namespace tarvik::jinja {

class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // Statements, loop iterations and element visits.
  Result<void, std::string> step(uint64_t n = 1) {
    if (!within_steps(n)) return make_err(std::string(STEP_LIMIT));
    return ok();
  }
  // step() for the renderer's hot path, which reports STEP_LIMIT itself on false.
  bool within_steps(uint64_t n = 1) {
    steps_ += n;
    return steps_ <= limits_.max_steps;
  }
  static constexpr const char* STEP_LIMIT = "template rendering exceeds its step limit";

  // Bytes of texts and lists built, against the allocation budget.
  Result<void, std::string> charge(std::size_t bytes) {
    alloc_ += bytes;
    if (alloc_ > limits_.max_alloc_bytes || bytes > limits_.max_alloc_bytes) return memory_exceeded();
    return ok();
  }

  // A text the template builds (a concatenation, a repetition, a block assignment, a macro's
  // output, a filter's result): bounded on its own and counted against the allocation budget.
  Result<void, std::string> charge_text(std::size_t bytes) {
    if (bytes > limits_.max_text_bytes) return text_too_long();
    return charge(bytes);
  }

  // Whether `count` copies of `size` bytes can be built at all; checked before building them.
  Result<void, std::string> check_repeat(std::size_t size, uint64_t count) const {
    if (count > limits_.max_alloc_bytes / size) return memory_exceeded();
    if (count > limits_.max_text_bytes / size) return text_too_long();
    return ok();
  }

  Result<void, std::string> check_output(std::size_t size) const {
    if (!output_fits(size)) return make_err(std::string(OUTPUT_LIMIT));
    return ok();
  }
  bool output_fits(std::size_t size) const { return size <= limits_.max_output_bytes; }
  static constexpr const char* OUTPUT_LIMIT = "template output exceeds its size limit";

  static Err<std::string> memory_exceeded() {
    return make_err(std::string("template rendering exceeds its memory limit"));
  }

 private:
  static Err<std::string> text_too_long() {
    return make_err(std::string("template rendering builds a text beyond its size limit"));
  }

  const Limits& limits_;
  uint64_t steps_ = 0;
  std::size_t alloc_ = 0;
};

}  // namespace tarvik::jinja
