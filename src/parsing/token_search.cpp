// An Aho-Corasick automaton over the special tokens and stop strings, searched for the key
// that begins first rather than the one that ends first. A filter builds its own when it is
// made, so the build keeps to a few allocations.
#include "tarvik/parsing/token_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

namespace {

using Key = std::pair<std::string_view, FilterMode>;

// Up to this many keys are sorted by binary insertion: no buffer to allocate, no calls, and
// no more comparisons than a merge sort makes.
constexpr std::size_t FEW_KEYS = 32;
// Above this many nodes the keys are copied side by side, and the build asks for memory early.
constexpr std::size_t MANY_NODES = 4096;

// How many of the first n bytes of a and b agree, compared a word at a time.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const std::uint64_t d = x ^ y;
      return i + static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(d)
                                                                                      : std::countl_zero(d)) /
                     8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The order of std::string_view (bytes compared as unsigned).
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t k = common_prefix(a.data(), b.data(), n);
  return k == n ? a.size() < b.size() : static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
}

// Sorts keys by text; equal texts keep their order, each going after the equal ones before it.
void sort_keys(std::vector<Key>& keys) {
  if (keys.size() > FEW_KEYS) {
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return key_less(a.first, b.first); });
    return;
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Key key = keys[i];
    std::size_t low = 0;
    std::size_t high = i;
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (key_less(key.first, keys[middle].first)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    for (std::size_t j = i; j > low; --j) keys[j] = keys[j - 1];
    keys[low] = key;
  }
}

}  // namespace

void TokenSearcher::build(std::vector<Key> keys) {
  // Sorted keys give the trie in breadth-first order: the keys below a node are a run of the
  // sorted list, and that run splits by the next byte into the runs of its children, in byte
  // order. Of a key given more than once the last copy ends its run and is kept.
  sort_keys(keys);
  // One node per byte of a key that no earlier kept key shares as a prefix. `shared`: the
  // bytes key i shares with the last key kept before it, which a dropped copy passes on.
  std::size_t kept = 0;
  std::size_t node_count = 1;
  std::size_t total = 0;
  std::size_t shared = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i].first;
    std::size_t shared_next = 0;
    if (i + 1 < keys.size()) {
      const std::string_view next = keys[i + 1].first;
      shared_next = common_prefix(key.data(), next.data(), std::min(key.size(), next.size()));
      if (shared_next == key.size() && next.size() == key.size() && !key.empty()) continue;
    }
    if (!key.empty()) {
      node_count += key.size() - shared;
      total += key.size();
      keys[kept++] = keys[i];
    }
    shared = shared_next;
  }
  keys.resize(kept);
  // Node indices are 32 bits: an automaton of more nodes than that (over 80 GB) is out of memory.
  constexpr std::size_t FIXED = sizeof(NO_ROOT);
  if (node_count > UINT32_MAX || node_count > (SIZE_MAX - FIXED - kept * sizeof(TokenKey)) / (sizeof(Node) + 1)) {
    throw std::bad_alloc();
  }
  const bool many = node_count > MANY_NODES;
  // Each node reads one byte of every key of its run; with the keys copied side by side in
  // sorted order those reads go forward through memory instead of jumping between the
  // caller's strings. A few keys stay in cache where they are.
  std::string pool;
  if (many) {
    pool.reserve(total);
    for (auto& entry : keys) {
      const std::size_t at = pool.size();
      pool += entry.first;
      entry.first = std::string_view(pool).substr(at, entry.first.size());
    }
  }
  auto storage =
      std::make_unique_for_overwrite<std::byte[]>(kept * sizeof(TokenKey) + FIXED + node_count * (sizeof(Node) + 1));
  auto* const out_keys = reinterpret_cast<TokenKey*>(storage.get());
  auto* const root = reinterpret_cast<std::uint16_t*>(storage.get() + kept * sizeof(TokenKey));
  auto* const nodes = reinterpret_cast<Node*>(root + NO_ROOT.size());
  auto* const bytes = reinterpret_cast<unsigned char*>(nodes + node_count);
  for (std::size_t i = 0; i < kept; ++i) new (out_keys + i) TokenKey{keys[i].first.size(), keys[i].second};
  const Key* const run = keys.data();

  // The root's children are the runs of the keys' first bytes.
  std::memset(root, 0, FIXED);
  std::uint32_t made = 1;
  for (std::uint32_t i = 0; i < kept;) {
    const auto b = static_cast<unsigned char>(run[i].first[0]);
    std::uint32_t j = i + 1;
    while (j < kept && static_cast<unsigned char>(run[j].first[0]) == b) ++j;
    root[b] = static_cast<std::uint16_t>(made);
    new (nodes + made) Node{j, 0, 1, i, 0, false};
    bytes[made] = b;
    ++made;
    i = j;
  }
  new (nodes) Node{1, 0, 0, 0, static_cast<std::uint16_t>(made - 1), false};
  bytes[0] = 0;
  if (many) {
    expand<true>(run, nodes, bytes, root, made);
  } else {
    expand<false>(run, nodes, bytes, root, made);
  }
  storage_ = std::move(storage);
  keys_ = out_keys;
  key_count_ = kept;
  root_ = root;
  nodes_ = nodes;
  bytes_ = bytes;
}

