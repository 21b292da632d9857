// Messages and primitive readers of the path-tracking record reader.
#include "tarvik/json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "tarvik/text/utf8.h"

namespace tarvik::json {
namespace {

// Writes `value` in lowercase hexadecimal with no leading zeros; 16 bytes hold the at most 8
// digits of a 32-bit value, so the error code is not checked.
void append_hex(std::string& out, std::uint32_t value) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  (void)ec;
  out.append(buf, end);
}

// The text of a found string, quoted, with quotation marks, backslashes and control
// characters escaped so that the message stays on one line and shows what was given.
std::string quote_found_string(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  // Alternates between a run of well-formed UTF-8, copied character by character, and one byte
  // that starts no character, escaped on its own.
  while (pos < s.size()) {
    const std::size_t run_end = pos + text::valid_utf8_prefix(s.substr(pos));
    // The run starts at 0 rather than `pos`, so positions from next_char stay offsets into `s` and
    // can be used with s.substr below.
    const std::string_view run = s.substr(0, run_end);
    while (pos < run_end) {
      const std::size_t start = pos;
      const char32_t c = text::next_char(run, pos);
      switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            out += "\\u{";
            append_hex(out, static_cast<std::uint32_t>(c));
            out += '}';
          } else {
            out.append(s.substr(start, pos - start));
          }
      }
    }
    if (pos < s.size()) {
      // A byte that starts no well-formed character.
      const auto byte = static_cast<unsigned char>(s[pos]);
      // Pads to two hex digits: byte 0x05 gives "\x05" and byte 0xC3 gives "\xc3".
      out += byte < 0x10 ? "\\x0" : "\\x";
      append_hex(out, byte);
      ++pos;
    }
  }
  out += '"';
  return out;
}

// Shortest decimal text that reads back as the same double, never in exponent form, with
// ".0" added when it would otherwise look like an integer.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  // Fixed form without a precision gives the shortest round-trip digits with no exponent; 512
  // bytes hold the longest case, the smallest subnormal written out with its 324 places after the
  // point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);  // unreachable: the buffer fits any double
  std::string out(buf, end);
  // Integral values get a fraction, so 1e16 prints as "10000000000000000.0" while 1.5 stays "1.5".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string path_text(std::span<const PathSegment> path) {
  std::string out;
  bool first = true;
  // Keys are joined by dots and indices are bracketed with no dot, so key a, index 2, key b gives
  // "a[2].b", and a leading index gives "[0].a".
  for (const PathSegment& seg : path) {
    switch (seg.kind) {
      case PathSegment::Kind::Key:
        if (!first) out += '.';
        out += seg.key;
        break;
      case PathSegment::Kind::Index:
        out += '[';
        out += std::to_string(seg.index);
        out += ']';
        break;
      case PathSegment::Kind::Nameless:
        if (!first) out += '.';
        out += '?';
        break;
    }
    // Cleared after any kind of segment, so a key that follows an index also gets its dot.
    first = false;
  }
  return out;
}

std::string FieldPathError::to_string() const {
  bool named = false;
  // The prefix is left off only when every segment is nameless, or there are none: a path of one
  // nameless segment gives the bare message, while a nameless segment then key x gives "?.x:
  // message".
  for (const PathSegment& seg : path) named = named || seg.kind != PathSegment::Kind::Nameless;
  if (!named) return message;
  return path_text(path) + ": " + message;
}

