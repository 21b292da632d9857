// Python's operator rules over engine values, as Jinja2 applies them.
#include "tarvik/jinja/operators.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "tarvik/jinja/unicode.h"
#include "tarvik/text/utf8.h"

namespace tarvik::jinja {

// Every error built in this file goes through here, so each failure reaches the caller as an Err
// holding only its message text.
static Err<std::string> fail(std::string message) { return make_err(std::move(message)); }

// Returned whenever a WideInt result fails Value::fits_int or a multiplication overflows WideInt
// itself.
static Err<std::string> overflow() {
  return fail("integer overflow: integers beyond 64 bits are not supported");
}

// A linear search; it runs only after MethodShapes has let the name through.
static bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The method names below by first letter and length, as one bit per length: most attribute
// names of a template (role, content, type) fail this test and skip the name lists.
struct MethodShapes {
  // Indexed by the first byte (7 bits); bit n is set when some listed name of n bytes starts with
  // that byte.
  std::array<uint32_t, 128> lengths{};
  // Expects non-empty names; the 0x7F mask keeps the index inside the 128 entries.
  constexpr MethodShapes(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) lengths[static_cast<unsigned char>(n[0]) & 0x7F] |= uint32_t{1} << n.size();
  }
  // Names that are empty, longer than 31 bytes (past the word's bits) or start with a non-ASCII
  // byte can never match. Example: the 'c' names have lengths 4, 5, 6, 8, 9 and 10, so "content"
  // (7 bytes) is rejected at once.
  bool may_hold(std::string_view name) const {
    if (name.empty() || name.size() > 31 || static_cast<unsigned char>(name[0]) >= 0x80) return false;
    return (lengths[static_cast<unsigned char>(name[0])] >> name.size()) & 1;
  }
};

// True only when the name is a method of the Python type that the value's kind stands for. Int and
// Bool share one list, and "count" and "index" appear for both Str and List.
static bool is_python_method(const Value& v, std::string_view name) {
  static constexpr MethodShapes SHAPES{
      "capitalize", "casefold", "center", "count", "encode", "endswith", "expandtabs", "find",
      "format", "format_map", "index", "isalnum", "isalpha", "isascii", "isdecimal", "isdigit",
      "isidentifier", "islower", "isnumeric", "isprintable", "isspace", "istitle", "isupper",
      "join", "ljust", "lower", "lstrip", "maketrans", "partition", "removeprefix",
      "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition", "rsplit", "rstrip",
      "split", "splitlines", "startswith", "strip", "swapcase", "title", "translate", "upper",
      "zfill", "append", "clear", "copy", "extend", "insert", "pop", "remove", "reverse", "sort",
      "fromkeys", "get", "items", "keys", "popitem", "setdefault", "update", "values",
      "as_integer_ratio", "bit_count", "bit_length", "conjugate", "denominator", "from_bytes",
      "imag", "numerator", "real", "to_bytes", "fromhex", "hex", "is_integer"};
  // A pass here is only a maybe; the switch below still matches the exact name.
  if (!SHAPES.may_hold(name)) return false;
  switch (v.kind()) {
    case Kind::Str:
      return one_of(name, {"capitalize", "casefold", "center", "count", "encode", "endswith",
                           "expandtabs", "find", "format", "format_map", "index", "isalnum",
                           "isalpha", "isascii", "isdecimal", "isdigit", "isidentifier", "islower",
                           "isnumeric", "isprintable", "isspace", "istitle", "isupper", "join",
                           "ljust", "lower", "lstrip", "maketrans", "partition", "removeprefix",
                           "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition",
                           "rsplit", "rstrip", "split", "splitlines", "startswith", "strip",
                           "swapcase", "title", "translate", "upper", "zfill"});
    case Kind::List:
      return one_of(name, {"append", "clear", "copy", "count", "extend", "index", "insert", "pop",
                           "remove", "reverse", "sort"});
    case Kind::Dict:
      return one_of(name, {"clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem",
                           "setdefault", "update", "values"});
    case Kind::Int:
    case Kind::Bool:
      return one_of(name, {"as_integer_ratio", "bit_count", "bit_length", "conjugate",
                           "denominator", "from_bytes", "imag", "numerator", "real", "to_bytes"});
    case Kind::Float:
      return one_of(name, {"as_integer_ratio", "conjugate", "fromhex", "hex", "imag",
                           "is_integer", "real"});
    // Any other kind reports no method, so getattr goes on to its own per-kind lookup.
    default:
      return false;
  }
}


