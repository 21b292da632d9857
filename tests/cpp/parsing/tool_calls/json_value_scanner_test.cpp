// The incremental JSON value scanner against its definition: a strict JSON reader asked
// about the accumulated text after every character.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/json_value_scanner.h"

namespace tarvik::parsing {
namespace {

// The definition, re-testing every prefix. A byte order mark is not JSON whitespace, though
// the reader would skip one at the start.
std::optional<std::size_t> reference_end(std::string_view text) {
  // Handled by hand because accept would skip these three bytes and then judge the rest as if they
  // were absent, so texts starting with them would complete in the reference but not in the
  // scanner.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The end is the length of the shortest prefix that parses on its own. For example, "123" gives
  // 1 because "1" already parses, and "-5" gives 2 because "-" alone fails. Each prefix is
  // reparsed from scratch, which makes this quadratic in the text length.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (nlohmann::json::accept(text.substr(0, i))) return i;
  }
  // Reached when no prefix parses, including for empty text.
  return std::nullopt;
}

// Feeds the pieces to one scanner as the parser does: each piece after the previous one.
std::optional<std::size_t> scanned_end(std::string_view text, const std::vector<std::size_t>& cuts) {
  // One scanner lives across all pieces, so its state carries from one piece to the next. The
  // returned offset is relative to the current piece, so start is added to make it an offset into
  // the whole text.
  JsonValueScanner scanner;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    // The last round, where k equals cuts.size(), covers the tail from the last cut to the end.
    // Cuts must be ascending and below text.size(), as Generator::cuts makes them; with no cuts
    // the whole text is one piece.
    const std::size_t end = k < cuts.size() ? cuts[k] : text.size();
    // Stops at the first piece that completes a value; later pieces are never fed.
    if (auto v = find_valid_json_value(scanner, text.substr(start, end - start))) return start + *v;
    start = end;
  }
  return std::nullopt;
}

// Halfway between the largest double and 2^1024: the smallest magnitude that reads as
// infinity.
const std::string OVERFLOW_BOUNDARY =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

