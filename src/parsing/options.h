// FilterOptions: the whole configuration of one output stream filter, and its presets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik/parsing/types.h"
#include "tarvik/text/keyed_hash.h"

namespace tarvik::parsing {

// Texts that switch the filter's mode, with the mode each switches to. Callers choose the keys
// (stop lists arrive with requests), so the table hashes them under the process's random key.
using TokenTable = std::unordered_map<std::string, FilterMode, text::KeyedHash, std::equal_to<>>;

struct FilterOptions {
  // Special tokens and text prefixes that switch the mode. Iteration order is not part of
  // the contract; the filter resolves ties between matches deterministically.
  TokenTable special_tokens;
  // How many feeding calls' plain text is held back and handled together: a count of calls,
  // not of characters (0 acts as 1).
  std::size_t chunk_size = 1;
  std::vector<std::string> inclusive_stops;
  std::vector<std::string> exclusive_stops;
  FilterMode initial_mode = FilterMode::PlainText;
  bool left_trimmed = false;
  bool right_trimmed = false;
  bool stream_non_grounded_answer = false;
  bool stream_tool_actions = false;
  bool stream_processed_params = false;
  bool tool_call_id_first = false;
  bool compact_citation_tags = false;

  // Presets take the options by value and return them changed; they compose.
  static FilterOptions handle_rag(FilterOptions o);
  static FilterOptions handle_multi_hop(FilterOptions o);
  static FilterOptions handle_search_query(FilterOptions o);
  static FilterOptions qnr3(FilterOptions o);
  static FilterOptions qnr4(FilterOptions o);
  static FilterOptions no_tools(FilterOptions o);
};

}  // namespace tarvik::parsing