// Byte offsets of the characters of a text, plus its end.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  // Each character takes at least one byte, so size + 1 entries is enough for every offset plus
  // the end.
  offsets.reserve(s.size() + 1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    offsets.push_back(pos);
    // decode_char moves pos past one whole character, which is what ends the loop. Example: "aé"
    // gives offsets 0, 1, 3.
    decode_char(s, pos);
  }
  // The end offset lets offsets[k + 1] - offsets[k] give the byte length of the last character as
  // well.
  offsets.push_back(s.size());
  return offsets;
}


// Returns an undefined value carrying the message rather than an error, so a missing attribute
// yields undefined. With the name "x", the text ends "has no attribute 'x'".
static Value missing_attr(const Value& obj, std::string_view name) {
  std::string message = "'";
  message += type_name(obj);
  message += "' has no attribute '";
  message += name;
  message += '\'';
  return undefined_with(std::move(message));
}


// Checks run in a fixed order: undefined object, names starting with two underscores, known Python
// method names, then a lookup by kind.
OpResult getattr(const Value& obj, std::string_view name, Budget& budget) {
  if (obj.is_undefined()) return undefined_error(obj);
  if (name.size() >= 2 && name.substr(0, 2) == "__") {
    return fail("access to the attribute '" + std::string(name) + "' is not supported");
  }
  // This comes before the dict lookup, so d.items on a dict that holds the key "items" is still an
  // error.
  if (is_python_method(obj, name)) {
    return fail("the attribute '" + std::string(name) + "' of " +
                          std::string(py_type(obj)) + " values is not supported");
  }
  switch (obj.kind()) {
    case Kind::Dict: {
      Value out;
      const bool found = obj.find(Value::borrowed_str(name), out, budget);
      // step(0) adds no work; it returns any budget failure raised during find before the lookup
      // result is used.
      TARVIK_RETURN_IF_ERROR(budget.step(0));
      if (found) return out;
      return missing_attr(obj, name);
    }
    case Kind::Namespace:
      // Charges for reading the name during the namespace lookup.
      budget.touch(name.size());
      if (Value* v = obj.ns()->find(name)) return *v;
      return missing_attr(obj, name);
    case Kind::Loop: {
      const LoopState& l = *obj.loop();
      // Example: length 3 and index0 1 give index 2, revindex 2, revindex0 1, first false and last
      // false; index0 2 gives last true.
      auto n = static_cast<int64_t>(l.length);
      auto i = static_cast<int64_t>(l.index0);
      if (name == "index0") return Value::integer(i);
      if (name == "index") return Value::integer(i + 1);
      if (name == "revindex") return Value::integer(n - i);
      if (name == "revindex0") return Value::integer(n - i - 1);
      if (name == "first") return Value::boolean(i == 0);
      if (name == "last") return Value::boolean(i == n - 1);
      if (name == "length") return Value::integer(n);
      // These Jinja2 loop attributes are refused with an error, while any other unknown name gives
      // undefined.
      if (one_of(name, {"cycle", "changed", "depth", "depth0", "previtem", "nextitem"})) {
        return fail("the loop attribute '" + std::string(name) + "' is not supported");
      }
      return missing_attr(obj, name);
    }
    // Every attribute name is refused for these kinds, including ones that are not method names.
    case Kind::Macro:
    case Kind::Builtin:
      return fail("attributes of " + std::string(py_type(obj)) + " values are not supported");
    default:
      return missing_attr(obj, name);
  }
}

