// Merging the filter's emissions into the result handed to hosts.
#include "tarvik/parsing/types.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tarvik::parsing {
namespace {

// The call with this index, started (empty) where the list stays sorted if there is none.
// Deltas mostly continue the last call or start the next one, so the search runs from the back.
AccumulatedToolCall& call_with_index(std::vector<AccumulatedToolCall>& calls, std::size_t index) {
  auto it = calls.end();
  while (it != calls.begin() && (it - 1)->index > index) --it;
  if (it != calls.begin() && (it - 1)->index == index) return *(it - 1);
  AccumulatedToolCall& call = *calls.emplace(it);
  call.index = index;
  return call;
}

// Consecutive pieces of one parameter's value join; a name met again after another parameter
// starts a new entry, as the stream wrote it.
void merge_param(std::vector<FilterToolParameter>& params, std::string_view name, std::string_view value) {
  if (!params.empty() && params.back().name == name) {
    params.back().value_delta.append(value);
  } else {
    params.push_back(FilterToolParameter{std::string(name), std::string(value)});
  }
}

void merge_delta(std::vector<AccumulatedToolCall>& calls, FilterToolCallDelta&& d) {
  auto it = &call_with_index(calls, d.index);
  if (!d.id.empty()) it->id = std::move(d.id);
  if (!d.name.empty()) it->name = std::move(d.name);
  if (it->arguments.empty()) {
    it->arguments = std::move(d.arguments);
  } else {
    it->arguments += d.arguments;
  }
  if (d.param) merge_param(it->processed_params, d.param->name, d.param->value_delta);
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

void OutputSink::add_text(std::string_view text, bool is_reasoning) {
  if (text.empty()) return;
  FilterOutput o;
  o.text = std::string(text);
  o.is_reasoning = is_reasoning;
  add(std::move(o));
}

void OutputSink::add_tool_call_arguments(std::size_t index, std::string_view arguments) {
  FilterOutput o;
  o.tool_call_delta.emplace();
  o.tool_call_delta->index = index;
  o.tool_call_delta->arguments = std::string(arguments);
  add(std::move(o));
}

void OutputSink::add_tool_call_param(std::size_t index, std::string_view name, std::string_view value_delta) {
  FilterOutput o;
  o.tool_call_delta.emplace();
  o.tool_call_delta->index = index;
  o.tool_call_delta->param = FilterToolParameter{std::string(name), std::string(value_delta)};
  add(std::move(o));
}

void OutputSink::add_citation(std::string_view text, FilterCitation&& citation, bool is_reasoning) {
  FilterOutput o;
  o.text = std::string(text);
  o.citations.push_back(std::move(citation));
  o.is_reasoning = is_reasoning;
  add(std::move(o));
}

void ResultWriter::add_tool_call_arguments(std::size_t index, std::string_view arguments) {
  call_with_index(result_.tool_calls, index).arguments.append(arguments);
}

void ResultWriter::add_tool_call_param(std::size_t index, std::string_view name, std::string_view value_delta) {
  merge_param(call_with_index(result_.tool_calls, index).processed_params, name, value_delta);
}

void ResultWriter::add(FilterOutput&& o) {
  append_text(o.is_reasoning ? result_.reasoning : result_.content, std::move(o.text));
  if (result_.citations.empty()) {
    result_.citations = std::move(o.citations);
  } else {
    for (FilterCitation& c : o.citations) result_.citations.push_back(std::move(c));
  }
  if (o.search_query_delta) result_.search_queries.push_back(std::move(*o.search_query_delta));
  if (o.tool_call_delta) merge_delta(result_.tool_calls, std::move(*o.tool_call_delta));
}

void ResultWriter::add_text(std::string_view text, bool is_reasoning) {
  if (text.empty()) return;
  std::optional<std::string>& field = is_reasoning ? result_.reasoning : result_.content;
  if (field) {
    field->append(text);
  } else {
    field.emplace(text);
  }
}

void ResultWriter::add_citation(std::string_view text, FilterCitation&& citation, bool is_reasoning) {
  add_text(text, is_reasoning);
  // Appended, so that a list whose memory the result kept takes it without allocating.
  result_.citations.push_back(std::move(citation));
}

FilterAggregatedResult aggregate(std::vector<FilterOutput> outputs) {
  FilterAggregatedResult result;
  ResultWriter writer(result);
  for (FilterOutput& o : outputs) writer.add(std::move(o));
  return result;
}

}  // namespace tarvik::parsing
