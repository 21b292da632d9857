// Runtime values of the Jinja engine: Python's value model over borrowed JSON and owned data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/jinja/index.h"
#include "tarvik/json/value_fwd.h"
#include "tarvik/json/writer.h"
#include "tarvik/text/budget.h"
#include "tarvik/text/result.h"

namespace tarvik::jinja {

using Json = json::Value;

struct MacroDef;
struct Namespace;
struct LoopState;

enum class Kind : uint8_t {
  Undefined,
  None,
  Bool,
  Int,
  Float,
  Str,
  List,        // owned list (std::vector<Value>) or a borrowed JSON array
  Dict,        // owned dict (DictItems) or a borrowed JSON object
  Namespace,   // namespace() object, owned by the rendering call
  Loop,        // the `loop` variable of a for loop, owned by the rendering call
  Macro,
  Builtin,     // a global function (see BuiltinFunction)
};

// The global functions a template can call.
enum class BuiltinFunction : uint8_t {
  Namespace,  // namespace(), which makes a Namespace
};

// Equality of two short texts (names, keys, tokens): an inline comparison beats a call to
// memcmp on the engine's hot paths, where most texts differ in length or first byte.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class Value;
// Integers are exact from -2^63 to 2^64-1, the range of the JSON integers a context holds;
// arithmetic is done in this wider type and a result outside that range is an error.
using WideInt = __int128;
inline constexpr WideInt MIN_INT = -(static_cast<WideInt>(1) << 63);
inline constexpr WideInt MAX_INT = (static_cast<WideInt>(1) << 64) - 1;

using ValueList = std::vector<Value>;
using DictItems = std::vector<std::pair<Value, Value>>;

// Memory the budget counted for a value's storage, given back when the last value sharing that
// storage goes: the memory limit bounds what a rendering holds at once, not all it ever built.
// Releasing is arithmetic, so the destructor cannot fail or allocate.
struct Held {
  text::Budget* budget = nullptr;
  std::size_t bytes = 0;

  Held(text::Budget* b, std::size_t n) : budget(b), bytes(n) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (budget != nullptr) budget->release(bytes);
  }
};

// The storage of owned texts and containers, shared by the values that refer to it. A
// container knows its weight: the values a walk over it visits, itself included, counted
// through shared items as often as they are reached (saturating), so that a walk is charged
// before it starts however much the container shares.
struct TextStorage {
  std::string text;
  Held held;
  TextStorage(std::string t, text::Budget* budget, std::size_t bytes) : text(std::move(t)), held(budget, bytes) {}
};
struct ListStorage {
  ValueList items;
  std::uint64_t weight;
  Held held;
  // Defined where Value is complete.
  ListStorage(ValueList i, std::uint64_t w, text::Budget* budget, std::size_t bytes);
};
struct DictStorage {
  DictItems items;
  std::uint64_t weight;
  // Of the keys, by key_hash(), once there are more than INDEXED_SIZE: built by the first
  // lookup that needs it (a rendering's values stay in its thread).
  mutable PositionIndex index;
  Held held;
  DictStorage(DictItems i, std::uint64_t w, PositionIndex x, text::Budget* budget, std::size_t bytes);
};

// A value is small and cheap to copy: scalars inline, text as a view whose storage is either
// borrowed (template source, context JSON) or shared, containers shared and never mutated once
// built. Namespaces and loop states are owned by the rendering call, which lets them refer to
// each other without reference cycles.
class Value {
 public:
  Value() = default;

  static Value undefined(std::string_view hint = {}, std::shared_ptr<const std::string> owner = {});
  static Value none();
  static Value boolean(bool b);
  static Value integer(int64_t i);
  // Precondition: MIN_INT <= i <= MAX_INT.
  static Value integer(WideInt i);
  static bool fits_int(WideInt i) { return i >= MIN_INT && i <= MAX_INT; }
  static Value floating(double f);
  // A view of text that outlives the rendering call (template source, context).
  static Value borrowed_str(std::string_view s);
  // Text built by the rendering; `held` bytes of it were counted by `budget`, if given, and
  // are given back when the text goes.
  static Value owned_str(std::string s, text::Budget* budget = nullptr, std::size_t held = 0);
  // A piece of another text value, sharing its storage.
  static Value str_part(const Value& s, std::size_t offset, std::size_t length);
  static Value list(ValueList items, text::Budget* budget = nullptr, std::size_t held = 0);
  // Keys are distinct (by Python equality); `index` is theirs, or empty, and then the first
  // lookup builds it.
  static Value dict(DictItems items, PositionIndex index = {}, text::Budget* budget = nullptr, std::size_t held = 0);
  // Borrows a JSON value; arrays and objects stay views into it.
  static Value from_json(const Json& j);
  static Value namespace_ref(Namespace* ns);
  static Value loop_ref(LoopState* loop);
  static Value macro(const MacroDef* def);
  static Value builtin(BuiltinFunction function);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_str() const { return kind_ == Kind::Str; }
  // Python's bool is an int.
  bool is_intlike() const { return kind_ == Kind::Int || kind_ == Kind::Bool; }
  bool is_number() const { return is_intlike() || kind_ == Kind::Float; }

  bool as_bool() const { return b_; }
  // The exact value of an int or bool.
  WideInt as_int() const {
    if (kind_ == Kind::Bool) return b_ ? 1 : 0;
    return high_ ? static_cast<WideInt>(static_cast<uint64_t>(i_)) : static_cast<WideInt>(i_);
  }
  double as_float() const { return kind_ == Kind::Float ? f_ : static_cast<double>(as_int()); }
  std::string_view str() const { return str_; }
  // For UNDEFINED: the message of the error its use raises ("'x' is undefined").
  std::string_view undefined_hint() const { return str_; }

