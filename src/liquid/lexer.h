// Splitting a template into text, tag and output pieces, and the tokens inside a tag or output.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/liquid/liquid.h"
#include "tarvik/text/result.h"

namespace tarvik::liquid {

// A piece of template source. Tag and output pieces include their delimiters; a piece that
// opens with "{%" or "{{" but is never closed is the two opening characters alone.
struct Piece {
  enum class Kind { Text, Tag, Output };
  Kind kind = Kind::Text;
  std::string_view text;
  std::size_t line = 1;  // line of the piece's first character
};

// Splits a source into pieces one at a time, like the reference engine: a tag runs to the
// first "%}", an output to the first "}" (and one more "}" when it follows directly).
class PieceReader {
 public:
  explicit PieceReader(std::string_view source) : source_(source) {}
  // The next piece, or false at the end of the source.
  bool next(Piece& piece);

 private:
  // Where a closing delimiter was last found, and from where it was searched. Searches only
  // move forward, so a later one that starts at or before the found position has the same
  // answer: a run of "{%" that are never closed reads the rest of the source once, not once
  // each (a raw or comment body reads every piece up to its end).
  struct Found {
    std::size_t from = std::string_view::npos;
    std::size_t at = std::string_view::npos;
  };
  template <typename Delimiter>
  std::size_t find_close(Delimiter close, std::size_t from, Found& found) {
    if (found.from <= from && (found.at == std::string_view::npos || found.at >= from)) return found.at;
    found = Found{from, source_.find(close, from)};
    return found.at;
  }

  std::string_view source_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Found tag_close_;
  Found output_close_;
};

struct Token {
  enum class Kind {
    End,
    Identifier,
    String,    // text holds the contents without quotes
    Integer,   // text holds the digits, with a leading '-' when negative
    Float,
    Compare,   // ==, !=, <>, <, <=, >, >=, contains
    Dot,
    Pipe,
    Colon,
    Comma,
    Equals,
    OpenSquare,
    CloseSquare,
  };
  Kind kind = Kind::End;
  std::string_view text;     // as the token's value (see above)
  std::string_view written;  // as it stands in the source
  std::size_t line = 1;
};

// Replaces `out` with the tokens of the markup inside one tag or output, ending with an End
// token; an unexpected character or an unterminated string is a syntax error.
Result<void, Error> tokenize_markup(std::string_view markup, std::size_t first_line, std::vector<Token>& out);

// Number of line breaks in a text (memchr skips the long runs between them).
inline std::size_t count_newlines(std::string_view s) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++n;
    ++p;
  }
  return n;
}

// True for the characters that the whitespace control "-" removes.
inline bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace tarvik::liquid
