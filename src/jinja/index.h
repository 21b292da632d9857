// A hash index of positions in a sequence that its owner keeps (a frame's names, a namespace's
// attributes, a dict's keys, a scope's symbols), so that a lookup stays O(1) expected however
// many entries a template makes. The owner hashes keys with text::keyed_hash, under the
// process's random key, so nobody can choose names or keys that collide.
//
// An owner that only appends keeps the index with locate() and appended(): its entries are
// scanned while there are at most INDEXED_SIZE of them, and the index is built when they first
// grow past that, then kept up to date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::jinja {

// Dicts, namespaces, frames and scopes up to this many entries are searched without an index:
// comparing a few dozen short names, most of which differ in length, costs less than hashing
// the one looked for, and templates rarely keep more in one place.
inline constexpr std::size_t INDEXED_SIZE = 32;

class PositionIndex {
 public:
  static constexpr std::size_t NONE = SIZE_MAX;

  // What locate() found: a position or NONE, and the hash of the key if it probed the index
  // (which appended() then files the key under, so that it is hashed once).
  struct Found {
    std::size_t position = NONE;
    std::uint64_t hash = 0;

    bool missing() const { return position == NONE; }
  };

  std::size_t filed() const { return filed_; }
  bool built() const { return filed_ != 0; }

  // The first of positions [0, size) that `same(position)` accepts: scanned while the index is
  // not built, else probed under `hash_of()`.
  template <typename Hash, typename Same>
  Found locate(std::size_t size, Hash&& hash_of, Same&& same) const {
    if (built()) return probe(hash_of, same);
    for (std::size_t i = 0; i < size; ++i) {
      if (same(i)) return {i, 0};
    }
    return {};
  }

  // After the owner appended an entry that locate() did not find (`missing` is what it
  // returned), making `size` entries: files it, or indexes all of them by `hash_at(position)`
  // once there are more than INDEXED_SIZE.
  template <typename HashAt>
  void appended(std::size_t size, const Found& missing, HashAt&& hash_at) {
    if (built()) {
      add(missing.hash, size - 1);
    } else {
      cover(size, hash_at);
    }
  }

  // Indexes positions [0, size) by `hash_at(position)` if there are more than INDEXED_SIZE, as
  // appending them one by one would have; the index must not be built yet.
  template <typename HashAt>
  void cover(std::size_t size, HashAt&& hash_at) {
    if (size <= INDEXED_SIZE) return;
    for (std::size_t i = 0; i < size; ++i) add(hash_at(i), i);
  }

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
  // Kept out of locate(), which lookups run often, so that the scan of the usual few entries is
  // inlined there.
  template <typename Hash, typename Same>
  [[gnu::noinline]] Found probe(Hash& hash_of, Same& same) const {
    const std::uint64_t hash = hash_of();
    return {find(hash, same), hash};
  }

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
