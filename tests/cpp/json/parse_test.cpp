// Reading JSON text: error messages stay valid UTF-8 where the parser stops inside a character.
#include "json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace tarvik::json {
namespace {

TEST(JsonParse, ErrorQuotingAPartCharacterStaysValidUtf8) {
  // The parser quotes what it last read, which ends at the first byte of the character.
  const std::string cases[] = {"tru\xE2\x82\xAC", "{\"a\" \xE2\x82\xAC}", "[1, \xF0\x9F\x98\x80]"};
  for (const std::string& text : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(text::is_valid_utf8(parsed.error())) << parsed.error();
    EXPECT_NE(parsed.error().find("last read: "), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tarvik::json
