// The filters and tests the engine knows without registration, looked up by name when a
// template is compiled. Each is one entry in a table in builtins.cpp, with its function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarvik/jinja/budget.h"
#include "tarvik/jinja/environment.h"

namespace tarvik::jinja {

// A built-in filter: the piped value and the call's arguments give the result, or an error
// message; the text it builds is charged to the budget.
struct BuiltinFilter {
  std::string_view name;
  Result<Value, std::string> (*apply)(const Value& value, const std::vector<Value>& args, const KwArgs& kwargs,
                                      Budget& budget);
};

// A built-in test, which takes no arguments.
struct BuiltinTest {
  std::string_view name;
  bool (*apply)(const Value& value);
};

// The built-in filter or test of that name, or nullptr.
const BuiltinFilter* find_builtin_filter(std::string_view name);
const BuiltinTest* find_builtin_test(std::string_view name);

}  // namespace tarvik::jinja