// Deterministic from its seed, so a failing text is reproduced by rerunning with the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0..n-1. n must be at least 1, and every call here passes at least 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // For example, chance(30) is true when below(100) lands in 0..29.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string space() {
    static const char* const SPACES[] = {"", "", "", " ", "\n  ", "\t", "\r\n", "\xC2\xA0"};
    // Usually one of the first seven entries, where the two empty strings make no space the most
    // common pick. The last entry is reachable only when chance(3) passes, and then with
    // probability 1/8.
    return SPACES[below(chance(3) ? 8 : 7)];
  }

  std::string number() {
    // Valid forms, invalid forms, and variants of OVERFLOW_BOUNDARY just below and above it, some
    // shifted by a decimal point and an exponent, so the overflow edge is probed from both sides.
    static const std::vector<std::string> POOL = {
        "0", "-0", "7", "-12", "3.25", "1e5", "2E+10", "-4.5e-3", "1e308", "2e308", "1e400",
        "1e-400", "0e99999", "1.7976931348623157e308", "1.797693134862315807e308",
        "1.797693134862315808e308", OVERFLOW_BOUNDARY,
        OVERFLOW_BOUNDARY.substr(0, OVERFLOW_BOUNDARY.size() - 1) + "1",
        OVERFLOW_BOUNDARY + "." + std::string(900, '0') + "1",
        OVERFLOW_BOUNDARY.substr(0, OVERFLOW_BOUNDARY.size() - 1) + "1." + std::string(900, '9'),
        "0." + std::string(400, '0') + OVERFLOW_BOUNDARY + "e401",
        "0." + std::string(400, '0') + OVERFLOW_BOUNDARY + "e400",
        "01", "1.", "-", ".5", "+1", "1e", "1e+"};
    // Long numbers are rare so that the quadratic reference stays quick.
    const std::size_t i = below(POOL.size());
    // Entries longer than 40 bytes survive only one time in ten; otherwise "42" stands in for
    // them.
    if (POOL[i].size() > 40 && !chance(10)) return "42";
    return POOL[i];
  }

  std::string string_value() {
    static const char* const PIECES[] = {
        "a", "b c", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b", "\\u00e9", "\\uD83D\\uDE00",
        "\\ud800", "\\udc00", "\\ud800x", "\\u12", "\\x", "\xC3\xA9", "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC3", "\x01", "\x7F", "{", "]", ":", ","};
    std::string s = "\"";
    // Between zero and four pieces go inside the quotes, so "\"\"" is possible.
    const std::size_t n = below(5);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = below(std::size(PIECES));
      // Invalid pieces (the tail of the list's first part) appear less often.
      if (k >= 10 && k != 15 && k != 16 && k != 17 && k < 22 && !chance(30)) continue;
      s += PIECES[k];
    }
    return s + "\"";
  }

  std::string value(int depth) {
    // Beyond depth 4 only kinds 0..3 are drawn, which are scalars and empty containers, so
    // generated nesting stops at six bracket levels before mutation. Kinds 4 and 5 both build
    // arrays, making arrays twice as likely as objects.
    const std::size_t kind = below(depth > 4 ? 4 : 7);
    switch (kind) {
      case 0: return number();
      case 1: return string_value();
      case 2: {
        static const char* const LITERALS[] = {"true", "false", "null", "tru", "nul", "True"};
        // The valid literals come first. The malformed ones at indices 3..5 can appear only when
        // the 90% chance fails.
        return LITERALS[below(chance(90) ? 3 : 6)];
      }
      case 3: return chance(50) ? "[]" : "{}";
      case 4:
      case 5: {
        std::string s = "[" + space();
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) {
          // Spaces around each comma come from space(), so an occasional non-JSON space makes the
          // container invalid.
          if (i > 0) s += space() + "," + space();
          s += value(depth + 1);
        }
        return s + space() + "]";
      }
      default: {
        std::string s = "{" + space();
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) s += space() + "," + space();
          // Keys come from string_value, so they may be invalid too.
          s += string_value() + space() + ":" + space() + value(depth + 1);
        }
        return s + space() + "}";
      }
    }
  }

  // Makes one to three edits, stopping early if the string empties: delete a byte, insert a
  // fragment, or truncate at a random point. Any byte may be hit, so UTF-8 characters can be
  // split. When at equals s.size(), a delete does nothing and an insert appends.
  void mutate(std::string& s) {
    static const char* const INSERTS[] = {"\"", "\\", ",", "]", "}", "{", "[", ":", " ",
                                          "0", "-", ".", "e", "t", "\x01", "\xC3", "\x80"};
    const std::size_t n = 1 + below(3);
    for (std::size_t i = 0; i < n && !s.empty(); ++i) {
      const std::size_t at = below(s.size() + 1);
      switch (below(3)) {
        case 0: if (at < s.size()) s.erase(at, 1); break;
        case 1: s.insert(at, INSERTS[below(std::size(INSERTS))]); break;
        default: s.resize(at); break;
      }
    }
  }

  std::string document() {
    std::string s = space() + value(0);
    // Trailing text after the value does not move the reference end, so the scanner must report
    // the value's end without waiting for the input to finish.
    if (chance(20)) s += space() + (chance(50) ? "x" : ",1");
    if (chance(40)) mutate(s);
    return s;
  }

  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> cuts;
    // Positions are strictly increasing and lie inside (0, size). Gaps are 1..4 half the time and
    // 1..16 otherwise. Sizes 0 and 1 give no cuts.
    for (std::size_t at = 0; size > 0;) {
      at += 1 + below(chance(50) ? 4 : 16);
      if (at >= size) break;
      cuts.push_back(at);
    }
    return cuts;
  }

 private:
  std::mt19937 rng_;
};

