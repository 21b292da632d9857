// Freeing JSON values without allocating: every allocation is counted (the program replaces
// operator new) while values of every shape are released.
#include "support/alloc_fault.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/json/value.h"

namespace tarvik::json {
namespace {

// `levels` containers inside each other, alternating arrays and objects, each level also
// holding `width` leaves (long strings, numbers, empty containers) before and after the
// next level, so that objects above the indexed size carry an index.
Value nested(std::size_t levels, std::size_t width) {
  Value inner = "the innermost text, long enough to live on the heap";
  for (std::size_t level = 0; level < levels; ++level) {
    Value outer = level % 2 == 0 ? Value::array() : Value::object();
    for (std::size_t i = 0; i < 2 * width + 1; ++i) {
      Value item = i == width ? std::move(inner)
                   : i % 3 == 0 ? Value(std::string(40, 'x'))
                   : i % 3 == 1 ? Value(i)
                                : (i % 2 == 0 ? Value::array() : Value::object());
      if (outer.is_array()) {
        outer.push_back(std::move(item));
      } else {
        outer["key " + std::to_string(i)] = std::move(item);
      }
    }
    inner = std::move(outer);
  }
  return inner;
}

TEST(JsonRelease, FreesEveryShapeWithoutAllocating) {
  struct Case {
    const char* shows;
    Value value;
  };
  std::vector<Case> cases;
  cases.push_back({"a scalar", Value("a string too long for the small-string buffer")});
  cases.push_back({"empty containers", Value::array({Value::array(), Value::object()})});
  cases.push_back({"a wide flat array", nested(1, 5000)});
  cases.push_back({"a wide object with an index", nested(2, 5000)});
  cases.push_back({"nesting within the path window", nested(60, 3)});
  cases.push_back({"nesting beyond the path window", nested(300, 3)});
  cases.push_back({"deep nesting with nothing beside it", nested(1000, 0)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.shows);
    testing::start_counting();
    release(c.value);
    EXPECT_EQ(testing::stop_counting(), 0);
    EXPECT_TRUE(c.value.is_null());
  }
  std::vector<Value> list;
  list.push_back(nested(3, 20));
  list.push_back(nested(1, 20));
  testing::start_counting();
  release(list);
  EXPECT_EQ(testing::stop_counting(), 0);
  EXPECT_TRUE(list.empty());
}

// An OwnedValue frees itself without allocating, and moving one into a Value (pushed,
// assigned to a slot, returned through a Value) hands its content over whole.
TEST(JsonRelease, OwnedValueFreesItselfAndMovesIntoValues) {
  {
    OwnedValue owned = nested(40, 20);
    testing::start_counting();
  }
  EXPECT_EQ(testing::stop_counting(), 0);

  const Value expected = nested(3, 4);
  Value list = Value::array();
  list.get_ref<Value::array_t&>().reserve(2);
  Value object = Value::object();
  Value& slot = object["slot"];
  OwnedValue pushed = expected;
  OwnedValue assigned = expected;
  testing::start_counting();
  list.push_back(std::move(pushed));
  slot = std::move(assigned);
  EXPECT_EQ(testing::stop_counting(), 0);
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(object["slot"], expected);
  EXPECT_TRUE(pushed.is_null());
  EXPECT_TRUE(assigned.is_null());

  OwnedValue copy = expected;
  Value from_copy = copy;
  EXPECT_EQ(from_copy, expected);
  EXPECT_EQ(copy, expected);
}

// Assigning over an OwnedValue, or putting a value into a slot that holds one, frees the old
// content without allocating.
TEST(JsonRelease, ReplacingFreesTheOldContentWithoutAllocating) {
  OwnedValue owned = nested(40, 20);
  Value object = Value::object();
  object["slot"] = nested(40, 20);
  Value replacement = "new";
  testing::start_counting();
  owned = Value(1);
  put(object["slot"], std::move(replacement));
  EXPECT_EQ(testing::stop_counting(), 0);
  EXPECT_EQ(owned, 1);
  EXPECT_EQ(object["slot"], "new");
}

// A copy that runs out of memory at any allocation, with every later one failing too, leaves
// by std::bad_alloc with nothing made; the library's own destructor would need memory to free
// a half-made copy and end the process instead.
TEST(JsonRelease, CopyRunningOutOfMemoryFreesWhatItMade) {
  const Value source = nested(30, 6);
  testing::start_counting();
  {
    const OwnedValue whole(source);
    EXPECT_EQ(whole, source);
  }
  const long total = testing::stop_counting();
  for (long n = 0; n < total; ++n) {
    SCOPED_TRACE("allocations from " + std::to_string(n) + " of " + std::to_string(total) + " fail");
    testing::fail_allocations_after(n);
    EXPECT_THROW(OwnedValue copy(source), std::bad_alloc);
    EXPECT_TRUE(testing::stop_failing());
  }
}

}  // namespace
}  // namespace tarvik::json
