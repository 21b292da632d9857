// Splitting a template into text, tag and output pieces, and the tokens inside a tag or output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::liquid {

// A piece of template source. Tag and output pieces include their delimiters; a piece that
// opens with "{%" or "{{" but is never closed is the two opening characters alone.
struct Piece {
  enum class Kind { Text, Tag, Output };
  Kind kind = Kind::Text;
  std::string_view text;
  std::size_t line = 1;  // line of the piece's first character
};

// Splits like the reference engine: a tag runs to the first "%}", an output to the first
// "}" (and one more "}" when it follows directly).
std::vector<Piece> split_pieces(std::string_view source);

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

// Tokens of the markup inside one tag or output, ending with an End token. On an
// unexpected character it returns false and describes it in `error` / `error_line`.
bool tokenize_markup(std::string_view markup, std::size_t first_line, std::vector<Token>& out,
                     std::string& error, std::size_t& error_line);

// True for the characters that the whitespace control "-" removes.
inline bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace tarvik::liquid
