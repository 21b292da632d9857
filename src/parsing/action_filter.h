// The tool-call parser: its state record, its settings, its entry point, and the steps that
// find tool calls, their ids and names in the text of action blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/param_filter.h"
#include "tarvik/parsing/types.h"

namespace tarvik::parsing {

enum class ActionState : std::uint8_t {
  BeforeTool = 0,
  ToolCallId = 1,
  BeforeToolName = 2,
  ToolName = 3,
  BeforeParameters = 4,
  ParamName = 5,
  ParamValue = 6,
  AfterTool = 7,
  ParamNameSeparator = 8,
  BeforeParamName = 9,
  RawParameters = 10,
};

enum class ParamValueKind : std::uint8_t {
  Beginning = 0,
  Complex = 1,
  Basic = 2,
  End = 3,
};

// The tool-call parser's state: where it stands in the current call and in the raw argument
// text; one per filter.
struct FilterAction {
  std::string param_name;
  // Consumed JSON text of the current complex value (from its first non-whitespace
  // character) or raw parameters object.
  std::string value_buffer;
  // Summary of value_buffer for find_valid_json_value; always equal to a scan of it.
  JsonValueScanner value_scanner;
  std::size_t tool_index = 0;
  // Whitespace bytes that the last call left unconsumed at the front of the engine's
  // buffer, while a value was being read; only a hint for skipping them on the next call.
  std::size_t held_whitespace = 0;
  // Where the search of the state the parser is still in resumes in the text it is handed
  // next: its last call searched the bytes before it without finding what that state waits
  // for (a key, a closing quote or brace). Kept only where what the parser leaves comes
  // back at the front of the next text.
  std::size_t scanned = 0;
  bool value_start = false;
  ParamValueKind value_kind = ParamValueKind::Beginning;
  ActionState state = ActionState::BeforeTool;
  // The raw-parameter emitter: indentation dropped so far on the current line (at most
  // eight characters), and whether the line has shown anything but indentation.
  std::size_t raw_indent_skipped = 0;
  bool raw_line_started = false;
};

// The parser's settings, fixed when the filter is made.
struct ToolCallSettings {
  bool id_first = false;          // a call starts at its id key, not its name key
  bool stream = false;            // deltas are emitted at all
  bool processed_params = false;  // parameters one by one rather than the raw object
};

// Parses the text of an action block and sends the tool-call deltas to `out`; returns the
// bytes at the front of the text dealt with. `unconsumed_comes_back`: what is left will be
// the front of the text of the next call (the engine's text path, when no special token can
// begin with whitespace), so whitespace held back now need not be examined again then.
std::size_t parse_actions(FilterAction& action, const ToolCallSettings& settings,
                          std::string_view text, bool unconsumed_comes_back, OutputSink& out);

// The five key patterns, searched by hand-written matchers that accept exactly what the
// regular expressions in their names accept, with \s standing for Unicode White_Space.
// A search reports the leftmost match.
struct PatternMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};
enum class ActionPattern : std::uint8_t {
  TOOL_CALL_ID_REGEX,  // "tool_call(_id)?":\s*"
  TOOL_NAME_REGEX,     // "tool_name":\s*"
  PARAM_REGEX,         // "parameters":\s*\{\s*"
  RAW_PARAM_REGEX,     // "parameters":\s*
  PARAM_NAME_REGEX,    // \s*:\s*
};
std::optional<PatternMatch> search_pattern(ActionPattern pattern, std::string_view text);
// The same from byte `from` on, for a text whose front was searched before. Without a match,
// `resume` is where a search of this text with more appended has to begin: at the last
// occurrence of the pattern's anchor text (a match may still be arriving there) or where a
// partial anchor may begin at the end.
std::optional<PatternMatch> search_pattern(ActionPattern pattern, std::string_view text, std::size_t from,
                                           std::size_t& resume);

// Finds the start of a call: the id key when `id_first`, else the name key.
// `scanned`: where an earlier search of this text's front resumes.
ActionStep handle_before_tool(ToolCallRun& run, std::string_view text, bool id_first, std::size_t scanned = 0);

// One delta carrying the whole id (or name) when it is not empty and streaming is on.
std::optional<FilterOutput> send_tool_call_id_chunk(std::size_t index, bool stream,
                                                    std::string_view id);
std::optional<FilterOutput> send_tool_name_chunk(std::size_t index, bool stream,
                                                 std::string_view name);

}  // namespace tarvik::parsing
