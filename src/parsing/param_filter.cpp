// Parameter steps of the tool-call parser and the incremental JSON value scanner that tells
// where a complex value or a raw parameters object ends.
#include "parsing/param_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "parsing/filter.h"
#include "text/utf8.h"

namespace tarvik::parsing {

namespace {

using Expect = JsonValueScanner::Expect;

constexpr std::array<std::string_view, 3> LITERALS{"true", "false", "null"};

// Enough significant digits to decide whether a decimal number rounds to infinity: the
// boundary (halfway between the largest double and 2^1024) has 309 significant digits.
constexpr std::size_t NUMBER_DIGIT_CAP = 800;
constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000'000;

bool is_ascii_whitespace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
bool is_json_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

int hex_value(unsigned char b) {
  if (is_digit(b)) return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

void number_digit(JsonNumberScan& n, unsigned char d) {
  if (n.digits.empty() && d == '0') {
    if (n.in_fraction) n.point -= 1;
    return;
  }
  if (!n.in_fraction) n.point += 1;
  if (n.digits.size() < NUMBER_DIGIT_CAP) {
    n.digits.push_back(static_cast<char>(d));
  } else if (d != '0') {
    n.dropped_nonzero = true;
  }
}

void exponent_digit(JsonNumberScan& n, unsigned char d) {
  n.exponent = std::min(EXPONENT_CAP, n.exponent * 10 + (d - '0'));
}

// Whether the number reads as a finite double, as strtod would round it.
bool number_is_finite(const JsonNumberScan& n) {
  if (n.digits.empty()) return true;  // zero
  const std::int64_t power = n.point + (n.exponent_negative ? -n.exponent : n.exponent);
  if (power > 310) return false;
  if (power < 300) return true;
  // Near the boundary: let strtod round the digits exactly. A dropped non-zero tail is
  // stood for by one digit past the cap, which keeps the comparison with the boundary.
  std::string text = n.digits;
  if (n.dropped_nonzero) text.push_back('1');
  text += 'e';
  text += std::to_string(power - static_cast<std::int64_t>(text.size() - 1));
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

void start_number(JsonValueScanner& s) {
  s.number.digits.clear();
  s.number.dropped_nonzero = false;
  s.number.in_fraction = false;
  s.number.point = 0;
  s.number.exponent = 0;
  s.number.exponent_negative = false;
}

// A value has ended; true when it was the whole text's value.
bool value_done(JsonValueScanner& s) {
  if (s.open.empty()) return true;
  s.expect = Expect::AfterValue;
  return false;
}

// Starts a value with byte `b`; true when that completes the whole text's value.
bool begin_value(JsonValueScanner& s, unsigned char b) {
  switch (b) {
    case '"':
      s.expect = Expect::String;
      s.in_key = false;
      return false;
    case '{':
      s.open.push_back('{');
      s.expect = Expect::KeyOrClose;
      return false;
    case '[':
      s.open.push_back('[');
      s.expect = Expect::ValueOrClose;
      return false;
    case 't':
    case 'f':
    case 'n':
      s.expect = Expect::Literal;
      s.literal = b == 't' ? 0 : b == 'f' ? 1 : 2;
      s.literal_pos = 1;
      return false;
    case '-':
      start_number(s);
      s.expect = Expect::NumberMinus;
      return false;
    default:
      break;
  }
  if (is_digit(b)) {
    // A number standing alone is complete with its first digit.
    if (s.open.empty()) return true;
    start_number(s);
    number_digit(s.number, b);
    s.expect = b == '0' ? Expect::NumberZero : Expect::NumberInt;
    return false;
  }
  s.expect = Expect::Dead;
  return false;
}

bool close_container(JsonValueScanner& s) {
  s.open.pop_back();
  return value_done(s);
}

void string_byte(JsonValueScanner& s, unsigned char b) {
  if (s.utf8_left > 0) {
    if (b < s.utf8_low || b > s.utf8_high) {
      s.expect = Expect::Dead;
      return;
    }
    s.utf8_left -= 1;
    s.utf8_low = 0x80;
    s.utf8_high = 0xBF;
    return;
  }
  if (b < 0x20) {
    s.expect = Expect::Dead;
  } else if (b == '\\') {
    s.expect = Expect::Escape;
  } else if (b < 0x80) {
    // plain ASCII; the closing quote is handled by the caller
  } else if (b >= 0xC2 && b <= 0xDF) {
    s.utf8_left = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    s.utf8_left = 2;
    if (b == 0xE0) s.utf8_low = 0xA0;
    if (b == 0xED) s.utf8_high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    s.utf8_left = 3;
    if (b == 0xF0) s.utf8_low = 0x90;
    if (b == 0xF4) s.utf8_high = 0x8F;
  } else {
    s.expect = Expect::Dead;
  }
}

void hex_byte(JsonValueScanner& s, unsigned char b) {
  const int digit = hex_value(b);
  if (digit < 0) {
    s.expect = Expect::Dead;
    return;
  }
  s.code_unit = static_cast<std::uint16_t>(s.code_unit * 16 + digit);
  if (--s.hex_left > 0) return;
  const bool high = s.code_unit >= 0xD800 && s.code_unit <= 0xDBFF;
  const bool low = s.code_unit >= 0xDC00 && s.code_unit <= 0xDFFF;
  if (s.low_surrogate) {
    s.low_surrogate = false;
    s.expect = low ? Expect::String : Expect::Dead;
  } else if (high) {
    s.expect = Expect::LowSurrogateBackslash;
  } else {
    s.expect = low ? Expect::Dead : Expect::String;
  }
}

void start_hex(JsonValueScanner& s, bool low_surrogate) {
  s.expect = Expect::Hex;
  s.hex_left = 4;
  s.code_unit = 0;
  s.low_surrogate = low_surrogate;
}

// Feeds one byte; true when it completes the whole text's value.
bool scan_byte(JsonValueScanner& s, unsigned char b) {
  for (;;) {  // a byte that ends a number is read again after it
    switch (s.expect) {
      case Expect::Dead:
        return false;
      case Expect::Value:
        if (is_json_space(b)) return false;
        return begin_value(s, b);
      case Expect::ValueOrClose:
        if (is_json_space(b)) return false;
        if (b == ']') return close_container(s);
        return begin_value(s, b);
      case Expect::KeyOrClose:
      case Expect::Key:
        if (is_json_space(b)) return false;
        if (b == '"') {
          s.expect = Expect::String;
          s.in_key = true;
        } else if (b == '}' && s.expect == Expect::KeyOrClose) {
          return close_container(s);
        } else {
          s.expect = Expect::Dead;
        }
        return false;
      case Expect::Colon:
        if (is_json_space(b)) return false;
        s.expect = b == ':' ? Expect::Value : Expect::Dead;
        return false;
      case Expect::AfterValue:
        if (is_json_space(b)) return false;
        if (b == ',') {
          s.expect = s.open.back() == '[' ? Expect::Value : Expect::Key;
          return false;
        }
        if ((b == ']' && s.open.back() == '[') || (b == '}' && s.open.back() == '{')) {
          return close_container(s);
        }
        s.expect = Expect::Dead;
        return false;
      case Expect::String:
        if (b == '"' && s.utf8_left == 0) {
          if (s.in_key) {
            s.expect = Expect::Colon;
            return false;
          }
          return value_done(s);
        }
        string_byte(s, b);
        return false;
      case Expect::Escape:
        if (b == 'u') {
          start_hex(s, false);
        } else {
          const bool simple = b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' ||
                              b == 'n' || b == 'r' || b == 't';
          s.expect = simple ? Expect::String : Expect::Dead;
        }
        return false;
      case Expect::Hex:
        hex_byte(s, b);
        return false;
      case Expect::LowSurrogateBackslash:
        s.expect = b == '\\' ? Expect::LowSurrogateU : Expect::Dead;
        return false;
      case Expect::LowSurrogateU:
        if (b == 'u') {
          start_hex(s, true);
        } else {
          s.expect = Expect::Dead;
        }
        return false;
      case Expect::Literal: {
        const std::string_view literal = LITERALS[s.literal];
        if (b != static_cast<unsigned char>(literal[s.literal_pos])) {
          s.expect = Expect::Dead;
          return false;
        }
        if (++s.literal_pos < literal.size()) return false;
        return value_done(s);
      }
      case Expect::NumberMinus:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        if (s.open.empty()) return true;
        number_digit(s.number, b);
        s.expect = b == '0' ? Expect::NumberZero : Expect::NumberInt;
        return false;
      case Expect::NumberZero:
      case Expect::NumberInt:
      case Expect::NumberFraction:
        if (is_digit(b) && s.expect != Expect::NumberZero) {
          number_digit(s.number, b);
          return false;
        }
        if (b == '.' && s.expect != Expect::NumberFraction) {
          s.number.in_fraction = true;
          s.expect = Expect::NumberDot;
          return false;
        }
        if (b == 'e' || b == 'E') {
          s.expect = Expect::NumberExp;
          return false;
        }
        break;  // the number has ended before this byte
      case Expect::NumberDot:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        number_digit(s.number, b);
        s.expect = Expect::NumberFraction;
        return false;
      case Expect::NumberExp:
        if (b == '+' || b == '-') {
          s.number.exponent_negative = b == '-';
          s.expect = Expect::NumberExpSign;
          return false;
        }
        [[fallthrough]];
      case Expect::NumberExpSign:
        if (!is_digit(b)) {
          s.expect = Expect::Dead;
          return false;
        }
        exponent_digit(s.number, b);
        s.expect = Expect::NumberExpDigits;
        return false;
      case Expect::NumberExpDigits:
        if (is_digit(b)) {
          exponent_digit(s.number, b);
          return false;
        }
        break;  // the number has ended before this byte
    }
    // Only numbers inside a container get here: one standing alone completed at its
    // first digit.
    s.expect = number_is_finite(s.number) ? Expect::AfterValue : Expect::Dead;
  }
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  length = char_length_at(text, pos);
  if (length == 1) {
    const auto b = static_cast<unsigned char>(text[pos]);
    return b < 0x80 ? b : U'\uFFFD';  // a stray byte is no character, whitespace least of all
  }
  std::size_t p = pos;
  return text::next_char(text, p);
}

}  // namespace

std::optional<std::size_t> find_valid_json_value(JsonValueScanner& scanner,
                                                 std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scanner.expect == Expect::Dead) return std::nullopt;
    if (scan_byte(scanner, static_cast<unsigned char>(text[i]))) return i + 1;
  }
  return std::nullopt;
}

std::size_t char_length_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length == 1 || pos + length > text.size()) return 1;
  return text::valid_utf8_prefix(text.substr(pos, length)) == length ? length : 1;
}