// Integer keys index lists and texts, and any key may look up a dict. A text key that finds
// nothing falls back to getattr. A miss otherwise gives undefined rather than an error.
OpResult getitem(const Value& obj, const Value& key, Budget& budget) {
  if (obj.is_undefined()) return undefined_error(obj);
  // Text keys reuse the attribute message; other keys are shown by their repr.
  auto no_element = [&]() {
    if (key.is_str()) return missing_attr(obj, key.str());
    std::string repr;
    (void)append_repr(repr, key);
    return undefined_with(std::string(type_name(obj)) + " has no element " + repr);
  };
  switch (obj.kind()) {
    case Kind::List:
      if (key.is_intlike()) {
        WideInt i = key.as_int();
        auto n = static_cast<WideInt>(obj.size());
        // Negative indexes count from the end: in a list of 3, -1 becomes 2, and -4 becomes -1,
        // which is out of range.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return no_element();
        return obj.at(static_cast<std::size_t>(i));
      }
      break;
    case Kind::Str:
      if (key.is_intlike()) {
        std::string_view s = obj.str();
        WideInt i = key.as_int();
        // In ASCII text, byte index equals character index, so no decoding is needed.
        if (text::is_ascii(s)) {
          auto n = static_cast<WideInt>(s.size());
          if (i < 0) i += n;
          if (i < 0 || i >= n) return no_element();
          return Value::str_part(obj, static_cast<std::size_t>(i), 1);
        }
        // Charges the decoding of the whole text before its characters are counted.
        TARVIK_RETURN_IF_ERROR(budget.result(budget.decode(s.size())));
        auto n = static_cast<WideInt>(text::count_chars(s));
        // Example: "aé" with key -1 gives n 2 and i 1, so start 1 and end 3 select "é".
        if (i < 0) i += n;
        if (i < 0 || i >= n) return no_element();
        std::size_t start = text::byte_offset_of_char(s, static_cast<std::size_t>(i));
        std::size_t end = start;
        decode_char(s, end);
        return Value::str_part(obj, start, end - start);
      }
      break;
    case Kind::Dict: {
      // An unhashable key gives undefined here, whereas the 'in' operator reports it as an error.
      if (!hashable(key)) return no_element();
      Value out;
      const bool found = obj.find(key, out, budget);
      TARVIK_RETURN_IF_ERROR(budget.step(0));
      if (found) return out;
      // A key that is not found breaks out, so a text key falls through to getattr. A missing key
      // named like a dict method therefore ends in an error, not undefined.
      break;
    }
    case Kind::Macro:
    case Kind::Builtin:
      // Jinja2 reads a text key as one of the Python object's attributes: refused, as
      // attributes are. Any other key gives undefined, as below.
      if (key.is_str()) return fail(std::string("'") + std::string(py_type(obj)) + "' object is not subscriptable");
      break;
    default:
      break;
  }
  // Text keys on lists, texts and other kinds also go through getattr, so ["append"] on a list is
  // refused and an unknown name gives undefined.
  if (key.is_str()) return getattr(obj, key.str(), budget);
  return no_element();
}


