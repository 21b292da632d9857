// The search for special tokens and stop strings in held text: one automaton over all keys,
// which reads each byte once and can resume where an earlier call stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
  TokenSearcher() = default;
  TokenSearcher(const TokenSearcher&) = delete;
  TokenSearcher& operator=(const TokenSearcher&) = delete;

  // `keys`: the keys with their modes, read only during the call. Empty keys are left out,
  // and of a key given more than once the last one counts.
  void build(std::vector<std::pair<std::string_view, FilterMode>> keys);

  std::span<const TokenKey> keys() const { return {keys_, key_count_}; }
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
    std::uint32_t first_child;  // index of the first child (children are contiguous)
    std::uint32_t fail;         // the longest proper suffix of the node's text that is a node
    std::uint32_t depth;
    // 1 + the index in keys_ of the longest key that ends the node's text; 0 when none.
    std::uint32_t out;
    std::uint16_t child_count;
    // The node's text, or a shorter suffix of it that begins a key, is a proper prefix of a
    // key that ends on one of the key's character boundaries.
    bool partial;
  };
  // The automaton of no keys, until one is built.
  static constexpr Node EMPTY_ROOT{};
  static constexpr std::array<std::uint16_t, 256> NO_ROOT{};

  // One allocation holds keys_, root_, nodes_ and bytes_, in that order.
  std::unique_ptr<std::byte[]> storage_;
  const TokenKey* keys_ = nullptr;
  std::size_t key_count_ = 0;
  // Node 0 is the root; root_ holds its transitions (0: none), to its children, which are
  // nodes 1 to 256 at most.
  const std::uint16_t* root_ = NO_ROOT.data();
  const Node* nodes_ = &EMPTY_ROOT;
  const unsigned char* bytes_ = nullptr;  // bytes_[i]: the last byte of node i's text

  // Sets the failure links of a trie of `count` nodes, and the out and partial fields that
  // follow from them.
  template <bool MANY>
  static void link(Node* nodes, const unsigned char* bytes, const std::uint16_t* root, std::uint32_t count);

  // The child of `node` by byte `b`, or 0.
  std::uint32_t step(std::uint32_t node, unsigned char b) const { return step_in(nodes_, bytes_, node, b); }
  static std::uint32_t step_in(const Node* nodes, const unsigned char* bytes, std::uint32_t node, unsigned char b) {
    const Node& n = nodes[node];
    // Most nodes have one child or a few; the root's many children never come here.
    if (n.child_count > 4) [[unlikely]] return step_wide(n, bytes, b);
    for (std::uint32_t c = n.first_child, end = c + n.child_count; c < end; ++c) {
      if (bytes[c] == b) return c;
    }
    return 0;
  }
  // The same by binary search, for a node with many children.
  static std::uint32_t step_wide(const Node& n, const unsigned char* bytes, unsigned char b);
  // The child by byte `b` of the first node on the failure chain from `f` (f included) that
  // has one, else the root's child by `b`, or 0: the failure target of a child by `b` of a
  // node whose target is `f`.
  static std::uint32_t follow(const Node* nodes, const unsigned char* bytes, const std::uint16_t* root, std::uint32_t f,
                              unsigned char b) {
    for (; f != 0; f = nodes[f].fail) {
      if (const std::uint32_t t = step_in(nodes, bytes, f, b); t != 0) return t;
    }
    return root[b];
  }
};

}  // namespace tarvik::parsing
