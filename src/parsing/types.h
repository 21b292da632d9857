// The filter's modes and result records: what the filter emits (FilterOutput), what hosts
// receive (FilterAggregatedResult and the records inside it), and the sinks that collect them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One emission of the filter.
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

  // Back to the empty result, keeping the memory already allocated: a host that streams can
  // reuse one result for every piece.
  void clear() {
    content.reset();
    reasoning.reset();
    tool_calls.clear();
    citations.clear();
    search_queries.clear();
  }

  bool operator==(const FilterAggregatedResult&) const = default;
};

// Receives a filter call's emissions one at a time, in the order of the text.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void add(FilterOutput&& output) = 0;
  // The common emissions, without building a record: text alone (no citations, no deltas);
  // a piece of a tool call's raw arguments; a piece of one of its parameters.
  virtual void add_text(std::string_view text, bool is_reasoning);
  virtual void add_tool_call_arguments(std::size_t index, std::string_view arguments);
  virtual void add_tool_call_param(std::size_t index, std::string_view name, std::string_view value_delta);
  // Text that holds one citation (the text may be empty).
  virtual void add_citation(std::string_view text, FilterCitation&& citation, bool is_reasoning);
};

// Merges emissions into a result the caller owns, as aggregate() merges a list of them: texts
// are appended, lists extended, tool-call deltas merged by index (the calls kept in index
// order). Merging one emission into an empty result gives what moving it over gives.
class ResultWriter final : public OutputSink {
 public:
  explicit ResultWriter(FilterAggregatedResult& result) : result_(result) {}
  void add(FilterOutput&& output) override;
  void add_text(std::string_view text, bool is_reasoning) override;
  void add_tool_call_arguments(std::size_t index, std::string_view arguments) override;
  void add_tool_call_param(std::size_t index, std::string_view name, std::string_view value_delta) override;
  void add_citation(std::string_view text, FilterCitation&& citation, bool is_reasoning) override;

 private:
  FilterAggregatedResult& result_;
};

// Keeps every emission as it came, for callers that look at them one by one.
class OutputList final : public OutputSink {
 public:
  void add(FilterOutput&& output) override { outputs.push_back(std::move(output)); }
  std::vector<FilterOutput> outputs;
};

// Folds a list of outputs into a single result; never fails.
FilterAggregatedResult aggregate(std::vector<FilterOutput> outputs);

}  // namespace tarvik::parsing