std::string describe_found(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_float(found.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + quote_found_string(found.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  // Reached only for a type value that none of the cases above matches.
  return "null";
}

std::string invalid_type_message(const Value& found, std::string_view expected) {
  std::string out = "invalid type: " + describe_found(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_message(const Value& found, std::string_view expected) {
  std::string out = "invalid value: " + describe_found(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `";
  out += key;
  // With no expected keys the sentence changes; otherwise one key is named alone, two are joined
  // by "or", and more are listed, as in "unknown field `z`, expected one of `a`, `b`, `c`".
  if (expected.empty()) return out + "`, there are no fields";
  out += "`, expected ";
  auto quoted = [&](std::string_view k) {
    out += '`';
    out += k;
    out += '`';
  };
  if (expected.size() == 1) {
    quoted(expected[0]);
  } else if (expected.size() == 2) {
    quoted(expected[0]);
    out += " or ";
    quoted(expected[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(expected[i]);
    }
  }
  return out;
}

std::string missing_field_message(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string too_deep_message() {
  return "nesting too deep: more than " + std::to_string(MAX_DEPTH) + " levels of lists and maps";
}

// Converts each recorded step into a segment of the error's path, outermost first, so the error
// still names where it happened after the reader moves on.
FieldPathError Reader::fail(std::string message) const {
  FieldPathError err;
  err.path.reserve(steps_.size());
  for (const Step& step : steps_) {
    switch (step.kind) {
      case PathSegment::Kind::Key: err.path.push_back(PathSegment::of_key(step.key)); break;
      case PathSegment::Kind::Index: err.path.push_back(PathSegment::of_index(step.index)); break;
      case PathSegment::Kind::Nameless: err.path.push_back(PathSegment::nameless()); break;
    }
  }
  err.message = std::move(message);
  return err;
}

ReadResult<std::string> read_string(Reader& r, const Value& v) {
  if (!v.is_string()) return make_err(r.invalid_type(v, EXPECTED_STRING));
  // When the reader takes values, the string is moved out of the input value through a const_cast,
  // leaving that input's string moved-from; otherwise it is copied.
  if (r.takes_values()) return std::move(const_cast<Value&>(v).get_ref<std::string&>());
  return v.get_ref<const std::string&>();
}

ReadResult<std::string_view> read_borrowed_string(Reader& r, const Value& v) {
  if (!v.is_string()) return make_err(r.invalid_type(v, EXPECTED_BORROWED_STRING));
  return std::string_view(v.get_ref<const std::string&>());
}

ReadResult<bool> read_bool(Reader& r, const Value& v) {
  if (!v.is_boolean()) return make_err(r.invalid_type(v, EXPECTED_BOOLEAN));
  return v.get<bool>();
}

ReadResult<std::size_t> read_usize(Reader& r, const Value& v) {
  // Both integer representations are accepted; a negative value or one beyond size_t is an invalid
  // value, while a float or any other type is an invalid type.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::size_t>::max()) {
      return make_err(r.fail(invalid_value_message(v, EXPECTED_USIZE)));
    }
    return static_cast<std::size_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<std::size_t>::max()) {
      return make_err(r.fail(invalid_value_message(v, EXPECTED_USIZE)));
    }
    return static_cast<std::size_t>(i);
  }
  return make_err(r.invalid_type(v, EXPECTED_USIZE));
}

ReadResult<OwnedValue> read_object(Reader& r, const Value& v) {
  if (!v.is_object()) return make_err(r.invalid_type(v, EXPECTED_MAP));
  // The room left under MAX_DEPTH at the reader's current depth bounds how deep the taken object
  // may nest.
  const std::size_t room = MAX_DEPTH - r.depth();
  if (nesting_depth(v, room) > room) return make_err(r.fail(too_deep_message()));
  if (r.takes_values()) return OwnedValue(std::move(const_cast<Value&>(v)));
  return OwnedValue(v);
}

ReadResult<std::map<std::string, std::string>> read_string_map(Reader& r, const Value& v) {
  if (!v.is_object()) return make_err(r.invalid_type(v, EXPECTED_MAP));
  // The depth bound is checked before the Level guard is made for reading the entries.
  if (!r.can_enter()) return make_err(r.fail(too_deep_message()));
  Reader::Level level(r);
  std::map<std::string, std::string> out;
  for (const auto& entry : v.get_ref<const Value::object_t&>()) {
    const std::string& key = entry.first;
    const Value& value = entry.second;
    TARVIK_ASSIGN_OR_RETURN(std::string text, r.at_key(key, [&] { return read_string(r, value); }));
    // std::map orders the result by key rather than by input order; if the object repeats a key,
    // the later value replaces the earlier one.
    out.insert_or_assign(key, std::move(text));
  }
  return out;
}

namespace detail {

std::optional<std::size_t> find_field(const RecordShape& shape, std::string_view key) {
  // Linear search in declaration order; the first field with the key wins.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

std::string expected_keys_message(const RecordShape& shape, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  // The shape's keys, in declaration order, become the expected list of the unknown-field message.
  for (const FieldSpec& f : shape.fields) keys.push_back(f.key);
  return unknown_field_message(key, keys);
}

std::string record_expecting(const RecordShape& shape) {
  std::string out = "struct ";
  out += shape.name;
  return out;
}

std::string record_length_expecting(const RecordShape& shape) {
  const std::size_t n = shape.fields.size();
  // Picks the singular for one field, as in "struct Point with 1 element", and the plural
  // otherwise.
  return record_expecting(shape) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail
}  // namespace tarvik::json
