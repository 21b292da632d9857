// The tool-call parser: turns the text of ToolAction blocks into tool-call deltas by walking
// the keys of each call in a fixed order.
#include "tarvik/parsing/action_filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

namespace {

// A pattern is a short sequence of pieces. Every `Spaces` piece is followed by a text
// that starts with a non-whitespace character (or ends the pattern), so matching it
// greedily never needs to give characters back.
struct PatternPiece {
  enum class Kind : std::uint8_t { Text, OptionalText, Spaces } kind;
  std::string_view text;
};
struct PatternSpec {
  std::array<PatternPiece, 5> pieces;
  std::size_t count;
};

using K = PatternPiece::Kind;

const PatternSpec& pattern_spec(ActionPattern pattern) {
  static const std::array<PatternSpec, 5> specs{{
      {{{{K::Text, "\"tool_call"}, {K::OptionalText, "_id"}, {K::Text, "\":"}, {K::Spaces, {}},
         {K::Text, "\""}}},
       5},
      {{{{K::Text, "\"tool_name\":"}, {K::Spaces, {}}, {K::Text, "\""}}}, 3},
      {{{{K::Text, "\"parameters\":"}, {K::Spaces, {}}, {K::Text, "{"}, {K::Spaces, {}},
         {K::Text, "\""}}},
       5},
      {{{{K::Text, "\"parameters\":"}, {K::Spaces, {}}}}, 2},
      {{{{K::Spaces, {}}, {K::Text, ":"}, {K::Spaces, {}}}}, 3},
  }};
  return specs[static_cast<std::size_t>(pattern)];
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  return pos + leading_whitespace_length(text.substr(pos));
}

// Matches pieces[i..] at `pos`; returns the end of the match. Recursion is bounded by the
// pattern's length (an optional text tries with, then without, as a greedy `?` does).
std::optional<std::size_t> match_from(const PatternSpec& spec, std::size_t i,
                                      std::string_view text, std::size_t pos) {
  for (; i < spec.count; ++i) {
    const PatternPiece& piece = spec.pieces[i];
    switch (piece.kind) {
      case K::Spaces:
        pos = skip_spaces(text, pos);
        break;
      case K::Text:
        if (text.substr(pos, piece.text.size()) != piece.text) return std::nullopt;
        pos += piece.text.size();
        break;
      case K::OptionalText:
        if (text.substr(pos, piece.text.size()) == piece.text) {
          if (auto end = match_from(spec, i + 1, text, pos + piece.text.size())) return end;
        }
        break;
    }
  }
  return pos;
}

// Byte offset where the run of whitespace characters that ends at `end` begins.
std::size_t whitespace_run_start(std::string_view text, std::size_t end) {
  return end - trailing_whitespace_length(text.substr(0, end));
}

// The first double quote preceded by an even number of backslashes ends a string. The first
// `scanned` bytes hold none; they end with no backslash (a text ending in one is never
// searched), so the count starts afresh after them.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t scanned) {
  std::size_t backslashes = 0;
  for (std::size_t i = scanned; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && backslashes % 2 == 0) return i;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return std::nullopt;
}

std::optional<FilterOutput> whole_text_delta(std::size_t index, bool stream,
                                             std::string_view value, bool is_id) {
  if (value.empty() || !stream) return std::nullopt;
  FilterOutput output = tool_call_output(index);
  (is_id ? output.tool_call_delta->id : output.tool_call_delta->name) = std::string(value);
  return output;
}

// Ends a string whose closing quote the parser is waiting for (id, name or parameter name).
template <typename Send>
ActionStep read_string(std::string_view text, ActionState next, FilterAction& action,
                       std::size_t scanned, Send send) {
  const auto quote = closing_quote(text, scanned);
  if (!quote) {
    action.scanned = text.size();
    return {};
  }
  send(text.substr(0, *quote));
  action.state = next;
  return {*quote + 1, true};
}

