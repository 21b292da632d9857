// Filter option presets, how options become filter state, and result aggregation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"
#include "tarvik/parsing/types.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

using Tokens = std::map<std::string, FilterMode>;

Tokens tokens_of(const FilterOptions& o) { return Tokens(o.special_tokens.begin(), o.special_tokens.end()); }

TEST(Presets, TokensSwitchesAndComposition) {
  using M = FilterMode;
  const Tokens qnr3_tokens = {
      {"<|START_RESPONSE|>", M::GroundedAnswer}, {"<|END_RESPONSE|>", M::Ignore},
      {"<|START_THINKING|>", M::Reasoning},      {"<|END_THINKING|>", M::GroundedAnswer},
      {"<|START_ACTION|>", M::ToolAction},       {"<|END_ACTION|>", M::Ignore},
  };
  Tokens qnr4_tokens = qnr3_tokens;
  qnr4_tokens["<|START_TEXT|>"] = M::GroundedAnswer;
  qnr4_tokens["<|END_TEXT|>"] = M::Ignore;
  const Tokens rag_tokens = {{"Grounded answer:", M::GroundedAnswer}, {"Answer:", M::Answer}};
  Tokens multi_hop_tokens = rag_tokens;
  multi_hop_tokens.insert({{"Plan:", M::Reasoning},
                           {"Reflection:", M::Reasoning},
                           {"Action:", M::ToolAction},
                           {"Relevant Documents:", M::Ignore},
                           {"Cited Documents:", M::Ignore}});
  const Tokens search_tokens = {{"Search:", M::SearchQuery}, {"|||", M::NextSearchQuery}, {"\n", M::NextSearchQuery}};

  struct Case {
    const char* what;
    FilterOptions options;
    Tokens tokens;
    FilterMode initial_mode;
    bool tool_flags;  // stream_tool_actions, tool_call_id_first and compact_citation_tags
  };
  const FilterOptions d;
  const Case cases[] = {
      {"default options", d, {}, M::PlainText, false},
      {"qnr3", FilterOptions::qnr3(d), qnr3_tokens, M::GroundedAnswer, true},
      {"qnr4", FilterOptions::qnr4(d), qnr4_tokens, M::Reasoning, true},
      {"qnr3 then qnr4: union, later initial mode", FilterOptions::qnr4(FilterOptions::qnr3(d)), qnr4_tokens,
       M::Reasoning, true},
      {"rag", FilterOptions::handle_rag(d), rag_tokens, M::Ignore, false},
      {"rag then multi-hop: seven entries", FilterOptions::handle_multi_hop(FilterOptions::handle_rag(d)),
       multi_hop_tokens, M::Ignore, false},
      {"search query", FilterOptions::handle_search_query(d), search_tokens, M::Ignore, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tokens_of(c.options), c.tokens);
    EXPECT_EQ(c.options.initial_mode, c.initial_mode);
    EXPECT_EQ(c.options.right_trimmed, c.tokens.size() > 0);
    EXPECT_EQ(c.options.stream_tool_actions, c.tool_flags);
    EXPECT_EQ(c.options.tool_call_id_first, c.tool_flags);
    EXPECT_EQ(c.options.compact_citation_tags, c.tool_flags);
    EXPECT_FALSE(c.options.left_trimmed);
    EXPECT_FALSE(c.options.stream_non_grounded_answer);
    EXPECT_FALSE(c.options.stream_processed_params);
  }

  // A later preset gives a shared text its own mode.
  FilterOptions o;
  o.special_tokens["Answer:"] = M::Ignore;
  EXPECT_EQ(FilterOptions::handle_rag(o).special_tokens.at("Answer:"), M::Answer);

  // no_tools removes only the action pair and is harmless where there is none.
  Tokens without_actions = qnr4_tokens;
  without_actions.erase("<|START_ACTION|>");
  without_actions.erase("<|END_ACTION|>");
  EXPECT_EQ(tokens_of(FilterOptions::no_tools(FilterOptions::qnr4(d))), without_actions);
  EXPECT_EQ(tokens_of(FilterOptions::no_tools(d)), Tokens{});
  EXPECT_EQ(FilterOptions::no_tools(FilterOptions::qnr4(d)).initial_mode, M::Reasoning);
}

