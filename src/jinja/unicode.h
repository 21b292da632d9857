// Python's escapes for characters it does not print as they are. The character classes and
// lenient decoding come from the text layer; the using-declarations keep the engine's names.
#pragma once

#include <string>

#include "tarvik/text/unicode.h"
#include "tarvik/text/utf8.h"

namespace tarvik::jinja {

using text::decode_char;
using text::INVALID_BYTE;
using text::py_isprintable;
using text::py_isspace;

// Appends the shortest escape Python writes for a character: \xNN up to U+00FF, \uNNNN up
// to U+FFFF, \UNNNNNNNN above (lower-case hex).
void append_py_escape(std::string& out, char32_t cp);

}  // namespace tarvik::jinja
