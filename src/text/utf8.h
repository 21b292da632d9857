// UTF-8 validation, lenient decoding, character counting and Unicode White_Space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length in bytes of the longest prefix that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Length of the well-formed character starting at bytes[pos], or minus the length of the
// maximal ill-formed subsequence there (at least one byte). decode_lossy replaces by this rule.
int sequence_length_at(std::string_view bytes, std::size_t pos);

// Replaces each maximal ill-formed subsequence with one U+FFFD (the Unicode "best practice").
std::string decode_lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// Byte offset of the character with the given index (the text's size when past the end).
std::size_t byte_offset_of_char(std::string_view utf8, std::size_t char_index);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes the character starting at `pos` of well-formed text; advances `pos` past it.
char32_t next_char(std::string_view utf8, std::size_t& pos);

// The Unicode White_Space property.
bool is_whitespace(char32_t cp);

// Trimming removes whole White_Space characters from one end of well-formed text.
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

}  // namespace tarvik::text