std::size_t leading_whitespace_length(std::string_view text, std::size_t known) {
  std::size_t pos = std::min(known, text.size());
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!is_ascii_whitespace(b)) break;
      ++pos;
      continue;
    }
    std::size_t length = 0;
    if (!text::is_whitespace(decode_at(text, pos, length))) break;
    pos += length;
  }
  return pos;
}

std::size_t trailing_whitespace_length(std::string_view text, std::size_t known) {
  known = std::min(known, text.size());
  std::size_t end = text.size();
  while (end > known) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_whitespace(b)) break;
      --end;
      continue;
    }
    // The last character is the one whose lead byte is the nearest non-continuation byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length = 0;
    const char32_t c = decode_at(text, start, length);
    if (start + length != end || !text::is_whitespace(c)) break;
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

void clear_value_buffer(FilterImpl& filter) {
  filter.action.value_buffer.clear();
  filter.action.value_scanner = JsonValueScanner{};
}

void send_param_name_chunk(FilterImpl& filter, std::string_view name,
                           std::vector<FilterOutput>& out) {
  filter.action.param_name = std::string(name);
  if (name.empty() || !filter.stream_tool_actions) return;
  FilterOutput output = tool_call_output(filter.action.tool_index);
  output.tool_call_delta->param = FilterToolParameter{std::string(name), {}};
  out.push_back(std::move(output));
}

