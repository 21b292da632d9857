// Iterative depth measurement of JSON values.
#include "json/value.h"

#include <utility>
#include <vector>

namespace tarvik::json {

std::size_t nesting_depth(const Value& v, std::size_t limit) {
  if (!v.is_structured()) return 0;
  // Explicit stack of (container, its level): the value may be nested far deeper than the
  // call stack could follow.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 1}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (level > limit) return limit + 1;
    if (level > deepest) deepest = level;
    if (node->is_array()) {
      for (const Value& item : node->get_ref<const Value::array_t&>()) {
        if (item.is_structured()) pending.emplace_back(&item, level + 1);
      }
    } else if (node->is_object()) {
      for (const auto& entry : node->get_ref<const Value::object_t&>()) {
        if (entry.second.is_structured()) pending.emplace_back(&entry.second, level + 1);
      }
    }
  }
  return deepest;
}

}  // namespace tarvik::json
