// An Aho-Corasick automaton over the special tokens and stop strings, searched for the key
// that begins first rather than the one that ends first. A filter builds its own when it is
// made, so the build keeps to a few allocations.
#include "tarvik/parsing/token_search.h"

#include <algorithm>

#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

void TokenSearcher::build(std::vector<std::pair<std::string_view, FilterMode>> keys) {
  // Sorted keys give the trie in one pass: each key shares its path with the previous one up
  // to their common prefix, and children are added in byte order.
  std::sort(keys.begin(), keys.end());
  keys_.clear();
  keys_.reserve(keys.size());
  root_.fill(0);
  std::size_t total = 1;
  std::size_t longest = 0;
  for (const auto& [key, mode] : keys) {
    keys_.push_back({key.size(), mode});
    total += key.size();
    longest = std::max(longest, key.size());
  }
  nodes_.clear();
  nodes_.reserve(total);
  nodes_.emplace_back();
  // One allocation for the scratch: the last child added to each node, then the path of the
  // previous key (path[i]: the node of its first i + 1 bytes).
  std::vector<std::uint32_t> scratch(total + longest, 0);
  std::uint32_t* const last_child = scratch.data();
  std::uint32_t* const path = scratch.data() + total;
  std::string_view previous;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string_view key = keys[k].first;
    std::size_t shared = 0;
    while (shared < key.size() && shared < previous.size() && key[shared] == previous[shared]) ++shared;
    std::uint32_t node = shared == 0 ? 0 : path[shared - 1];
    for (std::size_t i = shared; i < key.size(); ++i) {
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      Node n;
      n.depth = static_cast<std::uint32_t>(i + 1);
      n.byte = static_cast<unsigned char>(key[i]);
      nodes_.push_back(n);
      if (last_child[node] == 0) {
        nodes_[node].first_child = child;
      } else {
        nodes_[last_child[node]].next_sibling = child;
      }
      last_child[node] = child;
      if (node == 0) root_[n.byte] = child;
      node = child;
      path[i] = node;
    }
    nodes_[node].out_length = static_cast<std::uint32_t>(key.size());
    nodes_[node].out_entry = static_cast<std::uint32_t>(k);
    previous = key;
  }
  // Failure links, outputs and partial flags breadth first, so that a node's failure target
  // is complete before the node. The scratch is reused as the queue.
  std::uint32_t* const queue = scratch.data();
  std::size_t head = 0;
  std::size_t tail = 0;
  for (std::uint32_t c = nodes_[0].first_child; c != 0; c = nodes_[c].next_sibling) queue[tail++] = c;
  while (head < tail) {
    const std::uint32_t v = queue[head++];
    Node& node = nodes_[v];
    if (node.out_length == 0) {
      node.out_length = nodes_[node.fail].out_length;
      node.out_entry = nodes_[node.fail].out_entry;
    }
    bool partial = false;
    for (std::uint32_t c = node.first_child; c != 0; c = nodes_[c].next_sibling) {
      if (!text::is_continuation_byte(static_cast<char>(nodes_[c].byte))) partial = true;
      // The failure target of c: extend v's failure chain by c's byte.
      std::uint32_t f = v == 0 ? 0 : node.fail;
      std::uint32_t target = 0;
      if (v != 0) {
        for (;;) {
          target = f == 0 ? root_[nodes_[c].byte] : step(f, nodes_[c].byte);
          if (target != 0 || f == 0) break;
          f = nodes_[f].fail;
        }
      }
      nodes_[c].fail = target;
      queue[tail++] = c;
    }
    node.partial = partial || nodes_[node.fail].partial;
  }
}

TokenMatch TokenSearcher::search(std::string_view text, TokenScan from) const {
  TokenMatch m;
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t best_start = NONE;
  std::uint32_t best_length = 0;
  std::uint32_t node = from.node;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t q = from.position;
  while (q < n) {
    if (node == 0) {
      // No key in progress: skip the bytes that begin none.
      while (q < n && root_[bytes[q]] == 0) ++q;
      if (q == n) break;
      node = root_[bytes[q]];
    } else {
      const unsigned char b = bytes[q];
      std::uint32_t next = step(node, b);
      while (next == 0 && node != 0) {
        node = nodes_[node].fail;
        next = node == 0 ? root_[b] : step(node, b);
      }
      node = next;
    }
    ++q;
    // q is now the end of the text read; a key that ends here begins at q - its length.
    const Node& at = nodes_[node];
    if (at.out_length != 0) {
      const std::size_t start = q - at.out_length;
      if (start < best_start || (start == best_start && at.out_length > best_length)) {
        best_start = start;
        best_length = at.out_length;
        m.entry = at.out_entry;
      }
    }
    // Once every key in progress begins after the best match, none can beat it.
    if (best_start != NONE && q - at.depth > best_start) break;
  }
  if (best_start != NONE) {
    m.full = true;
    m.position = best_start;
    return m;
  }
  m.scan = {n, node, nodes_[node].depth};
  m.partial = node != 0 && nodes_[node].partial;
  return m;
}

}  // namespace tarvik::parsing
