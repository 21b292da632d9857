// Unicode properties of single code points as Python 3.11 sees them: full case mappings, the
// classes of the final-sigma rule, and str.isprintable() / str.isspace().
#pragma once

#include <string>

namespace tarvik::text {

// Appends the full lower-case (upper-case) mapping of one character; a character without one
// is appended unchanged. Capital sigma lowers to U+03C3: the final form depends on the
// neighbours, which only the caller sees (text/case.h).
void append_lower(std::string& out, char32_t cp);
void append_upper(std::string& out, char32_t cp);

// The two classes the final-sigma rule looks at: cased letters, and case-ignorable characters
// that it skips when it looks for one.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

// Python's str.isprintable() and str.isspace() for one character. (Python's space is not
// Unicode's White_Space: U+001C..U+001F count, for one.)
bool py_isprintable(char32_t cp);
bool py_isspace(char32_t cp);

}  // namespace tarvik::text
