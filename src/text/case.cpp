// Unicode case mapping from tables generated with Python 3.11 (gen_case_tables.py).
#include "text/case.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "text/utf8.h"

namespace tarvik::text {
namespace {

struct CaseSingle {
  char32_t cp;
  int32_t delta;
};
struct CaseSpecial {
  char32_t cp;
  const char* utf8;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "text/case_tables.inc"

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_SIGMA = 0x3C3;
constexpr char32_t FINAL_SIGMA = 0x3C2;

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const CodeRange* end = table + N;
  const CodeRange* it =
      std::upper_bound(table, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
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
  append_utf8(out, cp);
}

// The final-sigma condition for the sigma at text[start, end): a cased letter before it and
// none after it, skipping case-ignorable characters on both sides. An ill-formed byte ends the
// search: before the sigma it counts as not cased, after it as the end of the word.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t end) {
  bool cased_before = false;
  std::size_t pos = start;
  while (pos > 0) {
    const std::size_t p = char_boundary_at_or_before(text, pos - 1);
    std::size_t q = p;
    const char32_t c = decode_char(text, q);
    if (c == INVALID_BYTE || q != pos) break;
    if (in_ranges(CASE_IGNORABLE, c)) {
      pos = p;
      continue;
    }
    cased_before = in_ranges(CASED, c);
    break;
  }
  if (!cased_before) return false;
  pos = end;
  while (pos < text.size()) {
    char32_t c = decode_char(text, pos);
    if (c == INVALID_BYTE) return true;
    if (in_ranges(CASE_IGNORABLE, c)) continue;
    return !in_ranges(CASED, c);
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view text, bool final_sigma) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = decode_char(text, pos);
    if (cp == INVALID_BYTE) {
      out += text[start];
    } else if (cp == CAPITAL_SIGMA) {
      append_utf8(out, final_sigma && is_final_sigma(text, start, pos) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      map_char(out, cp, LOWER_SINGLE, LOWER_SPECIAL);
    }
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = decode_char(text, pos);
    if (cp == INVALID_BYTE) {
      out += text[start];
    } else {
      map_char(out, cp, UPPER_SINGLE, UPPER_SPECIAL);
    }
  }
  return out;
}

}  // namespace tarvik::text
