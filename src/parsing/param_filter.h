// Parameter steps of the tool-call parser: parameter values and raw argument text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/json_value_scanner.h"
#include "tarvik/parsing/types.h"

namespace tarvik::parsing {

struct FilterAction;
struct ToolCallSettings;

// One call of the tool-call parser: its state, its settings, and where its deltas go.
struct ToolCallRun {
  FilterAction& action;
  const ToolCallSettings& settings;
  OutputSink& out;
};

// How far one step of the tool-call parser got: `consumed` bytes at the front of its text
// are dealt with; with `more` set the parser goes on with the text after them, in the state
// the step left behind, otherwise it stops there.
struct ActionStep {
  std::size_t consumed = 0;
  bool more = false;
};

// The four value steps of state ParamValue; each appends its outputs to `out`. The first
// `known_space` bytes of `text` are known to be whitespace: the parser held them back on its
// previous call, and a long run of them is not examined again on every call.
ActionStep handle_param_value_beginning(ToolCallRun& run, std::string_view text,
                                        std::size_t known_space);
ActionStep handle_param_value_basic_type(ToolCallRun& run, std::string_view text,
                                         std::size_t known_space);
ActionStep handle_param_value_complex_type(ToolCallRun& run, std::string_view text,
                                           std::size_t known_space);
ActionStep handle_param_value_end_type(ToolCallRun& run, std::string_view text,
                                       std::size_t known_space);

// Records the parameter name; streams it with an empty value piece when it is not empty.
void send_param_name_chunk(ToolCallRun& run, std::string_view name);

// Streams one piece of a value without its surrounding whitespace; returns the bytes
// consumed (the trailing whitespace is left for the next piece).
std::size_t send_param_value_chunk(ToolCallRun& run, std::string_view piece,
                                   std::size_t known_space);

// Streams raw argument text with up to eight whitespace characters of indentation removed
// from each line; the line state persists in the filter across calls.
void send_raw_param_chunk_without_indentation(ToolCallRun& run, std::string_view piece);

// Empties the held value text and the scanner that summarises it.
void clear_value_buffer(ToolCallRun& run);

// Byte lengths of the White_Space characters at either end of a text. Bytes that are not
// well-formed UTF-8 count as non-whitespace characters of one byte.
// `known` bytes at the front of the text are already known to be whitespace.
std::size_t leading_whitespace_length(std::string_view text, std::size_t known = 0);
std::size_t trailing_whitespace_length(std::string_view text, std::size_t known = 0);

// An output carrying only a tool-call delta with the given index.
FilterOutput tool_call_output(std::size_t index);

}  // namespace tarvik::parsing
