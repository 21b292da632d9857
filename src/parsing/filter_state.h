// What stands behind a FilterImpl: the settings fixed when it was made, the state its calls
// change, and the handlers of the stream engine. Internal to the parsing layer (and to tests
// that need the inside).
//
// Sharing between threads: none. A FilterState belongs to one FilterImpl and every call of
// that filter reads and writes it, so the calls of one filter must not overlap (hosts use a
// filter from one thread at a time). Distinct filters share nothing: each holds its own copy
// of its settings and token tables, and nothing here is global or kept between filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parsing/action_filter.h"
#include "parsing/citations_filter.h"
#include "parsing/filter.h"
#include "parsing/options.h"
#include "parsing/types.h"

namespace tarvik::parsing {

// Fixed when the filter is made (from its options); never changed by feeding.
struct FilterSettings {
  // Special tokens and stop strings together; a stop string equal to a token replaces it.
  std::unordered_map<std::string, FilterMode> special_tokens;
  // For the token search: the non-empty keys ordered by first byte, then longest first, then
  // byte order; where each first byte's run begins in that list (entry 256 is its end); and
  // which bytes begin a key at all.
  std::vector<std::pair<std::string, FilterMode>> token_index;
  std::array<std::uint32_t, 257> token_index_start{};
  std::array<bool, 256> token_start_bytes{};
  // For a first byte whose keys are all longer than one byte and share their second byte, that
  // second byte (the special tokens all begin with "<|"); -1 for any other first byte.
  std::array<std::int16_t, 256> token_second_byte{};
  // Some key begins with a byte that may be whitespace: such a token could cut held
  // whitespace away before the tool-call parser sees it again.
  bool whitespace_may_start_token = false;
  std::size_t chunk_size = 1;
  bool stream_non_grounded_answer = false;
  CitationSettings citations;
  ToolCallSettings tool_calls;  // tool_calls.stream also lets reasoning text out
};

// Stream bytes [from, to) are valid UTF-8 and `from` begins a character.
struct Utf8Checked {
  std::size_t from = 0;
  std::size_t to = 0;
};

// Changed by every call.
struct FilterState {
  FilterSettings settings;
  FilterMode mode = FilterMode::PlainText;
  // Text received and not yet consumed.
  std::string buffer;
  // The next non-empty text a trimming step lets through loses its leading whitespace.
  bool left_trim_armed = false;
  // Trailing whitespace is held back; the options set it, a Reasoning token sets it for good.
  bool right_trim_on = false;
  bool stopped = false;
  // Feeding calls that reached the text path with text held since it last handed text over.
  std::size_t chunk_counter = 0;
  std::size_t search_query_index = 0;
  bool search_query_has_content = false;
  CitationState citations;
  FilterAction tool_calls;
  // Leading bytes of `buffer` known to start no key, not even one more text could complete:
  // the token search resumes after them.
  std::size_t token_scan_from = 0;
  // Leading bytes of `buffer` that are whitespace right trimming held back on the last call:
  // the text path does not check or trim them again.
  std::size_t held_space = 0;
  // Bytes appended to `buffer` since the stream began; as bytes leave the buffer only at its
  // front, buffer[i] is stream byte bytes_fed - buffer.size() + i.
  std::size_t bytes_fed = 0;
  Utf8Checked utf8_checked;
};

FilterState& state_of(FilterImpl& filter);
const FilterState& state_of(const FilterImpl& filter);

// What a handler did with the text handed to it: the bytes at its front dealt with, and how
// many at its end are trailing whitespace held back by the right trim.
struct HandlerResult {
  std::size_t consumed = 0;
  std::size_t trailing_space = 0;
};

// Hands text taken from the buffer to the handler of `mode`; its emissions go to `out`.
// `is_final`: the block ends with this text (a finishing call).
HandlerResult handle_token(FilterState& f, FilterMode mode, std::string_view text, bool is_final, OutputSink& out);

}  // namespace tarvik::parsing
