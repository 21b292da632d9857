// Construction, printing, truth and equality of engine values, following Python's rules.
#include "tarvik/jinja/value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tarvik/jinja/ast.h"
#include "tarvik/jinja/unicode.h"
#include "tarvik/text/keyed_hash.h"
#include "tarvik/json/number.h"
#include "tarvik/json/value.h"
#include "tarvik/text/budget.h"

namespace tarvik::jinja {

ListStorage::ListStorage(ValueList i, std::uint64_t w, text::Budget* budget, std::size_t bytes)
    : items(std::move(i)), weight(w), held(budget, bytes) {}

DictStorage::DictStorage(DictItems i, std::uint64_t w, PositionIndex x, text::Budget* budget,
                         std::size_t bytes)
    : items(std::move(i)), weight(w), index(std::move(x)), held(budget, bytes) {}

// The hint is kept as a view; `owner`, when given, is the shared text that view points into, so
// the message stays valid for as long as any copy of the value lives.
Value Value::undefined(std::string_view hint, std::shared_ptr<const std::string> owner) {
  Value v;
  v.kind_ = Kind::Undefined;
  v.str_ = hint;
  v.hold_ = std::move(owner);
  return v;
}

Value Value::none() {
  Value v;
  v.kind_ = Kind::None;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::integer(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

// An integer above the int64 range is kept as its low 64 bits with `high_` set; for example 2^63
// is stored as the bit pattern of int64's minimum with `high_` true. Only the low 64 bits survive,
// so values must fit in 64 unsigned bits to come back unchanged.
Value Value::integer(WideInt i) {
  Value v;
  v.kind_ = Kind::Int;
  v.high_ = i > std::numeric_limits<int64_t>::max();
  v.i_ = v.high_ ? static_cast<int64_t>(static_cast<uint64_t>(i)) : static_cast<int64_t>(i);
  return v;
}

// Python's class name, for messages such as "'int' object is not iterable".
std::string_view py_type(const Value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::List:
      return "list";
    case Kind::Dict:
      return "dict";
    case Kind::Namespace:
      return "Namespace";
    case Kind::Loop:
      return "LoopContext";
    case Kind::Macro:
      return "Macro";
    case Kind::Builtin:
      return "type";
  }
  return "object";
}

// The message moves into a shared string before the view is taken, so the undefined value owns its
// text rather than pointing at a temporary.
Value undefined_with(std::string message) {
  auto owner = std::make_shared<const std::string>(std::move(message));
  std::string_view view = *owner;
  return Value::undefined(view, std::move(owner));
}

// Values in the int64 range, then positive values in the uint64 range, take the standard
// conversions. Wider values are written digit by digit, lowest first, with the sign appended last
// and the whole string reversed. For example, -(2^64) writes the digits of 2^64 backwards, adds
// '-', and the reversal puts the sign in front.
std::string int_str(WideInt i) {
  if (i >= std::numeric_limits<int64_t>::min() && i <= std::numeric_limits<int64_t>::max()) {
    return std::to_string(static_cast<int64_t>(i));
  }
  if (i > 0 && i <= std::numeric_limits<uint64_t>::max()) {
    return std::to_string(static_cast<uint64_t>(i));
  }
  bool negative = i < 0;
  auto u = static_cast<unsigned __int128>(negative ? -i : i);
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (negative) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

// Python's true division of two integers, rounded once to the nearest double. When both operands
// are below 2^53 in magnitude, each converts to a double exactly, so a single hardware division
// already rounds the true quotient correctly.
double int_true_div(WideInt a, WideInt b) {
  constexpr WideInt EXACT = static_cast<WideInt>(1) << 53;
  if (a > -EXACT && a < EXACT && b > -EXACT && b < EXACT) {
    return static_cast<double>(a) / static_cast<double>(b);
  }
  bool negative = (a < 0) != (b < 0);
  if (a == 0) return negative ? -0.0 : 0.0;
  auto x = static_cast<unsigned __int128>(a < 0 ? -a : a);
  auto y = static_cast<unsigned __int128>(b < 0 ? -b : b);
  // Long division to 56 significant bits; the bit below them and a sticky bit for any
  // remainder make the conversion to a double round the exact quotient correctly.
  constexpr unsigned __int128 LOW = static_cast<unsigned __int128>(1) << 55;
  // The quotient is normalised into [2^55, 2^56) by shifting in further quotient bits from the
  // remainder, lowering `exponent` by one for each bit. For example, a = 2^54+1 and b = 1 gives q
  // = 2^55+2 with exponent -1 after one shift.
  unsigned __int128 q = x / y;
  unsigned __int128 r = x % y;
  int exponent = 0;
  while (q < LOW) {
    r <<= 1;
    q <<= 1;
    if (r >= y) {
      r -= y;
      q |= 1;
    }
    --exponent;
  }
  // Bits shifted out of an oversized quotient, and any remainder left over, are folded into
  // `sticky`. The 56-bit q then carries three bits below a double's 53, so its conversion rounds
  // as the exact quotient would. For example, 2^55+2 converts to 2^55, and times 2^-1 gives 2^54,
  // which is the correctly rounded (2^54+1)/1.
  bool sticky = r != 0;
  while (q >= (LOW << 1)) {
    sticky = sticky || (q & 1) != 0;
    q >>= 1;
    ++exponent;
  }
  // q is below 2^56 here, so it fits in 64 bits. Setting its lowest bit for a nonzero sticky moves
  // a value that sits exactly halfway off the tie, so it rounds the right way.
  double d = std::ldexp(static_cast<double>(static_cast<uint64_t>(q | (sticky ? 1 : 0))), exponent);
  return negative ? -d : d;
}

Value Value::floating(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

// Only the view is stored: whoever supplied `s` must keep the text alive for as long as the value
// or any copy of it is used.
Value Value::borrowed_str(std::string_view s) {
  Value v;
  v.kind_ = Kind::Str;
  v.str_ = s;
  return v;
}

// The text moves into shared storage that also records the budget and the `held` bytes charged for
// it; the value's view points into that storage, and `hold_` keeps it alive across copies.
Value Value::owned_str(std::string s, text::Budget* budget, std::size_t held) {
  Value v;
  v.kind_ = Kind::Str;
  auto owner = std::make_shared<const TextStorage>(std::move(s), budget, held);
  v.str_ = owner->text;
  v.hold_ = std::move(owner);
  return v;
}

// The part shares `s`'s owner through the copied `hold_`, so a substring of an owned text stays
// valid. std::string_view::substr throws std::out_of_range when `offset` is past the end.
Value Value::str_part(const Value& s, std::size_t offset, std::size_t length) {
  Value v = s;
  v.str_ = s.str_.substr(offset, length);
  return v;
}

namespace {

// Saturating addition, so that a huge nested value cannot wrap its weight around to a small one.
// For example, total = UINT64_MAX - 1 and more = 5 gives UINT64_MAX.
std::uint64_t add_weight(std::uint64_t total, std::uint64_t more) {
  return more > UINT64_MAX - total ? UINT64_MAX : total + more;
}

}  // namespace

// A list's depth is one more than its deepest item's. Its weight is 1 for itself plus the sum of
// its items' weights, saturating. For example, [1, [2, 3]] weighs 1 + 1 + (1 + 1 + 1) = 5, the
// number of values a full walk visits.
Value Value::list(ValueList items, text::Budget* budget, std::size_t held) {
  Value v;
  v.kind_ = Kind::List;
  int depth = 0;
  std::uint64_t weight = 1;
  for (const Value& e : items) {
    depth = std::max(depth, e.depth_);
    weight = add_weight(weight, e.weight());
  }
  v.depth_ = depth + 1;
  auto owner = std::make_shared<const ListStorage>(std::move(items), weight, budget, held);
  v.ptr_ = owner.get();
  v.hold_ = std::move(owner);
  return v;
}

// A dict is measured like a list, except that its keys count as values too. Its weight is 1 plus
// the weight of every key and every value, and `index` is stored as given, to be built on first
// use by find().
Value Value::dict(DictItems items, PositionIndex index, text::Budget* budget, std::size_t held) {
  Value v;
  v.kind_ = Kind::Dict;
  int depth = 0;
  std::uint64_t weight = 1;
  for (const auto& [k, e] : items) {
    depth = std::max({depth, k.depth_, e.depth_});
    weight = add_weight(add_weight(weight, k.weight()), e.weight());
  }
  v.depth_ = depth + 1;
  auto owner = std::make_shared<const DictStorage>(std::move(items), weight, std::move(index), budget, held);
  v.ptr_ = owner.get();
  v.hold_ = std::move(owner);
  return v;
}

// Scalars are copied out of the JSON, except strings, which are borrowed as views into it. Arrays
// and objects are not converted: the value points at the JSON node itself. Either way, the JSON
// must outlive the value. Unsigned numbers go through WideInt so that values above int64's maximum
// keep their magnitude.
Value Value::from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return none();
    case Json::value_t::boolean:
      return boolean(j.get<bool>());
    case Json::value_t::number_integer:
      return integer(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return integer(static_cast<WideInt>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return floating(j.get<double>());
    case Json::value_t::string:
      return borrowed_str(j.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::object: {
      Value v;
      v.kind_ = j.is_array() ? Kind::List : Kind::Dict;
      v.is_json_ = true;
      v.ptr_ = &j;
      v.depth_ = 1;  // borrowed containers are bounded by the context check
      return v;
    }
    default:
      return none();
  }
}

Value Value::namespace_ref(Namespace* ns) {
  Value v;
  v.kind_ = Kind::Namespace;
  v.ptr_ = ns;
  return v;
}

Value Value::loop_ref(LoopState* loop) {
  Value v;
  v.kind_ = Kind::Loop;
  v.ptr_ = loop;
  return v;
}

Value Value::macro(const MacroDef* def) {
  Value v;
  v.kind_ = Kind::Macro;
  v.ptr_ = def;
  return v;
}

Value Value::builtin(BuiltinFunction function) {
  Value v;
  v.kind_ = Kind::Builtin;
  v.i_ = static_cast<int64_t>(function);
  return v;
}

// The item count of a list or dict, borrowed or owned; 0 for every other kind.
std::size_t Value::size() const {
  if (is_json_) return json()->size();
  if (kind_ == Kind::List) return owned_list().size();
  if (kind_ == Kind::Dict) return owned_dict().size();
  return 0;
}

// No bounds check: `i` must be below size(). A borrowed array yields a fresh value for its i-th
// element on each call.
Value Value::at(std::size_t i) const {
  if (is_json_) return from_json((*json())[i]);
  return owned_list()[i];
}

// The i-th key in the object's iteration order, borrowed as a view into the JSON when the object
// is borrowed. `i` must be below size().
Value Value::key_at(std::size_t i) const {
  if (is_json_) {
    const auto& obj = json()->get_ref<const Json::object_t&>();
    return borrowed_str((obj.begin() + static_cast<std::ptrdiff_t>(i))->first);
  }
  return owned_dict()[i].first;
}

Value Value::value_at(std::size_t i) const {
  if (is_json_) {
    const auto& obj = json()->get_ref<const Json::object_t&>();
    return from_json((obj.begin() + static_cast<std::ptrdiff_t>(i))->second);
  }
  return owned_dict()[i].second;
}

// Weights are what printing and serialising charge up front. Borrowed containers report 1 and are
// charged item by item as they are walked instead.
std::uint64_t Value::weight() const {
  if (is_json_) return 1;  // borrowed containers are charged as they are walked
  if (kind_ == Kind::List) return static_cast<const ListStorage*>(ptr_)->weight;
  if (kind_ == Kind::Dict) return static_cast<const DictStorage*>(ptr_)->weight;
  return 1;
}

// Looks `key` up in this dict and copies the matching value into `out`. It returns false when
// nothing matches, and never fails for any other reason. Only text keys are charged to the budget.
bool Value::find(const Value& key, Value& out, text::Budget& budget) const {
  // A lookup reads the key's bytes once to hash them and once more to compare a match.
  if (key.is_str()) budget.touch(2 * key.str().size());
  if (is_json_) {
    // JSON object keys are always text, so a key of any other kind can never match a borrowed
    // dict.
    if (!key.is_str()) return false;
    const auto& object = json()->get_ref<const Json::object_t&>();
    // A message or content item has a handful of keys: a scan finds them fastest.
    if (object.size() <= INDEXED_SIZE) {
      for (const auto& [k, v] : object) {
        if (same_text(k, key.str())) {
          out = from_json(v);
          return true;
        }
      }
      return false;
    }
    // The JSON object's own key index: a lookup stays O(1) however many keys it holds.
    const auto found = object.find(key.str());
    if (found == object.end()) return false;
    out = from_json(found->second);
    return true;
  }
  const auto& storage = *static_cast<const DictStorage*>(ptr_);
  const DictItems& items = storage.items;
  // Small owned dicts are scanned, and the first entry equal to `key` under Python's == wins, so 1
  // and 1.0 find the same entry.
  if (items.size() <= INDEXED_SIZE) {
    for (const auto& [k, v] : items) {
      if (equal_keys(k, key)) {
        out = v;
        return true;
      }
    }
    return false;
  }
  // The index is built lazily, on the first lookup that needs it, with one budget step charged per
  // item hashed. Later lookups reuse it.
  if (!storage.index.built()) {
    budget.spend(items.size());
    storage.index.cover(items.size(), [&](std::size_t i) { return key_hash(items[i].first); });
  }
  const std::size_t at = storage.index.find(key_hash(key), [&](std::size_t i) { return equal_keys(items[i].first, key); });
  if (at == PositionIndex::NONE) return false;
  out = items[at].second;
  return true;
}

// A namespace locates an attribute by exact text, through an index that is extended as attributes
// are appended.
inline PositionIndex::Found Namespace::locate(std::string_view name) const {
  return index.locate(
      attrs.size(), [&] { return text::keyed_hash(name); }, [&](std::size_t i) { return same_text(attrs[i].first, name); });
}

Value* Namespace::find(std::string_view name) {
  const std::size_t at = locate(name).position;
  return at == PositionIndex::NONE ? nullptr : &attrs[at].second;
}

// Assigning to an existing attribute replaces its value in place, keeping its position. A new name
// is appended at the end, and the index is told about the new position, so attributes print in the
// order they were first set.
void Namespace::set(std::string_view name, Value v) {
  const PositionIndex::Found found = locate(name);
  if (!found.missing()) {
    attrs[found.position].second = std::move(v);
    return;
  }
  attrs.emplace_back(std::string(name), std::move(v));
  index.appended(attrs.size(), found, [&](std::size_t i) { return text::keyed_hash(attrs[i].first); });
}

// Python truthiness: 0, 0.0, the empty text and empty containers are false, as are none and
// undefined. Text is true whenever it is nonempty, so "0" is true. Namespaces, loops, macros and
// builtins are always true.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Int:
      return v.as_int() != 0;
    case Kind::Float:
      return v.as_float() != 0.0;
    case Kind::Str:
      return !v.str().empty();
    case Kind::List:
    case Kind::Dict:
      return v.size() != 0;
    default:
      return true;
  }
}

namespace {

// Compares an integer with a float exactly, as Python does: -1, 0, 1, or 2 when unordered (NaN).
int compare_int_float(WideInt a, double b) {
  // Floats at or above 2^64 are larger than any integer a value holds, and floats below -2^63 are
  // smaller than all of them. Within those bounds, floor(b) converts to WideInt exactly.
  if (std::isnan(b)) return 2;
  if (b >= 18446744073709551616.0) return -1;  // 2^64, beyond every integer value
  if (b < -9223372036854775808.0) return 1;
  double fb = std::floor(b);
  auto ib = static_cast<WideInt>(fb);
  // Comparing against floor(b) first is enough; when a equals floor(b), only b's fraction decides.
  // For example, a = 2 and b = 2.5 gives floor 2, equal to a, with 2 < 2.5, so the result is -1.
  // Likewise a = 3 and b = 2.5 gives 1.
  if (a < ib) return -1;
  if (a > ib) return 1;
  return fb < b ? -1 : 0;
}

}  // namespace

// Returns -1, 0 or 1 for less, equal or greater, and 2 when either side is NaN. Two integers
// compare exactly, and an integer against a float goes through compare_int_float.
int compare_numbers(const Value& a, const Value& b) {
  if (a.is_intlike() && b.is_intlike()) {
    WideInt x = a.as_int(), y = b.as_int();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_intlike()) return compare_int_float(a.as_int(), b.as_float());
  // With the integer on the right, the comparison is made from its side and its sign flipped,
  // keeping 2 unchanged. For example, 2.5 against 2 gives compare_int_float(2, 2.5) = -1, flipped
  // to 1.
  if (b.is_intlike()) {
    int c = compare_int_float(b.as_int(), a.as_float());
    return c == 2 ? 2 : -c;
  }
  double x = a.as_float(), y = b.as_float();
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : (x > y ? 1 : 0);
}

namespace {

// Python's == over two values, each visit charged to the budget; false once it is spent.
bool equal_walk(const Value& a, const Value& b, text::Budget* budget) {
  // Each visit costs one step. A spent budget ends the walk with false, which looks just like
  // inequality, so callers of equal() check walk_ended() to tell the two apart.
  if (budget != nullptr && !budget->spend(text::Budget::STEP)) [[unlikely]] return false;
  // Numbers compare by value across kinds, as in Python, so 1 == 1.0 holds. After that, values of
  // different kinds are never equal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Undefined:
    case Kind::None:
      return true;
    case Kind::Str:
      // The length check comes first and costs nothing; only texts of equal length are charged for
      // their bytes.
      if (a.str().size() != b.str().size()) return false;
      // Texts of one length are compared byte by byte.
      if (budget != nullptr && !budget->touch(a.str().size())) [[unlikely]] return false;
      return a.str() == b.str();
    case Kind::List: {
      // Two views of the same JSON node are equal without walking them.
      if (a.is_json() && b.is_json() && a.json() == b.json()) return true;
      std::size_t n = a.size();
      if (n != b.size()) return false;
      if (!a.is_json() && !b.is_json()) {
        // Owned items are compared in place, without copying the values out.
        const ValueList& x = a.owned_list();
        const ValueList& y = b.owned_list();
        for (std::size_t i = 0; i < n; ++i) {
          if (!equal_walk(x[i], y[i], budget)) return false;
        }
        return true;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!equal_walk(a.at(i), b.at(i), budget)) return false;
      }
      return true;
    }
    case Kind::Dict: {
      if (a.is_json() && b.is_json() && a.json() == b.json()) return true;
      std::size_t n = a.size();
      if (n != b.size()) return false;
      // Dict equality ignores order: each of a's keys is looked up in b. Since the sizes match and
      // keys in a dict are distinct, a full match means the same set of keys. Without a caller's
      // budget, the lookups charge a scratch budget that has no limits.
      text::WorkLimits unbounded;
      text::Budget scratch(unbounded);
      text::Budget& lookups = budget != nullptr ? *budget : scratch;
      for (std::size_t i = 0; i < n; ++i) {
        Value other;
        if (!b.find(a.key_at(i), other, lookups) || !equal_walk(a.value_at(i), other, budget)) return false;
      }
      return true;
    }
    case Kind::Namespace:
    case Kind::Loop:
    case Kind::Macro:
      // These kinds are equal only when they are the same object.
      return a.identity() == b.identity();
    case Kind::Builtin:
      return a.builtin_function() == b.builtin_function();
    default:
      return false;
  }
}

}  // namespace

bool equal(const Value& a, const Value& b, text::Budget& budget) { return equal_walk(a, b, &budget); }

// Key equality is Python's == with no budget, so a lookup can never fail partway through.
bool equal_keys(const Value& a, const Value& b) { return equal_walk(a, b, nullptr); }

// Charges nothing more and returns what the budget's own step check reports, so a false from
// equal() can be told apart from a spent budget.
Result<void, std::string> walk_ended(text::Budget& budget) { return budget.step(0); }

// Lists and dicts cannot be dict keys, as in Python; every other kind can be.
bool hashable(const Value& v) { return v.kind() != Kind::List && v.kind() != Kind::Dict; }

// Equal keys must hash alike. Bool and int share a hash, so True and 1 are the same key, as in
// Python.
std::uint64_t key_hash(const Value& key) {
  switch (key.kind()) {
    case Kind::Str:
      return text::keyed_hash(key.str());
    case Kind::Bool:
    case Kind::Int:
      return text::keyed_hash(static_cast<std::uint64_t>(key.as_int()));
    case Kind::Float: {
      // A float equal to an integer hashes as that integer, since they are the same key.
      const double f = key.as_float();
      // The range check keeps the conversion to WideInt exact. For example, 2.0 hashes like 2, so
      // both find the same dict entry. A non-integral float hashes its raw bits.
      if (std::floor(f) == f && f >= -9223372036854775808.0 && f < 18446744073709551616.0) {
        return text::keyed_hash(static_cast<std::uint64_t>(static_cast<WideInt>(f)));
      }
      std::uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return text::keyed_hash(bits);
    }
    case Kind::Namespace:
    case Kind::Loop:
    case Kind::Macro:
      return text::keyed_hash(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.identity())));
    case Kind::Builtin:
      return text::keyed_hash(static_cast<std::uint64_t>(key.builtin_function()));
    default:
      return 0;  // undefined and none: each equal only to its own kind
  }
}