ActionStep handle_before_parameters(ToolCallRun& run, std::string_view text, std::size_t scanned) {
  FilterAction& action = run.action;
  // A parameters key counts only before the first closing brace: a brace ahead of it ends
  // this call (one without parameters), however the text was cut into pieces, so that a
  // later call's parameters are never taken for this call's. The first `scanned` bytes were
  // searched before: no brace, and no match but from their resume point.
  const std::size_t brace = text.find('}', scanned);
  const std::string_view before_brace = text.substr(0, brace);
  std::size_t resume = 0;
  if (const auto match = search_pattern(ActionPattern::PARAM_REGEX, before_brace, scanned, resume)) {
    if (run.settings.processed_params) {
      action.state = ActionState::ParamName;
      return {match->end, true};
    }
    // The raw object starts after the leftmost "parameters" key, which may stand before
    // the one that matched above.
    action.state = ActionState::RawParameters;
    return {search_pattern(ActionPattern::RAW_PARAM_REGEX, before_brace)->end, true};
  }
  if (brace == std::string_view::npos) {
    action.scanned = resume;
    return {};
  }
  action.state = ActionState::AfterTool;
  action.param_name.clear();
  action.tool_index += 1;
  return {brace, true};
}

ActionStep handle_raw_parameters(ToolCallRun& run, std::string_view text) {
  FilterAction& action = run.action;
  const auto end = find_valid_json_value(action.value_scanner, text);
  if (!end) {
    send_raw_param_chunk_without_indentation(run, text);
    action.value_buffer.append(text);
    return {text.size(), false};
  }
  send_raw_param_chunk_without_indentation(run, text.substr(0, *end));
  clear_value_buffer(run);
  action.tool_index += 1;
  action.state = ActionState::AfterTool;
  return {*end, true};
}

ActionStep handle_param_value(ToolCallRun& run, std::string_view text, std::size_t known_space) {
  switch (run.action.value_kind) {
    case ParamValueKind::Beginning:
      return handle_param_value_beginning(run, text, known_space);
    case ParamValueKind::Complex:
      return handle_param_value_complex_type(run, text, known_space);
    case ParamValueKind::Basic:
      return handle_param_value_basic_type(run, text, known_space);
    case ParamValueKind::End:
      return handle_param_value_end_type(run, text, known_space);
  }
  return {};
}

// One step of the parser in its current state, on a non-empty text whose first
// `known_space` bytes are known to be whitespace.
ActionStep parse_action_step(ToolCallRun& run, std::string_view text, std::size_t known_space,
                             std::size_t scanned) {
  FilterAction& action = run.action;
  const auto push = [&run](std::optional<FilterOutput> output) {
    if (output) run.out.add(std::move(*output));
  };
  switch (action.state) {
    case ActionState::BeforeTool:
    case ActionState::AfterTool:
      return handle_before_tool(run, text, run.settings.id_first, scanned);
    case ActionState::BeforeToolName:
      return handle_before_tool(run, text, false, scanned);
    case ActionState::ToolCallId:
      return read_string(text, ActionState::BeforeToolName, action, scanned, [&](std::string_view id) {
        push(send_tool_call_id_chunk(action.tool_index, run.settings.stream, id));
      });
    case ActionState::ToolName:
      return read_string(text, ActionState::BeforeParameters, action, scanned,
                         [&](std::string_view name) {
                           push(send_tool_name_chunk(action.tool_index,
                                                     run.settings.stream, name));
                         });
    case ActionState::ParamName:
      return read_string(text, ActionState::ParamNameSeparator, action, scanned,
                         [&](std::string_view name) { send_param_name_chunk(run, name); });
    case ActionState::BeforeParameters:
      return handle_before_parameters(run, text, scanned);
    case ActionState::ParamNameSeparator: {
      std::size_t resume = 0;
      const auto match = search_pattern(ActionPattern::PARAM_NAME_REGEX, text, scanned, resume);
      if (!match) {
        action.scanned = resume;
        return {};
      }
      action.state = ActionState::ParamValue;
      return {match->end, true};
    }
    case ActionState::BeforeParamName: {
      const std::size_t quote = text.find('"', scanned);
      if (quote == std::string_view::npos) {
        action.scanned = text.size();
        return {};
      }
      action.state = ActionState::ParamName;
      return {quote + 1, true};
    }
    case ActionState::ParamValue:
      return handle_param_value(run, text, known_space);
    case ActionState::RawParameters:
      return handle_raw_parameters(run, text);
  }
  return {};
}

}  // namespace