std::size_t send_param_value_chunk(FilterImpl& filter, std::string_view piece,
                                   std::size_t known_space, std::vector<FilterOutput>& out) {
  FilterAction& action = filter.action;
  const std::size_t end = piece.size() - trailing_whitespace_length(piece, known_space);
  const std::size_t begin =
      action.value_start ? leading_whitespace_length(piece.substr(0, end), known_space) : 0;
  if (begin >= end) return 0;
  if (filter.stream_tool_actions) {
    action.value_start = false;
    FilterOutput output = tool_call_output(action.tool_index);
    output.tool_call_delta->param =
        FilterToolParameter{action.param_name, std::string(piece.substr(begin, end - begin))};
    out.push_back(std::move(output));
  }
  return end;
}

void send_raw_param_chunk_without_indentation(FilterImpl& filter, std::string_view piece,
                                              std::vector<FilterOutput>& out) {
  constexpr std::size_t MAX_INDENT_DROPPED = 8;
  std::string result;
  result.reserve(piece.size());
  for (std::size_t pos = 0; pos < piece.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(piece, pos, length);
    if (c == U'\n') {
      result.push_back('\n');
      filter.raw_indent_skipped = 0;
      filter.raw_line_started = false;
    } else if (text::is_whitespace(c)) {
      if (!filter.raw_line_started && filter.raw_indent_skipped < MAX_INDENT_DROPPED) {
        filter.raw_indent_skipped += 1;
      } else {
        result.append(piece.substr(pos, length));
      }
    } else {
      result.append(piece.substr(pos, length));
      filter.raw_line_started = true;
    }
    pos += length;
  }
  if (result.empty() || !filter.stream_tool_actions) return;
  FilterOutput output = tool_call_output(filter.action.tool_index);
  output.tool_call_delta->arguments = std::move(result);
  out.push_back(std::move(output));
}