// Python's repr of a float, built from its shortest round-trip digits, with `decimal_point()`
// placing the point. Scientific notation is used when decpt <= -4 or decpt > 16. For example, "1"
// with decpt 17 gives 1e+16, while "1" with decpt -3 gives 0.0001. Likewise "15" with decpt 1
// gives 1.5, and "1" with decpt 3 gives 100.0.
std::string float_repr(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  json::FloatDigits d = json::float_digits(f);
  std::string_view digits = d.digits();
  std::string out = d.negative ? "-" : "";
  auto n = static_cast<int>(digits.size());
  int decpt = d.decimal_point();
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    // The exponent has at least two digits with an explicit sign, as Python writes it. For
    // example, decpt -4 gives e = -5, printed as "e-05".
    int e = decpt - 1;
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(decpt)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(decpt)));
  }
  return out;
}

namespace {

// Limits how deeply nested containers and namespaces are printed, bounding the recursion in
// repr().
constexpr int MAX_PRINT_DEPTH = 400;

// Appends Python's str or repr of a value to `out`. A null `budget` means nothing is charged or
// limited. `depth` counts the containers and namespaces currently open.
struct Printer {
  std::string& out;
  text::Budget* budget;
  std::vector<const Namespace*> open_namespaces{};  // for Python's "{...}" on self-reference
  int depth = 0;

