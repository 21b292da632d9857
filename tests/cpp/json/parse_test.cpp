// Reading JSON text: only JSON whitespace may surround the one value, and every error text is
// UTF-8 that shows whole characters.
#include "tarvik/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvik/json/value.h"
#include "tarvik/text/utf8.h"

namespace tarvik::json {
namespace {

using namespace std::string_literals;

constexpr const char* PREFIX = "[json.exception.parse_error.101] parse error at ";

std::string error_of(const std::string& text) {
  auto parsed = parse_json(text);
  return parsed.ok() ? "ok: " + parsed.value().dump() : parsed.error();
}

TEST(JsonText, WhitespaceAloneMaySurroundTheValue) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {" \t\r\n{\"a\": 1} \n", "ok: {\"a\":1}"},
      {"\"\\u0000 and \xEF\xBB\xBF inside a string\"", "ok: \"\\u0000 and \xEF\xBB\xBF inside a string\""},
      // A NUL byte ended the text for the parser; the rest was dropped.
      {"{\"a\": 1}\0{\"b\": 2}"s,
       PREFIX + "line 1, column 9: syntax error while parsing value - invalid literal; "s +
           "last read: '1}<U+0000>'; expected end of input"},
      {"[\"x\"]\n \0"s, PREFIX + "line 2, column 2: syntax error while parsing value - "s +
                            "invalid literal; last read: '\"x\"]<U+000A> <U+0000>'; expected end of input"},
      {"7\0"s, PREFIX + "line 1, column 2: syntax error while parsing value - invalid literal; "s +
                   "last read: '7<U+0000>'; expected end of input"},
      // A byte order mark is no JSON whitespace; it is reported before anything after it.
      {"\xEF\xBB\xBF{\"a\": 1}",
       PREFIX + "line 1, column 1: syntax error while parsing value - invalid literal; "s +
           "last read: '<U+FEFF>'"},
      {"\xEF\xBB\xBF" "1\0"s, PREFIX + "line 1, column 1: syntax error while parsing value - "s +
                                  "invalid literal; last read: '<U+FEFF>'"},
      // Texts that failed already keep their errors: a NUL where a value must come, another
      // stray character after the value, a byte order mark before nothing.
      {"[1,\0]"s, PREFIX + "line 1, column 4: syntax error while parsing value - unexpected end of "s +
                      "input; expected '[', '{', or a literal"},
      {"{\"a\": 1}x", PREFIX + "line 1, column 9: syntax error while parsing value - "s +
                          "invalid literal; last read: '1}x'; expected end of input"},
      {"\xEF\xBB\xBF", PREFIX + "line 1, column 4: syntax error while parsing value - "s +
                           "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.outcome) << c.text;
}

TEST(JsonText, ErrorsShowWholeCharactersOnly) {
  const struct {
    std::string text;
    std::string shown;  // what the error shows as last read, and what comes after it
  } cases[] = {
      {"tru\xE2\x82\xAC", "line 1, column 4: syntax error while parsing value - invalid literal; "
                          "last read: 'tru'"},                                  // 3-byte character
      {"[1,\xC3\xA9]", "line 1, column 4: syntax error while parsing value - invalid literal; "
                       "last read: '1,'"},                                      // 2 bytes
      {"nul\xF0\x9F\x98\x80", "line 1, column 4: syntax error while parsing value - invalid "
                              "literal; last read: 'nul'"},                     // 4 bytes
      {"[\"\xC3\xA9\", -\xF0\x9F\x98\x80]", "line 1, column 9: syntax error while parsing value - "
                                            "invalid number; expected digit after '-'; last read: '-'"},
      {"{} \xE2\x82\xAC", "line 1, column 4: syntax error while parsing value - invalid literal; "
                          "last read: '{} '; expected end of input"},
      {"{\"a\" \xE2\x82\xAC}", "line 1, column 6: syntax error while parsing object separator - "
                             "invalid literal; last read: '\"a\" '; expected ':'"},
      {"[1,\xFF]", "line 1, column 4: syntax error while parsing value - invalid literal; "
                   "last read: '1,'"},                                          // no UTF-8 at all
      // Inside a string the parser reads on to the byte that breaks the sequence; what is not
      // UTF-8 before that byte shows as U+FFFD.
      {"\"ab\xE2\x82x\"", "line 1, column 6: syntax error while parsing value - invalid string: "
                          "ill-formed UTF-8 byte; last read: '\"ab\xEF\xBF\xBDx'"},
      {"\"\xC3\xA9\xE2\x82\"", "line 1, column 6: syntax error while parsing value - invalid "
                               "string: ill-formed UTF-8 byte; last read: '\"\xC3\xA9\xEF\xBF\xBD\"'"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.text);
    EXPECT_EQ(error, PREFIX + c.shown) << c.text;
    EXPECT_TRUE(text::is_valid_utf8(error)) << c.text;
  }
}

}  // namespace
}  // namespace tarvik::json