TEST(NewFilter, CopiesSettingsAndMergesStopsWithTheTokens) {
  FilterOptions o = FilterOptions::qnr3({});
  o.exclusive_stops = {"<|END_RESPONSE|>", "BOTH", ""};
  o.inclusive_stops = {"BOTH", "INC"};
  o.left_trimmed = true;
  o.chunk_size = 4;
  const FilterImpl filter = new_filter(o);
  const FilterState& f = state_of(filter);

  EXPECT_EQ(f.mode, FilterMode::GroundedAnswer);
  EXPECT_TRUE(f.left_trim_armed);
  EXPECT_TRUE(f.right_trim_on);
  EXPECT_TRUE(f.settings.tool_calls.stream);
  EXPECT_TRUE(f.settings.tool_calls.id_first);
  EXPECT_TRUE(f.settings.citations.compact_citation_tags);
  EXPECT_EQ(f.settings.chunk_size, 4u);
  for (int b = 0; b < 256; ++b) {
    const bool expected = b == '<' || b == 'B' || b == 'I';
    EXPECT_EQ(f.settings.tokens.starts_key(static_cast<unsigned char>(b)), expected) << b;
    EXPECT_EQ((f.settings.byte_class[static_cast<std::size_t>(b)] & BYTE_STARTS_KEY) != 0, expected) << b;
  }
  // A stop equal to a token replaces it; a string in both lists ends as an exclusive stop; the
  // empty stop is never found.
  const struct {
    std::string text;
    std::string content;
  } stops[] = {
      {"a<|END_RESPONSE|>b", "a"},
      {"aBOTHb", "a"},
      {"aINCb", "aINC"},
  };
  for (const auto& c : stops) {
    FilterImpl stopping = new_filter(o);
    EXPECT_EQ(stopping.write_text(c.text).content, c.content) << c.text;
    EXPECT_TRUE(stopping.stopped()) << c.text;
  }
  const FilterImpl plain_filter = new_filter({});
  const FilterState& plain = state_of(plain_filter);
  EXPECT_TRUE(plain.settings.tokens.keys().empty());
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(plain.settings.tokens.starts_key(static_cast<unsigned char>(b))) << b;
  EXPECT_EQ(plain.mode, FilterMode::PlainText);
  EXPECT_FALSE(plain.left_trim_armed);
}

// ---- keys chosen to collide ----

// 2^n keys of 16n bytes, valid UTF-8 without NUL, that share one value of libstdc++'s unseeded
// string hash. That hash mixes each 8-byte word w into f(w) = mix(w * M) * M and folds it into
// its state as h = (h ^ f(w)) * M. A word w2 with f(w2) = f(w) ^ 2^63 flips only the state's top
// bit (M is odd), and a second such pair flips it back: so each of n positions takes either of
// two 16-byte blocks and every choice hashes alike, whatever the state before.
std::vector<std::string> keys_colliding_under_the_standard_hash(unsigned n) {
  constexpr std::uint64_t M = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  std::uint64_t m_inverse = M;  // Newton's iteration doubles the correct low bits each time
  for (int i = 0; i < 6; ++i) m_inverse *= 2 - M * m_inverse;
  const auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const auto bytes = [](std::uint64_t w) {
    std::string s(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<char>(w >> (8 * i));
    return s;
  };
  const auto usable = [&](std::uint64_t w) {
    const std::string s = bytes(w);
    return text::is_valid_utf8(s) && s.find('\0') == std::string::npos;
  };
  std::mt19937_64 rng(22);
  std::vector<std::string> first;
  std::vector<std::string> second;
  while (first.size() < n) {
    std::string block[2];
    for (int word = 0; word < 2;) {
      const std::uint64_t w = rng();
      const std::uint64_t twin = mix((mix(w * M) * M ^ (std::uint64_t{1} << 63)) * m_inverse) * m_inverse;
      if (usable(w) && usable(twin)) {
        block[0] += bytes(w);
        block[1] += bytes(twin);
        ++word;
      }
    }
    first.push_back(block[0]);
    second.push_back(block[1]);
  }
  std::vector<std::string> keys;
  for (std::uint64_t choice = 0; choice < (std::uint64_t{1} << n); ++choice) {
    std::string key;
    for (unsigned i = 0; i < n; ++i) key += (choice >> i & 1) ? second[i] : first[i];
    keys.push_back(std::move(key));
  }
  return keys;
}

std::size_t longest_bucket(const TokenTable& table) {
  std::size_t longest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b) longest = std::max(longest, table.bucket_size(b));
  return longest;
}

// Stop lists and special tokens come from requests: keys built offline to share a hash value
// must not share a bucket, or every insertion walks all the keys before it. Under a random
// hash, 4096 keys at a load of at most one leave no bucket near 32 (odds below 10^-30).
TEST(TokenTables, KeysCollidingUnderTheStandardHashSpreadOverBuckets) {
  const std::vector<std::string> keys = keys_colliding_under_the_standard_hash(12);
  ASSERT_EQ(keys.size(), 4096u);
#ifdef __GLIBCXX__
  for (const std::string& key : keys) {
    ASSERT_EQ(std::hash<std::string>{}(key), std::hash<std::string>{}(keys[0])) << "the fixture no longer collides";
  }
#endif
  FilterOptions o;
  for (const std::string& key : keys) o.special_tokens.emplace(key, FilterMode::Ignore);
  EXPECT_LT(longest_bucket(o.special_tokens), 32u);

  // The same keys again as stops replace the tokens, and every stop is still found.
  o.exclusive_stops = keys;
  for (const std::size_t k : {std::size_t{0}, std::size_t{1234}, keys.size() - 1}) {
    FilterImpl filter = new_filter(o);
    EXPECT_EQ(state_of(filter).settings.tokens.keys().size(), keys.size());
    const FilterAggregatedResult r = filter.write_text("before" + keys[k] + "after");
    EXPECT_EQ(r.content, "before") << k;
    EXPECT_TRUE(filter.stopped()) << k;
  }
}

