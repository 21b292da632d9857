// Tool calls through the whole filter: action blocks of the qnr4 format, streamed piece by
// piece or filtered in one call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

using P = FilterToolParameter;

const std::string OUTPUT =
    "<|START_THINKING|>I will search.<|END_THINKING|><|START_ACTION|>[\n"
    "    {\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": {\"query\": \"tallest \\\"tower\\\"\", \"n\": 3}},\n"
    "    {\"tool_call_id\": \"1\", \"tool_name\": \"calc\", \"parameters\": {}}\n"
    "]<|END_ACTION|>";

// The emissions of one piece, one by one.
std::vector<FilterOutput> outputs_of(FilterImpl& filter, std::string_view piece) {
  OutputList out;
  filter.write_text(piece, out);
  return std::move(out.outputs);
}

FilterOptions qnr4(bool processed) {
  FilterOptions o = FilterOptions::qnr4({});
  o.stream_processed_params = processed;
  return o;
}

std::vector<AccumulatedToolCall> expected_calls(bool processed) {
  if (processed) {
    return {{0, "0", "web_search", "", {P{"query", "\"tallest \\\"tower\\\"\""}, P{"n", "3"}}},
            {1, "1", "calc", "", {}}};
  }
  return {{0, "0", "web_search", "{\"query\": \"tallest \\\"tower\\\"\", \"n\": 3}", {}},
          {1, "1", "calc", "", {}}};
}

TEST(FilterToolCalls, WholeOutputGivesAccumulatedCalls) {
  for (bool processed : {false, true}) {
    FilterImpl filter = new_filter(qnr4(processed));
    const FilterAggregatedResult result = filter.process_full_text(OUTPUT);
    EXPECT_EQ(result.reasoning, "I will search.");
    EXPECT_EQ(result.content, std::nullopt);
    EXPECT_EQ(result.tool_calls, expected_calls(processed)) << processed;
  }
}

TEST(FilterToolCalls, StreamedInSmallPiecesGivesTheSameCalls) {
  for (bool processed : {false, true}) {
    for (std::size_t size : {1u, 3u, 4u, 7u}) {
      FilterImpl filter = new_filter(qnr4(processed));
      std::vector<FilterOutput> all;
      for (std::size_t at = 0; at < OUTPUT.size(); at += size) {
        std::vector<FilterOutput> outputs = outputs_of(filter, OUTPUT.substr(at, size));
        for (const FilterOutput& o : outputs) {
          // A streaming host gets each tool-call piece as a delta of its own.
          if (o.tool_call_delta) {
            EXPECT_EQ(aggregate({o}).tool_calls.size(), 1u);
          }
        }
        all.insert(all.end(), outputs.begin(), outputs.end());
      }
      FilterAggregatedResult flushed = filter.flush_partials();
      EXPECT_TRUE(flushed.tool_calls.empty());
      EXPECT_EQ(aggregate(all).tool_calls, expected_calls(processed)) << processed << " " << size;
    }
  }
}

TEST(FilterToolCalls, UnfinishedCallGoesOnInTheNextActionBlock) {
  FilterImpl filter = new_filter(qnr4(true));
  const FilterAggregatedResult result = filter.process_full_text(
      "<|START_ACTION|>{\"tool_call_id\": \"0\", \"tool_name\": \"f\", \"parameters\": {\"a\": 1, "
      "<|END_ACTION|>ignored<|START_ACTION|>\"b\": 2}}<|END_ACTION|>");
  EXPECT_EQ(result.tool_calls,
            (std::vector<AccumulatedToolCall>{{0, "0", "f", "", {P{"a", "1"}, P{"b", "2"}}}}));
}

TEST(FilterToolCalls, NoCallsAreStreamedWhenToolActionsAreOff) {
  FilterOptions options = qnr4(false);
  options.stream_tool_actions = false;
  FilterImpl filter = new_filter(options);
  const FilterAggregatedResult result = filter.process_full_text(OUTPUT);
  EXPECT_TRUE(result.tool_calls.empty());
  EXPECT_EQ(state_of(filter).tool_calls.tool_index, 2u);
}

// Whitespace that a value step leaves unconsumed comes back with the next piece; long runs
// of it, inside a string, before a value and around a delimiter, stream exactly like the
// whole text. A stop string that starts with whitespace makes the parser re-examine held
// whitespace on every call instead of skipping it; the result is the same.
TEST(FilterToolCalls, LongWhitespaceRunsStreamLikeTheWholeText) {
  std::string inner;
  for (int i = 0; i < 300; ++i) inner += i % 7 == 0 ? "\xE3\x80\x80" : " ";
  const std::string spaces(200, ' ');
  const std::string text = "<|START_ACTION|>{\"tool_call_id\": \"0\", \"tool_name\": \"f\", "
                           "\"parameters\": {\"s\": \"a" + inner + "b\", \"n\":" + spaces + "12" +
                           spaces + ", \"m\": [1," + spaces + "2]" + spaces + "}}<|END_ACTION|>";
  for (bool processed : {false, true}) {
    for (bool spaced_stop : {false, true}) {
      FilterOptions options = qnr4(processed);
      if (spaced_stop) options.exclusive_stops.push_back("\n\nUser:");
      FilterImpl streamed = new_filter(options);
      std::vector<FilterOutput> all;
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + 2);
        while (end < text.size() && text::is_continuation_byte(text[end])) ++end;
        const auto outputs = outputs_of(streamed, text.substr(at, end - at));
        all.insert(all.end(), outputs.begin(), outputs.end());
        at = end;
      }
      const auto calls = aggregate(all).tool_calls;
      EXPECT_EQ(calls, new_filter(options).process_full_text(text).tool_calls);
      ASSERT_EQ(calls.size(), 1u);
      if (processed) {
        EXPECT_EQ(calls[0].processed_params,
                  (std::vector<P>{{"s", "\"a" + inner + "b\""}, {"n", "12"}, {"m", "[1," + spaces + "2]"}}));
      } else {
        EXPECT_EQ(calls[0].arguments, "{\"s\": \"a" + inner + "b\", \"n\":" + spaces + "12" + spaces +
                                          ", \"m\": [1," + spaces + "2]" + spaces + "}");
      }
    }
  }
}

}  // namespace
}  // namespace tarvik::parsing
