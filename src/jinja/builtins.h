// The filters and tests the engine knows without registration: lower, upper, default (d);
// defined, undefined, none, string, mapping, number, sequence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.h"
#include "jinja/budget.h"
#include "jinja/environment.h"

namespace tarvik::jinja {

// Applies a built-in filter (named `name` in messages) to the piped value.
Result<Value, std::string> apply_builtin_filter(BuiltinFilter filter, std::string_view name, const Value& value,
                                                const std::vector<Value>& args, const KwArgs& kwargs,
                                                Budget& budget);

bool apply_builtin_test(BuiltinTest test, const Value& value);

}  // namespace tarvik::jinja
