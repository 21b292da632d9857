// The JSON text writer.
#include "tarvik/json/writer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tarvik/json/number.h"
#include "tarvik/json/value.h"

namespace tarvik::json {

namespace {

// Whether any of the eight bytes of `w` is below 0x20, a quotation mark or a backslash: the
// bytes a JSON string escapes. Bytes from 0x80 up never match.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH;
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  const std::uint64_t is_quote = (quote - ONES) & ~quote & HIGH;
  const std::uint64_t is_backslash = (backslash - ONES) & ~backslash & HIGH;
  return (below_space | is_quote | is_backslash) != 0;
}

// The bytes an escaped byte becomes.
std::size_t escape_size(unsigned char c) {
  return (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The position of the first byte at or after `i` that is escaped, or the size of `s`.
std::size_t next_escape(std::string_view s, std::size_t i) {
  // Texts are mostly plain: skip eight bytes at a time while none of them is escaped.
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
    i += 8;
  }
  while (i < s.size() && !needs_escape(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::size_t write_json_chars(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t escaped = 0;
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    escaped += escape_size(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(s.substr(plain));
  return escaped;
}

void write_json_string(std::string_view s, std::string& out) {
  out += '"';
  write_json_chars(s, out);
  out += '"';
}

std::size_t json_string_size(std::string_view s, std::size_t& escaped) {
  std::size_t escapes = 0;
  escaped = 0;
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
    ++escapes;
    escaped += escape_size(static_cast<unsigned char>(s[i]));
  }
  return s.size() - escapes + escaped + 2;
}

namespace {

void write_scalar(const Value& v, std::string& out, FloatWriter float_writer) {
  switch (v.type()) {
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (float_writer) {
        float_writer(d, out);
      } else {
        out += std::isfinite(d) ? format_double(d) : "null";
      }
      break;
    }
    case Value::value_t::string: write_json_string(v.get_ref<const std::string&>(), out); break;
    default: out += "null"; break;  // null, and kinds JSON text cannot hold
  }
}

}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  const FloatDigits f = float_digits(d);
  const std::string_view digits = f.digits();
  const int n = static_cast<int>(digits.size());
  const int kk = f.decimal_point();  // the value lies in [10^(kk-1), 10^kk)
  const int k = kk - n;              // the value is digits x 10^k
  std::string out;
  if (f.negative) out += '-';
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(f.exponent);
  }
  return out;
}

namespace {

// Containers being written and the position of their next entry; the first levels sit on
// the stack, so that writing a shallow value allocates nothing here.
struct Frame {
  const Value* node;
  std::size_t next;
};
class OpenContainers {
 public:
  bool empty() const { return size_ == 0; }
  Frame& back() { return size_ <= INLINE ? inline_[size_ - 1] : more_.back(); }
  void push_back(Frame f) {
    if (size_ < INLINE) {
      inline_[size_] = f;
    } else {
      more_.push_back(f);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > INLINE) more_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t INLINE = 16;
  Frame inline_[INLINE];
  std::vector<Frame> more_;  // the levels past INLINE
  std::size_t size_ = 0;
};
}  // namespace

void write_json(const Value& v, std::string& out, Separators separators,
                FloatWriter float_writer) {
  const std::string_view comma = separators == Separators::Spaced ? ", " : ",";
  const std::string_view colon = separators == Separators::Spaced ? ": " : ":";
  OpenContainers open;
  auto begin_value = [&](const Value& x) {
    if (x.is_array()) {
      out += '[';
      open.push_back({&x, 0});
    } else if (x.is_object()) {
      out += '{';
      open.push_back({&x, 0});
    } else {
      write_scalar(x, out, float_writer);
    }
  };
  begin_value(v);
  while (!open.empty()) {
    const Value& node = *open.back().node;
    const std::size_t index = open.back().next++;
    if (node.is_array()) {
      const auto& items = node.get_ref<const Value::array_t&>();
      if (index == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (index > 0) out += comma;
      begin_value(items[index]);
    } else {
      const auto& entries = node.get_ref<const Value::object_t&>();
      if (index == entries.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (index > 0) out += comma;
      const auto& entry = *(entries.begin() + static_cast<std::ptrdiff_t>(index));
      write_json_string(entry.first, out);
      out += colon;
      begin_value(entry.second);
    }
  }
}

std::string to_json_text(const Value& v, Separators separators) {
  std::string out;
  write_json(v, out, separators);
  return out;
}

}  // namespace tarvik::json
