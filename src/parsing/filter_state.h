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
#include <utility>
#include <vector>

#include "tarvik/parsing/action_filter.h"
#include "tarvik/parsing/citations_filter.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/held_text.h"
#include "tarvik/parsing/options.h"
#include "tarvik/parsing/token_search.h"
#include "tarvik/parsing/types.h"

namespace tarvik::parsing {

// Bits of FilterSettings::byte_class.
inline constexpr std::uint8_t BYTE_STARTS_KEY = 1;  // begins a special token or stop string
inline constexpr std::uint8_t BYTE_NOT_ASCII = 2;
inline constexpr std::uint8_t BYTE_LT = 4;  // '<', which may begin a citation tag

// The classes of the bytes before any key is added.
inline constexpr std::array<std::uint8_t, 256> byte_classes_without_keys() {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t b = 0x80; b < 256; ++b) classes[b] = BYTE_NOT_ASCII;
  classes['<'] = BYTE_LT;
  return classes;
}

// Fixed when the filter is made (from its options); never changed by feeding.
struct FilterSettings {
  // Special tokens and stop strings together (a stop string equal to a token replaces it),
  // searched for in held text.
  TokenSearcher tokens;
  // What the feeding shortcuts check of each byte of a piece, in one lookup: the BYTE_* bits.
  std::array<std::uint8_t, 256> byte_class = byte_classes_without_keys();
  // Some key begins with a byte that may be whitespace: such a token could cut held
  // whitespace away before the tool-call parser sees it again.
  bool whitespace_may_start_token = false;
  std::size_t chunk_size = 1;
  bool stream_non_grounded_answer = false;
  CitationSettings citations;
  ToolCallSettings tool_calls;  // tool_calls.stream also lets reasoning text out
  // The feeding shortcuts (a plain piece straight out, a tool-call piece straight to its
  // parser) give what the general path gives; tests and the fuzzer turn them off to compare.
  bool fast_paths = true;
};

// Changed by every call.
struct FilterState {
  FilterSettings settings;
  FilterMode mode = FilterMode::PlainText;
  // Text received and not yet consumed, with what is known about it. What a handler may rely
  // on (parsing/held_text.h says it in full): the text it is handed next begins with the
  // unconsumed text of its last call, unchanged, followed by the bytes appended since, unless
  // the held text was cleared or a special token ended the block (held.block() changes then);
  // so a handler may remember how far it has scanned what it left.
  HeldText held;
  // The next non-empty text a trimming step lets through loses its leading whitespace.
  bool left_trim_armed = false;
  // Trailing whitespace is held back; the options set it, a Reasoning token sets it for good.
  bool right_trim_on = false;
  bool stopped = false;
  std::size_t search_query_index = 0;
  bool search_query_has_content = false;
  CitationState citations;
  FilterAction tool_calls;
};

// Turns the shortcuts of the engine and of the citation parser off or on; with them off every
// piece takes the general path, which gives the same outputs.
inline void set_fast_paths(FilterSettings& settings, bool on) {
  settings.fast_paths = on;
  settings.citations.shortcuts = on;
}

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
