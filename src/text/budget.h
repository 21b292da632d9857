// The work and memory one rendering call may spend, shared by the template engines: every step
// is charged as it goes, in proportion to the bytes it touches, so that one limit bounds time
// and memory alike. A failed check leaves its message for the engine to report with its line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvik/text/result.h"

namespace tarvik::text {

// Bounds on one rendering call, so that no template can exhaust the process. Exceeding one is
// a rendering error.
struct WorkLimits {
  // Steps, at the costs Budget names: with them, this many take about a second at most.
  std::uint64_t max_steps = 50'000'000;
  std::size_t max_output_bytes = std::size_t{256} << 20;  // text the template writes
  std::size_t max_text_bytes = std::size_t{256} << 20;    // the longest text one step builds
  // Bytes of output, texts and lists made, in total: what the call may hold at once. A value
  // given up early is counted until it is known to be gone, so this is an upper bound.
  std::size_t max_alloc_bytes = std::size_t{256} << 20;
};

class Budget {
 public:
  // Costs, in steps. A step is about what the cheapest statement costs, ten to twenty
  // nanoseconds; the others are measured against it.
  // A statement or tag, a filter call, a comparison, an element visited.
  static constexpr std::uint64_t STEP = 1;
  // A loop round: the loop variable and the loop's state bound in a fresh scope.
  static constexpr std::uint64_t ROUND = 3;
  // A match that a replacement copies around: two appends.
  static constexpr std::uint64_t MATCH = 2;
  // A macro call: its arguments and defaults bound in a fresh frame, its text collected.
  static constexpr std::uint64_t CALL = 32;
  // A key looked up in a table: hashed under the process's key, then slots probed and keys
  // compared (a few hundred instructions), and in a table larger than the cache two misses.
  static constexpr std::uint64_t LOOKUP = 8;
  // Bytes scanned, compared, copied or built for one step.
  static constexpr std::size_t BYTES_PER_STEP = 64;
  // Bytes of a key hashed and compared by a lookup for one step: the keyed hash reads every
  // byte at about a third of the speed of a copy, and the match compares them again.
  static constexpr std::size_t LOOKED_UP_BYTES_PER_STEP = 16;
  // Bytes of a text searched for a pattern for one step: text that nearly matches everywhere
  // is read byte by byte (see text::TextSearcher), about ten times slower than a copy.
  static constexpr std::size_t SEARCHED_BYTES_PER_STEP = 8;
  // Bytes of text decoded, counted in characters or printed from a value (JSON, a list) for
  // one step: that goes character by character, many times slower than a copy.
  static constexpr std::size_t DECODED_BYTES_PER_STEP = 2;
  // Steps per byte of case mapping, which looks every character up in the Unicode tables and
  // may write several for it.
  static constexpr std::uint64_t MAPPING_STEPS_PER_BYTE = 2;
  // Full case mapping makes a UTF-8 text at most this many times longer (U+0390 in two bytes
  // upper-cases to three characters in six): the room a mapping holds while it runs.
  static constexpr std::size_t MAX_CASE_GROWTH = 3;

  static constexpr const char* STEP_LIMIT = "template rendering exceeds its step limit";
  static constexpr const char* OUTPUT_LIMIT = "template output exceeds its size limit";
  static constexpr const char* TEXT_LIMIT = "template rendering builds a text beyond its size limit";
  static constexpr const char* MEMORY_LIMIT = "template rendering exceeds its memory limit";

  explicit Budget(const WorkLimits& limits) : limits_(limits) {}

  const WorkLimits& limits() const { return limits_; }

  // Each check returns false once a limit is passed, and overrun() then names the limit.
  bool spend(std::uint64_t steps) {
    steps_ += steps;
    return steps_ <= limits_.max_steps || over(STEP_LIMIT);
  }
  // Bytes scanned or compared in place.
  bool touch(std::size_t bytes) { return spend(bytes / BYTES_PER_STEP); }
  // Bytes read or written character by character.
  bool decode(std::size_t bytes) { return spend(bytes / DECODED_BYTES_PER_STEP); }
  // A key looked up in a table (an object, the variables), for its bytes.
  bool look_up(std::size_t key_bytes) { return spend(LOOKUP + key_bytes / LOOKED_UP_BYTES_PER_STEP); }
  // A search for a pattern in a text: charged before it runs, for the most it may read.
  bool search(std::size_t text_bytes, std::size_t pattern_bytes) {
    return spend((std::uint64_t{text_bytes} + pattern_bytes) / SEARCHED_BYTES_PER_STEP);
  }
  // Bytes case-mapped.
  bool map_case(std::size_t bytes) { return spend(std::uint64_t{bytes} * MAPPING_STEPS_PER_BYTE); }

