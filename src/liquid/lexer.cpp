// Splitting a template into pieces and tokenizing tag and output markup.
#include "tarvik/liquid/lexer.h"

#include <algorithm>

#include "tarvik/text/utf8.h"

namespace tarvik::liquid {

namespace {

// ASCII only: bytes at or above 0x80 are never digits, name characters or word characters, so
// non-ASCII text in markup falls to the "unexpected character" error.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Names start with an ASCII letter or underscore. tokenize_markup also lets a name go on with '-'
// and end with one '?', which is_word does not accept.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_ident_start(c) || is_digit(c); }

// Quotes a character for an error message; bytes that are not printable UTF-8 as \xNN.
std::string describe_character(std::string_view s, std::size_t i) {
  // Cast to unsigned char so that the range tests below see bytes 0x80 to 0xFF as large values,
  // not as negative ones.
  const auto byte = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  // A byte at or above 0x80 is taken together with up to three continuation bytes after it,
  // stopping at the end of the markup. The whole run is then checked as one character.
  if (byte >= 0x80) {
    while (len < 4 && i + len < s.size() && text::is_continuation_byte(s[i + len])) ++len;
  }
  std::string_view ch = s.substr(i, len);
  // Printable ASCII (0x20 to 0x7E) and whole valid UTF-8 characters are quoted as they are.
  // Anything else reports only its first byte in hex: a tab (0x09) gives "byte \x09".
  if ((byte >= 0x20 && byte < 0x7F) || (byte >= 0x80 && text::is_valid_utf8(ch))) {
    return std::string("'") + std::string(ch) + "'";
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  return std::string("byte \\x") + HEX[byte >> 4] + HEX[byte & 0xF];
}

}  // namespace

bool PieceReader::next(Piece& piece) {
  // Reaching the end of the source is the only way to return false. Every call that does not
  // return false advances pos_ by at least one byte.
  if (pos_ >= source_.size()) return false;
  // Each piece is stamped with the line on which it starts. line_ then moves past the piece's own
  // line breaks, so the next piece gets its correct starting line without rescanning the source.
  auto take = [&](Piece::Kind kind, std::size_t end) {
    piece = Piece{kind, source_.substr(pos_, end - pos_), line_};
    line_ += count_newlines(piece.text);
    pos_ = end;
    return true;
  };
  std::size_t open = pos_;
  // Looks for the first '{' followed by '%' or '{'. A lone '{' is ordinary text, and the search
  // goes on one byte past it.
  while (true) {
    open = source_.find('{', open);
    // With no opener left, or a '{' as the very last byte, the rest of the source is one text
    // piece.
    if (open == std::string_view::npos || open + 1 >= source_.size()) return take(Piece::Kind::Text, source_.size());
    if (source_[open + 1] == '%' || source_[open + 1] == '{') break;
    ++open;
  }
  // Text before an opener becomes a piece of its own. The opener is then read on the next call,
  // which starts exactly at it.
  if (open > pos_) return take(Piece::Kind::Text, open);
  if (source_[open + 1] == '%') {
    // The search for "%}" starts after the "{%", so "{%}" does not close itself. With no "%}" at
    // all, the piece is just the two characters "{%". The parser rejects such a piece because it
    // does not end with "%}".
    const std::size_t close = find_close(std::string_view("%}"), open + 2, tag_close_);
    return take(Piece::Kind::Tag, close == std::string_view::npos ? open + 2 : close + 2);
  }
  // An output ends at the first '}' after "{{", so "{{ a } b }}" becomes the piece "{{ a }". The
  // parser then rejects that piece, because it does not end with "}}".
  const std::size_t close = find_close('}', open + 2, output_close_);
  std::size_t end = open + 2;
  if (close != std::string_view::npos) {
    end = close + 1;
    // The second '}' is taken only when it directly follows the first, so "{{ a }}" ends after
    // both braces.
    if (end < source_.size() && source_[end] == '}') ++end;
  }
  return take(Piece::Kind::Output, end);
}

Result<void, Error> tokenize_markup(std::string_view markup, std::size_t first_line, std::vector<Token>& out) {
  // `out` is shared by every tag, so the tokens of the previous markup are dropped here.
  out.clear();
  std::size_t line = first_line;
  std::size_t i = 0;
  const std::size_t n = markup.size();
  auto push = [&](Token::Kind kind, std::size_t begin, std::size_t end, std::string_view value) {
    out.push_back(Token{kind, value, markup.substr(begin, end - begin), line});
  };
  while (true) {
    // Whitespace separates tokens and produces none. The line breaks in it still advance the line
    // that later tokens carry.
    while (i < n && is_trim_space(markup[i])) {
      if (markup[i] == '\n') ++line;
      ++i;
    }
    if (i >= n) break;
    const char c = markup[i];
    const std::size_t start = i;
    // Order matters and follows the reference lexer: operators, strings, numbers, names.
    if (c == '=' && i + 1 < n && markup[i + 1] == '=') {
      i += 2;
      push(Token::Kind::Compare, start, i, markup.substr(start, 2));
    } else if (c == '!' && i + 1 < n && markup[i + 1] == '=') {
      i += 2;
      push(Token::Kind::Compare, start, i, markup.substr(start, 2));
    } else if (c == '<' || c == '>') {
      // "<>" is lexed as one Compare token, like "<=" and ">=". The parser rejects "<>" as an
      // unknown operator.
      i += (i + 1 < n && (markup[i + 1] == '=' || (c == '<' && markup[i + 1] == '>'))) ? 2 : 1;
      push(Token::Kind::Compare, start, i, markup.substr(start, i - start));
    } else if (markup.substr(i, 8) == "contains" && i + 8 < n && is_trim_space(markup[i + 8])) {
      i += 8;
      push(Token::Kind::Compare, start, i, markup.substr(start, 8));
    } else if (c == '\'' || c == '"') {
      // Strings have no escapes: a string runs to the next quote of the same kind, so 'it"s' is
      // one string.
      std::size_t close = markup.find(c, i + 1);
      if (close == std::string_view::npos) {
        // The error names the opening quote itself, for example "unterminated string starting with
        // '".
        return make_err(Error{Error::Kind::Syntax, std::string("unterminated string starting with ") + c, line});
      }
      std::string_view contents = markup.substr(i + 1, close - i - 1);
      i = close + 1;
      push(Token::Kind::String, start, i, contents);
      // A string's line breaks are counted after it is pushed, so the token carries the line where
      // the string starts.
      line += count_newlines(contents);
    } else if (is_digit(c) || (c == '-' && i + 1 < n && is_digit(markup[i + 1]))) {
      i += (c == '-') ? 1 : 0;
      while (i < n && is_digit(markup[i])) ++i;
      Token::Kind kind = Token::Kind::Integer;
      // A fraction needs a digit after the '.'. So "1.5" is a Float, but "1." is the Integer 1
      // followed by a Dot.
      if (i + 1 < n && markup[i] == '.' && is_digit(markup[i + 1])) {
        ++i;
        while (i < n && is_digit(markup[i])) ++i;
        kind = Token::Kind::Float;
      }
      push(kind, start, i, markup.substr(start, i - start));
    } else if (is_ident_start(c)) {
      while (i < n && (is_word(markup[i]) || markup[i] == '-')) ++i;
      if (i < n && markup[i] == '?') ++i;
      push(Token::Kind::Identifier, start, i, markup.substr(start, i - start));
    } else {
      Token::Kind kind;
      switch (c) {
        case '.': kind = Token::Kind::Dot; break;
        case '|': kind = Token::Kind::Pipe; break;
        case ':': kind = Token::Kind::Colon; break;
        case ',': kind = Token::Kind::Comma; break;
        // A lone '=' gets here only when no second '=' follows, since "==" was matched above.
        case '=': kind = Token::Kind::Equals; break;
        case '[': kind = Token::Kind::OpenSquare; break;
        case ']': kind = Token::Kind::CloseSquare; break;
        default:
          return make_err(Error{Error::Kind::Syntax,
                                std::string("unexpected character ") + describe_character(markup, i), line});
      }
      ++i;
      push(kind, start, i, markup.substr(start, 1));
    }
  }
  // The End token carries the line reached after the trailing whitespace. Errors about a missing
  // value at the end of markup therefore point at the last line of the markup.
  out.push_back(Token{Token::Kind::End, {}, {}, line});
  return ok();
}

}  // namespace tarvik::liquid