// ---- aggregate ----

FilterOutput text_output(std::string text, bool reasoning = false) {
  FilterOutput o;
  o.text = std::move(text);
  o.is_reasoning = reasoning;
  return o;
}

FilterOutput query_output(std::size_t index, std::string text) {
  FilterOutput o;
  o.search_query_delta = SearchQueryDelta{index, std::move(text)};
  return o;
}

FilterOutput tool_output(std::size_t index, std::string id, std::string name, std::string args,
                         std::optional<FilterToolParameter> param = std::nullopt) {
  FilterOutput o;
  o.tool_call_delta = FilterToolCallDelta{std::move(id), std::move(name), std::move(args), std::move(param), index};
  return o;
}

FilterOutput param_output(std::string name, std::string value) {
  return tool_output(0, "", "", "", FilterToolParameter{std::move(name), std::move(value)});
}

TEST(Aggregate, SingleOutputMovesOver) {
  EXPECT_EQ(aggregate({}), FilterAggregatedResult{});

  FilterAggregatedResult r = aggregate({text_output("Hi")});
  EXPECT_EQ(r.content, "Hi");
  EXPECT_EQ(r.reasoning, std::nullopt);

  r = aggregate({text_output("hm", true)});
  EXPECT_EQ(r.content, std::nullopt);
  EXPECT_EQ(r.reasoning, "hm");

  r = aggregate({query_output(0, "a")});
  EXPECT_EQ(r.content, std::nullopt);
  EXPECT_EQ(r.reasoning, std::nullopt);
  EXPECT_EQ(r.search_queries, (std::vector<SearchQueryDelta>{{0, "a"}}));

  r = aggregate({tool_output(0, "", "search", "")});
  EXPECT_EQ(r.tool_calls, (std::vector<AccumulatedToolCall>{{0, "", "search", "", {}}}));

  // A lone parameter delta carries only itself.
  r = aggregate({param_output("q", "")});
  EXPECT_EQ(r.tool_calls, (std::vector<AccumulatedToolCall>{{0, "", "", "", {{"q", ""}}}}));

  FilterOutput cited = text_output("world");
  cited.citations = {FilterCitation{0, 5, "world", {Source{0, {1}}}, false}};
  r = aggregate({cited});
  EXPECT_EQ(r.citations, cited.citations);
}

TEST(Aggregate, SeveralOutputsMerge) {
  FilterAggregatedResult r = aggregate({text_output("He"), text_output("hm", true), text_output("llo")});
  EXPECT_EQ(r.content, "Hello");
  EXPECT_EQ(r.reasoning, "hm");

  r = aggregate({text_output(""), text_output("")});
  EXPECT_EQ(r, FilterAggregatedResult{});

  r = aggregate({query_output(0, "a"), query_output(0, "b"), query_output(1, "c")});
  EXPECT_EQ(r.search_queries, (std::vector<SearchQueryDelta>{{0, "a"}, {0, "b"}, {1, "c"}}));

  r = aggregate({tool_output(0, "c1", "", ""), tool_output(0, "", "search", ""), tool_output(0, "", "", "{"),
                 tool_output(0, "", "", "}")});
  EXPECT_EQ(r.tool_calls, (std::vector<AccumulatedToolCall>{{0, "c1", "search", "{}", {}}}));

  // Pieces of one parameter join; a name met again after another parameter starts anew.
  r = aggregate({param_output("q", ""), param_output("q", "12"), param_output("q", "3"), param_output("n", "true"),
                 param_output("q", "4")});
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].processed_params,
            (std::vector<FilterToolParameter>{{"q", "123"}, {"n", "true"}, {"q", "4"}}));

  // Calls are listed by index, whatever order their deltas came in.
  r = aggregate({tool_output(1, "b", "", ""), tool_output(0, "a", "", ""), tool_output(1, "", "", "{}")});
  EXPECT_EQ(r.tool_calls,
            (std::vector<AccumulatedToolCall>{{0, "a", "", "", {}}, {1, "b", "", "{}", {}}}));

  FilterOutput first = text_output("a");
  first.citations = {FilterCitation{0, 1, "a", {}, false}};
  FilterOutput second = text_output("b");
  second.citations = {FilterCitation{1, 2, "b", {}, false}};
  r = aggregate({first, second});
  EXPECT_EQ(r.content, "ab");
  EXPECT_EQ(r.citations, (std::vector<FilterCitation>{first.citations[0], second.citations[0]}));
}

}  // namespace
}  // namespace tarvik::parsing