  // Bytes about to be held (a list, a text): checked before they are allocated.
  bool hold(std::size_t bytes) {
    if (bytes > limits_.max_alloc_bytes - std::min(held_, limits_.max_alloc_bytes)) return over(MEMORY_LIMIT);
    held_ += bytes;
    return true;
  }
  // Bytes held before that are gone now.
  void release(std::size_t bytes) { held_ -= std::min(held_, bytes); }

  // A text of `bytes` about to be built (a capture, a concatenation, a filter's result): within
  // the text limit and the memory, and charged for the bytes it copies.
  bool build(std::size_t bytes) {
    if (bytes > limits_.max_text_bytes) return over(TEXT_LIMIT);
    return hold(bytes) && touch(bytes);
  }
  // `count` copies of `size` bytes, checked before the product is formed.
  bool build_repeat(std::size_t size, std::uint64_t count) {
    if (size != 0 && count > limits_.max_alloc_bytes / size) return over(MEMORY_LIMIT);
    if (size != 0 && count > limits_.max_text_bytes / size) return over(TEXT_LIMIT);
    return build(size * static_cast<std::size_t>(count));
  }
  bool fits_text(std::size_t bytes) { return bytes <= limits_.max_text_bytes || over(TEXT_LIMIT); }
  bool fits_output(std::size_t written, std::size_t more) {
    const std::size_t limit = limits_.max_output_bytes;
    return (written <= limit && more <= limit - written) || over(OUTPUT_LIMIT);
  }
  // `bytes` more of output after `written`: within the output limit and the memory. The
  // output's hot path: one test when all is well. A failed check ends the rendering, so the
  // counts it moved do not matter any more.
  bool write(std::size_t written, std::size_t bytes) {
    held_ += bytes;
    steps_ += bytes / BYTES_PER_STEP;
    if (written + bytes <= limits_.max_output_bytes && held_ <= limits_.max_alloc_bytes &&
        steps_ <= limits_.max_steps) [[likely]] {
      return true;
    }
    if (!fits_output(written, bytes)) return false;
    return over(held_ > limits_.max_alloc_bytes ? MEMORY_LIMIT : STEP_LIMIT);
  }

  // Room for `more` bytes at the end of a text being built, held before it is allocated. A
  // text that grows moves, and is held twice while it does: the new room is checked against
  // the memory before the old is given back. Doubling keeps appends amortised; near the limit
  // the text gets what memory is left, but never less than an eighth more than it needs, since
  // a text that grew by a few bytes at a time would be copied whole on every append.
  bool reserve(std::string& text, std::size_t more) { return room(text, more) && touch(more); }

  // The same room, for a writer that charges the bytes it writes once it knows how many.
  bool room(std::string& text, std::size_t more) {
    const std::size_t need = text.size() + more;
    if (need > text.capacity()) {
      const std::size_t old_room = heap_bytes(text);
      const std::size_t doubled = std::max(need, 2 * text.capacity());
      const std::size_t free = limits_.max_alloc_bytes - std::min(held_, limits_.max_alloc_bytes);
      if (doubled <= free) {
        hold(doubled);
        text.reserve(doubled);
      } else {
        if (free < need || free - need < need / 8) return over(MEMORY_LIMIT);
        hold(free);
        std::string moved;
        moved.reserve(free);  // a fresh string gets no more room than asked for
        moved.append(text);
        text.swap(moved);
      }
      release(old_room);
    }
    return true;
  }

  // The bytes a text holds beyond the string itself: what reserve() held for a text it grew.
  static std::size_t heap_bytes(const std::string& text) {
    const std::size_t inline_room = std::string().capacity();  // folded by the compiler
    return text.capacity() > inline_room ? text.capacity() : 0;
  }

  const char* overrun() const { return overrun_; }
  // What has been spent so far, and what is held now.
  std::uint64_t steps() const { return steps_; }
  std::size_t held() const { return held_; }

  // The same checks for code that passes errors on as values.
  Result<void, std::string> result(bool within) const {
    if (!within) [[unlikely]] return error();
    return ok();
  }
  Result<void, std::string> step(std::uint64_t steps = STEP) { return result(spend(steps)); }
  Result<void, std::string> charge(std::size_t bytes) { return result(hold(bytes)); }
  Result<void, std::string> charge_text(std::size_t bytes) { return result(build(bytes)); }
  Result<void, std::string> charge_repeat(std::size_t size, std::uint64_t count) {
    return result(build_repeat(size, count));
  }
  static Err<std::string> memory_exceeded() { return make_err(std::string(MEMORY_LIMIT)); }

 private:
  [[gnu::noinline]] Result<void, std::string> error() const { return make_err(std::string(overrun_)); }

  [[gnu::noinline]] bool over(const char* which) {
    overrun_ = which;
    return false;
  }

  const WorkLimits& limits_;
  std::uint64_t steps_ = 0;
  std::size_t held_ = 0;
  const char* overrun_ = STEP_LIMIT;
};

}  // namespace tarvik::text
