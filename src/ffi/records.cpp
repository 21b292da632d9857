// Builds the C result records from a FilterAggregatedResult and frees them again.
#include "tarvik/ffi/records.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvik/ffi/boundary.h"

namespace tarvik::ffi {
namespace {

// Every array is allocated zeroed and its count is written together with its pointer, so a
// tree that a failing conversion leaves part-built is one that free_c_record can walk.

void fill_params(CAccumulatedToolCall& out, const std::vector<parsing::FilterToolParameter>& params) {
  // The array and its count are set before any text is converted, so if a text throws partway,
  // free_c_record frees the converted names and skips the zeroed ones.
  out.processed_params = alloc_array<CFilterToolParameter>(params.size());
  out.processed_params_len = params.size();
  for (std::size_t i = 0; i < params.size(); ++i) {
    out.processed_params[i].name = to_c_string(params[i].name, "a tool parameter name");
    out.processed_params[i].value_delta = to_c_string(params[i].value_delta, "a tool parameter value");
  }
}

// Each call's parameters are converted before its own texts; if any conversion throws, the later
// calls stay zeroed and the whole array stays reachable through tool_calls.
void fill_tool_calls(CFilterAggregatedResult& out, const std::vector<parsing::AccumulatedToolCall>& calls) {
  out.tool_calls = alloc_array<CAccumulatedToolCall>(calls.size());
  out.tool_calls_len = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    CAccumulatedToolCall& c = out.tool_calls[i];
    fill_params(c, calls[i].processed_params);
    c.id = to_c_string(calls[i].id, "a tool call id");
    c.name = to_c_string(calls[i].name, "a tool call name");
    c.arguments = to_c_string(calls[i].arguments, "tool call arguments");
    c.index = calls[i].index;
  }
}

// A source keeps its tool call index and a plain copy of its result indices; no text is converted
// here, so only allocation can fail.
void fill_sources(CCitation& out, const std::vector<parsing::Source>& sources) {
  out.sources = alloc_array<CSource>(sources.size());
  out.sources_len = sources.size();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    CSource& s = out.sources[i];
    const std::vector<std::size_t>& indices = sources[i].tool_result_indices;
    s.tool_call_index = sources[i].tool_call_index;
    s.tool_result_indices = alloc_array<std::size_t>(indices.size());
    s.tool_result_indices_len = indices.size();
    // The copy cannot throw, so setting the count before copying leaves no window where it
    // disagrees with the filled data.
    std::copy(indices.begin(), indices.end(), s.tool_result_indices);
  }
}

void fill_citations(CFilterAggregatedResult& out, const std::vector<parsing::FilterCitation>& citations) {
  out.citations = alloc_array<CCitation>(citations.size());
  out.citations_len = citations.size();
  for (std::size_t i = 0; i < citations.size(); ++i) {
    CCitation& c = out.citations[i];
    c.text = to_c_string(citations[i].text, "a citation text");
    fill_sources(c, citations[i].sources);
    c.start_index = citations[i].start_index;
    c.end_index = citations[i].end_index;
    c.is_thinking = citations[i].is_thinking;
  }
}

void fill_search_queries(CFilterAggregatedResult& out, const std::vector<parsing::SearchQueryDelta>& queries) {
  out.search_queries = alloc_array<CSearchQueryDelta>(queries.size());
  out.search_queries_len = queries.size();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    out.search_queries[i].text = to_c_string(queries[i].text, "a search query");
    out.search_queries[i].index = queries[i].index;
  }
}

// An absent text becomes NULL, so the host can tell a missing value from one that is present.
char* optional_c_string(const std::optional<std::string>& text, std::string_view what) {
  return text ? to_c_string(*text, what) : nullptr;
}

// Lets a unique_ptr release a part-built tree through the same walk that frees a finished one.
struct RecordDeleter {
  void operator()(CFilterAggregatedResult* r) const noexcept { free_c_record(r); }
};

}  // namespace

// The fields are filled in the order content, reasoning, tool calls, citations, search queries; if
// any step throws, the unique_ptr frees everything built so far before the exception leaves.
CFilterAggregatedResult* to_c_record(parsing::FilterAggregatedResult result) {
  std::unique_ptr<CFilterAggregatedResult, RecordDeleter> out(alloc_array<CFilterAggregatedResult>(1));
  out->content = optional_c_string(result.content, "the content");
  out->reasoning = optional_c_string(result.reasoning, "the reasoning");
  fill_tool_calls(*out, result.tool_calls);
  fill_citations(*out, result.citations);
  fill_search_queries(*out, result.search_queries);
  // Ownership passes to the caller, who must release the tree with free_c_record.
  return out.release();
}

// The tree is freed bottom-up, with the texts and inner arrays of each element before the array
// that holds them.
void free_c_record(CFilterAggregatedResult* r) noexcept {
  if (r == nullptr) return;
  std::free(r->content);
  std::free(r->reasoning);
  // The NULL check keeps the walk away from elements that were never allocated.
  if (r->tool_calls != nullptr) {
    for (std::size_t i = 0; i < r->tool_calls_len; ++i) {
      CAccumulatedToolCall& c = r->tool_calls[i];
      std::free(c.id);
      std::free(c.name);
      std::free(c.arguments);
      if (c.processed_params != nullptr) {
        for (std::size_t j = 0; j < c.processed_params_len; ++j) {
          std::free(c.processed_params[j].name);
          std::free(c.processed_params[j].value_delta);
        }
      }
      // Freed after its elements, because the loop above reads through it.
      std::free(c.processed_params);
    }
  }
  std::free(r->tool_calls);
  if (r->citations != nullptr) {
    for (std::size_t i = 0; i < r->citations_len; ++i) {
      CCitation& c = r->citations[i];
      std::free(c.text);
      if (c.sources != nullptr) {
        // Each source owns only its index array.
        for (std::size_t j = 0; j < c.sources_len; ++j) std::free(c.sources[j].tool_result_indices);
      }
      std::free(c.sources);
    }
  }
  std::free(r->citations);
  if (r->search_queries != nullptr) {
    for (std::size_t i = 0; i < r->search_queries_len; ++i) std::free(r->search_queries[i].text);
  }
  std::free(r->search_queries);
  // The root goes last, because every walk above reads its pointers and counts through it.
  std::free(r);
}

}  // namespace tarvik::ffi