OpResult slice(const Value& obj, const Value& vstart, const Value& vstop, const Value& vstep,
               Budget& budget) {
  // Slices are plain Python subscriptions: unlike an index, a failure is an error.
  if (obj.is_undefined()) return undefined_error(obj);
  // Python rejects a slice used as a dict key, and this keeps the same message.
  if (obj.kind() == Kind::Dict) return fail("unhashable type: 'slice'");
  if (obj.kind() != Kind::List && obj.kind() != Kind::Str) {
    return fail(std::string("'") + std::string(py_type(obj)) + "' object is not subscriptable");
  }
  // Each bound must be None or integer-like, as in Python.
  for (const Value* bound : {&vstart, &vstop, &vstep}) {
    if (bound->kind() != Kind::None && !bound->is_intlike()) {
      return fail("slice indices must be integers or None or have an __index__ method");
    }
  }
  WideInt stride = vstep.kind() == Kind::None ? 1 : vstep.as_int();
  if (stride == 0) return fail("slice step cannot be zero");
  // Character offsets are needed only for non-ASCII text; offsets_held records their charge so it
  // can be released before returning.
  std::vector<std::size_t> offsets;
  std::size_t offsets_held = 0;
  bool ascii = obj.kind() == Kind::Str && text::is_ascii(obj.str());
  std::size_t length = 0;
  if (obj.kind() == Kind::List) {
    length = obj.size();
  } else if (ascii) {
    length = obj.str().size();
  } else {
    // The offsets take a word per character while the slice is made.
    TARVIK_RETURN_IF_ERROR(budget.result(budget.decode(obj.str().size())));
    // size + 1 words, the same upper bound that char_offsets reserves.
    offsets_held = (obj.str().size() + 1) * sizeof(std::size_t);
    TARVIK_RETURN_IF_ERROR(budget.charge(offsets_held));
    offsets = char_offsets(obj.str());
    length = offsets.size() - 1;
  }
  // Bounds are held in __int128 for the index arithmetic below.
  auto n = static_cast<__int128>(length);
  // Python's slice bound rules. With n 5 and stride 1, a start of -2 becomes 3 and a stop of 10
  // becomes 5. With stride -1, None bounds become start 4 and stop -1.
  auto adjust = [&](const Value& v, bool is_start) -> __int128 {
    if (v.kind() == Kind::None) {
      if (stride > 0) return is_start ? 0 : n;
      return is_start ? n - 1 : -1;
    }
    __int128 i = v.as_int();
    if (i < 0) {
      i += n;
      if (i < 0) i = stride < 0 ? -1 : 0;
    } else if (i >= n) {
      i = stride < 0 ? n - 1 : n;
    }
    return i;
  };
  __int128 start = adjust(vstart, true);
  __int128 stop = adjust(vstop, false);
  __int128 st = stride;
  __int128 count = 0;
  // Example: start 1, stop 8, step 3 gives (8-1-1)/3+1 = 3 items at 1, 4 and 7. With start 4, stop
  // -1 and step -2, the count is (4+1-1)/2+1 = 3, at 4, 2 and 0.
  if (st > 0 && start < stop) count = (stop - start - 1) / st + 1;
  if (st < 0 && start > stop) count = (start - stop - 1) / (-st) + 1;
  // The work is charged by the item count before anything is copied.
  TARVIK_RETURN_IF_ERROR(budget.step(static_cast<uint64_t>(count)));
  if (obj.kind() == Kind::List) {
    const std::size_t held = static_cast<std::size_t>(count) * sizeof(Value);
    TARVIK_RETURN_IF_ERROR(budget.charge(held));
    ValueList items;
    items.reserve(static_cast<std::size_t>(count));
    for (__int128 k = 0; k < count; ++k) {
      items.push_back(obj.at(static_cast<std::size_t>(start + k * st)));
    }
    return Value::list(std::move(items), &budget, held);
  }
  std::string_view s = obj.str();
  // Gives the byte offset and byte length of character idx.
  auto piece = [&](__int128 idx) -> std::pair<std::size_t, std::size_t> {
    auto k = static_cast<std::size_t>(idx);
    if (ascii) return {k, 1};
    return {offsets[k], offsets[k + 1] - offsets[k]};
  };
  // An empty slice needs no text, only the release of the offsets charge.
  if (count == 0) {
    budget.release(offsets_held);
    return Value::borrowed_str({});
  }
  // Stride 1 covers one run of bytes, so the result is a single str_part of obj running from the
  // first character's offset to the end of the last.
  if (st == 1) {
    auto first = piece(start);
    auto last = piece(start + count - 1);
    budget.release(offsets_held);
    return Value::str_part(obj, first.first, last.first + last.second - first.first);
  }
  // The first pass sums the bytes so the exact size is charged before the copy in the second pass.
  std::size_t bytes = 0;
  for (__int128 k = 0; k < count; ++k) bytes += piece(start + k * st).second;
  TARVIK_RETURN_IF_ERROR(budget.charge_text(bytes));
  std::string out;
  out.reserve(bytes);
  for (__int128 k = 0; k < count; ++k) {
    auto [off, len] = piece(start + k * st);
    out.append(s.substr(off, len));
  }
  budget.release(offsets_held);
  return Value::owned_str(std::move(out), &budget, bytes);
}


// A list whose `held` bytes were charged before it was built.
static OpResult charged_list(ValueList items, Budget& budget, std::size_t held) {
  // Depth is checked once the list exists; on failure the error is returned instead of the list.
  Value v = Value::list(std::move(items), &budget, held);
  if (v.depth() > MAX_VALUE_DEPTH) return fail("value is nested too deeply");
  return v;
}

OpResult make_list(ValueList items, Budget& budget) {
  // The list's storage is charged before the list is built.
  const std::size_t held = items.size() * sizeof(Value);
  TARVIK_RETURN_IF_ERROR(budget.charge(held));
  return charged_list(std::move(items), budget, held);
}

