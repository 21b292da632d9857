// A keyed string hash for tables whose keys come from callers, users or models: SipHash-1-3
// under a random key drawn once per process, so that nobody can choose colliding keys offline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik::text {

// The hash of `bytes` under the process's key. The first call draws the key from
// std::random_device (and throws what it throws, as when no entropy source can be opened;
// a later call tries again).
std::uint64_t keyed_hash(std::string_view bytes);

// The same for a number, hashed as its eight bytes.
std::uint64_t keyed_hash(std::uint64_t number);

// For the standard unordered containers: `std::unordered_map<std::string_view, T, KeyedHash>`.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const { return static_cast<std::size_t>(keyed_hash(bytes)); }
  std::size_t operator()(std::uint64_t number) const { return static_cast<std::size_t>(keyed_hash(number)); }
};

}  // namespace tarvik::text
