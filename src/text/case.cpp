// Unicode case mapping of text: the per-character mappings of text/unicode.h, an ASCII fast
// path, and the final-sigma rule, which looks at a sigma's neighbours.
#include "tarvik/text/case.h"

#include <cstddef>

#include "tarvik/text/unicode.h"
#include "tarvik/text/utf8.h"

namespace tarvik::text {
namespace {

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t FINAL_SIGMA = 0x3C2;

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
    if (is_case_ignorable(c)) {
      pos = p;
      continue;
    }
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  pos = end;
  while (pos < text.size()) {
    const char32_t c = decode_char(text, pos);
    if (c == INVALID_BYTE) return true;
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

enum class Direction { Lower, Upper };

// The one mapping loop of both directions: ASCII letters by arithmetic, every other character
// by its full mapping, ill-formed bytes copied. The direction is a template argument, so each
// instance keeps a loop as tight as a hand-written one.
template <Direction D>
std::string map_case(std::string_view text, bool final_sigma) {
  constexpr unsigned char FIRST = D == Direction::Lower ? 'A' : 'a';
  constexpr int SHIFT = D == Direction::Lower ? 'a' - 'A' : 'A' - 'a';
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // A run of ASCII is copied whole, then its letters are shifted in place: as fast as a copy.
      std::size_t end = pos + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.append(text.substr(pos, end - pos));
      for (std::size_t i = at; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= FIRST && c <= FIRST + 25) out[i] = static_cast<char>(c + SHIFT);
      }
      pos = end;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = decode_char(text, pos);
    if (cp == INVALID_BYTE) {
      out += text[start];
    } else if constexpr (D == Direction::Lower) {
      if (cp == CAPITAL_SIGMA && final_sigma && is_final_sigma(text, start, pos)) {
        append_utf8(out, FINAL_SIGMA);
      } else {
        append_lower(out, cp);
      }
    } else {
      append_upper(out, cp);
    }
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text, bool final_sigma) {
  return map_case<Direction::Lower>(text, final_sigma);
}

std::string to_upper(std::string_view text) { return map_case<Direction::Upper>(text, false); }

}  // namespace tarvik::text
