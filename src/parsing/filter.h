// FilterImpl: the state of one output stream and the operations that feed and finish it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parsing/action_filter.h"
#include "parsing/options.h"
#include "parsing/types.h"

namespace tarvik::parsing {

// What a handler produced and how many bytes at the front of its text it dealt with.
struct HandlerResult {
  std::vector<FilterOutput> outputs;
  std::size_t consumed = 0;
  // Bytes at the end of the text that right trimming held back (whitespace, not consumed).
  std::size_t trailing_space = 0;
};

// The one interface of the filter; FilterImpl is its only implementation.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual FilterAggregatedResult flush_partials() = 0;
};

class FilterImpl final : public Filter {
 public:
  // Feeds one piece of UTF-8 text; returns the outputs of this call in order.
  std::vector<FilterOutput> write_text(std::string_view text);

  // Ends the stream: hands what is held to the current mode one last time.
  FilterAggregatedResult flush_partials() override;

  // Filters a whole output in one call and leaves the filter stopped.
  FilterAggregatedResult process_full(const std::vector<std::string>& strings);
  FilterAggregatedResult process_full_text(std::string_view text);

  // Hands text taken from the buffer to the handler of `mode`.
  HandlerResult handle_token(FilterMode mode, std::string_view text, bool is_final);

  // The plain-text handler.
  HandlerResult process_text(std::string_view text);

  // The tool-call parser (action_filter.cpp).
  HandlerResult parse_actions(std::string_view text);

  // The citation parser (citations_filter.cpp).
  struct CitationResult {
    std::optional<FilterOutput> output;
    std::size_t consumed = 0;
  };
  CitationResult parse_citations(std::string_view text, FilterMode mode);

  // Copies the options' settings and tokens into this filter.
  void apply_options(FilterOptions options);

  std::optional<std::size_t> pending_citation;
  FilterAction action;
  std::array<bool, 256> token_start_bytes{};
  std::unordered_map<std::string, FilterMode> special_tokens;
  std::string buffer;
  std::size_t raw_indent_skipped = 0;
  std::size_t citation_char_offset = 0;
  std::size_t search_query_index = 0;
  std::size_t chunk_size = 1;
  std::size_t chunk_counter = 0;
  bool left_trim = false;
  bool right_trimmed = false;
  bool stream_non_grounded_answer = false;
  bool stream_tool_actions = false;
  bool stream_processed_params = false;
  bool raw_line_started = false;
  bool search_query_has_content = false;
  bool tool_call_id_first = false;
  bool compact_citation_tags = false;
  bool stopped = false;
  FilterMode mode = FilterMode::PlainText;

  // Derived from `special_tokens` by apply_options, for the token search: the non-empty keys
  // ordered by first byte, then longest first, then byte order, and where each first byte's
  // run begins in that list (entry 256 is its end).
  std::vector<std::pair<std::string, FilterMode>> token_index;
  std::array<std::uint32_t, 257> token_index_start{};
  // Leading bytes of `buffer` already known to start no token, not even one that more text
  // could complete; the search resumes after them so held text is not rescanned every call.
  std::size_t token_scan_from = 0;
  // Leading bytes of `buffer` that are whitespace right trimming held back on the last call;
  // the text path does not check or trim them again.
  std::size_t held_space = 0;
};

// Makes a filter in its initial state from the options.
FilterImpl new_filter(FilterOptions options);

// Result of find_partial: a full match (token and position), a partial match at `position`,
// or none.
struct PartialMatch {
  enum class Kind { None, Partial, Full } kind = Kind::None;
  std::string token;       // the token found, for a full match
  std::size_t position = 0;  // byte offset in the text searched
};

// Earliest full match of the tokens in the text (a tie goes to the token earlier in the list);
// failing that, the earliest start of a suffix of the text that is a proper prefix, ending on
// a character boundary, of some token. Empty tokens never match.
PartialMatch find_partial(std::string_view text, const std::vector<std::string>& tokens);
PartialMatch find_partial(std::string_view text, std::span<const std::string_view> tokens);

}  // namespace tarvik::parsing