  Result<void, std::string> too_deep() {
    return make_err(std::string("value is nested too deeply to print"));
  }
  Result<void, std::string> spent() { return make_err(std::string(budget->overrun())); }

  // Room for `bytes` more of printed text, held before the text grows, and the bytes charged
  // as printed character by character (escapes, numbers, punctuation), slower than a copy.
  bool room(std::size_t bytes) { return budget == nullptr || (budget->reserve(out, bytes) && budget->decode(bytes)); }
  bool spend(std::uint64_t steps) { return budget == nullptr || budget->spend(steps); }

  // Charges a walk over `v` before it starts: the values it visits, as far as they are known
  // from its weight (borrowed containers and namespaces charge theirs as they are entered).
  bool charge_walk(const Value& v) {
    return (v.kind() != Kind::List && v.kind() != Kind::Dict) || spend(v.weight());
  }

  // The most bytes repr_str writes for `s`: every escape is at most four bytes per byte.
  static std::size_t repr_bound(std::string_view s) {
    std::size_t bytes = 2;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      bytes += (c >= 0x20 && c < 0x7F) ? (c == '\'' || c == '"' || c == '\\' ? 2 : 1) : 4;
    }
    return bytes;
  }

  Result<void, std::string> repr_str(std::string_view s) {
    // Each character is decoded and tested, many times slower than a copy.
    if (budget != nullptr && (!budget->decode(s.size()) || !budget->reserve(out, repr_bound(s)))) return spent();
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Python's choice of quote: double quotes only when the text holds a single quote and no
    // double quote. For example, it's prints as "it's". With both kinds present, single quotes are
    // used and the inner single quote is escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    std::size_t pos = 0;
    while (pos < s.size()) {
      // A run of printable ASCII other than the quote and backslash goes in one append.
      std::size_t plain = pos;
      while (plain < s.size()) {
        const auto b = static_cast<unsigned char>(s[plain]);
        if (b < 0x20 || b >= 0x7F || b == static_cast<unsigned char>(quote) || b == '\\') break;
        ++plain;
      }
      if (plain != pos) {
        out.append(s.substr(pos, plain - pos));
        pos = plain;
        continue;
      }
      std::size_t start = pos;
      // decode_char advances `pos` past the character it returns.
      char32_t c = decode_char(s, pos);
      if (c == INVALID_BYTE) {
        // Python text cannot hold such bytes; show them the way bytes are shown.
        append_py_escape(out, static_cast<unsigned char>(s[start]));
      } else if (c == static_cast<char32_t>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        append_py_escape(out, c);
      } else if (c < 0x7F) {
        out += static_cast<char>(c);
      } else if (!py_isprintable(c)) {
        append_py_escape(out, c);
      } else {
        out.append(s.substr(start, pos - start));
      }
    }
    out += quote;
    return ok();
  }

