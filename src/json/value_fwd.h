// The name of the shared JSON value without its definition, for headers that only pass it by
// reference or pointer or name it in declarations: they stay clear of the JSON library's
// header, which is large. Code that builds, reads or copies a value includes json/value.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarvik::json {

// Defined, with its default arguments, in json/ordered_map.h.
template <class Key, class T, class IgnoredLess, class IgnoredAllocator>
class OrderedMap;

// Objects are OrderedMap: insertion order, O(1) expected key lookup, entries that move.
using Value = nlohmann::basic_json<OrderedMap>;

// The Value that the library owns, freed without allocating (json/value.h).
class OwnedValue;

}  // namespace tarvik::json
