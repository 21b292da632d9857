// The automaton that finds special tokens and stop strings, checked against a direct search:
// the key that begins first (the longest at one position), else whether the text ends with
// a proper prefix of a key cut on the key's character boundary; and resuming a search where
// an earlier one stopped gives what a search of the whole text gives.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarvik/parsing/token_search.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

using Keys = std::vector<std::pair<std::string, FilterMode>>;

std::vector<std::pair<std::string_view, FilterMode>> views(const Keys& keys) {
  return {keys.begin(), keys.end()};
}

struct Direct {
  bool full = false;
  bool partial = false;
  std::size_t position = 0;
  std::string key;
};

Direct direct_search(const Keys& keys, std::string_view text) {
  Direct d;
  for (std::size_t i = 0; i < text.size() && !d.full; ++i) {
    for (const auto& [key, mode] : keys) {
      if (text.compare(i, key.size(), key) == 0 && (!d.full || key.size() > d.key.size())) {
        d.full = true;
        d.position = i;
        d.key = key;
      }
    }
  }
  if (d.full) return d;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    for (const auto& [key, mode] : keys) {
      if (key.size() > rest.size() && key.compare(0, rest.size(), rest) == 0 &&
          !text::is_continuation_byte(key[rest.size()])) {
        d.partial = true;
      }
    }
  }
  return d;
}

TEST(TokenSearch, AgreesWithADirectSearch) {
  // Many keys over a few letters: nodes with many children and long failure chains.
  Keys many;
  {
    std::mt19937 keys_rng(7);
    const std::string letters = "abSTOPEND<|";
    std::set<std::string> seen;
    while (many.size() < 300) {
      std::string key;
      for (std::size_t n = 2 + keys_rng() % 6; n > 0; --n) key += letters[keys_rng() % letters.size()];
      if (seen.insert(key).second) many.emplace_back(key, many.size() % 2 ? FilterMode::Ignore : FilterMode::ExclusiveStop);
    }
  }
  const std::vector<Keys> key_sets = {
      many,
      {{"<|START_TEXT|>", FilterMode::GroundedAnswer}, {"<|END_TEXT|>", FilterMode::Ignore},
       {"<|END", FilterMode::InclusiveStop}, {"STOP", FilterMode::ExclusiveStop}},
      {{"Grounded answer:", FilterMode::GroundedAnswer}, {"Answer:", FilterMode::Answer},
       {"|||", FilterMode::NextSearchQuery}, {"\n", FilterMode::NextSearchQuery}},
      // Keys inside keys, keys sharing suffixes, a key in a key's failure chain only.
      {{"abab", FilterMode::Ignore}, {"ba", FilterMode::PlainText}, {"b", FilterMode::ToolAction},
       {"aab", FilterMode::Reasoning}, {"abc", FilterMode::Answer}},
      {{"\xC2\xAB" "A\xC2\xBB", FilterMode::Ignore}, {"\xC2\xA0", FilterMode::PlainText}, {"A", FilterMode::Answer}},
  };
  const std::string alphabet = "ab<|STOPENDX_\n\xC2\xAB\xBB\xA0" "A";
  std::mt19937 rng(2024);
  for (const Keys& keys : key_sets) {
    TokenSearcher searcher;
    searcher.build(views(keys));
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      for (std::size_t n = rng() % 24; n > 0; --n) {
        if (rng() % 6 == 0) {
          text += keys[rng() % keys.size()].first;
        } else {
          text += alphabet[rng() % alphabet.size()];
        }
      }
      const Direct want = direct_search(keys, text);
      const TokenMatch got = searcher.search(text, {});
      ASSERT_EQ(got.full, want.full) << text;
      if (want.full) {
        EXPECT_EQ(got.position, want.position) << text;
        EXPECT_EQ(text.substr(got.position, searcher.keys()[got.entry].length), want.key) << text;
        continue;
      }
      ASSERT_EQ(got.partial, want.partial) << text;
      // Resuming from any earlier stopping point of a prefix gives the same answer.
      const std::size_t cut = text.empty() ? 0 : rng() % text.size();
      const TokenMatch front = searcher.search(std::string_view(text).substr(0, cut), {});
      ASSERT_FALSE(front.full) << text;
      const TokenMatch resumed = searcher.search(text, front.scan);
      EXPECT_EQ(resumed.full, got.full) << text;
      EXPECT_EQ(resumed.partial, got.partial) << text;
      EXPECT_EQ(resumed.scan.position - resumed.scan.depth, got.scan.position - got.scan.depth) << text;
    }
  }
}

TEST(TokenSearch, AKeyGivenMoreThanOnceCountsWithItsLastMode) {
  // Few keys, and more than the few sorted without a buffer: copies apart and side by side,
  // empty keys among them, keys that begin other keys.
  Keys many;
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 12; ++k) {
      many.emplace_back(std::string(k % 3 + 1, 'x') + std::to_string(k), static_cast<FilterMode>((round + k) % 9));
    }
    many.emplace_back("", FilterMode::Ignore);
  }
  const std::vector<Keys> key_sets = {
      {{"<|END|>", FilterMode::Ignore}, {"", FilterMode::PlainText}, {"<|END", FilterMode::InclusiveStop},
       {"<|END|>", FilterMode::ExclusiveStop}, {"ab", FilterMode::Answer}, {"<|END", FilterMode::ToolAction},
       {"ab", FilterMode::Reasoning}, {"a", FilterMode::Ignore}, {"ab", FilterMode::Reasoning}},
      many,
  };
  for (const Keys& keys : key_sets) {
    std::map<std::string, FilterMode> last;
    for (const auto& [key, mode] : keys) {
      if (!key.empty()) last[key] = mode;
    }
    TokenSearcher searcher;
    searcher.build(views(keys));
    EXPECT_EQ(searcher.keys().size(), last.size());
    for (const auto& [key, mode] : last) {
      const TokenMatch m = searcher.search(key, {});
      ASSERT_TRUE(m.full) << key;
      EXPECT_EQ(m.position, 0u) << key;
      EXPECT_EQ(searcher.keys()[m.entry].length, key.size()) << key;
      EXPECT_EQ(searcher.keys()[m.entry].mode, mode) << key;
    }
  }
}

TEST(TokenSearch, ResumedSearchFindsAKeyBegunBeforeTheStop) {
  TokenSearcher searcher;
  const Keys keys = {{std::string(6399, 'a') + "b", FilterMode::ExclusiveStop}, {"ab", FilterMode::Ignore}};
  searcher.build(views(keys));
  std::string text;
  TokenScan scan;
  for (int i = 0; i < 4000; ++i) {
    text += "aa";
    const TokenMatch m = searcher.search(text, scan);
    ASSERT_FALSE(m.full);
    ASSERT_TRUE(m.partial);
    scan = m.scan;
  }
  text += "b";
  const TokenMatch m = searcher.search(text, scan);
  ASSERT_TRUE(m.full);
  EXPECT_EQ(m.position, text.size() - 6400) << "the long key begins first";
}

}  // namespace
}  // namespace tarvik::parsing
