// Iterative walks over JSON values: freeing without allocating, and measuring depth.
#include "tarvik/json/value.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

namespace tarvik::json {

namespace {

// The last item of a container, or nullptr when `v` is empty or not a container.
Value* last_item(Value& v) noexcept {
  if (auto* array = v.get_ptr<Value::array_t*>()) return array->empty() ? nullptr : &array->back();
  if (auto* object = v.get_ptr<Value::object_t*>()) return object->empty() ? nullptr : &std::prev(object->end())->second;
  return nullptr;
}

// Destroys the last item of a container that has one; allocates nothing when that item is a
// scalar or an empty container.
void pop_last(Value& v) noexcept {
  if (auto* array = v.get_ptr<Value::array_t*>()) {
    array->pop_back();
  } else {
    v.get_ptr<Value::object_t*>()->pop_back();
  }
}

}  // namespace

void release(Value& v) noexcept {
  // Walks down the last items to a container whose last item is a leaf, removes leaves from
  // the end, and climbs back once a container is empty. The path lives on the call stack in a
  // fixed window: a deeper value (the readers refuse any) slides the window down, and once it
  // is climbed out of, the walk starts again from the top, where the emptied container that
  // was the window's base is now a leaf. The window is left unfilled: the walk reads only the
  // entries below `depth`, each written before it is read, and most calls free a scalar or a
  // flat container without entering it.
  constexpr std::size_t WINDOW = 64;
  std::array<Value*, WINDOW> path;
  while (last_item(v) != nullptr) {
    std::size_t depth = 0;
    path[depth++] = &v;
    while (depth > 0) {
      Value& node = *path[depth - 1];
      Value* last = last_item(node);
      if (last == nullptr) {
        --depth;
      } else if (last_item(*last) != nullptr) {
        if (depth == WINDOW) {
          std::copy(path.begin() + WINDOW / 2, path.end(), path.begin());
          depth = WINDOW / 2;
        }
        path[depth++] = last;
      } else {
        pop_last(node);
      }
    }
  }
  v = nullptr;
}

void release(std::vector<Value>& values) noexcept {
  for (Value& v : values) release(v);
  values.clear();
}

void put(Value& slot, Value&& value) noexcept {
  if (slot.is_structured()) release(slot);
  slot = std::move(value);
}

void copy_into(const Value& from, Value& to) {
  // Each container is placed empty in the copy before its items are copied into it, with an
  // explicit stack of the containers being filled, so that no depth exhausts the call stack
  // and the copy is whole, with nothing half-made inside it, at every step. A scalar, and a
  // container of scalars and empty containers, is copied whole by the library: what a failure
  // of that copy destroys has no content, so it frees without allocating.
  struct Frame {
    Value::const_iterator next;
    Value::const_iterator end;
    Value* target;
  };
  const auto whole = [](const Value& v) {
    return !v.is_structured() || std::none_of(v.cbegin(), v.cend(), [](const Value& item) {
      return item.is_structured() && !item.empty();
    });
  };
  const auto empty_like = [](const Value& v) { return v.is_object() ? Value::object() : Value::array(); };
  if (whole(from)) {
    to = from;
    return;
  }
  to = empty_like(from);
  try {
    std::vector<Frame> stack;
    stack.push_back({from.cbegin(), from.cend(), &to});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.end) {
        stack.pop_back();
        continue;
      }
      const auto it = frame.next++;
      const bool copied_whole = whole(*it);
      OwnedValue item = copied_whole ? Value(*it) : empty_like(*it);
      Value* target = frame.target;
      Value* placed = nullptr;
      if (target->is_object()) {
        placed = &(*target)[it.key()];
        put(*placed, std::move(item));  // a repeated key keeps its first place, as when reading
      } else {
        target->push_back(std::move(item));
        placed = &target->back();
      }
      if (!copied_whole) stack.push_back({it->cbegin(), it->cend(), placed});
    }
  } catch (...) {
    release(to);
    throw;
  }
}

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
