// The filter's modes and result records: what handlers emit (FilterOutput) and what hosts
// receive (FilterAggregatedResult and the records inside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::parsing {

enum class FilterMode : std::uint8_t {
  PlainText = 0,
  Ignore = 1,
  ToolAction = 2,
  Reasoning = 3,
  Answer = 4,
  GroundedAnswer = 5,
  InclusiveStop = 6,
  ExclusiveStop = 7,
  SearchQuery = 8,
  NextSearchQuery = 9,
};

struct Source {
  std::size_t tool_call_index = 0;
  std::vector<std::size_t> tool_result_indices;

  bool operator==(const Source&) const = default;
};

struct FilterCitation {
  std::size_t start_index = 0;  // in characters, within the current block
  std::size_t end_index = 0;    // exclusive
  std::string text;
  std::vector<Source> sources;
  bool is_thinking = false;

  bool operator==(const FilterCitation&) const = default;
};

struct FilterToolParameter {
  std::string name;
  std::string value_delta;

  bool operator==(const FilterToolParameter&) const = default;
};

struct SearchQueryDelta {
  std::size_t index = 0;
  std::string text;

  bool operator==(const SearchQueryDelta&) const = default;
};

// One tool-call piece: exactly one of id, name, arguments and param is set.
struct FilterToolCallDelta {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<FilterToolParameter> param;
  std::size_t index = 0;

  bool operator==(const FilterToolCallDelta&) const = default;
};

// One emission of a handler.
struct FilterOutput {
  std::string text;
  std::vector<FilterCitation> citations;
  std::optional<SearchQueryDelta> search_query_delta;
  std::optional<FilterToolCallDelta> tool_call_delta;
  bool is_reasoning = false;

  bool operator==(const FilterOutput&) const = default;
};

struct AccumulatedToolCall {
  std::size_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
  std::vector<FilterToolParameter> processed_params;

  bool operator==(const AccumulatedToolCall&) const = default;
};

struct FilterAggregatedResult {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<AccumulatedToolCall> tool_calls;  // sorted by index
  std::vector<FilterCitation> citations;
  std::vector<SearchQueryDelta> search_queries;

  bool operator==(const FilterAggregatedResult&) const = default;
};

// Folds one call's outputs into a single result; never fails.
FilterAggregatedResult aggregate(std::vector<FilterOutput> outputs);

// Folds outputs one at a time, so whole-output calls need not keep them all; the result is
// what aggregate() of the same outputs gives.
class OutputMerger {
 public:
  void add(FilterOutput&& output);
  FilterAggregatedResult finish() &&;

 private:
  FilterAggregatedResult result_;
};

}  // namespace tarvik::parsing