// Negation can leave the 64-bit range, as with the smallest integer, so the result goes through
// fits_int. Floats are negated without a check.
OpResult unary(bool negate, const Value& x) {
  if (x.is_intlike()) {
    WideInt i = negate ? -x.as_int() : x.as_int();
    if (!Value::fits_int(i)) return overflow();
    return Value::integer(i);
  }
  if (x.kind() == Kind::Float) return Value::floating(negate ? -x.as_float() : x.as_float());
  // Number kinds are tried first; an undefined operand is reported as undefined, and any other
  // type gets Python's message.
  if (x.is_undefined()) return undefined_error(x);
  return fail(std::string("bad operand type for unary ") + (negate ? "-" : "+") + ": '" +
              std::string(py_type(x)) + "'");
}


static OpResult int_result(WideInt i) {
  if (!Value::fits_int(i)) return overflow();
  return Value::integer(i);
}

// An undefined operand is reported before the type mismatch, and a before b.
static Err<std::string> unsupported_operands(const char* op, const Value& a, const Value& b) {
  if (a.is_undefined()) return undefined_error(a);
  if (b.is_undefined()) return undefined_error(b);
  return fail(std::string("unsupported operand type(s) for ") + op + ": '" +
                        std::string(py_type(a)) + "' and '" + std::string(py_type(b)) + "'");
}

// Python's sequence repetition: a negative count gives an empty result.
static OpResult repeat(const Value& seq, WideInt times, Budget& budget) {
  if (times < 0) times = 0;
  // A count past the int64 range could never be allocated, so it is reported as running out of
  // memory.
  if (times > std::numeric_limits<int64_t>::max()) return Budget::memory_exceeded();
  auto n = static_cast<uint64_t>(times);
  if (seq.kind() == Kind::Str) {
    std::string_view s = seq.str();
    if (s.empty() || n == 0) return Value::borrowed_str({});
    // The total size is charged before reserve, so a too-large repeat fails before any allocation.
    TARVIK_RETURN_IF_ERROR(budget.charge_repeat(s.size(), n));
    std::string out;
    out.reserve(s.size() * n);
    for (uint64_t k = 0; k < n; ++k) out.append(s);
    return Value::owned_str(std::move(out), &budget, s.size() * n);
  }
  std::size_t len = seq.size();
  if (len == 0 || n == 0) return make_list({}, budget);
  // Dividing the limit instead of multiplying keeps len * n * sizeof(Value) from overflowing; any
  // count past the limit fails at once.
  if (n > budget.limits().max_alloc_bytes / (len * sizeof(Value))) return Budget::memory_exceeded();
  TARVIK_RETURN_IF_ERROR(budget.step(len * n));
  const std::size_t held = len * n * sizeof(Value);
  TARVIK_RETURN_IF_ERROR(budget.charge(held));
  ValueList items;
  items.reserve(len * n);
  for (uint64_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < len; ++i) items.push_back(seq.at(i));
  }
  return charged_list(std::move(items), budget, held);
}

// Python's float divmod: the quotient rounded toward negative infinity and a remainder with
// the divisor's sign (both as floats). Precondition: y != 0.
static std::pair<double, double> float_divmod(double x, double y) {
  // Example: x -7 and y 2 give fmod -1 and div -3. The signs differ, so mod becomes 1 and div -4,
  // giving (-4, 1).
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      div -= 1.0;
    }
  } else {
    // A zero remainder takes the divisor's sign: x 4 and y -2 give -0.0.
    mod = std::copysign(0.0, y);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // (x - mod) / y can come out inexact; rounding to the nearest whole number keeps the quotient
    // from landing one too low.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of x / y; x -0.0 and y 3 give -0.0.
    floordiv = std::copysign(0.0, x / y);
  }
  return {floordiv, mod};
}

