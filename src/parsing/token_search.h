// The search for special tokens and stop strings in held text: one automaton over all keys,
// which reads each byte once and can resume where an earlier call stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsing/types.h"

namespace tarvik::parsing {

// Where a search stopped without a match: the text up to `position` was read, and `node` is
// the longest suffix of it that begins a key (`depth` bytes long). A later search that is
// given more text after it goes on from here.
struct TokenScan {
  std::size_t position = 0;
  std::uint32_t node = 0;
  std::uint32_t depth = 0;
};

// What one search found: the key that begins first (the longest of those that begin at the
// same byte), or, when none was found, whether the text ends with a proper prefix of a key
// that ends on one of the key's character boundaries, and where the search stopped.
struct TokenMatch {
  bool full = false;
  bool partial = false;
  std::size_t position = 0;  // of the key found
  std::size_t entry = 0;     // the key found, an index into keys()
  TokenScan scan;            // when nothing was found
};

class TokenSearcher {
 public:
  // `keys`: the non-empty keys with their modes, each once.
  void build(std::vector<std::pair<std::string, FilterMode>> keys);

  const std::vector<std::pair<std::string, FilterMode>>& keys() const { return keys_; }
  // Whether a byte begins some key.
  bool starts_key(unsigned char b) const { return root_[b] != 0; }

  // Searches text[from.position - from.depth ..]; `from` is a scan an earlier search of the
  // same text's front returned, or the empty scan at a position where no key is in progress.
  TokenMatch search(std::string_view text, TokenScan from) const;

 private:
  std::uint32_t step(std::uint32_t node, unsigned char b) const;

  std::vector<std::pair<std::string, FilterMode>> keys_;
  // Node 0 is the root; root_ holds its transitions (0: none). Other nodes list their
  // children in child_byte_ / child_node_ from first_child_ on.
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::uint32_t> first_child_;
  std::vector<std::uint16_t> child_count_;
  std::vector<unsigned char> child_byte_;
  std::vector<std::uint32_t> child_node_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> depth_;
  // The longest key that ends the node's text (0 when none) and its index in keys_.
  std::vector<std::uint32_t> out_length_;
  std::vector<std::uint32_t> out_entry_;
  // The node's text, or a shorter suffix of it that begins a key, is a proper prefix of a key
  // that ends on one of the key's character boundaries.
  std::vector<bool> partial_;
};

}  // namespace tarvik::parsing
