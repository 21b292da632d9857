// The held text: consuming moves the facts known about it with the text, and forgets those
// the dropped bytes invalidate.
#include <gtest/gtest.h>

#include <string>

#include "tarvik/parsing/held_text.h"

namespace tarvik::parsing {
namespace {

TEST(HeldText, ConsumeMovesTheFactsWithTheText) {
  HeldText h;
  h.append("abc\xC3\xA9xyz");  // 'é' at bytes 3 and 4
  h.set_valid_utf8(8);
  h.set_scan({8, 7, 2});  // "yz" begins a key
  h.consume(2);
  EXPECT_EQ(h.text(), "c\xC3\xA9xyz");
  EXPECT_EQ(h.valid_utf8(), 6u);
  EXPECT_EQ(h.scan().position, 6u);
  EXPECT_EQ(h.scan_from(), 4u);

  h.consume(2);  // cuts 'é' in two: nothing at the front is known valid any more
  EXPECT_EQ(h.valid_utf8(), 0u);
  EXPECT_EQ(h.scan_from(), 2u);

  h.consume(3);  // reaches into the key in progress: the search starts again
  EXPECT_EQ(h.text(), "z");
  EXPECT_EQ(h.scan().position, 0u);
  EXPECT_EQ(h.scan().node, 0u);
}

TEST(HeldText, HeldSpaceAndChunkingLastUntilTextIsHandedOver) {
  HeldText h;
  h.append("word  ");
  h.handed_over(4, 2);  // the handler kept back the two trailing spaces
  EXPECT_EQ(h.text(), "  ");
  EXPECT_EQ(h.held_space(), 2u);
  h.append("more");
  EXPECT_EQ(h.held_space(), 2u) << "appending keeps the known whitespace at the front";
  EXPECT_TRUE(h.hold_for_chunking(3));
  EXPECT_TRUE(h.hold_for_chunking(3));
  EXPECT_FALSE(h.hold_for_chunking(3));
  h.handed_over(1, 0);
  EXPECT_EQ(h.held_space(), 0u);
  EXPECT_TRUE(h.hold_for_chunking(2)) << "handing over restarts the count";
}

TEST(HeldText, ClearAndBlockEndsAreVisibleToHandlers) {
  HeldText h;
  const auto first = h.block();
  h.append("text");
  h.consume(2);
  EXPECT_EQ(h.block(), first) << "consuming keeps the block";
  h.end_block();
  EXPECT_NE(h.block(), first);
  const auto second = h.block();
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_NE(h.block(), second);
}

TEST(HeldText, TheStreamOffsetCountsEveryByteBeforeTheFront) {
  HeldText h;
  h.append("abcd");
  h.consume(3);
  EXPECT_EQ(h.stream_offset(), 3u);
  h.consume(1);
  h.skip(5);  // five bytes went out without being held
  h.append("xy");
  EXPECT_EQ(h.stream_offset(), 9u) << "x is byte 9 of the stream";
  h.clear();
  EXPECT_EQ(h.stream_offset(), 11u) << "clearing drops the held bytes from the front too";
}

TEST(HeldText, TheDeadFrontIsDroppedWithoutLosingText) {
  HeldText h;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    h.append(piece);
    expected += piece;
    const std::size_t n = expected.size() / 2;
    h.consume(n);
    expected.erase(0, n);
    ASSERT_EQ(h.text(), expected);
  }
}

}  // namespace
}  // namespace tarvik::parsing