  Result<void, std::string> append(std::string_view text) {
    if (!room(text.size())) return spent();
    out += text;
    return ok();
  }

  // Python's str: undefined prints as nothing and text prints as itself. Everything else prints as
  // its repr, so a list of texts shows its items quoted.
  Result<void, std::string> str(const Value& v) {
    switch (v.kind()) {
      case Kind::Undefined:
        return ok();
      case Kind::Str:
        // A copy of the text.
        if (budget != nullptr && !budget->reserve(out, v.str().size())) return spent();
        out += v.str();
        return ok();
      default:
        if (!charge_walk(v)) return spent();
        return repr(v);
    }
  }

  Result<void, std::string> repr(const Value& v) {
    switch (v.kind()) {
      case Kind::Undefined:
        return append("Undefined");
      case Kind::None:
        return append("None");
      case Kind::Bool:
        return append(v.as_bool() ? "True" : "False");
      case Kind::Int:
        return append(int_str(v.as_int()));
      case Kind::Float:
        return append(float_repr(v.as_float()));
      case Kind::Str:
        return repr_str(v.str());
      case Kind::List:
      case Kind::Dict: {
        if (++depth > MAX_PRINT_DEPTH) return too_deep();
        bool is_list = v.kind() == Kind::List;
        std::size_t n = v.size();
        // Brackets and separators; a borrowed container's items are charged here.
        if (!room(2 + (is_list ? 2 : 4) * n) || (v.is_json() && !spend(n))) return spent();
        out += is_list ? '[' : '{';
        // A container the template built is walked in place; a borrowed one item by item.
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ", ";
          if (!v.is_json()) {
            if (is_list) {
              TARVIK_RETURN_IF_ERROR(repr(v.owned_list()[i]));
            } else {
              const auto& [key, item] = v.owned_dict()[i];
              TARVIK_RETURN_IF_ERROR(repr(key));
              out += ": ";
              TARVIK_RETURN_IF_ERROR(repr(item));
            }
          } else if (is_list) {
            TARVIK_RETURN_IF_ERROR(repr(v.at(i)));
          } else {
            TARVIK_RETURN_IF_ERROR(repr(v.key_at(i)));
            out += ": ";
            TARVIK_RETURN_IF_ERROR(repr(v.value_at(i)));
          }
        }
        out += is_list ? ']' : '}';
        --depth;
        return ok();
      }
      // A namespace already being printed, further up the stack, prints as {...}, as Python shows
      // a self-reference. That keeps a namespace that holds itself from recursing without end.
      case Kind::Namespace: {
        const Namespace* ns = v.ns();
        TARVIK_RETURN_IF_ERROR(append("<Namespace "));
        for (const Namespace* open : open_namespaces) {
          if (open == ns) return append("{...}>");
        }
        if (++depth > MAX_PRINT_DEPTH) return too_deep();
        // A namespace's weight is not known ahead: its attributes are charged as it is entered,
        // and each entry costs what a call does (its attributes looked up and printed in turn).
        std::uint64_t weight = text::Budget::CALL;
        for (const auto& attr : ns->attrs) weight = add_weight(weight, attr.second.weight());
        // Room covers the opening brace, the closing "}>" and separators. Each key is printed by
        // repr_str, which reserves its own text.
        if (!spend(weight) || !room(3 + 4 * ns->attrs.size())) return spent();
        open_namespaces.push_back(ns);
        out += '{';
        bool first = true;
        for (const auto& [k, e] : ns->attrs) {
          if (!first) out += ", ";
          first = false;
          TARVIK_RETURN_IF_ERROR(repr_str(k));
          out += ": ";
          TARVIK_RETURN_IF_ERROR(repr(e));
        }
        out += "}>";
        open_namespaces.pop_back();
        --depth;
        return ok();
      }
      // The position is 1-based. For example, index0 2 in a loop of 5 prints as <LoopContext 3/5>.
      case Kind::Loop:
        return append("<LoopContext " + std::to_string(v.loop()->index0 + 1) + "/" +
                      std::to_string(v.loop()->length) + ">");
      case Kind::Macro:
        TARVIK_RETURN_IF_ERROR(append("<Macro "));
        TARVIK_RETURN_IF_ERROR(repr_str(v.macro_def()->name));
        return append(">");
      // Every builtin prints as the namespace class.
      case Kind::Builtin:
        return append("<class 'jinja2.utils.Namespace'>");
    }
    return ok();
  }
};

}  // namespace