std::optional<PatternMatch> search_pattern(ActionPattern pattern, std::string_view text) {
  std::size_t resume = 0;
  return search_pattern(pattern, text, 0, resume);
}

std::optional<PatternMatch> search_pattern(ActionPattern pattern, std::string_view text, std::size_t from,
                                           std::size_t& resume) {
  const PatternSpec& spec = pattern_spec(pattern);
  // Every pattern has a text piece, first or right after leading spaces; its occurrences
  // are the only places a match can be anchored. Taking them in order gives the leftmost
  // match: a match anchored at a later occurrence cannot start before an earlier one,
  // since the anchor text does not begin with whitespace.
  const bool leading_spaces = spec.pieces[0].kind == K::Spaces;
  const std::size_t anchor_piece = leading_spaces ? 1 : 0;
  const std::string_view anchor = spec.pieces[anchor_piece].text;
  // A match that failed at an earlier anchor met a byte it could not take, and more text
  // changes nothing there; only the last anchor may have run into the end of the text.
  resume = text.size() >= anchor.size() ? std::max(from, text.size() - anchor.size() + 1) : from;
  for (std::size_t at = text.find(anchor, from); at != std::string_view::npos;
       at = text.find(anchor, at + 1)) {
    if (auto end = match_from(spec, anchor_piece, text, at)) {
      return PatternMatch{leading_spaces ? whitespace_run_start(text, at) : at, *end};
    }
    resume = std::min(resume, at);
  }
  return std::nullopt;
}

ActionStep handle_before_tool(ToolCallRun& run, std::string_view text, bool id_first, std::size_t scanned) {
  const ActionPattern pattern = id_first ? ActionPattern::TOOL_CALL_ID_REGEX : ActionPattern::TOOL_NAME_REGEX;
  std::size_t resume = 0;
  const auto match = search_pattern(pattern, text, scanned, resume);
  if (!match) {
    run.action.scanned = resume;
    return {};
  }
  run.action.state = id_first ? ActionState::ToolCallId : ActionState::ToolName;
  run.action.value_start = true;
  return {match->end, true};
}

std::optional<FilterOutput> send_tool_call_id_chunk(std::size_t index, bool stream,
                                                    std::string_view id) {
  return whole_text_delta(index, stream, id, true);
}

std::optional<FilterOutput> send_tool_name_chunk(std::size_t index, bool stream,
                                                 std::string_view name) {
  return whole_text_delta(index, stream, name, false);
}

std::size_t parse_actions(FilterAction& action, const ToolCallSettings& settings,
                          std::string_view text, bool unconsumed_comes_back, OutputSink& out) {
  ToolCallRun run{action, settings, out};
  const std::size_t held = std::exchange(action.held_whitespace, 0);
  const std::size_t known_space = unconsumed_comes_back ? std::min(held, text.size()) : 0;
  // A trailing backslash may be the first half of an escape: wait for what follows it. The
  // text comes back whole, so where the last search resumes still holds.
  if (text.empty() || text.back() == '\\') {
    if (!unconsumed_comes_back) action.scanned = 0;
    return 0;
  }
  const std::size_t scanned = unconsumed_comes_back ? std::min(std::exchange(action.scanned, 0), text.size()) : 0;
  action.scanned = 0;
  // Each step either stops or hands the rest of the text to the next step in a new state;
  // a step that consumes nothing always changes the state, so the loop ends.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const ActionStep step =
        parse_action_step(run, text.substr(pos), pos == 0 ? known_space : 0, pos == 0 ? scanned : 0);
    pos += step.consumed;
    if (!step.more) break;
    action.scanned = 0;  // only the step that stops leaves what it searched
  }
  // Where the stopping step's search resumes is kept only when the unconsumed rest comes
  // back whole at the front of the next text.
  if (!unconsumed_comes_back) action.scanned = 0;
  // A value step stops only before whitespace, which it leaves for the next call; remember
  // how much, so that a long run of it is not examined again and again.
  if (pos < text.size() && action.state == ActionState::ParamValue && unconsumed_comes_back) {
    action.held_whitespace = text.size() - pos;
  }
  return pos;
}

}  // namespace tarvik::parsing
