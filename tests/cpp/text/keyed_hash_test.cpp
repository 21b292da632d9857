// The keyed string hash: every byte and the length count, and the same bytes hash alike.
#include "tarvik/text/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::text {
namespace {

TEST(KeyedHash, DependsOnEveryByteAndTheLength) {
  const std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", "b", "ab", "ba",
                                          "abcdefg", "abcdefgh", "abcdefghi", "abcdefgi", std::string(8, '\0')};
  std::vector<std::uint64_t> hashes;
  for (const std::string& t : texts) hashes.push_back(keyed_hash(t));
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
  EXPECT_EQ(keyed_hash("abcdefgh"), keyed_hash(std::string("abcdefgh")));
  EXPECT_NE(keyed_hash(std::uint64_t{1}), keyed_hash(std::uint64_t{2}));
}

}  // namespace
}  // namespace tarvik::text
