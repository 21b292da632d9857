// Unicode case mapping: full mappings, the optional final-sigma rule, ill-formed bytes.
#include "tarvik/text/case.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::text {
namespace {

// Each case runs to_lower with the final-sigma rule off and on, and to_upper once. None of these
// texts holds a capital sigma, so the rule's flag must leave the lower-case result unchanged. The
// expected upper strings show that a mapping may lengthen the text, as sharp s becomes "SS".
TEST(Case, MapsEveryCharacterByItsFullMapping) {
  struct Case {
    const char* what;
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"ascii", "Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"latin-1, whose ÿ upper-cases outside latin-1", "ÀÉÎõüÿ", "àéîõüÿ", "ÀÉÎÕÜŸ"},
      {"one character becomes several", "ß ﬁ ΐ", "ß ﬁ ΐ", "SS FI \xCE\x99\xCC\x88\xCC\x81"},
      {"dotted capital I lower-cases to i and a combining dot", "İ", "i\xCC\x87", "İ"},
      {"four-byte characters", "𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},
      {"ill-formed bytes are copied", "A\xFF" "b\x80\xE2\x82", "a\xFF" "b\x80\xE2\x82",
       "A\xFF" "B\x80\xE2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.text, false), c.lower) << c.what;
    EXPECT_EQ(to_lower(c.text, true), c.lower) << c.what;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.what;
  }
}

// The expected strings lower a capital sigma to its final form only when a cased letter comes
// before it and none comes after, with case-ignorable characters skipped. So a lone sigma, or one
// with an ill-formed byte before it, keeps the ordinary form.
TEST(Case, CapitalSigmaTakesItsFinalFormOnlyWithTheRule) {
  struct Case {
    const char* what;
    std::string text;
    std::string with_rule;
  };
  const Case cases[] = {
      {"at a word's end, but not alone", "ΟΔΟΣ Σ", "οδος σ"},
      {"case-ignorable characters are skipped on both sides", "Α'Σ ΑΣ'Α ΑΣ.", "α'ς ασ'α ας."},
      {"an ill-formed byte after it ends the word", "ΑΣ\xFF", "ας\xFF"},
      {"an ill-formed byte before it is not a cased letter", "\xFFΣ", "\xFFσ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.text, true), c.with_rule) << c.what;
    // Without the rule every capital sigma becomes the ordinary small sigma.
    std::string plain = c.with_rule;
    // The replace length is 2 because each of these sigmas takes two bytes in UTF-8. Searching
    // again from the start is sound because the inserted ordinary sigma is never matched.
    for (std::size_t at; (at = plain.find("ς")) != std::string::npos;) plain.replace(at, 2, "σ");
    EXPECT_EQ(to_lower(c.text, false), plain) << c.what;
  }
}

}  // namespace
}  // namespace tarvik::text
