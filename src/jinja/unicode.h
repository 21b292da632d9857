// Python's view of Unicode text: decoding, printability and white space, by code point.
// Case mapping lives in text/case.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::jinja {

// Sentinel returned for a byte that does not start a well-formed UTF-8 sequence.
inline constexpr char32_t INVALID_BYTE = 0xFFFFFFFF;

// Decodes the character at `pos` and advances past it; an ill-formed byte yields INVALID_BYTE
// and advances one byte, so text from outside (the context) never stops the engine.
char32_t decode_char(std::string_view text, std::size_t& pos);

// str.isprintable() and str.isspace() for one character.
bool py_isprintable(char32_t cp);
bool py_isspace(char32_t cp);

// Appends the shortest escape Python writes for a character: \xNN up to U+00FF, \uNNNN up
// to U+FFFF, \UNNNNNNNN above (lower-case hex).
void append_py_escape(std::string& out, char32_t cp);

}  // namespace tarvik::jinja
