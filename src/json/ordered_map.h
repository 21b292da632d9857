// The object type of the shared JSON value: entries in insertion order in one vector, with a
// hash index of their positions once an object has more than a few keys, so that a lookup
// stays O(1) expected however many keys an object holds, whoever chose the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvik/text/keyed_hash.h"

namespace tarvik::json {

// What nlohmann::basic_json needs from its ObjectType, over a vector of (key, value) pairs.
//
// - Iteration is in insertion order; the iterators are the vector's (random access), and an
//   insertion or erasure invalidates them as it would the vector's.
// - Keys are stored non-const so that growing the vector moves entries instead of copying
//   them (with their whole subtree). A key must not be changed through an iterator.
// - Inserting a key that is present keeps the present entry in its place (operator[] then
//   gives access to its value); lookups compare keys exactly.
// - Objects with at most SMALL_SIZE entries are searched linearly and carry no index, so
//   small objects cost what a plain vector does. Larger ones keep an open-addressing table
//   of positions, rebuilt after an erasure (which moves the later entries anyway). The
//   table is at most half full and hashes keys under the process's random key, so that
//   runs of occupied slots stay short even for keys picked to collide under a known hash.
// - Equality compares the entries in order, as for the vector it replaces.
// - Built from a range of entries, the map keeps them all, like the vector would, even
//   repeated keys; lookups then find the first of them.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class OrderedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using Container = std::vector<value_type>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

 private:
  // Other key types that compare with Key (a string_view, a C string), as nlohmann allows.
  template <class K>
  using usable_key = nlohmann::detail::enable_if_t<
      nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value, int>;

 public:

  // Objects up to this many entries are searched without an index.
  static constexpr size_type SMALL_SIZE = 8;

  OrderedMap() = default;
  template <class InputIt>
  OrderedMap(InputIt first, InputIt last) {
    for (; first != last; ++first) entries_.emplace_back(first->first, first->second);
    rebuild_index();
  }
  OrderedMap(std::initializer_list<value_type> init) : OrderedMap(init.begin(), init.end()) {}

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_type max_size() const noexcept { return entries_.max_size(); }
  void reserve(size_type n) { entries_.reserve(n); }
  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  iterator find(const key_type& key) { return begin() + find_position(view(key)); }
  const_iterator find(const key_type& key) const { return begin() + find_position(view(key)); }
  template <class K, usable_key<K> = 0>
  iterator find(K&& key) {
    return begin() + find_position(view(key));
  }
  template <class K, usable_key<K> = 0>
  const_iterator find(K&& key) const {
    return begin() + find_position(view(key));
  }

  size_type count(const key_type& key) const { return contains(view(key)) ? 1 : 0; }
  template <class K, usable_key<K> = 0>
  size_type count(K&& key) const {
    return contains(view(key)) ? 1 : 0;
  }

  T& at(const key_type& key) { return checked(find_position(view(key))); }
  const T& at(const key_type& key) const { return checked(find_position(view(key))); }
  template <class K, usable_key<K> = 0>
  T& at(K&& key) {
    return checked(find_position(view(key)));
  }
  template <class K, usable_key<K> = 0>
  const T& at(K&& key) const {
    return checked(find_position(view(key)));
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, usable_key<K> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, usable_key<K> = 0>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  // Appends (key, t) unless the key is present; either way returns the key's entry.
  std::pair<iterator, bool> emplace(const key_type& key, T&& t) {
    return emplace_impl(view(key), key, std::move(t));
  }
  std::pair<iterator, bool> emplace(key_type&& key, T&& t) {
    return emplace_impl(view(key), std::move(key), std::move(t));
  }
  template <class K, usable_key<K> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    return emplace_impl(view(key), std::forward<K>(key), std::move(t));
  }

