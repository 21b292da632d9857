// aggregate: folds the outputs of one filter call into the result handed to hosts.
#include "parsing/types.h"

#include <algorithm>
#include <utility>

namespace tarvik::parsing {
namespace {

AccumulatedToolCall call_from_delta(FilterToolCallDelta&& d) {
  AccumulatedToolCall call;
  call.index = d.index;
  call.id = std::move(d.id);
  call.name = std::move(d.name);
  call.arguments = std::move(d.arguments);
  if (d.param) call.processed_params.push_back(std::move(*d.param));
  return call;
}

void merge_delta(std::vector<AccumulatedToolCall>& calls, FilterToolCallDelta&& d) {
  // Deltas mostly continue the call of the previous one, so look there first.
  auto it = !calls.empty() && calls.back().index == d.index
                ? calls.end() - 1
                : std::find_if(calls.begin(), calls.end(),
                               [&](const AccumulatedToolCall& c) { return c.index == d.index; });
  if (it == calls.end()) {
    calls.push_back(AccumulatedToolCall{d.index, {}, {}, {}, {}});
    it = calls.end() - 1;
  }
  if (!d.id.empty()) it->id = std::move(d.id);
  if (!d.name.empty()) it->name = std::move(d.name);
  it->arguments += d.arguments;
  if (d.param) {
    // Consecutive pieces of one parameter's value join; a name met again after another
    // parameter starts a new entry, as the stream wrote it.
    auto& params = it->processed_params;
    if (!params.empty() && params.back().name == d.param->name) {
      params.back().value_delta += d.param->value_delta;
    } else {
      params.push_back(std::move(*d.param));
    }
  }
}

void append_text(std::optional<std::string>& field, std::string&& text) {
  if (text.empty()) return;
  if (field) {
    *field += text;
  } else {
    field = std::move(text);
  }
}

}  // namespace

FilterAggregatedResult aggregate(std::vector<FilterOutput> outputs) {
  FilterAggregatedResult result;
  if (outputs.empty()) return result;

  // A single output (the usual case of one streamed piece) moves over as it is, so each
  // tool-call piece reaches a streaming host as a delta of its own.
  if (outputs.size() == 1) {
    FilterOutput& o = outputs.front();
    if (!o.text.empty()) (o.is_reasoning ? result.reasoning : result.content) = std::move(o.text);
    result.citations = std::move(o.citations);
    if (o.search_query_delta) result.search_queries.push_back(std::move(*o.search_query_delta));
    if (o.tool_call_delta) result.tool_calls.push_back(call_from_delta(std::move(*o.tool_call_delta)));
    return result;
  }

  OutputMerger merger;
  for (FilterOutput& o : outputs) merger.add(std::move(o));
  return std::move(merger).finish();
}

// Merging a single output into an empty result gives exactly what moving it over gives, so the
// two paths of aggregate() agree.
void OutputMerger::add(FilterOutput&& o) {
  append_text(o.is_reasoning ? result_.reasoning : result_.content, std::move(o.text));
  for (FilterCitation& c : o.citations) result_.citations.push_back(std::move(c));
  if (o.search_query_delta) result_.search_queries.push_back(std::move(*o.search_query_delta));
  if (o.tool_call_delta) merge_delta(result_.tool_calls, std::move(*o.tool_call_delta));
}

FilterAggregatedResult OutputMerger::finish() && {
  std::stable_sort(result_.tool_calls.begin(), result_.tool_calls.end(),
                   [](const AccumulatedToolCall& a, const AccumulatedToolCall& b) { return a.index < b.index; });
  return std::move(result_);
}

}  // namespace tarvik::parsing
