// An Aho-Corasick automaton over the special tokens and stop strings, searched for the key
// that begins first rather than the one that ends first.
#include "parsing/token_search.h"

#include <algorithm>
#include <deque>

#include "text/utf8.h"

namespace tarvik::parsing {

void TokenSearcher::build(std::vector<std::pair<std::string, FilterMode>> keys) {
  keys_ = std::move(keys);
  root_.fill(0);
  // A trie first, each node's children as a list of (byte, node).
  std::vector<std::uint32_t> depth{0};
  std::vector<std::uint32_t> key_at{0};  // entry + 1 of the key that ends at a node
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    std::uint32_t node = 0;
    for (const char c : keys_[k].first) {
      const auto b = static_cast<unsigned char>(c);
      std::uint32_t next = 0;
      for (const auto& [cb, cn] : children[node]) {
        if (cb == b) next = cn;
      }
      if (next == 0) {
        next = static_cast<std::uint32_t>(depth.size());
        children[node].emplace_back(b, next);
        children.emplace_back();
        depth.push_back(depth[node] + 1);
        key_at.push_back(0);
      }
      node = next;
    }
    key_at[node] = static_cast<std::uint32_t>(k + 1);
  }
  const std::size_t n = depth.size();
  depth_ = std::move(depth);
  first_child_.assign(n, 0);
  child_count_.assign(n, 0);
  child_byte_.clear();
  child_node_.clear();
  for (std::size_t v = 0; v < n; ++v) {
    auto& list = children[v];
    std::sort(list.begin(), list.end());
    first_child_[v] = static_cast<std::uint32_t>(child_byte_.size());
    child_count_[v] = static_cast<std::uint16_t>(list.size());
    for (const auto& [b, c] : list) {
      child_byte_.push_back(b);
      child_node_.push_back(c);
      if (v == 0) root_[b] = c;
    }
  }
  // Failure links, outputs and partial flags breadth first, so a node's failure target is
  // complete before the node.
  fail_.assign(n, 0);
  out_length_.assign(n, 0);
  out_entry_.assign(n, 0);
  partial_.assign(n, false);
  std::deque<std::uint32_t> queue;
  for (const auto& [b, c] : children[0]) queue.push_back(c);
  while (!queue.empty()) {
    const std::uint32_t v = queue.front();
    queue.pop_front();
    if (key_at[v] != 0) {
      out_length_[v] = depth_[v];
      out_entry_[v] = key_at[v] - 1;
    } else {
      out_length_[v] = out_length_[fail_[v]];
      out_entry_[v] = out_entry_[fail_[v]];
    }
    bool partial = false;
    for (const auto& [b, c] : children[v]) {
      if (!text::is_continuation_byte(static_cast<char>(b))) partial = true;
    }
    partial_[v] = partial || partial_[fail_[v]];
    for (const auto& [b, c] : children[v]) {
      // The longest proper suffix of c's text that is a node: extend v's failure chain by b.
      std::uint32_t f = fail_[v];
      for (;;) {
        const std::uint32_t next = f == 0 ? root_[b] : step(f, b);
        if (next != 0 || f == 0) {
          fail_[c] = next;
          break;
        }
        f = fail_[f];
      }
      queue.push_back(c);
    }
  }
}

// The child of `node` by byte `b`, or 0.
std::uint32_t TokenSearcher::step(std::uint32_t node, unsigned char b) const {
  const std::uint32_t first = first_child_[node];
  const std::uint32_t end = first + child_count_[node];
  for (std::uint32_t i = first; i < end; ++i) {
    if (child_byte_[i] == b) return child_node_[i];
  }
  return 0;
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
        node = fail_[node];
        next = node == 0 ? root_[b] : step(node, b);
      }
      node = next;
    }
    ++q;
    // q is now the end of the text read; a key that ends here begins at q - its length.
    if (out_length_[node] != 0) {
      const std::size_t start = q - out_length_[node];
      if (start < best_start || (start == best_start && out_length_[node] > best_length)) {
        best_start = start;
        best_length = out_length_[node];
        m.entry = out_entry_[node];
      }
    }
    // Once every key in progress begins after the best match, none can beat it.
    if (best_start != NONE && q - depth_[node] > best_start) break;
  }
  if (best_start != NONE) {
    m.full = true;
    m.position = best_start;
    return m;
  }
  m.scan = {n, node, depth_[node]};
  m.partial = node != 0 && partial_[node];
  return m;
}

}  // namespace tarvik::parsing
