// Test helpers: a short text form of filter results, and one table-driven runner of streams,
// so stream cases read as tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarvik/log/capture.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/types.h"

namespace tarvik::parsing::testing {

// C"content" R"reasoning" Q<index>"query" @<start>-<end>"text"{tool:[results]...}[T]
// call<index>(id,name,args,[name=value...]); the empty result is "".
inline std::string describe(const FilterAggregatedResult& r) {
  std::string s;
  auto sep = [&] {
    if (!s.empty()) s += ' ';
  };
  if (r.content) {
    sep();
    s += "C\"" + *r.content + "\"";
  }
  if (r.reasoning) {
    sep();
    s += "R\"" + *r.reasoning + "\"";
  }
  for (const SearchQueryDelta& q : r.search_queries) {
    sep();
    s += "Q" + std::to_string(q.index) + "\"" + q.text + "\"";
  }
  for (const FilterCitation& c : r.citations) {
    sep();
    s += "@" + std::to_string(c.start_index) + "-" + std::to_string(c.end_index) + "\"" + c.text + "\"{";
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      if (i > 0) s += ",";
      s += std::to_string(c.sources[i].tool_call_index) + ":[";
      for (std::size_t j = 0; j < c.sources[i].tool_result_indices.size(); ++j) {
        if (j > 0) s += ",";
        s += std::to_string(c.sources[i].tool_result_indices[j]);
      }
      s += "]";
    }
    s += "}";
    if (c.is_thinking) s += "T";
  }
  for (const AccumulatedToolCall& t : r.tool_calls) {
    sep();
    s += "call" + std::to_string(t.index) + "(" + t.id + "," + t.name + "," + t.arguments + ",[";
    for (std::size_t i = 0; i < t.processed_params.size(); ++i) {
      if (i > 0) s += ",";
      s += t.processed_params[i].name + "=" + t.processed_params[i].value_delta;
    }
    s += "])";
  }
  return s;
}

// Feeds the pieces one call each, then flushes; one description per call, the flush last.
inline std::vector<std::string> stream(FilterImpl& f, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) out.push_back(describe(f.write_text(p)));
  out.push_back(describe(f.flush_partials()));
  return out;
}

inline std::vector<std::string> stream(FilterOptions options, const std::vector<std::string>& pieces) {
  FilterImpl f = new_filter(std::move(options));
  return stream(f, pieces);
}

// One stream of a table: the pieces fed one call each; the description of each call's result,
// then of the flush's; and the messages of the warning records the stream writes, in order.
struct StreamCase {
  const char* what;
  FilterOptions options;
  std::vector<std::string> pieces;
  std::vector<std::string> expected;
  std::vector<std::string> warnings = {};
};

inline void run(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    log::CaptureLogger logs;
    EXPECT_EQ(stream(c.options, c.pieces), c.expected) << c.what;
    std::vector<std::string> warnings;
    for (const log::CapturedRecord& r : logs.records()) {
      EXPECT_EQ(r.level, log::Level::Warning) << c.what << ": " << r.message;
      EXPECT_EQ(r.target.rfind("vantor_tarvik::parsing::", 0), 0u) << c.what << ": " << r.target;
      warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

}  // namespace tarvik::parsing::testing
