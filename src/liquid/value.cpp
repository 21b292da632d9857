// Value construction, number printing and exact number comparison.
#include "tarvik/liquid/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "tarvik/json/number.h"
#include "tarvik/json/value.h"

namespace tarvik::liquid {

Value Value::owned_text(std::string s, text::Budget& budget) {
  const std::string* kept = nullptr;
  Value v;
  // The string is moved into the Owner, and the view below is taken from the copy the Owner now
  // holds, reached through `kept`, because `s` is left moved-from.
  const std::size_t room = text::Budget::heap_bytes(s);
  v.owner = Owner::hold(std::move(s), &kept, &budget, room);
  v.kind = ValueKind::String;
  v.text = *kept;
  return v;
}

void Value::set_json(const Json& j) {
  // These are cleared first because `view_element` reuses one Value, so nothing left over from an
  // earlier pair, array or string may survive.
  is_pair = false;
  node = nullptr;
  text = {};
  switch (j.type()) {
    case Json::value_t::boolean:
      kind = ValueKind::Bool;
      boolean = j.get_ref<const Json::boolean_t&>();
      return;
    case Json::value_t::number_integer:
      kind = ValueKind::Int;
      int_value = j.get_ref<const Json::number_integer_t&>();
      return;
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = j.get_ref<const Json::number_unsigned_t&>();
      // Any unsigned value that fits in int64 becomes Int, for example 5u becomes Int 5, so a UInt
      // always holds at least 2^63. `compare_numbers` relies on this.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind = ValueKind::Int;
        int_value = static_cast<std::int64_t>(u);
      } else {
        kind = ValueKind::UInt;
        uint_value = u;
      }
      return;
    }
    case Json::value_t::number_float:
      kind = ValueKind::Float;
      float_value = j.get_ref<const Json::number_float_t&>();
      return;
    case Json::value_t::string:
      kind = ValueKind::String;
      // This only views the JSON string and does not copy it, so `j` must outlive the Value, and
      // the same holds for `node` below.
      text = j.get_ref<const Json::string_t&>();
      return;
    case Json::value_t::array:
      kind = ValueKind::Array;
      node = &j;
      return;
    case Json::value_t::object:
      kind = ValueKind::Object;
      node = &j;
      return;
    default:  // null, and the binary and discarded kinds JSON never yields
      kind = ValueKind::Nil;
      return;
  }
}

Value Value::of_json(const Json& j) {
  Value v;
  v.set_json(j);
  return v;
}

Value Value::owned_json(Json j) {
  // Held as an OwnedValue, so that letting it go never allocates.
  const json::OwnedValue* kept = nullptr;
  Owner owner = Owner::hold(json::OwnedValue(std::move(j)), &kept);
  // The views are built from `*kept`, which is the held copy, so strings and nodes point into
  // memory that `owner` keeps alive.
  Value v = of_json(*kept);
  v.owner = std::move(owner);
  return v;
}

// This builds a two-element array view of key then value without owning either, so both must
// outlive the Value.
Value Value::pair(std::string_view key, const Json& value) {
  Value v;
  v.kind = ValueKind::Array;
  v.is_pair = true;
  v.text = key;
  v.node = &value;
  return v;
}

const char* kind_name(const Value& v) {
  switch (v.kind) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Float: return "a number";
    case ValueKind::String: return "a string";
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
  }
  return "a value";
}

std::size_t array_size(const Value& array) {
  if (array.is_pair) return 2;
  return array.node->size();
}

void view_element(const Value& array, std::size_t index, Value& item) {
  if (!array.is_pair) {
    item.set_json((*array.node)[index]);
  } else if (index == 0) {
    item.kind = ValueKind::String;
    item.is_pair = false;
    item.node = nullptr;
    item.text = array.text;
  } else {
    item.set_json(*array.node);
  }
}