template <bool MANY>
void TokenSearcher::expand(const Key* run, Node* nodes, unsigned char* bytes, const std::uint16_t* root,
                           std::uint32_t made) {
  // The nodes below the root are made and then expanded in index order, which is breadth
  // first. Until a node is expanded, its first_child and out fields hold its run of keys
  // [out, first_child), and its child_count and partial are unset: no step and no failure
  // link reads a node that is not yet expanded, since the failure target of a node, and so
  // every node on its chain, is shallower than the node.
  // The failure target of a child lies anywhere in the shallower levels, and so do the nodes
  // searched from it: for a large key set nearly every node would wait for memory twice in
  // turn. Asking early for those of the nodes a little ahead (whose targets are set already,
  // their parents being expanded) overlaps the waits. A small automaton stays in cache.
  constexpr std::uint32_t AHEAD = 16;
  for (std::uint32_t v = 1; v < made; ++v) {
    if constexpr (MANY) {
      if (v + AHEAD < made) __builtin_prefetch(&nodes[nodes[v + AHEAD].fail]);
      if (v + AHEAD / 2 < made) __builtin_prefetch(&bytes[nodes[nodes[v + AHEAD / 2].fail].first_child]);
    }
    Node& node = nodes[v];
    const std::uint32_t depth = node.depth;
    const std::uint32_t fail = node.fail;
    std::uint32_t i = node.out;
    const std::uint32_t end = node.first_child;
    // A key that ends here sorts first in its run; else the longest key that ends the node's
    // text is the one that ends its failure target's.
    std::uint32_t out = nodes[fail].out;
    bool partial = nodes[fail].partial;
    if (run[i].first.size() == depth) out = ++i;
    node.out = out;
    node.first_child = made;
    const std::uint32_t first = made;
    // Below the point where the keys part, each node has one child: the run is one key.
    if (i + 1 == end) {
      const auto b = static_cast<unsigned char>(run[i].first[depth]);
      Node& child = *new (nodes + made) Node;
      child.first_child = end;
      child.fail = follow(nodes, bytes, root, fail, b);
      child.depth = depth + 1;
      child.out = i;
      bytes[made] = b;
      ++made;
      node.child_count = 1;
      node.partial = partial || !text::is_continuation_byte(static_cast<char>(b));
      continue;
    }
    while (i < end) {
      const auto b = static_cast<unsigned char>(run[i].first[depth]);
      std::uint32_t j = i + 1;
      while (j < end && static_cast<unsigned char>(run[j].first[depth]) == b) ++j;
      partial |= !text::is_continuation_byte(static_cast<char>(b));
      Node& child = *new (nodes + made) Node;
      child.first_child = j;
      child.fail = follow(nodes, bytes, root, fail, b);
      child.depth = depth + 1;
      child.out = i;
      bytes[made] = b;
      ++made;
      i = j;
    }
    node.child_count = static_cast<std::uint16_t>(made - first);
    node.partial = partial;
  }
}

std::uint32_t TokenSearcher::step_wide(const Node& n, const unsigned char* bytes, unsigned char b) {
  const unsigned char* first = bytes + n.first_child;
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