Result<void, std::string> append_str(std::string& out, const Value& v, text::Budget* budget) {
  Printer p{out, budget};
  return p.str(v);
}

// Unlike append_str, which charges a walk only on the repr path, this charges the walk before
// printing any kind.
Result<void, std::string> append_repr(std::string& out, const Value& v, text::Budget* budget) {
  Printer p{out, budget};
  if (!p.charge_walk(v)) return p.spent();
  return p.repr(v);
}

// Jinja2's wording for a value in error messages, as distinct from the bare class names that
// py_type returns.
std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
      return "jinja2.runtime.Undefined object";
    case Kind::None:
      return "None";
    case Kind::Bool:
      return "bool object";
    case Kind::Int:
      return "int object";
    case Kind::Float:
      return "float object";
    case Kind::Str:
      return "str object";
    case Kind::List:
      return "list object";
    case Kind::Dict:
      return "dict object";
    case Kind::Namespace:
      return "jinja2.utils.Namespace object";
    case Kind::Loop:
      return "jinja2.runtime.LoopContext object";
    case Kind::Macro:
      return "jinja2.runtime.Macro object";
    case Kind::Builtin:
      return "type object";
  }
  return "object";
}

namespace {

// Python's json.dumps turns non-text keys into text: ints as their digits, True as "true", None as
// "null", and floats by repr. For example, {1: 'a'} becomes {"1": "a"}.
Result<std::string, std::string> json_key(const Value& k) {
  switch (k.kind()) {
    case Kind::Str:
      return std::string(k.str());
    case Kind::Int:
      return int_str(k.as_int());
    case Kind::Bool:
      return std::string(k.as_bool() ? "true" : "false");
    case Kind::None:
      return std::string("null");
    case Kind::Float:
      return float_repr(k.as_float());
    default:
      return make_err("keys must be str, int, float, bool or None, not " +
                      std::string(type_name(k)));
  }
}

Err<std::string> not_serializable(const Value& v) {
  return make_err("Object of type " + std::string(py_type(v)) + " is not JSON serializable");
}

}  // namespace

