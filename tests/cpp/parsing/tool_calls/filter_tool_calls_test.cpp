// Tool calls through the whole filter: action blocks of the qnr4 format, streamed piece by
// piece or filtered in one call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"

namespace tarvik::parsing {
namespace {

using P = FilterToolParameter;

const std::string OUTPUT =
    "<|START_THINKING|>I will search.<|END_THINKING|><|START_ACTION|>[\n"
    "    {\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": {\"query\": \"tallest \\\"tower\\\"\", \"n\": 3}},\n"
    "    {\"tool_call_id\": \"1\", \"tool_name\": \"calc\", \"parameters\": {}}\n"
    "]<|END_ACTION|>";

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
        std::vector<FilterOutput> outputs = filter.write_text(OUTPUT.substr(at, size));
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
  EXPECT_EQ(filter.action.tool_index, 2u);
}

}  // namespace
}  // namespace tarvik::parsing
