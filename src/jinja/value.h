// Runtime values of the Jinja engine: Python's value model over borrowed JSON and owned data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/json/value_fwd.h"
#include "tarvik/json/writer.h"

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
  static Value owned_str(std::string s);
  // A piece of another text value, sharing its storage.
  static Value str_part(const Value& s, std::size_t offset, std::size_t length);
  static Value list(ValueList items);
  static Value dict(DictItems items);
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
  // Looks a key up in a DICT by Python equality; false when absent.
  bool find(const Value& key, Value& out) const;

  Namespace* ns() const { return static_cast<Namespace*>(const_cast<void*>(ptr_)); }
  LoopState* loop() const { return static_cast<LoopState*>(const_cast<void*>(ptr_)); }
  const MacroDef* macro_def() const { return static_cast<const MacroDef*>(ptr_); }
  const ValueList& owned_list() const { return *static_cast<const ValueList*>(ptr_); }
  const DictItems& owned_dict() const { return *static_cast<const DictItems*>(ptr_); }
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
  // By kind: Json (borrowed containers), ValueList / DictItems (owned containers), Namespace,
  // LoopState, MacroDef.
  const void* ptr_ = nullptr;
  std::shared_ptr<const void> hold_;
};

// The attributes of a namespace() object, in assignment order.
struct Namespace {
  std::vector<std::pair<std::string, Value>> attrs;
  Value* find(std::string_view name);
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
};

// Python's truth value.
bool truthy(const Value& v);

// Orders two numbers (bool, int, float) exactly as Python does: -1, 0, 1, or 2 when unordered.
int compare_numbers(const Value& a, const Value& b);

// Python's ==, with 1 == 1.0 == True; containers compare by content. When `visits` is given,
// it is increased by the number of values compared, so that callers can bound the work.
bool equal(const Value& a, const Value& b, uint64_t* visits = nullptr);

// A key usable in a dict (Python's hashability for the kinds we have).
bool hashable(const Value& v);

// str(v) appended to out, and repr(v); fails only on nesting beyond the limit.
Result<void, std::string> append_str(std::string& out, const Value& v);
Result<void, std::string> append_repr(std::string& out, const Value& v);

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

// Appends the JSON text of `to_json(v)` without building that JSON value: borrowed JSON is
// written in place, so printing a large context value copies nothing. Fails as to_json does,
// leaving `out` partly written.
Result<void, std::string> write_json(const Value& v, std::string& out, json::Separators separators);

// The deepest nesting of lists, dicts and namespaces that values may reach. It stays above
// the 256 levels that the readers of caller JSON accept, plus the few levels a rendering
// context wraps around them, so that whatever was read can also be rendered.
inline constexpr int MAX_VALUE_DEPTH = 300;

}  // namespace tarvik::jinja