// Builds an owned JSON value. A borrowed container is copied whole; an owned one is converted item
// by item, stopping at the first value that cannot be serialised.
Result<json::OwnedValue, std::string> to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::None:
      return json::OwnedValue(nullptr);
    case Kind::Bool:
      return json::OwnedValue(v.as_bool());
    case Kind::Int:
      // Integers above int64's maximum are stored as uint64, which is the only way the JSON value
      // can hold them.
      if (v.as_int() > std::numeric_limits<int64_t>::max()) return json::OwnedValue(static_cast<uint64_t>(v.as_int()));
      return json::OwnedValue(static_cast<int64_t>(v.as_int()));
    case Kind::Float:
      return json::OwnedValue(v.as_float());
    case Kind::Str:
      return json::OwnedValue(std::string(v.str()));
    case Kind::List: {
      if (v.is_json()) return json::OwnedValue(*v.json());
      json::OwnedValue arr = Json::array();  // freed without allocating if a push fails
      for (const Value& e : v.owned_list()) {
        auto r = to_json(e);
        if (!r) return r;
        arr.push_back(std::move(r).value());
      }
      return arr;
    }
    case Kind::Dict: {
      if (v.is_json()) return json::OwnedValue(*v.json());
      json::OwnedValue obj = Json::object();
      for (const auto& [k, e] : v.owned_dict()) {
        auto key = json_key(k);
        if (!key) return make_err(std::move(key).error());
        auto r = to_json(e);
        if (!r) return r;
        // Keys that become the same text, such as 1 and '1', both land in the same obj[key] slot,
        // so the object keeps one entry for them.
        json::put(obj[std::move(key).value()], std::move(r).value());
      }
      return obj;
    }
    default:
      return not_serializable(v);
  }
}