ActionStep handle_param_value_beginning(FilterImpl& filter, std::string_view text,
                                        std::size_t known_space,
                                        std::vector<FilterOutput>& /*out*/) {
  const std::size_t start = leading_whitespace_length(text, known_space);
  if (start == text.size()) return {};
  ParamValueKind& kind = filter.action.value_kind;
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

ActionStep handle_param_value_basic_type(FilterImpl& filter, std::string_view text,
                                         std::size_t known_space, std::vector<FilterOutput>& out) {
  const std::size_t delimiter = text.find_first_of(",}", std::min(known_space, text.size()));
  if (delimiter == std::string_view::npos) {
    return {send_param_value_chunk(filter, text, known_space, out), false};
  }
  send_param_value_chunk(filter, text.substr(0, delimiter), known_space, out);
  filter.action.value_kind = ParamValueKind::End;
  return {delimiter, true};
}

ActionStep handle_param_value_complex_type(FilterImpl& filter, std::string_view text,
                                           std::size_t known_space,
                                           std::vector<FilterOutput>& out) {
  FilterAction& action = filter.action;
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
    const std::size_t consumed = send_param_value_chunk(filter, text, known_space, out);
    if (consumed > skip) action.value_buffer.append(text.substr(skip, consumed - skip));
    return {consumed, false};
  }
  action.value_kind = ParamValueKind::End;
  clear_value_buffer(filter);
  send_param_value_chunk(filter, text.substr(0, skip + *end), known_space, out);
  return {skip + *end, true};
}

ActionStep handle_param_value_end_type(FilterImpl& filter, std::string_view text,
                                       std::size_t known_space,
                                       std::vector<FilterOutput>& /*out*/) {
  const std::size_t start = leading_whitespace_length(text, known_space);
  if (start == text.size()) return {};
  FilterAction& action = filter.action;
  clear_value_buffer(filter);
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
  return {start + char_length_at(text, start), true};
}

}  // namespace tarvik::parsing
