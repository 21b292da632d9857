// UTF-8 stepping, validation, lenient decoding, character counting, cutting at character
// boundaries, linear-time search and Unicode White_Space trimming.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::text {

// True for a byte of the form 10xxxxxx, which never starts a character.
constexpr bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// True when every byte is below 0x80: the bytes are then the characters. One pass with no
// early exit, which the compiler turns into wide operations.
inline bool is_ascii(std::string_view bytes) {
  unsigned char seen = 0;
  for (const char c : bytes) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// Position of the first `byte` in `bytes` at or after `from` (npos when none). Short texts,
// such as a streamed piece, are read byte by byte, longer ones with one memchr. Always inline:
// it sits on the per-piece path, where a call costs as much as the search.
[[gnu::always_inline]] inline std::size_t find_byte(std::string_view bytes, char byte, std::size_t from = 0) {
  if (from >= bytes.size()) return std::string_view::npos;
  if (bytes.size() - from <= 16) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
      if (bytes[i] == byte) return i;
    }
    return std::string_view::npos;
  }
  const void* at = std::memchr(bytes.data() + from, static_cast<unsigned char>(byte), bytes.size() - from);
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data());
}

// Sentinel decode_char returns for a byte that does not start a well-formed sequence.
inline constexpr char32_t INVALID_BYTE = 0xFFFFFFFF;

// Decodes the character at `pos` and advances past it. A byte that does not start a
// well-formed sequence yields INVALID_BYTE and advances by one, so text from outside never
// stops a caller that walks it.
char32_t decode_char(std::string_view text, std::size_t& pos);

// The largest character boundary at or before `pos` (the text's size when `pos` is past it).
// A boundary is any offset that does not fall inside a well-formed multi-byte character; each
// byte of an ill-formed sequence stands alone.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Finds `needle` in `haystack` at or after byte `from`; npos when absent. Time is
// O(haystack + needle) whatever the two texts hold. An empty needle is found at `from`.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// find_text for one needle searched many times: the needle's table is built once.
// The searcher borrows the needle, which must outlive it.
class TextSearcher {
 public:
  explicit TextSearcher(std::string_view needle);
  std::size_t find(std::string_view haystack, std::size_t from = 0) const;

 private:
  // Needles up to this length jump from one occurrence of their first byte to the next, and
  // go on byte by byte (Knuth-Morris-Pratt) when those come too often (more than one in
  // MAX_TRY_RATE bytes); longer needles always use Knuth-Morris-Pratt.
  static constexpr std::size_t SHORT = 64;
  static constexpr std::size_t MAX_TRY_RATE = 4;
  std::string_view needle_;
  std::vector<std::size_t> fail_;
};

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length in bytes of the longest prefix that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Length of the well-formed character starting at bytes[pos], or minus the length of the
// maximal ill-formed subsequence there (at least one byte). decode_lossy replaces by this rule.
int sequence_length_at(std::string_view bytes, std::size_t pos);

// Bytes to step over the character at bytes[pos]: the well-formed character, or the maximal
// ill-formed subsequence there, which counts as one character (as U+FFFD stands for it).
inline std::size_t char_length_at(std::string_view bytes, std::size_t pos) {
  const int n = sequence_length_at(bytes, pos);
  return static_cast<std::size_t>(n > 0 ? n : -n);
}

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
// The same for one ASCII byte, a character of its own: tab to carriage return, and space.
inline bool is_ascii_whitespace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Trimming removes whole White_Space characters from one end of well-formed text.
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

}  // namespace tarvik::text
