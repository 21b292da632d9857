// UTF-8 validation, lenient decoding, counting and White_Space trimming.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::text {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80" "b", false, "a" + fffd + "b"},
      {"overlong two-byte form", "\xC0\xAF", false, fffd + fffd},
      {"truncated three-byte form is one maximal subsequence", "\xE2\x82" "x", false, fffd + "x"},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"truncated four-byte form at the end", "\xF0\x9F\x98", false, fffd},
      {"invalid lead byte", "\xFF", false, fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << c.what;
  }
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
}

TEST(Utf8, CountsAndOffsetsCountScalarValues) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(byte_offset_of_char(s, 0), 0u);
  EXPECT_EQ(byte_offset_of_char(s, 2), 3u);
  EXPECT_EQ(byte_offset_of_char(s, 3), 7u);
  EXPECT_EQ(byte_offset_of_char(s, 9), s.size());
  std::string out;
  append_utf8(out, U'\U0001F600');
  append_utf8(out, U'\u00E9');
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Utf8, TrimmingUsesUnicodeWhiteSpace) {
  // U+00A0, U+3000 and U+2029 are White_Space; U+200B (zero width space) is not.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", ps = "\xE2\x80\xA9", zwsp = "\xE2\x80\x8B";
  EXPECT_EQ(trim_start(" \t" + nbsp + ideo + "x "), "x ");
  EXPECT_EQ(trim_end("x\n" + ps + nbsp), "x");
  EXPECT_EQ(trim(zwsp + " x " + zwsp), zwsp + " x " + zwsp);
  EXPECT_EQ(trim(" \r\n\v\f"), "");
  EXPECT_EQ(trim_end("\xC3\xA9 "), "\xC3\xA9");
}

}  // namespace
}  // namespace tarvik::text
