// Randomised streams over every preset and switch: whatever the cuts, the filter emits valid
// UTF-8, citation spans match their text, the shortcuts give what the general path gives, and
// nothing crashes (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tarvik/log/capture.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

// Picks one of five presets, or none when the draw is 5, then sets each switch at random;
// chunk_size falls in 0..3. In about one round in three "STOP" becomes an exclusive stop, and in
// about one in three "<|END" and the empty string become inclusive stops. "<|END" is a prefix of
// several of the fragments' tokens.
FilterOptions random_options(std::mt19937& rng) {
  FilterOptions o;
  switch (rng() % 6) {
    case 0: o = FilterOptions::qnr3(o); break;
    case 1: o = FilterOptions::qnr4(o); break;
    case 2: o = FilterOptions::handle_rag(o); break;
    case 3: o = FilterOptions::handle_multi_hop(o); break;
    case 4: o = FilterOptions::handle_search_query(o); break;
    default: break;
  }
  o.compact_citation_tags = rng() % 2 == 0;
  o.stream_non_grounded_answer = rng() % 2 == 0;
  o.stream_tool_actions = rng() % 2 == 0;
  o.left_trimmed = rng() % 2 == 0;
  o.right_trimmed = rng() % 2 == 0;
  o.chunk_size = rng() % 4;
  if (rng() % 3 == 0) o.exclusive_stops = {"STOP"};
  if (rng() % 3 == 0) o.inclusive_stops = {"<|END", ""};
  return o;
}

// Checks one aggregated result: content and reasoning (when present), every search query and every
// citation text must be valid UTF-8. Each citation's span must equal its count of characters, not
// bytes. For example, a citation of "é" is two bytes but spans one index. The ASSERTs return only
// from check, so the round goes on after a failure, but the test is still marked failed.
void check(const FilterAggregatedResult& r, const std::string& text) {
  for (const auto* field : {&r.content, &r.reasoning}) {
    if (*field) {
      ASSERT_TRUE(text::is_valid_utf8(**field)) << "text: " << text;
    }
  }
  for (const SearchQueryDelta& q : r.search_queries) ASSERT_TRUE(text::is_valid_utf8(q.text)) << "text: " << text;
  for (const FilterCitation& c : r.citations) {
    ASSERT_TRUE(text::is_valid_utf8(c.text)) << "text: " << text;
    ASSERT_EQ(c.end_index - c.start_index, text::count_chars(c.text)) << "text: " << text;
  }
}

TEST(Invariants, RandomStreams) {
  const std::vector<std::string> fragments = {
      "a", " ", "\n", "<", ">", ":", ",", "[", "]", "0", "1", "|||", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xE3\x80\x80", "<co>", "<co", "</co: ", "0:[1,2]>", "</co: 0:[1]>", "<co: 1>", "</co: 1,2>", "<code>",
      "<|START_THINKING|>", "<|END_THINKING|>", "<|START_TEXT|>", "<|END_TEXT|>", "<|START_RESPONSE|>",
      "<|END_RESPONSE|>", "<|START_ACTION|>", "<|END_ACTION|>", "Answer:", "Grounded answer:", "Plan:",
      "Search:", "STOP", "{\"tool_call_id\": \"1\", \"tool_name\": \"f\", \"parameters\": {\"q\": \"x\"}}"};
  // A fixed seed gives the same 2000 rounds on every run, so a failing text printed by check can
  // be fed back by hand.
  std::mt19937 rng(2024);
  for (int round = 0; round < 2000; ++round) {
    const FilterOptions options = random_options(rng);
    std::string text;
    // From 0 to 39 fragments, so the empty text is among the cases.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += fragments[rng() % fragments.size()];

    FilterImpl f = new_filter(options);
    // Pieces of 0 to 6 bytes can cut multi-byte characters, tags and tokens anywhere. A
    // zero-length draw writes an empty piece and leaves pos where it is.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t len = std::min<std::size_t>(text.size() - pos, rng() % 7);
      check(f.write_text(text.substr(pos, len)), text);
      pos += len;
    }
    // Whatever the filter still holds at the end comes out here and must meet the same checks.
    check(f.flush_partials(), text);

    // The same text on a fresh filter in one call. Only the invariants are checked here; its
    // result is not compared with the streamed one.
    FilterImpl whole = new_filter(options);
    check(whole.process_full_text(text), text);
  }
}

TEST(Invariants, ShortcutsGiveWhatTheGeneralPathGives) {
  // Every call of a filter with its shortcuts on against the same call with them off: the
  // results and the records written must be the same. Runs of one fragment make long open
  // citations and held text; some bytes are not UTF-8.
  const std::vector<std::string> fragments = {
      "a", "word ", " ", "  ", "\n", "\t", "<", ">", "a<b ", "\xC3\xA9", "w\xC3\xB6rd ", "\xE3\x80\x80", "\xFF", "\xE2\x82",
      "<co>", "<co", "</co", "</co: ", "0:[1,2]>", "</co: 0:[1]>", "</co: x:[1]>", "<co: 1>", "</co: 1,2>", "<code>",
      "<cow ]>", "<|START_THINKING|>", "<|END_THINKING|>", "<|START_TEXT|>", "<|END_TEXT|>", "<|START_RESPONSE|>",
      "<|END_RESPONSE|>", "<|START_ACTION|>", "<|END_ACTION|>", "Answer:", "Grounded answer:", "Plan:",
      "Search:", "|||", "STOP", "{\"tool_call_id\": \"1\", \"tool_name\": \"f\", \"parameters\": {\"q\": \"x\"}}"};
  std::mt19937 rng(1215);
  for (int round = 0; round < 3000; ++round) {
    const FilterOptions options = random_options(rng);
    std::string text;
    // From 0 to 29 fragments, each repeated 2 to 21 times in about one case in six and otherwise
    // once.
    for (int i = static_cast<int>(rng() % 30); i > 0; --i) {
      const std::string& fragment = fragments[rng() % fragments.size()];
      for (std::size_t k = rng() % 6 == 0 ? 2 + rng() % 20 : 1; k > 0; --k) text += fragment;
    }
    FilterImpl fast = new_filter(options);
    FilterImpl general = new_filter(options);
    // Same options, but with the fast paths switched off in the general filter's settings, so any
    // difference comes from the shortcuts alone.
    set_fast_paths(state_of(general).settings, false);
    // Runs one call on the fast filter and then on the general one, each under its own
    // CaptureLogger. It compares the results and the log messages in order. Both filters get every
    // piece in the same order, so their states stay in step.
    const auto same_call = [&](auto call, const std::string& what) {
      std::vector<log::CapturedRecord> records[2];
      FilterAggregatedResult results[2];
      for (int i = 0; i < 2; ++i) {
        log::CaptureLogger logs;
        results[i] = call(i == 0 ? fast : general);
        records[i] = logs.records();
      }
      ASSERT_EQ(results[0], results[1]) << what << " of " << text;
      ASSERT_EQ(records[0].size(), records[1].size()) << what << " of " << text;
      for (std::size_t i = 0; i < records[0].size(); ++i) {
        ASSERT_EQ(records[0][i].message, records[1][i].message) << what << " of " << text;
      }
    };
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t len = std::min<std::size_t>(text.size() - pos, rng() % 8);
      const std::string piece = text.substr(pos, len);
      same_call([&](FilterImpl& f) { return f.write_text(piece); }, "the piece at " + std::to_string(pos));
      pos += len;
    }
    // The flush is compared too, since held text and open citations are released there.
    same_call([](FilterImpl& f) { return f.flush_partials(); }, "the flush");
  }
}

}  // namespace
}  // namespace tarvik::parsing
