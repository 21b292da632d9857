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

#include "tarvik/parsing/types.h"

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

// A key found: its length and mode.
struct TokenKey {
  std::size_t length = 0;
  FilterMode mode = FilterMode::PlainText;
};

class TokenSearcher {
 public:
  // `keys`: the keys with their modes, read only during the call. Empty keys are left out,
  // and of a key given more than once the last one counts.
  void build(std::vector<std::pair<std::string_view, FilterMode>> keys);

  const std::vector<TokenKey>& keys() const { return keys_; }
  // Whether a byte begins some key.
  bool starts_key(unsigned char b) const { return root_[b] != 0; }

  // Searches text[from.position - from.depth ..]; `from` is a scan an earlier search of the
  // same text's front returned, or the empty scan at a position where no key is in progress.
  TokenMatch search(std::string_view text, TokenScan from) const;

 private:
  // The automaton's states in breadth-first order, so that the children of a node sit next to
  // each other in byte order: a step is a search of a few contiguous bytes (bytes_, apart from
  // the nodes so that a node's children share a cache line or two), and the whole automaton
  // takes 21 bytes per byte of key text at most.
  struct Node {
    std::uint32_t first_child = 0;  // index of the first child (children are contiguous)
    std::uint32_t fail = 0;         // the longest proper suffix of the node's text that is a node
    std::uint32_t depth = 0;
    // 1 + the index in keys_ of the longest key that ends the node's text; 0 when none.
    std::uint32_t out = 0;
    std::uint16_t child_count = 0;
    // The node's text, or a shorter suffix of it that begins a key, is a proper prefix of a
    // key that ends on one of the key's character boundaries.
    bool partial = false;
  };

  std::vector<TokenKey> keys_;
  // Node 0 is the root; root_ holds its transitions (0: none).
  std::array<std::uint32_t, 256> root_{};
  std::vector<Node> nodes_;
  std::vector<unsigned char> bytes_;  // bytes_[i]: the last byte of node i's text

  // The child of `node` by byte `b`, or 0.
  std::uint32_t step(std::uint32_t node, unsigned char b) const {
    const Node& n = nodes_[node];
    // Most nodes have one child or a few; the root's many children never come here.
    if (n.child_count > 4) [[unlikely]] return step_wide(n, b);
    for (std::uint32_t c = n.first_child, end = c + n.child_count; c < end; ++c) {
      if (bytes_[c] == b) return c;
    }
    return 0;
  }
  // The same by binary search, for a node with many children.
  std::uint32_t step_wide(const Node& n, unsigned char b) const;
};

}  // namespace tarvik::parsing
