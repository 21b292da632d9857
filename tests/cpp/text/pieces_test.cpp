// A text written in pieces: where pieces close, and the whole text read back by both readers.
#include "tarvik/text/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarvik::text {
namespace {

// Writes `count` appends of `piece`, closing full pieces as a writer does.
TextPieces write(const std::string& piece, std::size_t count) {
  PieceWriter writer;
  for (std::size_t i = 0; i < count; ++i) {
    writer.current() += piece;
    writer.close_if_full();
  }
  return std::move(writer).finish();
}

TEST(TextPieces, ReadBackWhole) {
  const std::string word = "0123456789abcdef";
  struct Case {
    const char* what;
    std::size_t appends;
    std::size_t pieces;
  };
  const std::size_t per_piece = PieceWriter::PIECE_BYTES / word.size();
  const Case cases[] = {
      {"nothing written is one empty piece", 0, 1},
      {"a short text is one piece", 3, 1},
      {"a full piece closes; nothing follows it", per_piece, 1},
      {"the text goes on in a new piece", per_piece + 1, 2},
      {"many pieces", 10 * per_piece + 7, 11},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (std::size_t i = 0; i < c.appends; ++i) expected += word;
    TextPieces text = write(word, c.appends);
    EXPECT_EQ(text.pieces.size(), c.pieces) << c.what;
    EXPECT_EQ(text.size, expected.size()) << c.what;
    TextPieces copy = text;
    std::string moved(expected.size(), '-');
    std::move(copy).move_into(moved.data());
    EXPECT_EQ(moved, expected) << c.what;
    EXPECT_TRUE(copy.pieces.empty()) << c.what;
    EXPECT_EQ(std::move(text).join(), expected) << c.what;
  }
}

}  // namespace
}  // namespace tarvik::text
