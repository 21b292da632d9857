// The work budget both template engines share: what each kind of work is charged, and that a
// text's room is held while it grows and can be given back whole.
#include "tarvik/text/budget.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvik::text {
namespace {

TEST(Budget, ChargesEachKindOfWorkAtItsRate) {
  const WorkLimits limits;
  struct Case {
    const char* what;
    bool (*charge)(Budget&);
    std::uint64_t steps;
  };
  const Case cases[] = {
      {"bytes touched, 64 to a step", [](Budget& b) { return b.touch(64'000); }, 1000},
      {"bytes decoded, 2 to a step", [](Budget& b) { return b.decode(64'000); }, 32'000},
      {"bytes searched, 8 to a step", [](Budget& b) { return b.search(63'990, 10); }, 8000},
      {"a key looked up: a probe, and 16 bytes to a step", [](Budget& b) { return b.look_up(64'000); },
       Budget::LOOKUP + 4000},
      {"bytes case-mapped, 2 steps each", [](Budget& b) { return b.map_case(1000); }, 2000},
      {"a text built is copied once", [](Budget& b) { return b.build(64'000); }, 1000},
      {"output written, 64 bytes to a step", [](Budget& b) { return b.write(0, 64'000); }, 1000},
  };
  for (const Case& c : cases) {
    Budget budget(limits);
    EXPECT_TRUE(c.charge(budget)) << c.what;
    EXPECT_EQ(budget.steps(), c.steps) << c.what;
  }
}

TEST(Budget, ATextHoldsItsRoomAndGivesItBack) {
  const WorkLimits limits;
  Budget budget(limits);
  std::string text;
  // A short text lives inside the string and holds nothing; growing doubles its room.
  ASSERT_TRUE(budget.reserve(text, 10));
  text.append(10, 'x');
  EXPECT_EQ(Budget::heap_bytes(text), 0u);
  EXPECT_EQ(budget.held(), 0u);
  ASSERT_TRUE(budget.reserve(text, 100));
  text.append(100, 'x');
  EXPECT_EQ(budget.held(), Budget::heap_bytes(text));
  ASSERT_TRUE(budget.reserve(text, 1000));
  text.append(1000, 'x');
  EXPECT_EQ(budget.held(), Budget::heap_bytes(text));
  EXPECT_GE(Budget::heap_bytes(text), text.size());
  budget.release(Budget::heap_bytes(text));
  EXPECT_EQ(budget.held(), 0u);

  // A text that grows is held twice while it moves; near the memory limit it grows into what
  // is left, or fails.
  WorkLimits small;
  small.max_alloc_bytes = 1700;
  Budget tight(small);
  std::string grown;
  ASSERT_TRUE(tight.reserve(grown, 600));
  grown.append(600, 'x');
  EXPECT_EQ(tight.held(), 600u);
  ASSERT_TRUE(tight.reserve(grown, 300));  // 1200 would not fit beside the 600 it moves from
  grown.append(300, 'x');
  EXPECT_EQ(tight.held(), 1100u);
  EXPECT_EQ(Budget::heap_bytes(grown), 1100u);
  EXPECT_FALSE(tight.reserve(grown, 300));
  EXPECT_STREQ(tight.overrun(), Budget::MEMORY_LIMIT);
}

}  // namespace
}  // namespace tarvik::text