  std::pair<iterator, bool> insert(value_type&& entry) {
    return emplace_impl(view(entry.first), std::move(entry.first), std::move(entry.second));
  }
  std::pair<iterator, bool> insert(const value_type& entry) {
    const Found found = locate(view(entry.first));
    if (found.position != size()) return {begin() + static_cast<difference_type>(found.position), false};
    return {append(entry.first, T(entry.second), found.hash), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  size_type erase(const key_type& key) { return erase_key(view(key)); }
  template <class K, usable_key<K> = 0>
  size_type erase(K&& key) {
    return erase_key(view(key));
  }
  // Removes the last entry without allocating, for taking an object apart when memory may be
  // exhausted: the index is dropped (lookups then search linearly) rather than rebuilt.
  // Precondition: the map is not empty.
  void pop_back() noexcept {
    std::vector<Slot>().swap(slots_);
    entries_.pop_back();
  }

  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const difference_type offset = first - begin();
    entries_.erase(first, last);
    rebuild_index();
    return begin() + offset;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

  // The longest run of occupied slots in the index (0 without one): the most slots a lookup
  // of an absent key steps over. For tests and benchmarks of the index's quality.
  size_type longest_probe_run() const noexcept {
    size_type longest = 0;
    size_type run = 0;
    // Start after an empty slot so that a run wrapping around the end is counted whole.
    std::size_t start = 0;
    while (start < slots_.size() && slots_[start] != 0) ++start;
    for (std::size_t k = 1; k <= slots_.size(); ++k) {
      if (slots_[(start + k) % slots_.size()] == 0) {
        run = 0;
      } else if (++run > longest) {
        longest = run;
      }
    }
    return longest;
  }

 private:
  // A slot holds 0 when empty, else the entry's position + 1 in its low 32 bits and the high
  // half of the key's hash in the others, so that most probes of other keys are told apart
  // without reading their entry.
  using Slot = std::uint64_t;
  static constexpr Slot POSITION_BITS = 0xFFFFFFFFu;
  // Beyond this many entries (a size no object reaches) lookups go back to a linear search.
  static constexpr size_type MAX_INDEXED = POSITION_BITS - 1;

  template <class K>
  static std::string_view view(const K& key) {
    return std::string_view(key);
  }
  static std::uint64_t hash(std::string_view key) { return text::keyed_hash(key); }
  static Slot tag_of(std::uint64_t h) { return h & ~POSITION_BITS; }

  bool indexed() const { return !slots_.empty(); }

  // The position of `key` (size() when absent) and the key's hash.
  struct Found {
    size_type position;
    std::uint64_t hash;
  };
  Found locate(std::string_view key) const {
    if (!indexed()) {
      for (size_type i = 0; i < entries_.size(); ++i) {
        if (view(entries_[i].first) == key) return {i, 0};
      }
      return {entries_.size(), 0};
    }
    const std::uint64_t h = hash(key);
    const Slot tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot slot = slots_[s];
      if (slot == 0) return {entries_.size(), h};
      const size_type pos = (slot & POSITION_BITS) - 1;
      if ((slot & ~POSITION_BITS) == tag && view(entries_[pos].first) == key) return {pos, h};
    }
  }
  size_type find_position(std::string_view key) const { return locate(key).position; }
  bool contains(std::string_view key) const { return find_position(key) != entries_.size(); }

  T& checked(size_type pos) {
    if (pos == entries_.size()) throw std::out_of_range("key not found");
    return entries_[pos].second;
  }
  const T& checked(size_type pos) const {
    if (pos == entries_.size()) throw std::out_of_range("key not found");
    return entries_[pos].second;
  }

  template <class K>
  std::pair<iterator, bool> emplace_impl(std::string_view key_text, K&& key, T&& t) {
    const Found found = locate(key_text);
    if (found.position != size()) return {begin() + static_cast<difference_type>(found.position), false};
    return {append(std::forward<K>(key), std::move(t), found.hash), true};
  }

  // Appends an entry whose key is known to be absent and indexes it; `h` is the key's hash
  // when the map is indexed.
  template <class K>
  iterator append(K&& key, T&& t, std::uint64_t h) {
    entries_.emplace_back(std::forward<K>(key), std::move(t));
    if (indexed()) {
      // Keep the table at most half full, so that probe runs stay short.
      if (entries_.size() * 2 > slots_.size()) {
        rebuild_index();
      } else {
        place(entries_.size() - 1, h);
      }
    } else if (entries_.size() > SMALL_SIZE) {
      rebuild_index();
    }
    return std::prev(entries_.end());
  }

  size_type erase_key(std::string_view key) {
    const size_type pos = find_position(key);
    if (pos == entries_.size()) return 0;
    erase(begin() + static_cast<difference_type>(pos));
    return 1;
  }

  // Puts the entry at `pos`, whose key hashes to `h`, into the first free slot of its probe
  // run, unless an earlier entry with the same key is there (only a map built from a range
  // can hold one).
  void place(size_type pos, std::uint64_t h) {
    const std::string_view key = view(entries_[pos].first);
    const Slot tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot slot = slots_[s];
      if (slot == 0) {
        slots_[s] = tag | (pos + 1);
        return;
      }
      if ((slot & ~POSITION_BITS) == tag && view(entries_[(slot & POSITION_BITS) - 1].first) == key) {
        return;
      }
    }
  }

  // Sizes the table for the current entries (none when the map is small) and refills it.
  // An erasure rebuilds it too: the entries after the erased one have moved, as in a vector.
  void rebuild_index() {
    if (entries_.size() <= SMALL_SIZE || entries_.size() > MAX_INDEXED) {
      std::vector<Slot>().swap(slots_);
      return;
    }
    std::size_t capacity = 16;
    while (capacity < entries_.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_type i = 0; i < entries_.size(); ++i) place(i, hash(view(entries_[i].first)));
  }

  Container entries_;
  std::vector<Slot> slots_;  // empty while the map is small; else a power-of-two size
};

}  // namespace tarvik::json