static OpResult add(const Value& a, const Value& b, Budget& budget) {
  if (a.is_intlike() && b.is_intlike()) return int_result(a.as_int() + b.as_int());
  if (a.is_number() && b.is_number()) return Value::floating(a.as_float() + b.as_float());
  if (a.is_str() && b.is_str()) {
    const std::size_t size = a.str().size() + b.str().size();
    TARVIK_RETURN_IF_ERROR(budget.charge_text(size));
    std::string s;
    s.reserve(size);
    s.append(a.str());
    s.append(b.str());
    return Value::owned_str(std::move(s), &budget, size);
  }
  if (a.kind() == Kind::List && b.kind() == Kind::List) {
    std::size_t na = a.size(), nb = b.size();
    TARVIK_RETURN_IF_ERROR(budget.step(na + nb));
    const std::size_t held = (na + nb) * sizeof(Value);
    TARVIK_RETURN_IF_ERROR(budget.charge(held));
    ValueList items;
    items.reserve(na + nb);
    for (std::size_t i = 0; i < na; ++i) items.push_back(a.at(i));
    for (std::size_t i = 0; i < nb; ++i) items.push_back(b.at(i));
    return charged_list(std::move(items), budget, held);
  }
  return unsupported_operands("+", a, b);
}

static OpResult subtract(const Value& a, const Value& b) {
  if (a.is_intlike() && b.is_intlike()) return int_result(a.as_int() - b.as_int());
  if (a.is_number() && b.is_number()) return Value::floating(a.as_float() - b.as_float());
  return unsupported_operands("-", a, b);
}

static OpResult multiply(const Value& a, const Value& b, Budget& budget) {
  if (a.is_intlike() && b.is_intlike()) {
    WideInt r;
    // This catches overflow of WideInt itself; int_result then checks the 64-bit range.
    if (__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return overflow();
    return int_result(r);
  }
  if (a.is_number() && b.is_number()) return Value::floating(a.as_float() * b.as_float());
  // A text or list times an integer repeats it, on either side.
  if ((a.is_str() || a.kind() == Kind::List) && b.is_intlike()) return repeat(a, b.as_int(), budget);
  if ((b.is_str() || b.kind() == Kind::List) && a.is_intlike()) return repeat(b, a.as_int(), budget);
  return unsupported_operands("*", a, b);
}

static OpResult true_divide(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return unsupported_operands("/", a, b);
  if (a.is_intlike() && b.is_intlike()) {
    if (b.as_int() == 0) return fail("division by zero");
    // int_true_div is given both integers, so 7 / 2 gives 3.5.
    return Value::floating(int_true_div(a.as_int(), b.as_int()));
  }
  if (b.as_float() == 0.0) return fail("float division by zero");
  return Value::floating(a.as_float() / b.as_float());
}

// a // b, or a % b when `is_mod`.
static OpResult floor_divide(const Value& a, const Value& b, bool is_mod) {
  if (a.is_intlike() && b.is_intlike()) {
    WideInt x = a.as_int(), y = b.as_int();
    if (y == 0) return fail("integer division or modulo by zero");
    // C++ truncates toward zero, so the result is adjusted to Python's floor. Example: -7 and 2
    // give q -3 and r -1, corrected to -4 and 1; 7 and -2 give -4 and -1.
    WideInt q = x / y, r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) {
      q -= 1;
      r += y;
    }
    // The result can still leave the 64-bit range, as with the smallest integer divided by -1.
    return int_result(is_mod ? r : q);
  }
  if (a.is_number() && b.is_number()) {
    double y = b.as_float();
    if (y == 0.0) return fail(is_mod ? "float modulo" : "float floor division by zero");
    auto [div, mod] = float_divmod(a.as_float(), y);
    return Value::floating(is_mod ? mod : div);
  }
  // Python would format text with '%'; here that is refused with its own message.
  if (is_mod && a.is_str()) return fail("string formatting with '%' is not supported");
  return unsupported_operands(is_mod ? "%" : "//", a, b);
}

OpResult binary(BinOp op, const Value& a, const Value& b, Budget& budget) {
  switch (op) {
    case BinOp::Add:
      return add(a, b, budget);
    case BinOp::Sub:
      return subtract(a, b);
    case BinOp::Mul:
      return multiply(a, b, budget);
    case BinOp::Div:
      return true_divide(a, b);
    case BinOp::FloorDiv:
      return floor_divide(a, b, false);
    case BinOp::Mod:
      return floor_divide(a, b, true);
  }
  // Reached only for a BinOp value not handled above.
  return Value::undefined();
}