namespace {

// write_json over one value; the walk was charged by the caller as charge_walk() does.
struct JsonWriter {
  std::string& out;
  json::Separators separators;
  text::Budget& budget;

  Err<std::string> spent() { return make_err(std::string(budget.overrun())); }

  Result<void, std::string> append(std::string_view text) {
    if (!budget.reserve(out, text.size())) return spent();
    out += text;
    return ok();
  }

  // A string literal, charged as the characters its escapes print and the bytes it writes.
  // A short one is written in one pass, in room held for it at its longest; a long one is
  // measured and its escapes charged first, so that it holds no more than it needs and its
  // work is charged before it is done.
  Result<void, std::string> string(std::string_view s) {
    // SHORT is the cut-off between the two strategies described above: texts of up to 4096 bytes
    // are written in one pass, and longer ones are measured first.
    constexpr std::size_t SHORT = 4096;
    if (s.size() > SHORT) {
      std::size_t escaped = 0;
      const std::size_t size = json::json_string_size(s, escaped);
      if (!budget.decode(escaped) || !budget.reserve(out, size)) return spent();
      json::write_json_string(s, out);
      return ok();
    }
    // Room is held for the worst-case growth plus the two quotes; the bytes actually written are
    // charged afterwards.
    if (!budget.room(out, json::JSON_ESCAPE_GROWTH * s.size() + 2)) return spent();
    const std::size_t before = out.size();
    out += '"';
    const std::size_t escaped = json::write_json_chars(s, out);
    out += '"';
    if (!budget.decode(escaped) || !budget.touch(out.size() - before)) return spent();
    return ok();
  }

