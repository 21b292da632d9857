// An Aho-Corasick automaton over the special tokens and stop strings, searched for the key
// that begins first rather than the one that ends first. A filter builds its own when it is
// made, so the build keeps to a few allocations.
#include "tarvik/parsing/token_search.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

void TokenSearcher::build(std::vector<std::pair<std::string_view, FilterMode>> keys) {
  // Sorted keys give the trie in breadth-first order: the keys below a node are a run of the
  // sorted list, and that run splits by the next byte into the runs of its children, in byte
  // order. The sort is stable, so of a key given more than once the last copy ends its run.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].first.empty() || (i + 1 < keys.size() && keys[i + 1].first == keys[i].first)) continue;
    keys[kept++] = keys[i];
  }
  keys.resize(kept);
  keys_.clear();
  keys_.reserve(keys.size());
  root_.fill(0);
  // One node per byte of a key that no earlier key in the order shares as a prefix.
  std::size_t node_count = 1;
  std::size_t total = 0;
  std::string_view previous;
  for (const auto& [key, mode] : keys) {
    keys_.push_back({key.size(), mode});
    const std::size_t limit = std::min(key.size(), previous.size());
    std::size_t shared = 0;
    while (shared < limit && key[shared] == previous[shared]) ++shared;
    node_count += key.size() - shared;
    total += key.size();
    previous = key;
  }
  // Node indices are 32 bits: an automaton of more nodes than that (over 80 GB) is out of memory.
  if (node_count > UINT32_MAX) throw std::bad_alloc();
  // Each node reads one byte of every key of its run; with the keys copied side by side in
  // sorted order those reads go forward through memory instead of jumping between the
  // caller's strings.
  std::string pool;
  pool.reserve(total);
  for (auto& entry : keys) {
    const std::size_t at = pool.size();
    pool += entry.first;
    entry.first = std::string_view(pool).substr(at, entry.first.size());
  }
  nodes_.assign(node_count, Node{});
  bytes_.assign(node_count, 0);

  // Nodes are made and then expanded in index order, which is breadth first. Until a node is
  // expanded, its first_child and out fields hold its run of keys [out, first_child): no step
  // and no failure link reads a node that is not yet expanded, since the failure target of a
  // node, and so every node on its chain, is shallower than the node.
  nodes_[0].first_child = static_cast<std::uint32_t>(keys.size());
  std::uint32_t made = 1;
  // The failure target of a child lies anywhere in the shallower levels, and so do the nodes
  // searched from it: for a large key set nearly every node would wait for memory twice in
  // turn. Asking early for those of the nodes a little ahead (whose targets are set already,
  // their parents being expanded) overlaps the waits. A small automaton stays in cache.
  constexpr std::uint32_t AHEAD = 16;
  const bool prefetch = node_count > 4096;
  for (std::uint32_t v = 0; v < made; ++v) {
    if (prefetch) {
      if (v + AHEAD < made) __builtin_prefetch(&nodes_[nodes_[v + AHEAD].fail]);
      if (v + AHEAD / 2 < made) __builtin_prefetch(&bytes_[nodes_[nodes_[v + AHEAD / 2].fail].first_child]);
    }
    Node& node = nodes_[v];
    const std::uint32_t depth = node.depth;
    const std::uint32_t fail = node.fail;
    std::uint32_t begin = node.out;
    const std::uint32_t end = node.first_child;
    // A key that ends here sorts first in its run; else the longest key that ends the node's
    // text is the one that ends its failure target's.
    node.out = nodes_[fail].out;
    if (begin < end && keys[begin].first.size() == depth) node.out = ++begin;
    node.first_child = made;
    bool partial = false;
    for (std::uint32_t i = begin; i < end;) {
      const auto b = static_cast<unsigned char>(keys[i].first[depth]);
      std::uint32_t j = i + 1;
      while (j < end && static_cast<unsigned char>(keys[j].first[depth]) == b) ++j;
      partial |= !text::is_continuation_byte(static_cast<char>(b));
      // Following failure links from the parent's target costs, along any one key, no more
      // steps than the key has bytes.
      std::uint32_t target = 0;
      if (v == 0) {
        root_[b] = made;
      } else {
        for (std::uint32_t f = fail;; f = nodes_[f].fail) {
          target = f == 0 ? root_[b] : step(f, b);
          if (target != 0 || f == 0) break;
        }
      }
      Node& child = nodes_[made];
      child.depth = depth + 1;
      child.fail = target;
      child.out = i;
      child.first_child = j;
      bytes_[made] = b;
      ++made;
      i = j;
    }
    node.child_count = static_cast<std::uint16_t>(made - node.first_child);
    // The root stays unflagged: it is every failure chain's end, and no text at all is no prefix.
    if (v != 0) node.partial = partial || nodes_[fail].partial;
  }
}

std::uint32_t TokenSearcher::step_wide(const Node& n, unsigned char b) const {
  const unsigned char* first = bytes_.data() + n.first_child;
  const unsigned char* last = first + n.child_count;
  const unsigned char* at = std::lower_bound(first, last, b);
  return at != last && *at == b ? n.first_child + static_cast<std::uint32_t>(at - first) : 0;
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
    if (at.out != 0) {
      const auto length = static_cast<std::uint32_t>(keys_[at.out - 1].length);
      const std::size_t start = q - length;
      if (start < best_start || (start == best_start && length > best_length)) {
        best_start = start;
        best_length = length;
        m.entry = at.out - 1;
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