// Python's ordering for <, <=, >, >=: -1, 0, 1; 2 when unordered (NaN).
static Result<int, std::string> order(const Value& a, const Value& b, const char* op, Budget& budget) {
  // compare_numbers may return 2, which compare treats as unordered.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.is_str() && b.is_str()) {
    // Charges only the shorter length, the most bytes compare can read before the texts differ.
    TARVIK_RETURN_IF_ERROR(budget.result(budget.touch(std::min(a.str().size(), b.str().size()))));
    // UTF-8 byte order matches code point order, so this agrees with Python's text ordering.
    int c = a.str().compare(b.str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Lexicographic: the first unequal pair decides, so [1, 2] < [1, 3]. When all shared items are
  // equal the shorter list is less, so [1] < [1, 2].
  if (a.kind() == Kind::List && b.kind() == Kind::List) {
    std::size_t na = a.size(), nb = b.size();
    for (std::size_t i = 0; i < na && i < nb; ++i) {
      Value x = a.at(i), y = b.at(i);
      bool same = equal(x, y, budget);
      // equal reports no error itself; walk_ended returns any budget failure from that walk.
      TARVIK_RETURN_IF_ERROR(walk_ended(budget));
      if (!same) return order(x, y, op, budget);
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }
  if (a.is_undefined()) return undefined_error(a);
  if (b.is_undefined()) return undefined_error(b);
  return fail(std::string("'") + op + "' not supported between instances of '" +
                        std::string(py_type(a)) + "' and '" + std::string(py_type(b)) + "'");
}

static Result<bool, std::string> contains(const Value& container, const Value& item, Budget& budget) {
  switch (container.kind()) {
    // 'in' on an undefined container is false rather than an error.
    case Kind::Undefined:
      return false;
    case Kind::Str:
      if (!item.is_str()) {
        if (item.is_undefined()) return undefined_error(item);
        return fail("'in <string>' requires string as left operand, not " +
                              std::string(py_type(item)));
      }
      // Charges both lengths, the cost of the text search.
      TARVIK_RETURN_IF_ERROR(budget.result(budget.touch(container.str().size() + item.str().size())));
      return text::find_text(container.str(), item.str()) != std::string_view::npos;
    case Kind::List: {
      std::size_t n = container.size();
      bool found = false;
      // The loop stops at the first equal item.
      for (std::size_t i = 0; i < n && !found; ++i) found = equal(container.at(i), item, budget);
      TARVIK_RETURN_IF_ERROR(walk_ended(budget));
      return found;
    }
    case Kind::Dict: {
      // Unlike getitem, an unhashable item here is an error.
      if (!hashable(item)) return fail("unhashable type: '" + std::string(py_type(item)) + "'");
      Value out;
      const bool found = container.find(item, out, budget);
      TARVIK_RETURN_IF_ERROR(budget.step());
      return found;
    }
    default:
      return fail("argument of type '" + std::string(py_type(container)) + "' is not iterable");
  }
}

Result<bool, std::string> compare(CmpOp op, const Value& a, const Value& b, Budget& budget) {
  switch (op) {
    case CmpOp::Eq:
    case CmpOp::Ne: {
      bool eq = equal(a, b, budget);
      TARVIK_RETURN_IF_ERROR(walk_ended(budget));
      return op == CmpOp::Eq ? eq : !eq;
    }
    case CmpOp::In:
      // For 'a in b' the container is the right operand, so the operands are swapped.
      return contains(b, a, budget);
    case CmpOp::NotIn: {
      auto r = contains(b, a, budget);
      // An error passes through unchanged; only a successful result is negated.
      if (!r) return r;
      return !r.value();
    }
    default:
      break;
  }
  // The symbol is used only in the error message of order.
  const char* name = op == CmpOp::Lt ? "<" : op == CmpOp::Le ? "<=" : op == CmpOp::Gt ? ">" : ">=";
  auto c = order(a, b, name, budget);
  if (!c) return make_err(std::move(c).error());
  int v = c.value();
  // An unordered result (NaN) makes every ordering comparison false, as in Python.
  if (v == 2) return false;
  switch (op) {
    case CmpOp::Lt:
      return v < 0;
    case CmpOp::Le:
      return v <= 0;
    case CmpOp::Gt:
      return v > 0;
    default:
      return v >= 0;
  }
}


}  // namespace tarvik::jinja
