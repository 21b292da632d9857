// An Aho-Corasick automaton over the special tokens and stop strings, searched for the key
// that begins first rather than the one that ends first. A filter builds its own when it is
// made, so the build keeps to a few allocations.
#include "tarvik/parsing/token_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

namespace {

using Key = std::pair<std::string_view, FilterMode>;

// Up to this many keys are sorted by binary insertion: no buffer to allocate, and no more
// comparisons than a merge sort makes.
constexpr std::size_t FEW_KEYS = 32;
// Above this many nodes the build asks for memory early.
constexpr std::size_t MANY_NODES = 4096;

// How many of the first n bytes of a and b agree.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Sorts keys by text; equal texts keep their order, each going after the equal ones before it.
void sort_keys(std::vector<Key>& keys) {
  if (keys.size() > FEW_KEYS) {
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.first < b.first; });
    return;
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Key key = keys[i];
    std::size_t low = 0;
    std::size_t high = i;
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (key.first < keys[middle].first) {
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
  // The nodes are numbered breadth first, and the children of a node in byte order: level by
  // level, and within a level in the order of the sorted keys. A run of the sorted list
  // shares the node of its common prefix, and the first key of the run makes it.
  sort_keys(keys);
  std::size_t longest = 0;
  for (const auto& entry : keys) longest = std::max(longest, entry.first.size());
  // level[d]: first the number of nodes at depth d (as differences), then the index the next
  // one takes; shared_before[i]: the bytes kept key i shares with the one before it. Few and
  // short keys need no allocation for them.
  const std::size_t scratch_size = longest + 2 + keys.size();
  std::uint32_t local_scratch[128];
  std::unique_ptr<std::uint32_t[]> heap_scratch;
  std::uint32_t* level = local_scratch;
  if (scratch_size > std::size(local_scratch)) {
    heap_scratch = std::make_unique_for_overwrite<std::uint32_t[]>(scratch_size);
    level = heap_scratch.get();
  }
  std::uint32_t* const shared_before = level + longest + 2;
  std::fill(level, level + longest + 2, 0);
  // Of a key given more than once the last copy ends its run of equals and is kept. A kept
  // key makes a node at each depth past the bytes it shares with the last key kept before it
  // (`shared`, which a dropped copy passes on).
  std::size_t kept = 0;
  std::size_t node_count = 1;
  std::size_t shared = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i].first;
    std::size_t shared_next = 0;
    if (i + 1 < keys.size()) {
      const std::string_view next = keys[i + 1].first;
      const std::size_t n = std::min(key.size(), next.size());
      shared_next = common_prefix(key.data(), next.data(), n);
      if (shared_next == key.size() && next.size() == key.size() && !key.empty()) continue;
    }
    if (!key.empty()) {
      node_count += key.size() - shared;
      // Counted as a difference: depths shared + 1 to key.size() gain a node.
      ++level[key.size()];
      --level[shared];
      shared_before[kept] = static_cast<std::uint32_t>(shared);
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
  // The count at depth d is the sum of the differences from d up, which is minus the sum of
  // those below d, all of them summing to nothing (as many key ends as key starts).
  std::uint32_t below = level[0];
  for (std::uint32_t d = 1, first = 1; d <= longest + 1; ++d) {
    const std::uint32_t here = level[d];
    level[d] = first;
    first -= below;
    below += here;
  }

  auto storage =
      std::make_unique_for_overwrite<std::byte[]>(kept * sizeof(TokenKey) + FIXED + node_count * (sizeof(Node) + 1));
  auto* const out_keys = reinterpret_cast<TokenKey*>(storage.get());
  auto* const root = reinterpret_cast<std::uint16_t*>(storage.get() + kept * sizeof(TokenKey));
  // Nodes, like the other objects here, begin to live with the storage (they are plain
  // records), and get their fields in the passes below.
  auto* const nodes = reinterpret_cast<Node*>(root + NO_ROOT.size());
  auto* const bytes = reinterpret_cast<unsigned char*>(nodes + node_count);
  std::memset(root, 0, FIXED);
  new (nodes) Node{1, 0, 0, 0, static_cast<std::uint16_t>(longest > 0 ? level[2] - 1 : 0), false};
  bytes[0] = 0;

  // The trie: each key makes its nodes past the shared bytes, each the first child of the one
  // before, and adds the first of them to the children of the node it shares. `partial`
  // here: some child's byte begins a character; out: the key that ends here, if one does.
  for (std::uint32_t i = 0; i < kept; ++i) {
    const std::string_view key = keys[i].first;
    new (out_keys + i) TokenKey{key.size(), keys[i].second};
    const auto* const text = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t size = key.size();
    const std::size_t from = shared_before[i];
    if (from == 0) {
      root[text[0]] = static_cast<std::uint16_t>(level[1]);
    } else {
      Node& parent = nodes[level[from] - 1];
      ++parent.child_count;
      parent.partial = parent.partial || !text::is_continuation_byte(static_cast<char>(text[from]));
    }
    // Node `at` is the one at depth d; the next one on the key is its first child. The
    // failure links are set later, the root's children's here.
    std::uint32_t at = level[from + 1];
    if (from == 0) nodes[at].fail = 0;
    for (std::size_t d = from + 1; d < size; ++d) {
      level[d] = at + 1;
      const std::uint32_t child = level[d + 1];
      Node& node = nodes[at];
      node.first_child = child;
      node.depth = static_cast<std::uint32_t>(d);
      node.out = 0;
      node.child_count = 1;
      node.partial = !text::is_continuation_byte(static_cast<char>(text[d]));
      bytes[at] = text[d - 1];
      at = child;
    }
    level[size] = at + 1;
    Node& last = nodes[at];
    last.first_child = level[size + 1];
    last.depth = static_cast<std::uint32_t>(size);
    last.out = i + 1;
    last.child_count = 0;
    last.partial = false;
    bytes[at] = text[size - 1];
  }
  if (node_count > MANY_NODES) {
    link<true>(nodes, bytes, root, static_cast<std::uint32_t>(node_count));
  } else {
    link<false>(nodes, bytes, root, static_cast<std::uint32_t>(node_count));
  }
  storage_ = std::move(storage);
  keys_ = out_keys;
  key_count_ = kept;
  root_ = root;
  nodes_ = nodes;
  bytes_ = bytes;
}

template <bool MANY>
void TokenSearcher::link(Node* nodes, const unsigned char* bytes, const std::uint16_t* root, std::uint32_t count) {
  // In index order, which is breadth first, a node takes what its failure target (shallower,
  // so done already) adds to it, and gives its children theirs. The children of the root keep
  // the root as their target.
  // The failure target of a node lies anywhere in the shallower levels, and so do the nodes
  // searched from it: for a large key set nearly every node would wait for memory twice in
  // turn. Asking early for those of the nodes a little ahead (whose targets are set already,
  // their parents being done) overlaps the waits. A small automaton stays in cache.
  constexpr std::uint32_t AHEAD = 16;
  // Nodes below `linked` have their failure targets: at first the root and its children.
  std::uint32_t linked = 1 + nodes[0].child_count;
  for (std::uint32_t v = 1; v < count; ++v) {
    if constexpr (MANY) {
      if (v + AHEAD < linked) __builtin_prefetch(&nodes[nodes[v + AHEAD].fail]);
      if (v + AHEAD / 2 < linked) __builtin_prefetch(&bytes[nodes[nodes[v + AHEAD / 2].fail].first_child]);
    }
    Node& node = nodes[v];
    const std::uint32_t fail = node.fail;
    // The longest key that ends the node's text is its own, else the one that ends its
    // target's; the root adds nothing.
    if (fail != 0) {
      const Node& target = nodes[fail];
      if (node.out == 0) node.out = target.out;
      node.partial = node.partial || target.partial;
    }
    std::uint32_t c = node.first_child;
    const std::uint32_t end = c + node.child_count;
    if constexpr (MANY) linked = std::max(linked, end);
    // A node of one child, as most are, has the same step written out apart: the compiler
    // then inlines it, which saves about a fifth of the cost of making a filter.
    if (end == c + 1) {
      nodes[c].fail = follow(nodes, bytes, root, fail, bytes[c]);
      continue;
    }
    for (; c < end; ++c) {
      nodes[c].fail = follow(nodes, bytes, root, fail, bytes[c]);
    }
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
