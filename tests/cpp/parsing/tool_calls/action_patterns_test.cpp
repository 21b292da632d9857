// The hand-written key matchers against the regular expressions they stand for, with \s
// spelled out as the Unicode White_Space characters.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tarvik/parsing/action_filter.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

// std::regex matches bytes, so a multi-byte space must be an alternative of its whole UTF-8
// sequence; a bracket class would match its bytes one at a time. Bytes below 0x20 are written as
// \x escapes, for example 0x0A as "\x0a". Other bytes go in raw; 0x3000 becomes the three bytes E3
// 80 80.
std::string whitespace_class() {
  std::string alternatives;
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                             0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                             0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  for (char32_t c : spaces) {
    if (!alternatives.empty()) alternatives += '|';
    std::string bytes;
    text::append_utf8(bytes, c);
    for (char b : bytes) {
      const auto u = static_cast<unsigned char>(b);
      if (u < 0x20) {
        alternatives += "\\x";
        alternatives += "0123456789abcdef"[u >> 4];
        alternatives += "0123456789abcdef"[u & 15];
      } else {
        alternatives += b;
      }
    }
  }
  return "(?:" + alternatives + ")";
}

// Each reference regex stands for one ActionPattern. TOOL_CALL_ID accepts both "tool_call" and
// "tool_call_id". The last return is reached only by a value outside the five cases.
std::regex reference(ActionPattern pattern) {
  const std::string s = whitespace_class();
  switch (pattern) {
    case ActionPattern::TOOL_CALL_ID_REGEX: return std::regex("\"tool_call(_id)?\":" + s + "*\"");
    case ActionPattern::TOOL_NAME_REGEX: return std::regex("\"tool_name\":" + s + "*\"");
    case ActionPattern::PARAM_REGEX: return std::regex("\"parameters\":" + s + "*\\{" + s + "*\"");
    case ActionPattern::RAW_PARAM_REGEX: return std::regex("\"parameters\":" + s + "*");
    case ActionPattern::PARAM_NAME_REGEX: return std::regex(s + "*:" + s + "*");
  }
  return std::regex("");
}

// regex_search with the default ECMAScript grammar finds the leftmost match. Its position and
// length become a half-open byte range [start, end).
std::optional<PatternMatch> reference_search(const std::regex& re, const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  const auto start = static_cast<std::size_t>(m.position(0));
  return PatternMatch{start, start + static_cast<std::size_t>(m.length(0))};
}

// Two empty optionals are equal; two present matches are equal only when both start and end agree.
bool operator==(const std::optional<PatternMatch>& a, const std::optional<PatternMatch>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->start == b->start && a->end == b->end);
}

std::string describe(const std::optional<PatternMatch>& m) {
  return m ? std::to_string(m->start) + ".." + std::to_string(m->end) : "none";
}

// The fragments include pieces of keys, so whole keys form only sometimes. A cut sequence
// "\xE2\x80" and U+0085 test that non-space bytes near a space's encoding are not taken for one.
TEST(ActionPatterns, MatchLikeTheRegularExpressionsOnGeneratedTexts) {
  const std::vector<std::string> fragments = {
      "\"tool_call", "_id", "\"tool_name", "\"parameters", "\":", ":", "{", "\"", "}", " ",
      "\t",          "\n",  "\xC2\xA0",   "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80", "x",
      "\xC2\x85",    "_",   "\"tool_call_id\": \"", "\"parameters\": {", "\"tool_name\":",
      "\"parameters\":"};
  const ActionPattern patterns[] = {ActionPattern::TOOL_CALL_ID_REGEX, ActionPattern::TOOL_NAME_REGEX,
                                    ActionPattern::PARAM_REGEX, ActionPattern::RAW_PARAM_REGEX,
                                    ActionPattern::PARAM_NAME_REGEX};
  std::mt19937 rng(12345);
  for (ActionPattern pattern : patterns) {
    const std::regex re = reference(pattern);
    std::size_t matched = 0;
    for (int i = 0; i < 4000; ++i) {
      std::string text;
      const std::size_t n = rng() % 12;
      for (std::size_t k = 0; k < n; ++k) text += fragments[rng() % fragments.size()];
      const auto expected = reference_search(re, text);
      matched += expected.has_value();
      ASSERT_TRUE(search_pattern(pattern, text) == expected)
          << "pattern " << static_cast<int>(pattern) << " text [" << text << "]: got "
          << describe(search_pattern(pattern, text)) << ", expected " << describe(expected);
    }
    // More than 100 of the 4000 texts must match, so the agreement is not only on "none".
    EXPECT_GT(matched, 100u) << static_cast<int>(pattern);
  }
}

TEST(ActionPatterns, Cases) {
  struct Case {
    const char* what;
    ActionPattern pattern;
    std::string text;
    std::optional<PatternMatch> match;
  };
  // In the id case the match starts after "[{" at 2 and ends at 19, the length of the text. In the
  // Unicode case, 11 bytes of quoted key, a colon, three bytes of U+3000 and a quote end at 16.
  // The separator case covers space, colon, space and the two-byte U+00A0 from 1 to 6.
  // "parameters" followed by "{ " fails because no quote follows.
  const std::vector<Case> cases = {
      {"the id key", ActionPattern::TOOL_CALL_ID_REGEX, "[{\"tool_call_id\": \"", PatternMatch{2, 19}},
      {"the short key matches too", ActionPattern::TOOL_CALL_ID_REGEX, "\"tool_call\":\"", PatternMatch{0, 13}},
      {"Unicode spaces", ActionPattern::TOOL_NAME_REGEX, "\"tool_name\":\xE3\x80\x80\"", PatternMatch{0, 16}},
      {"the leftmost of two", ActionPattern::RAW_PARAM_REGEX, "\"parameters\": 1, \"parameters\": {",
       PatternMatch{0, 14}},
      {"parameters whose first key has not begun", ActionPattern::PARAM_REGEX, "\"parameters\": { ",
       std::nullopt},
      {"a separator starts at the spaces before the first colon", ActionPattern::PARAM_NAME_REGEX,
       "a : \xC2\xA0x: ", PatternMatch{1, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(search_pattern(c.pattern, c.text) == c.match)
        << c.what << ": got " << describe(search_pattern(c.pattern, c.text));
  }
}

}  // namespace
}  // namespace tarvik::parsing