TEST(JsonValueScanner, AgreesWithStrictReaderOnGeneratedTexts) {
  Generator gen(20240611);
  std::size_t completed = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = gen.document();
    const auto expected = reference_end(text);
    completed += expected.has_value();
    const auto cuts = gen.cuts(text.size());
    // Each text is checked fed whole and fed at random cuts. ASSERT stops at the first mismatch
    // and prints the text.
    ASSERT_EQ(scanned_end(text, {}), expected) << "text: " << text;
    ASSERT_EQ(scanned_end(text, cuts), expected) << "text: " << text;
  }
  // Both outcomes are well represented.
  EXPECT_GT(completed, 1500u);
  // These bounds check that the generator keeps both completing and non-completing texts common
  // among the 6000.
  EXPECT_LT(completed, 5000u);
}

TEST(JsonValueScanner, ByteByByteFeedingGivesTheSameEnd) {
  Generator gen(7);
  for (int i = 0; i < 500; ++i) {
    const std::string text = gen.document();
    std::vector<std::size_t> every_byte;
    // Every piece is a single byte, so cuts also fall inside multi-byte characters.
    for (std::size_t at = 1; at < text.size(); ++at) every_byte.push_back(at);
    ASSERT_EQ(scanned_end(text, every_byte), reference_end(text)) << "text: " << text;
  }
}

TEST(JsonValueScanner, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> end;
  };
  // Ends are counted in bytes. The whitespace case is 2 bytes of spaces plus the 18-byte array,
  // giving 20. The paired surrogate is 1 + 1 + 12 + 1 + 1 = 16.
  const std::vector<Case> cases = {
      {"a number alone is complete at its first digit", "123", 1},
      {"a minus sign waits for a digit", "-5", 2},
      {"a string ends at its closing quote", R"("a\"b" tail)", 6},
      {"an escaped backslash before the quote", R"("a\\" x)", 5},
      {"leading JSON whitespace", " \n[1, {\"k\": [true]}] ", 20},
      {"a literal ends at its last letter", "null,", 4},
      {"a value followed by junk completed before the junk", "{} x", 2},
      {"non-JSON whitespace first never completes", "\xC2\xA0{}", std::nullopt},
      {"a lone high surrogate never completes", R"(["\ud800"])", std::nullopt},
      {"a paired surrogate", R"(["\ud83d\ude00"])", 16},
      {"an overflowing number inside an array", "[1e400]", std::nullopt},
      {"an underflowing number is fine", "[1e-400]", 8},
      {"a control character in a string", "[\"a\x01\"]", std::nullopt},
      {"a surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", std::nullopt},
      {"a closer of the wrong kind", "[1}", std::nullopt},
      {"a trailing comma", "[1,]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanned_end(c.text, {}), c.end) << c.what;
    // The reference is asked too, so each expected end is also confirmed by the strict reader.
    EXPECT_EQ(reference_end(c.text), c.end) << c.what << " (reference)";
  }
}

TEST(JsonValueScanner, DeepNestingNeedsNoRecursion) {
  // The cuts at depth/2 and depth+3 fall inside the run of openers and inside the run of closers.
  // The end is the full 2,000,000 bytes. A scanner that recursed once per level would need a
  // million frames here.
  const std::size_t depth = 1'000'000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  EXPECT_EQ(scanned_end(text, {depth / 2, depth + 3}), text.size());
  // Puts "{" between the innermost "[" and the first "]", so a closer of the wrong kind follows
  // and nothing completes.
  text.insert(depth, "{");
  EXPECT_EQ(scanned_end(text, {}), std::nullopt);
}

TEST(JsonValueScanner, DeadTextStaysDead) {
  JsonValueScanner scanner;
  // "bare" cannot start any literal, so the scanner goes Dead at once.
  EXPECT_EQ(find_valid_json_value(scanner, "{\"a\": bare"), std::nullopt);
  EXPECT_EQ(scanner.expect, JsonValueScanner::Expect::Dead);
  EXPECT_EQ(find_valid_json_value(scanner, "}"), std::nullopt);
  // Dead is final: even a complete value in a later piece is never reported.
  EXPECT_EQ(find_valid_json_value(scanner, " {}"), std::nullopt);
}

}  // namespace
}  // namespace tarvik::parsing
