// Built-in filters and tests, with Jinja2's argument rules.
#include "tarvik/jinja/builtins.h"

#include "tarvik/text/case.h"

namespace tarvik::jinja {
namespace {

Result<Value, std::string> map_case(const Value& value, const std::vector<Value>& args, const KwArgs& kwargs,
                                    Budget& budget, bool lower) {
  if (!args.empty() || !kwargs.empty()) {
    return make_err(std::string("the filter '") + (lower ? "lower" : "upper") + "' takes no arguments");
  }
  if (value.is_str()) {
    // ASCII text that the mapping leaves as it is (a role, a type name) is returned as it
    // is, and other ASCII text is mapped byte by byte. The loops test and flip every byte
    // without branching, so that they run at the speed of a copy.
    std::string_view text = value.str();
    const unsigned char from = lower ? 'A' : 'a';
    unsigned char high = 0;
    std::size_t changes = 0;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      high |= b;
      changes += static_cast<unsigned char>(b - from) < 26;
    }
    if (high < 0x80) {
      // The loop above read every byte: that is charged whether or not a copy follows.
      TARVIK_RETURN_IF_ERROR(budget.result(budget.touch(text.size())));
      if (changes == 0) return value;
      TARVIK_RETURN_IF_ERROR(budget.charge_text(text.size()));
      std::string mapped(text);
      for (char& c : mapped) {
        const auto b = static_cast<unsigned char>(c);
        c = static_cast<char>(b ^ ((static_cast<unsigned char>(b - from) < 26) << 5));
      }
      return Value::owned_str(std::move(mapped), &budget, text.size());
    }
  }
  std::string printed;
  // The printed text's room is held while it is mapped, and given back with it.
  Held printed_held(&budget, 0);
  if (!value.is_str()) {
    TARVIK_RETURN_IF_ERROR(append_str(printed, value, &budget));
    printed_held.bytes = Budget::heap_bytes(printed);
  }
  std::string_view s = value.is_str() ? value.str() : std::string_view(printed);
  // A character maps to at most three: room for that is held while the mapping runs.
  const std::size_t most = s.size() * Budget::MAX_CASE_GROWTH;
  TARVIK_RETURN_IF_ERROR(budget.charge(most));
  TARVIK_RETURN_IF_ERROR(budget.result(budget.map_case(s.size())));
  std::string mapped = lower ? text::to_lower(s, true) : text::to_upper(s);
  budget.release(most);
  const std::size_t size = mapped.size();
  TARVIK_RETURN_IF_ERROR(budget.charge_text(size));
  return Value::owned_str(std::move(mapped), &budget, size);
}

Result<Value, std::string> lower(const Value& value, const std::vector<Value>& args, const KwArgs& kwargs,
                                 Budget& budget) {
  return map_case(value, args, kwargs, budget, true);
}

Result<Value, std::string> upper(const Value& value, const std::vector<Value>& args, const KwArgs& kwargs,
                                 Budget& budget) {
  return map_case(value, args, kwargs, budget, false);
}

// default(default_value='', boolean=false)
Result<Value, std::string> default_value(const Value& value, const std::vector<Value>& args, const KwArgs& kwargs,
                                         Budget&) {
  Value fallback = Value::borrowed_str({});
  Value boolean = Value::boolean(false);
  bool set[2] = {false, false};
  if (args.size() > 2) return make_err(std::string("the filter 'default' takes at most 2 arguments"));
  for (std::size_t k = 0; k < args.size(); ++k) {
    (k == 0 ? fallback : boolean) = args[k];
    set[k] = true;
  }
  for (const auto& [key, v] : kwargs) {
    int slot = key == "default_value" ? 0 : (key == "boolean" ? 1 : -1);
    if (slot < 0) return make_err("the filter 'default' got an unexpected keyword argument '" + key + "'");
    if (set[slot]) return make_err("the filter 'default' got multiple values for argument '" + key + "'");
    (slot == 0 ? fallback : boolean) = v;
    set[slot] = true;
  }
  if (value.is_undefined() || (truthy(boolean) && !truthy(value))) return fallback;
  return value;
}

constexpr BuiltinFilter FILTERS[] = {
    {"lower", lower},
    {"upper", upper},
    {"default", default_value},
    {"d", default_value},
};

constexpr BuiltinTest TESTS[] = {
    {"defined", [](const Value& x) { return !x.is_undefined(); }},
    {"undefined", [](const Value& x) { return x.is_undefined(); }},
    {"none", [](const Value& x) { return x.kind() == Kind::None; }},
    {"string", [](const Value& x) { return x.is_str(); }},
    {"mapping", [](const Value& x) { return x.kind() == Kind::Dict; }},
    {"number", [](const Value& x) { return x.is_number(); }},
    {"sequence",
     [](const Value& x) { return x.is_str() || x.kind() == Kind::List || x.kind() == Kind::Dict || x.is_undefined(); }},
};

template <typename T, std::size_t N>
const T* find(const T (&table)[N], std::string_view name) {
  for (const T& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

const BuiltinFilter* find_builtin_filter(std::string_view name) { return find(FILTERS, name); }

const BuiltinTest* find_builtin_test(std::string_view name) { return find(TESTS, name); }

}  // namespace tarvik::jinja
