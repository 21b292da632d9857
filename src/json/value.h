// The JSON value that every layer shares (objects keep insertion order, 64-bit integers
// stay exact) and the nesting limit that guards recursive walks over caller input.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "json/ordered_map.h"
#include "json/value_fwd.h"

namespace tarvik::json {

// Containers nested deeper than this are refused where caller input is read, so that no
// recursive walk over an accepted value (copying, writing, converting) can exhaust the stack.
// Real conversations stay within a few dozen levels.
inline constexpr std::size_t MAX_DEPTH = 256;

// Number of container levels in `v`: 0 for a scalar, 1 for a container of scalars, and so on.
// Walks without recursion and stops early: any depth above `limit` is returned as limit + 1.
std::size_t nesting_depth(const Value& v, std::size_t limit);

}  // namespace tarvik::json
