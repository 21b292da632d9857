// The logging facade discards records until a logger is installed.
#include "tarvik/log/log.h"

#include <gtest/gtest.h>

#include "tarvik/log/capture.h"

namespace tarvik::log {
namespace {

// Records sent while no logger is installed are dropped, and the logger counts as installed only
// while a CaptureLogger is alive.
TEST(Log, RecordsReachOnlyAnInstalledLogger) {
  EXPECT_FALSE(enabled());
  // This record is not kept anywhere: the capture created below sees only the two records sent
  // during its lifetime.
  warn("t", "dropped");
  {
    // Constructing the capture installs it; leaving the block destroys it, after which enabled()
    // is false again.
    CaptureLogger capture;
    EXPECT_TRUE(enabled());
    warn("a::b", "first");
    error("a::c", "second");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Warning);
    EXPECT_EQ(records[0].target, "a::b");
    EXPECT_EQ(records[0].message, "first");
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].target, "a::c");
  }
  EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace tarvik::log
