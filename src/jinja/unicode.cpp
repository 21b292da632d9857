// Python's Unicode character classes, from tables generated with Python itself.
#include "jinja/unicode.h"

#include <algorithm>
#include <cstdio>

namespace tarvik::jinja {
namespace {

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

}  // namespace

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
