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
  // Sorted keys give the trie level by level: the keys below a node are a run of the sorted
  // list, and that run splits by the next byte into the runs of its children, in byte order.
  std::sort(keys.begin(), keys.end());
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
  // Each level below reads one byte of every key still in play; with the keys copied side by
  // side in sorted order those reads go forward through memory instead of jumping between
  // the caller's strings.
  std::string pool;
  pool.reserve(total);
  for (auto& entry : keys) {
    const std::size_t at = pool.size();
    pool += entry.first;
    entry.first = std::string_view(pool).substr(at, entry.first.size());
  }
  nodes_.clear();
  nodes_.reserve(node_count);
  nodes_.emplace_back();
  bytes_.clear();
  bytes_.reserve(node_count);
  bytes_.push_back(0);

  // The nodes of one depth, in index order, each with its run of keys [begin, end).
  struct Run {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t node;
  };
  std::vector<Run> level{{0, static_cast<std::uint32_t>(keys.size()), 0}};
  std::vector<Run> next;
  for (std::size_t depth = 0; !level.empty(); ++depth) {
    next.clear();
    for (Run run : level) {
      // A key that ends here sorts before the longer keys of its run.
      while (run.begin < run.end && keys[run.begin].first.size() == depth) {
        nodes_[run.node].out = run.begin + 1;
        ++run.begin;
      }
      const auto first = static_cast<std::uint32_t>(nodes_.size());
      for (std::uint32_t i = run.begin; i < run.end;) {
        const char b = keys[i].first[depth];
        std::uint32_t j = i + 1;
        while (j < run.end && keys[j].first[depth] == b) ++j;
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        Node n;
        n.depth = static_cast<std::uint32_t>(depth + 1);
        nodes_.push_back(n);
        bytes_.push_back(static_cast<unsigned char>(b));
        if (run.node == 0) root_[static_cast<unsigned char>(b)] = child;
        next.push_back({i, j, child});
        i = j;
      }
      nodes_[run.node].first_child = first;
      nodes_[run.node].child_count = static_cast<std::uint16_t>(nodes_.size() - first);
    }
    level.swap(next);
  }

  // Failure links, outputs and partial flags in index order, which is breadth first, so that
  // a node's failure target is complete before the node. Following failure links from a
  // parent's target costs, along any one key, no more steps than the key has bytes.
  //
  // The failure target of a node lies anywhere in the shallower levels, and so do the
  // children searched from it: for a large key set nearly every node would wait for memory
  // twice in turn. Asking early for those of the nodes a little ahead (whose targets are set
  // already, their parents being on an earlier level) overlaps the waits.
  constexpr std::uint32_t AHEAD = 16;
  const auto size = static_cast<std::uint32_t>(nodes_.size());
  for (std::uint32_t v = 0; v < size; ++v) {
    if (v + AHEAD < size) __builtin_prefetch(&nodes_[nodes_[v + AHEAD].fail]);
    if (v + AHEAD / 2 < size) __builtin_prefetch(&bytes_[nodes_[nodes_[v + AHEAD / 2].fail].first_child]);
    Node& node = nodes_[v];
    if (node.out == 0) node.out = nodes_[node.fail].out;
    bool partial = false;
    for (std::uint32_t c = node.first_child; c < node.first_child + node.child_count; ++c) {
      const unsigned char b = bytes_[c];
      if (!text::is_continuation_byte(static_cast<char>(b))) partial = true;
      std::uint32_t target = 0;
      if (v != 0) {
        for (std::uint32_t f = node.fail;; f = nodes_[f].fail) {
          target = f == 0 ? root_[b] : step(f, b);
          if (target != 0 || f == 0) break;
        }
      }
      nodes_[c].fail = target;
    }
    // The root stays unflagged: it is every failure chain's end, and no text at all is no prefix.
    if (v != 0) node.partial = partial || nodes_[node.fail].partial;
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
