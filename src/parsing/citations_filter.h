// The citation parser's helpers: finding citation tags and reading their source lists.
// parse_citations itself is a FilterImpl method (filter.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "parsing/filter.h"
#include "parsing/types.h"

namespace tarvik::parsing {

// A citation tag located in a text.
struct FoundElement {
  std::optional<std::size_t> start;  // byte position of the tag, whole or partial at the end
  std::optional<std::size_t> end;    // byte position of the '>' that closes it
  std::vector<Source> sources;       // the sources written in the tag; empty unless both found
};

// Finds `tag` in `text` and, when its '>' has arrived, reads the tag's source list in the
// compact (grouped) or the legacy dialect.
FoundElement find_an_element(std::string_view text, std::string_view tag, bool compact);

// Emits the whole text as plain answer text, advancing the filter's character offset.
FilterImpl::CitationResult emit_plain_text_citation_output(FilterImpl& filter, std::string_view text);

// Legacy source list: comma-separated unsigned numbers; elements that are not one are left out.
std::vector<std::size_t> convert_string_to_int_list(std::string_view text);

// Compact source list such as "0:[1,2],1:[0]"; malformed groups and indices are skipped with
// a warning.
std::vector<Source> parse_grouped_sources(std::string_view text);

}  // namespace tarvik::parsing
