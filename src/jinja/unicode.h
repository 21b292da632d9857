// Python's view of Unicode text: decoding, printability and white space, by code point.
// Case mapping lives in text/case.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace tarvik::jinja {

// Lenient decoding lives in the text layer; these names keep the engine's callers unchanged.
using text::decode_char;
using text::INVALID_BYTE;

// str.isprintable() and str.isspace() for one character.
bool py_isprintable(char32_t cp);
bool py_isspace(char32_t cp);

// Appends the shortest escape Python writes for a character: \xNN up to U+00FF, \uNNNN up
// to U+FFFF, \UNNNNNNNN above (lower-case hex).
void append_py_escape(std::string& out, char32_t cp);

}  // namespace tarvik::jinja
