// Parameter steps of the tool-call parser: parameter values and raw argument text.
#include "tarvik/parsing/param_filter.h"

#include <algorithm>

#include "tarvik/parsing/action_filter.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

namespace {

// Offset just past the character at `pos`; a byte that starts no well-formed character
// stands alone.
std::size_t after_char(std::string_view text, std::size_t pos) {
  text::decode_char(text, pos);
  return pos;
}

}  // namespace

std::size_t leading_whitespace_length(std::string_view text, std::size_t known) {
  std::size_t pos = std::min(known, text.size());
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!text::is_ascii_whitespace(b)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!text::is_whitespace(text::decode_char(text, next))) break;
    pos = next;
  }
  return pos;
}

std::size_t trailing_whitespace_length(std::string_view text, std::size_t known) {
  known = std::min(known, text.size());
  std::size_t end = text.size();
  while (end > known) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!text::is_ascii_whitespace(b)) break;
      --end;
      continue;
    }
    std::size_t start = text::char_boundary_at_or_before(text, end - 1);
    std::size_t next = start;
    if (!text::is_whitespace(text::decode_char(text, next)) || next != end) break;
    end = start;
  }
  if (end == known) end = 0;
  return text.size() - end;
}

FilterOutput tool_call_output(std::size_t index) {
  FilterOutput output;
  output.tool_call_delta.emplace();
  output.tool_call_delta->index = index;
  return output;
}

void clear_value_buffer(ToolCallRun& run) {
  run.action.value_buffer.clear();
  run.action.value_scanner = JsonValueScanner{};
}

void send_param_name_chunk(ToolCallRun& run, std::string_view name) {
  run.action.param_name = std::string(name);
  if (name.empty() || !run.settings.stream) return;
  run.out.add_tool_call_param(run.action.tool_index, name, {});
}

std::size_t send_param_value_chunk(ToolCallRun& run, std::string_view piece,
                                   std::size_t known_space) {
  FilterAction& action = run.action;
  const std::size_t end = piece.size() - trailing_whitespace_length(piece, known_space);
  const std::size_t begin =
      action.value_start ? leading_whitespace_length(piece.substr(0, end), known_space) : 0;
  if (begin >= end) return 0;
  if (run.settings.stream) {
    action.value_start = false;
    run.out.add_tool_call_param(action.tool_index, action.param_name, piece.substr(begin, end - begin));
  }
  return end;
}

void send_raw_param_chunk_without_indentation(ToolCallRun& run, std::string_view piece) {
  constexpr std::size_t MAX_INDENT_DROPPED = 8;
  // Inside a line that has begun, everything up to the next line feed passes unchanged.
  if (run.action.raw_line_started && piece.find('\n') == std::string_view::npos) {
    if (!piece.empty() && run.settings.stream) run.out.add_tool_call_arguments(run.action.tool_index, piece);
    return;
  }
  std::string result;
  result.reserve(piece.size());
  for (std::size_t pos = 0; pos < piece.size();) {
    const auto b = static_cast<unsigned char>(piece[pos]);
    if (b > ' ' && b < 0x80) {
      // A run of visible ASCII: the common case, copied whole.
      std::size_t end = pos + 1;
      while (end < piece.size() && static_cast<unsigned char>(piece[end]) > ' ' &&
             static_cast<unsigned char>(piece[end]) < 0x80) {
        ++end;
      }
      result.append(piece.substr(pos, end - pos));
      run.action.raw_line_started = true;
      pos = end;
      continue;
    }
    std::size_t next = pos;
    const char32_t c = text::decode_char(piece, next);
    if (c == U'\n') {
      result.push_back('\n');
      run.action.raw_indent_skipped = 0;
      run.action.raw_line_started = false;
    } else if (text::is_whitespace(c)) {
      if (!run.action.raw_line_started && run.action.raw_indent_skipped < MAX_INDENT_DROPPED) {
        run.action.raw_indent_skipped += 1;
      } else {
        result.append(piece.substr(pos, next - pos));
      }
    } else {
      result.append(piece.substr(pos, next - pos));
      run.action.raw_line_started = true;
    }
    pos = next;
  }
  if (result.empty() || !run.settings.stream) return;
  run.out.add_tool_call_arguments(run.action.tool_index, result);
}

ActionStep handle_param_value_beginning(ToolCallRun& run, std::string_view text,
                                        std::size_t known_space) {
  const std::size_t start = leading_whitespace_length(text, known_space);
  if (start == text.size()) return {};
  ParamValueKind& kind = run.action.value_kind;
  switch (text[start]) {
    case '"':
    case '[':
    case '{':
      kind = ParamValueKind::Complex;
      break;
    case ',':
    case '}':
      kind = ParamValueKind::End;
      break;
    default:
      kind = ParamValueKind::Basic;
      break;
  }
  // The chosen step reads the whole text, leading whitespace included.
  return {0, true};
}

ActionStep handle_param_value_basic_type(ToolCallRun& run, std::string_view text,
                                         std::size_t known_space) {
  const std::size_t delimiter = text.find_first_of(",}", std::min(known_space, text.size()));
  if (delimiter == std::string_view::npos) {
    return {send_param_value_chunk(run, text, known_space), false};
  }
  send_param_value_chunk(run, text.substr(0, delimiter), known_space);
  run.action.value_kind = ParamValueKind::End;
  return {delimiter, true};
}

ActionStep handle_param_value_complex_type(ToolCallRun& run, std::string_view text,
                                           std::size_t known_space) {
  FilterAction& action = run.action;
  // Trailing whitespace is not consumed, so the scanner (which must match value_buffer)
  // reads only what comes before it. No value ends on a whitespace character, so the
  // answer is the same as for the whole text.
  const std::size_t kept = text.size() - trailing_whitespace_length(text, known_space);
  // Whitespace before the value is no part of its JSON text: a value whose first piece
  // began with a space that JSON does not know (U+00A0, U+3000, ...) would otherwise never
  // end, only because the text was cut just before that space.
  const std::size_t skip =
      action.value_buffer.empty() ? leading_whitespace_length(text.substr(0, kept), known_space) : 0;
  const auto end = find_valid_json_value(action.value_scanner, text.substr(skip, kept - skip));
  if (!end) {
    const std::size_t consumed = send_param_value_chunk(run, text, known_space);
    if (consumed > skip) action.value_buffer.append(text.substr(skip, consumed - skip));
    return {consumed, false};
  }
  action.value_kind = ParamValueKind::End;
  clear_value_buffer(run);
  send_param_value_chunk(run, text.substr(0, skip + *end), known_space);
  return {skip + *end, true};
}

ActionStep handle_param_value_end_type(ToolCallRun& run, std::string_view text,
                                       std::size_t known_space) {
  const std::size_t start = leading_whitespace_length(text, known_space);
  if (start == text.size()) return {};
  FilterAction& action = run.action;
  clear_value_buffer(run);
  action.param_name.clear();
  action.value_start = true;
  action.value_kind = ParamValueKind::Beginning;
  if (text[start] == '}') {
    action.tool_index += 1;
    action.state = ActionState::AfterTool;
  } else {
    // Whatever else stands here is taken as the comma before the next parameter.
    action.state = ActionState::BeforeParamName;
  }
  return {after_char(text, start), true};
}

}  // namespace tarvik::parsing