Value array_at(const Value& array, std::size_t index) {
  Value item;
  view_element(array, index, item);
  item.owner = array.owner;  // an element lives as long as its array
  return item;
}

void append_number(std::string& out, const Value& number) {
  // 64 bytes is enough, since an int64 or uint64 prints as at most 20 characters.
  char buf[64];
  if (number.kind == ValueKind::Int) {
    auto r = std::to_chars(buf, buf + sizeof buf, number.int_value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  if (number.kind == ValueKind::UInt) {
    auto r = std::to_chars(buf, buf + sizeof buf, number.uint_value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  const double d = number.float_value;
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Zero is handled here so that its sign is kept, and -0.0 prints as "-0.0".
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, laid out as the reference engine does: fixed notation for
  // decimal exponents from -4 to 14, otherwise d.ddde+XX.
  const json::FloatDigits f = json::float_digits(d);
  const std::string_view digits = f.digits();
  const int exponent = f.exponent;
  const bool negative = f.negative;
  if (negative) out.push_back('-');
  // Here `exponent` is the power of ten of the first digit. Digits "15" with exponent 2 print
  // "150.0", with exponent 0 they print "1.5", and with exponent 20 they print "1.5e+20".
  if (exponent >= -4 && exponent <= 14) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      // Digits "25" with exponent -3 get two zeros after the point, giving "0.0025".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  out.push_back('.');
  if (digits.size() > 1) {
    out.append(digits, 1, std::string::npos);
  } else {
    out.push_back('0');
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent is padded to two digits, so digits "123" with exponent -5 print "1.23e-05".
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

namespace {

int sign_of(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

template <typename T>
int compare_scalar(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a double, exactly: compare integral parts, then the fraction.
int compare_int_float(std::int64_t i, double d) {
  // A result of 2 means unordered.
  if (std::isnan(d)) return 2;
  // Doubles at or above 2^63 exceed every int64, and those below -2^63 are under it. Past both
  // checks the truncated value fits, so the cast is defined.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return compare_scalar(i, w);
  // When the integral parts are equal, the fraction decides. For i=-3 and d=-3.5, `whole` is -3,
  // the fraction is -0.5, and the result is 1.
  return -sign_of(d - whole);
}

int compare_uint_float(std::uint64_t u, double d) {
  if (std::isnan(d)) return 2;
  // A negative double is below every uint64, and 2^64 or more is above every uint64.
  if (d < 0) return 1;
  if (d >= 18446744073709551616.0) return -1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::uint64_t>(whole);
  if (u != w) return compare_scalar(u, w);
  return -sign_of(d - whole);
}

}  // namespace

// Both values must be numbers. The result is -1, 0 or 1, or 2 when either side is NaN.
int compare_numbers(const Value& a, const Value& b) {
  using K = ValueKind;
  if (a.kind == K::Float && b.kind == K::Float) {
    if (std::isnan(a.float_value) || std::isnan(b.float_value)) return 2;
    return compare_scalar(a.float_value, b.float_value);
  }
  if (a.kind == K::Float) {
    // With the float on the left, the comparison is made from the integer's side and then negated,
    // while 2 is passed through unchanged.
    const int c = b.kind == K::Int ? compare_int_float(b.int_value, a.float_value)
                                   : compare_uint_float(b.uint_value, a.float_value);
    return c == 2 ? 2 : -c;
  }
  if (b.kind == K::Float) {
    return a.kind == K::Int ? compare_int_float(a.int_value, b.float_value)
                            : compare_uint_float(a.uint_value, b.float_value);
  }
  if (a.kind == K::Int && b.kind == K::Int) return compare_scalar(a.int_value, b.int_value);
  if (a.kind == K::UInt && b.kind == K::UInt) return compare_scalar(a.uint_value, b.uint_value);
  // One Int, one UInt: every UInt is at least 2^63, above every Int.
  return a.kind == K::Int ? -1 : 1;
}

}  // namespace tarvik::liquid
