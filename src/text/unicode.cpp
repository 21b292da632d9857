// Per-code-point lookups in the tables gen_unicode_tables.py writes from Python itself.
#include "tarvik/text/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tarvik/text/utf8.h"

namespace tarvik::text {
namespace {

// A case mapping to a single code point, stored as a signed offset: the entry {0x41, 32} appends
// U+0061. map_char binary-searches these, so a table of them must be sorted by cp with no
// duplicates.
struct CaseSingle {
  char32_t cp;
  int32_t delta;
};
// A case mapping whose result is given as UTF-8 text and appended verbatim. map_char scans these
// linearly, so their order does not matter.
struct CaseSpecial {
  char32_t cp;
  const char* utf8;
};
// Both ends are inclusive. in_ranges needs a table sorted by first, with ranges that do not
// overlap.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "tarvik/text/unicode_tables.inc"

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_SIGMA = 0x3C3;

// Whether a code point lies in one of a sorted table's disjoint ranges.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const CodeRange* end = table + N;
  // upper_bound returns the first range starting after cp, so only the range before it can hold
  // cp. With {0x41,0x5A},{0x61,0x7A} and cp 0x62, it returns end; stepping back gives {0x61,0x7A},
  // and 0x62 <= 0x7A. For cp 0x5F, stepping back gives the first range, and 0x5F > 0x5A.
  const CodeRange* it =
      std::upper_bound(table, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  // cp lies below the first range.
  if (it == table) return false;
  --it;
  return cp <= it->last;
}

template <std::size_t N, std::size_t M>
void map_char(std::string& out, char32_t cp, const CaseSingle (&singles)[N],
              const CaseSpecial (&specials)[M]) {
  const CaseSingle* s_end = singles + N;
  const CaseSingle* s =
      std::lower_bound(singles, s_end, cp, [](const CaseSingle& e, char32_t c) { return e.cp < c; });
  if (s != s_end && s->cp == cp) {
    // The sum is widened to signed 64-bit so a negative delta subtracts as a signed value.
    append_utf8(out, static_cast<char32_t>(static_cast<int64_t>(cp) + s->delta));
    return;
  }
  // About a hundred entries, consulted only for characters the single table lacks.
  for (const CaseSpecial& e : specials) {
    if (e.cp == cp) {
      out += e.utf8;
      return;
    }
  }
  // No mapping: the character is copied unchanged.
  append_utf8(out, cp);
}

}  // namespace

void append_lower(std::string& out, char32_t cp) {
  // Checked before the tables, so whatever they hold for U+03A3 is never used.
  if (cp == CAPITAL_SIGMA) {
    append_utf8(out, SMALL_SIGMA);
    return;
  }
  map_char(out, cp, LOWER_SINGLE, LOWER_SPECIAL);
}

void append_upper(std::string& out, char32_t cp) { map_char(out, cp, UPPER_SINGLE, UPPER_SPECIAL); }

bool is_cased(char32_t cp) { return in_ranges(CASED, cp); }

bool is_case_ignorable(char32_t cp) { return in_ranges(CASE_IGNORABLE, cp); }

// The table lists the non-printable ranges, so any code point outside all of them counts as
// printable.
bool py_isprintable(char32_t cp) { return !in_ranges(NOT_PRINTABLE, cp); }

bool py_isspace(char32_t cp) { return in_ranges(SPACE, cp); }

}  // namespace tarvik::text