  // Containers: size and elements, for owned and borrowed storage alike.
  bool is_json() const { return is_json_; }
  const Json* json() const { return static_cast<const Json*>(ptr_); }
  std::size_t size() const;
  Value at(std::size_t i) const;            // LIST
  Value key_at(std::size_t i) const;        // DICT
  Value value_at(std::size_t i) const;      // DICT
  // Looks a key up in a DICT by Python equality; false when absent. The bytes of the key that
  // are hashed and compared are charged to `budget`.
  bool find(const Value& key, Value& out, text::Budget& budget) const;
  // The values a walk over this one visits: see ListStorage.
  std::uint64_t weight() const;

  Namespace* ns() const { return static_cast<Namespace*>(const_cast<void*>(ptr_)); }
  LoopState* loop() const { return static_cast<LoopState*>(const_cast<void*>(ptr_)); }
  const MacroDef* macro_def() const { return static_cast<const MacroDef*>(ptr_); }
  const ValueList& owned_list() const { return static_cast<const ListStorage*>(ptr_)->items; }
  const DictItems& owned_dict() const { return static_cast<const DictStorage*>(ptr_)->items; }
  BuiltinFunction builtin_function() const { return static_cast<BuiltinFunction>(i_); }
  // The object an identity comparison looks at (namespaces, loops, macros).
  const void* identity() const { return ptr_; }
  // Nesting depth of a container value (1 for a flat list); scalars are 0.
  int depth() const { return depth_; }

 private:
  Kind kind_ = Kind::Undefined;
  bool is_json_ = false;
  bool high_ = false;  // INT: i_ holds a value from 2^63 to 2^64-1 as its unsigned bits
  int depth_ = 0;
  union {
    bool b_;
    int64_t i_ = 0;
    double f_;
  };
  std::string_view str_;
  // By kind: Json (borrowed containers), ListStorage / DictStorage (owned containers),
  // Namespace, LoopState, MacroDef.
  const void* ptr_ = nullptr;
  std::shared_ptr<const void> hold_;
};

// The attributes of a namespace() object, in assignment order.
struct Namespace {
  std::vector<std::pair<std::string, Value>> attrs;
  PositionIndex index;  // of the names, once there are more than INDEXED_SIZE

  Value* find(std::string_view name);
  // Sets an attribute, adding it after the others when it is new.
  void set(std::string_view name, Value v);

 private:
  PositionIndex::Found locate(std::string_view name) const;
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
};

// Python's truth value.
bool truthy(const Value& v);

// Orders two numbers (bool, int, float) exactly as Python does: -1, 0, 1, or 2 when unordered.
int compare_numbers(const Value& a, const Value& b);

// Python's ==, with 1 == 1.0 == True; containers compare by content. Each value compared is a
// step charged to `budget` as the walk goes, with the bytes of texts compared; once the budget
// is spent the walk stops and answers false, which the caller tells from a real answer by the
// budget (see walk_ended()).
bool equal(const Value& a, const Value& b, text::Budget& budget);
// The same without a budget, for keys (scalars, whose comparison is bounded).
bool equal_keys(const Value& a, const Value& b);
// After equal(): the budget's failure if the walk was stopped.
Result<void, std::string> walk_ended(text::Budget& budget);

// A key usable in a dict (Python's hashability for the kinds we have).
bool hashable(const Value& v);
// The hash of a hashable value under the process's key, equal for keys that compare equal.
std::uint64_t key_hash(const Value& key);

// str(v) appended to out, and repr(v); fails on nesting beyond the limit, and when `budget`
// (if given) runs out: the values visited and the bytes written are charged as they go, and
// the room the text takes is held before it grows (the caller gives it back with the text).
Result<void, std::string> append_str(std::string& out, const Value& v, text::Budget* budget = nullptr);
Result<void, std::string> append_repr(std::string& out, const Value& v, text::Budget* budget = nullptr);

// Decimal digits of an integer.
std::string int_str(WideInt i);

// Python's int / int: the quotient correctly rounded to a float. Precondition: b != 0.
double int_true_div(WideInt a, WideInt b);

// repr() of a float, Python's shortest round-trip form.
std::string float_repr(double f);

// Python's class name, for messages such as "'int' object is not iterable".
std::string_view py_type(const Value& v);

// An undefined value whose use fails with `message`.
Value undefined_with(std::string message);

// Python's type name as used in error messages ("dict object", "str object").
std::string_view type_name(const Value& v);

// Converts a value to JSON for filters that write JSON (such as a program's `tojson`):
// keys of non-text kinds become text as Python's json module writes them.
Result<json::OwnedValue, std::string> to_json(const Value& v);

// Appends the JSON text of `to_json(v)` without building that JSON value. Fails as to_json
// does, or when `budget` runs out, leaving `out` partly written. The values visited and the
// bytes written are charged as they go (an escaped byte as a character printed, the others as
// a copy), and the room the text takes is held before it grows.
Result<void, std::string> write_json(const Value& v, std::string& out, json::Separators separators,
                                     text::Budget& budget);
// write_json into a text value of its own, whose room is given back to `budget` when it goes.
// A failure of the budget is its message as it is; others are prefixed with `prefix`.
Result<Value, std::string> json_text(const Value& v, json::Separators separators, text::Budget& budget,
                                     std::string_view prefix = {});

// The deepest nesting of lists, dicts and namespaces that values may reach. It stays above
// the 256 levels that the readers of caller JSON accept, plus the few levels a rendering
// context wraps around them, so that whatever was read can also be rendered.
inline constexpr int MAX_VALUE_DEPTH = 300;

}  // namespace tarvik::jinja
