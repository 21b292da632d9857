// Citation markers: the "<co>" and "</co: sources>" marks written into an earlier answer's
// text where its citations start and end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/templating/types.h"

namespace tarvik::templating {

// One marker to write into a text: "<co>" or "</co: {sources_text}>" before the character at
// `position` (counted in characters; the text's length means after the last character).
struct CitationInsertInfo {
  std::string sources_text;
  std::size_t position = 0;
  bool is_end = false;

  bool operator==(const CitationInsertInfo&) const = default;
};

// The sources of a citation as an end marker shows them: "0:[1,2],1:[0]", the results of one
// tool call grouped together (groups in order of first appearance).
std::string citation_sources_text(const FilterCitation& citation);

// The start and end markers of each citation, in order.
std::vector<CitationInsertInfo> citation_markers(const std::vector<const FilterCitation*>& citations);

// Writes the markers into the text. Where several markers share a position only the first in
// (stable) position order is written; markers beyond the end of the text are dropped.
std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos);

}  // namespace tarvik::templating
