// UTF-8 validation, lenient decoding, counting and White_Space trimming.
#include "tarvik/text/utf8.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace tarvik::text {
namespace {

// One replacement character marks a truncated prefix of a well-formed sequence, as in the
// truncated three-byte row. Otherwise each byte gets its own: two for the overlong form, three for
// the surrogate, four above U+10FFFF.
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
  // The valid prefix stops before the incomplete sequence, so "ab" plus two bytes of an unfinished
  // character gives 2.
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), 2u);
}

TEST(Utf8, CountsAndOffsetsCountScalarValues) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(count_chars(s), 4u);
  // The offsets 0, 3 and 7 follow from character widths 1, 2 and 4. Character 2 starts after 1+2
  // bytes and character 3 after 1+2+4.
  EXPECT_EQ(byte_offset_of_char(s, 0), 0u);
  EXPECT_EQ(byte_offset_of_char(s, 2), 3u);
  EXPECT_EQ(byte_offset_of_char(s, 3), 7u);
  // An index past the last character (9 against 4 characters) gives s.size() instead of failing.
  EXPECT_EQ(byte_offset_of_char(s, 9), s.size());
  std::string out;
  append_utf8(out, U'\U0001F600');
  append_utf8(out, U'\u00E9');
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Utf8, TrimmingUsesUnicodeWhiteSpace) {
  // U+00A0, U+3000 and U+2029 are White_Space; U+200B (zero width space) is not.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", ps = "\xE2\x80\xA9", zwsp = "\xE2\x80\x8B";
  // trim_start removes the whole leading run, ASCII and Unicode spaces alike, and leaves the
  // trailing space alone. trim_end does the reverse.
  EXPECT_EQ(trim_start(" \t" + nbsp + ideo + "x "), "x ");
  EXPECT_EQ(trim_end("x\n" + ps + nbsp), "x");
  // Zero width space is not White_Space, so trimming stops at it and the spaces just inside it
  // stay.
  EXPECT_EQ(trim(zwsp + " x " + zwsp), zwsp + " x " + zwsp);
  EXPECT_EQ(trim(" \r\n\v\f"), "");
  // Trimming must step back over whole characters, so the two-byte character before the space
  // survives intact.
  EXPECT_EQ(trim_end("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Utf8, ContinuationBytes) {
  struct Case {
    char byte;
    bool continuation;
  };
  const Case cases[] = {
      {'a', false},     {'\x7F', false}, {'\x80', true},   {'\xBF', true},
      {'\xC2', false}, {'\xE0', false}, {'\xF0', false}, {'\xFF', false},
  };
  for (const Case& c : cases) {
    // The cast through unsigned char makes the failure message print 0 to 255 rather than a
    // negative value for high bytes.
    const int byte = static_cast<unsigned char>(c.byte);
    EXPECT_EQ(is_continuation_byte(c.byte), c.continuation) << byte;
  }
}

TEST(Utf8, LenientDecodingStepsOverEachIllFormedByte) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<char32_t> chars;
  };
  // The lenient decoder gives INVALID_BYTE once per ill-formed byte. So the truncated three-byte
  // form yields two results here, while decode_lossy gives it one replacement.
  const char32_t bad = INVALID_BYTE;
  const Case cases[] = {
      {"well-formed text of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"truncated sequence: each byte alone, the next character intact", "\xE2\x82x",
       {bad, bad, U'x'}},
      {"overlong form", "\xC0\xAF", {bad, bad}},
      {"surrogate", "\xED\xA0\x80", {bad, bad, bad}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
      {"stray continuation byte then a character", "\x80\xC3\xA9", {bad, 0xE9}},
      {"truncated at the end", "a\xF0\x9F", {U'a', bad, bad}},
  };
  for (const Case& c : cases) {
    std::vector<char32_t> got;
    // decode_char advances pos itself. The loop relies on each call moving it forward by at least
    // one byte.
    for (std::size_t pos = 0; pos < c.bytes.size();) got.push_back(decode_char(c.bytes, pos));
    EXPECT_EQ(got, c.chars) << c.what;
  }
}

TEST(Utf8, CutsNeverSplitAWellFormedCharacter) {
  // "a" (0), "é" (1-2), "€" (3-5), "😀" (6-9), "z" (10).
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  // Entry pos is the start of the character holding byte pos. Index 11 is s.size(), and 12, past
  // the end, also gives 11.
  const std::size_t boundary_at_or_before[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (std::size_t pos = 0; pos < std::size(boundary_at_or_before); ++pos) {
    EXPECT_EQ(char_boundary_at_or_before(s, pos), boundary_at_or_before[pos]) << pos;
    EXPECT_EQ(cut_at_char_boundary(s, pos), s.substr(0, boundary_at_or_before[pos])) << pos;
    // A cut at those boundaries always leaves valid UTF-8, because it never lands inside a
    // well-formed character.
    EXPECT_TRUE(is_valid_utf8(cut_at_char_boundary(s, pos))) << pos;
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t pos;
    std::size_t boundary;
  };
  // In ill-formed text, each byte outside a well-formed character is its own boundary. So a
  // position inside a truncated sequence or a surrogate stays where it is: position 2 in the
  // surrogate gives 2.
  const Case ill_formed[] = {
      {"stray continuation bytes each stand alone", "\x80\x80\x80\x80\x80", 4, 4},
      {"continuation past a two-byte character", "\xC3\xA9\x80", 2, 2},
      {"inside a truncated sequence", "\xE2\x82", 1, 1},
      {"inside a surrogate", "\xED\xA0\x80", 2, 2},
      {"empty text", "", 0, 0},
  };
  for (const Case& c : ill_formed) {
    EXPECT_EQ(char_boundary_at_or_before(c.bytes, c.pos), c.boundary) << c.what;
  }
}

TEST(Utf8, CountAndByteSearchAgreeWithAByteByByteReading) {
  // Every length and starting point, so that the eight-byte steps of the count and the switch
  // of the byte search from a loop to memchr meet characters cut at every place.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<b\x80\xBF\xFFz\xC3\xA9\xE6\x97\xA5 <" + std::string(20, 'x') + "<";
  for (std::size_t from = 0; from < text.size(); ++from) {
    for (std::size_t n = 0; from + n <= text.size(); ++n) {
      const std::string_view part = std::string_view(text).substr(from, n);
      std::size_t starts = 0;
      // The reference count treats every non-continuation byte as a character start, including
      // ill-formed lead bytes, so count_chars must count the same way.
      for (const char c : part) starts += is_continuation_byte(c) ? 0 : 1;
      ASSERT_EQ(count_chars(part), starts) << from << "+" << n;
      // The start offsets n and n+1 check that find_byte returns npos at the end and past it, as
      // std::string_view::find does.
      for (const std::size_t at : {std::size_t{0}, n / 2, n, n + 1}) {
        ASSERT_EQ(find_byte(part, '<', at), part.find('<', at)) << from << "+" << n << " from " << at;
      }
    }
  }
}

TEST(Utf8, FindTextMatchesTheLibrarySearch) {
  // Needles on both sides of the length where the search changes method, with the
  // overlapping prefixes that make a naive search go back.
  const std::string long_needle = std::string(100, 'a') + "b";
  // The only full match of long_needle begins at 200, where its b meets the first b at 300. Only
  // 50 a's come before the second b, so searches from 201 or 300 must give npos.
  const std::string long_hay = std::string(300, 'a') + "b" + std::string(50, 'a') + "b";
  // A short needle whose first byte is everywhere goes on byte by byte after a few tries.
  const std::string near = std::string(63, 'a') + "b";
  // Traced through: near first matches at 437, ending on the b at 500. From 500, the next match is
  // at 701, where 263 a's precede the b at 764. "ab" is found at 499, and from 502 at 763.
  const std::string near_hay = std::string(500, 'a') + "b" + std::string(200, 'a') + near + "ab";
  struct Case {
    const char* what;
    std::string hay;
    std::string needle;
    std::size_t from;
  };
  const Case cases[] = {
      {"short needle", "abcabcabd", "abd", 0},
      {"short needle from an offset", "abcabc", "abc", 1},
      {"empty needle", "abc", "", 2},
      {"empty needle past the end", "abc", "", 4},
      {"absent", "abcabc", "abd", 0},
      {"from past the end", "abc", "c", 9},
      {"long needle with a self-overlapping prefix", long_hay, long_needle, 0},
      {"long needle, second occurrence", long_hay, long_needle, 201},
      {"long needle from past the last occurrence", long_hay, long_needle, 300},
      {"long needle longer than the text", "aab", long_needle, 0},
      {"long needle at the very end", std::string(70, 'x') + long_needle, long_needle, 0},
      {"short near-miss needle, found after the switch", near_hay, near, 0},
      {"short near-miss needle, second occurrence", near_hay, near, 500},
      {"two bytes in a near miss", near_hay, "ab", 0},
      {"two bytes, from past the first", near_hay, "ab", 502},
      {"self-overlapping short needle", std::string(100, 'a') + "aabaab" + std::string(40, 'a'), "aabaab", 3},
      {"short near-miss needle absent", std::string(300, 'a'), near, 0},
      {"short near-miss needle at the very end", std::string(300, 'a') + "b", near, 0},
  };
  for (const Case& c : cases) {
    // An empty needle is found at from while from is within the text (2 in "abc"), and a start
    // past the end gives npos. Both searches must match that.
    EXPECT_EQ(find_text(c.hay, c.needle, c.from), c.hay.find(c.needle, c.from)) << c.what;
    const TextSearcher searcher(c.needle);
    // The searcher is built from the needle alone and given the text and start later. It must give
    // the same answers as find_text.
    EXPECT_EQ(searcher.find(c.hay, c.from), c.hay.find(c.needle, c.from)) << c.what;
  }
}

}  // namespace
}  // namespace tarvik::text
