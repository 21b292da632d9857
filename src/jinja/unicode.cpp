// Python's Unicode case mapping and character classes, from tables generated with Python itself.
#include "jinja/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "text/utf8.h"

namespace tarvik::jinja {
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

#include "jinja/unicode_tables.inc"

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
    text::append_utf8(out, static_cast<char32_t>(static_cast<int64_t>(cp) + s->delta));
    return;
  }
  for (const CaseSpecial& e : specials) {
    if (e.cp == cp) {
      out += e.utf8;
      return;
    }
  }
  text::append_utf8(out, cp);
}

// The final-sigma condition: a cased letter before the sigma and none after it, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t end) {
  bool cased_before = false;
  std::size_t pos = start;
  while (pos > 0) {
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    std::size_t q = p;
    char32_t c = decode_char(text, q);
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

char32_t decode_char(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return INVALID_BYTE;
  }
  if (pos + len > text.size()) {
    ++pos;
    return INVALID_BYTE;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return INVALID_BYTE;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return INVALID_BYTE;
  }
  pos += len;
  return cp;
}

std::string py_lower(std::string_view text) {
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
    } else if (cp == 0x3A3) {
      text::append_utf8(out, is_final_sigma(text, start, pos) ? 0x3C2 : 0x3C3);
    } else {
      map_char(out, cp, LOWER_SINGLE, LOWER_SPECIAL);
    }
  }
  return out;
}

std::string py_upper(std::string_view text) {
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

bool py_isprintable(char32_t cp) { return !in_ranges(NOT_PRINTABLE, cp); }

bool py_isspace(char32_t cp) { return in_ranges(SPACE, cp); }

void append_py_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

}  // namespace tarvik::jinja