  Result<void, std::string> value(const Value& v) {
    switch (v.kind()) {
      case Kind::None:
        return append("null");
      case Kind::Bool:
        return append(v.as_bool() ? "true" : "false");
      case Kind::Int:
        return append(int_str(v.as_int()));
      case Kind::Float:
        return append(json::format_double(v.as_float()));
      case Kind::Str:
        return string(v.str());
      case Kind::List: {
        const std::size_t n = v.size();
        // The reservation covers the brackets and at most ", " per item. A borrowed list also pays
        // one step per item, since its weight counted it as one.
        if ((v.is_json() && !budget.spend(n)) || !budget.reserve(out, 2 + 2 * n)) return spent();
        out += '[';
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += separators == json::Separators::Spaced ? ", " : ",";
          // A list the template built is walked in place; a borrowed one item by item.
          TARVIK_RETURN_IF_ERROR(v.is_json() ? value(v.at(i)) : value(v.owned_list()[i]));
        }
        out += ']';
        return ok();
      }
      case Kind::Dict: {
        // Text keys are distinct as the dict holds them; keys of other kinds can become equal
        // texts, which the JSON object of to_json merges, so those dicts take that path.
        if (!v.is_json()) {
          for (const auto& entry : v.owned_dict()) {
            if (!entry.first.is_str()) {
              TARVIK_ASSIGN_OR_RETURN(json::OwnedValue j, to_json(v));
              std::string text;
              json::write_json(j, text, separators);
              return append(text);
            }
          }
        }
        const std::size_t n = v.size();
        // A borrowed object is charged two steps per entry, for its key and its value, and room is
        // reserved for the braces, ", " and ": ".
        if ((v.is_json() && !budget.spend(2 * n)) || !budget.reserve(out, 2 + 4 * n)) return spent();
        out += '{';
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += separators == json::Separators::Spaced ? ", " : ",";
          if (v.is_json()) {
            TARVIK_RETURN_IF_ERROR(string(v.key_at(i).str()));
            out += separators == json::Separators::Spaced ? ": " : ":";
            TARVIK_RETURN_IF_ERROR(value(v.value_at(i)));
          } else {
            const auto& [key, item] = v.owned_dict()[i];
            TARVIK_RETURN_IF_ERROR(string(key.str()));
            out += separators == json::Separators::Spaced ? ": " : ":";
            TARVIK_RETURN_IF_ERROR(value(item));
          }
        }
        out += '}';
        return ok();
      }
      default:
        return not_serializable(v);
    }
  }
};

}  // namespace

// Containers are charged their weight once here, before JsonWriter walks them.
Result<void, std::string> write_json(const Value& v, std::string& out, json::Separators separators,
                                     text::Budget& budget) {
  if ((v.kind() == Kind::List || v.kind() == Kind::Dict) && !budget.spend(v.weight())) {
    return make_err(std::string(budget.overrun()));
  }
  JsonWriter writer{out, separators, budget};
  return writer.value(v);
}

// Serialises `v` into a new owned text value whose heap bytes stay charged to `budget`. On failure
// those bytes are released. Any error other than the budget's own overrun message gets `prefix` in
// front, so an overrun keeps its text unchanged.
Result<Value, std::string> json_text(const Value& v, json::Separators separators, text::Budget& budget,
                                     std::string_view prefix) {
  std::string text;
  // Room for the usual tool or document text skips its first few doublings.
  if (!budget.room(text, 256)) return make_err(std::string(budget.overrun()));
  auto written = write_json(v, text, separators, budget);
  // The bytes actually held are measured after writing, since the text may have grown past its
  // first reservation.
  const std::size_t held = text::Budget::heap_bytes(text);
  if (!written) {
    budget.release(held);
    std::string message = std::move(written).error();
    if (message == budget.overrun()) return make_err(std::move(message));
    return make_err(std::string(prefix) + message);
  }
  return Value::owned_str(std::move(text), &budget, held);
}

}  // namespace tarvik::jinja
