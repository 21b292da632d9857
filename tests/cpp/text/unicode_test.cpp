// Per-code-point properties against what Python 3.11 answers for the same characters.
#include "tarvik/text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::text {
namespace {

TEST(Unicode, PropertiesMatchPython) {
  // Expected values are Python's chr(cp).isprintable(), .isspace(), and the final-sigma
  // classes it uses; the cases sit on both sides of range edges in the tables.
  struct Case {
    const char* what;
    char32_t cp;
    bool printable;
    bool space;
    // cased and case_ignorable are the two classes the final-sigma rule in to_lower looks at. The
    // apostrophe and the combining grave are printable yet case-ignorable.
    bool cased;
    bool case_ignorable;
  };
  // Several rows pull the predicates apart, so none can be computed from another. No-break space
  // and line separator are space but not printable. Soft hyphen and zero width space are not
  // printable but are case-ignorable. U+001C to U+001F are space here, though they are not
  // White_Space.
  const Case cases[] = {
      {"space", 0x20, true, true, false, false},
      {"capital letter", 0x41, true, false, true, false},
      {"DEL, first of the C1 run", 0x7F, false, false, false, false},
      {"no-break space: space, not printable", 0xA0, false, true, false, false},
      {"soft hyphen: format character, case-ignorable", 0xAD, false, false, false, true},
      {"letter with accent", 0xE9, true, false, true, false},
      {"U+001C is Python space, not White_Space", 0x1C, false, true, false, false},
      {"U+001F, last of those", 0x1F, false, true, false, false},
      {"line separator", 0x2028, false, true, false, false},
      {"zero width space: not space", 0x200B, false, false, false, true},
      {"apostrophe: case-ignorable", 0x27, true, false, false, true},
      {"combining grave: case-ignorable", 0x300, true, false, false, true},
      {"unassigned", 0x378, false, false, false, false},
      {"emoji", 0x1F600, true, false, false, false},
      {"private use", 0xE000, false, false, false, false},
      {"last code point", 0x10FFFF, false, false, false, false},
      {"first code point", 0x0, false, false, false, false},
  };
  // The rows include 0x0 and 0x10FFFF, the two ends of the code point range, so each lookup is
  // tested at both outer edges as well as at inner range edges.
  for (const Case& c : cases) {
    EXPECT_EQ(py_isprintable(c.cp), c.printable) << c.what;
    EXPECT_EQ(py_isspace(c.cp), c.space) << c.what;
    EXPECT_EQ(is_cased(c.cp), c.cased) << c.what;
    EXPECT_EQ(is_case_ignorable(c.cp), c.case_ignorable) << c.what;
  }
}

TEST(Unicode, CharacterCaseMappings) {
  struct Case {
    const char* what;
    char32_t cp;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"no mapping", U'1', "1", "1"},
      {"single character, both ways", U'\u00C9', "\u00E9", "\u00C9"},
      {"capital sigma lowers to the ordinary small sigma", U'\u03A3', "\u03C3", "\u03A3"},
      {"sharp s upper-cases to two letters", U'\u00DF', "\u00DF", "SS"},
      {"dotted capital I lowers to two characters", U'\u0130', "i\u0307", "\u0130"},
      {"four-byte character", U'\U00010400', "\U00010428", "\U00010400"},
  };
  // These functions see one code point with no neighbours, so capital sigma always yields the
  // ordinary small sigma. The final form needs the surrounding text that to_lower reads.
  for (const Case& c : cases) {
    std::string lower, upper;
    append_lower(lower, c.cp);
    append_upper(upper, c.cp);
    EXPECT_EQ(lower, c.lower) << c.what;
    EXPECT_EQ(upper, c.upper) << c.what;
  }
}

}  // namespace
}  // namespace tarvik::text
