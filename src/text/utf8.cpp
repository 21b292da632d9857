// UTF-8 helpers shared by every layer.
#include "tarvik/text/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarvik::text {
int sequence_length_at(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2; lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2; hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3; lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3; hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (pos + i >= bytes.size()) return -i;
    const auto b = static_cast<unsigned char>(bytes[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path, eight bytes at a time would be nicer but this is rarely hot.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int n = sequence_length_at(bytes, pos);
    if (n < 0) return pos;
    pos += static_cast<std::size_t>(n);
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const int n = sequence_length_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

char32_t decode_char(std::string_view text, std::size_t& pos) {
  if (sequence_length_at(text, pos) < 0) {
    ++pos;
    return INVALID_BYTE;
  }
  return next_char(text, pos);
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  if (!is_continuation_byte(text[pos])) return pos;
  // A character is at most four bytes, so its lead byte is at most three bytes back.
  std::size_t lead = pos;
  while (lead > 0 && pos - lead < 3 && is_continuation_byte(text[lead])) --lead;
  if (is_continuation_byte(text[lead])) return pos;
  const int length = sequence_length_at(text, lead);
  return length > 0 && lead + static_cast<std::size_t>(length) > pos ? lead : pos;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, char_boundary_at_or_before(text, max_bytes));
}

namespace {

// The Knuth-Morris-Pratt table: fail[i] is the length of the longest proper prefix of
// needle[0, i] that is also its suffix.
template <typename Table>
void build_fail(std::string_view needle, Table& fail) {
  std::size_t k = 0;
  fail[0] = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = static_cast<typename Table::value_type>(k);
  }
}

// Reads every byte of the haystack once (and steps back at most as often), whatever it holds.
template <typename Table>
std::size_t kmp_find(std::string_view hay, std::string_view needle, const Table& fail, std::size_t from) {
  std::size_t k = 0;
  for (std::size_t i = from; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

}  // namespace

TextSearcher::TextSearcher(std::string_view needle) : needle_(needle) {
  if (needle.size() <= SHORT) return;
  fail_.resize(needle.size());
  build_fail(needle, fail_);
}

std::size_t TextSearcher::find(std::string_view hay, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (n == 0) return from <= hay.size() ? from : std::string_view::npos;
  if (n > SHORT) return kmp_find(hay, needle_, fail_, from);
  // memchr to each place the first byte occurs, then one compare: fast while such places are
  // rare. Where they are frequent (a text that nearly matches everywhere), each would cost a
  // call, so once they come more often than one in MAX_TRY_RATE bytes the rest is read byte
  // by byte.
  std::size_t pos = from;
  std::size_t tries = 0;
  while (pos < hay.size() && hay.size() - pos >= n) {
    const void* at = std::memchr(hay.data() + pos, static_cast<unsigned char>(needle_[0]), hay.size() - pos - n + 1);
    if (at == nullptr) return std::string_view::npos;
    pos = static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
    if (std::memcmp(hay.data() + pos, needle_.data(), n) == 0) return pos;
    ++pos;
    if (++tries > 16 && tries * MAX_TRY_RATE > pos - from) {
      std::array<std::uint8_t, SHORT> fail;  // made here, as most searches never need it
      build_fail(needle_, fail);
      return kmp_find(hay, needle_, fail, pos);
    }
  }
  return std::string_view::npos;
}

std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
  return TextSearcher(needle).find(haystack, from);
}

std::size_t count_chars(std::string_view utf8) {
  // Every byte but a continuation byte (10xxxxxx) begins a character. Eight bytes at a time:
  // a byte's top bit set and, shifted up by one, its next bit clear.
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  std::size_t continuation = 0;
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080ULL;
  constexpr std::uint64_t LOW_BITS = 0x0101010101010101ULL;
  for (; left >= 8; left -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // One bit per continuation byte, moved to the byte's low bit; the multiplication adds the
    // eight bytes up into the top byte (at most 8, so no byte overflows).
    const std::uint64_t marks = (word & ~(word << 1) & TOP_BITS) >> 7;
    continuation += static_cast<std::size_t>((marks * LOW_BITS) >> 56);
  }
  for (; left > 0; --left, ++p) continuation += is_continuation_byte(*p) ? 1 : 0;
  return utf8.size() - continuation;
}

std::size_t byte_offset_of_char(std::string_view utf8, std::size_t char_index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (!is_continuation_byte(utf8[i])) {
      if (seen == char_index) return i;
      ++seen;
    }
  }
  return utf8.size();
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int i = 1; i < len && pos + i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += static_cast<std::size_t>(len);
  if (pos > s.size()) pos = s.size();
  return cp;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!is_ascii_whitespace(b)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_whitespace(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_whitespace(b)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && is_continuation_byte(s[start])) --start;
    std::size_t p = start;
    if (!is_whitespace(next_char(s, p))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace tarvik::text
