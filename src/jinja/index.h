// A hash index of positions in a sequence that its owner keeps (a frame's names, a namespace's
// attributes, a dict's keys, a scope's symbols), so that a lookup stays O(1) expected however
// many entries a template makes. The owner hashes keys with text::keyed_hash, under the
// process's random key, so nobody can choose names or keys that collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::jinja {

class PositionIndex {
 public:
  static constexpr std::size_t NONE = SIZE_MAX;

  std::size_t filed() const { return filed_; }

  // The first position filed under `hash` that `same(position)` accepts, or NONE.
  template <typename Same>
  std::size_t find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = low & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return NONE;
      if (static_cast<std::uint32_t>(slot) == low) {
        const std::size_t position = (slot >> 32) - 1;
        if (same(position)) return position;
      }
    }
  }

  // Files `position` under `hash`. The table stays at most half full; it keeps the low bits of
  // each hash, so growing it needs no key again.
  void add(std::uint64_t hash, std::size_t position) {
    if (2 * (filed_ + 1) > slots_.size()) grow();
    put(slots_, static_cast<std::uint32_t>(hash), position);
    ++filed_;
  }

  void clear() {
    slots_.clear();
    filed_ = 0;
  }

 private:
  static void put(std::vector<std::uint64_t>& slots, std::uint32_t low, std::size_t position) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = low & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (static_cast<std::uint64_t>(position + 1) << 32) | low;
  }

  void grow() {
    std::vector<std::uint64_t> bigger(slots_.empty() ? 32 : 2 * slots_.size(), 0);
    for (std::uint64_t slot : slots_) {
      if (slot != 0) put(bigger, static_cast<std::uint32_t>(slot), (slot >> 32) - 1);
    }
    slots_.swap(bigger);
  }

  std::vector<std::uint64_t> slots_;  // 0 when empty, else (position + 1) << 32 | low hash bits
  std::size_t filed_ = 0;
};

}  // namespace tarvik::jinja
