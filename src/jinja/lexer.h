// Splits template source into data and tag tokens with Jinja2's whitespace rules.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/jinja/error.h"
#include "tarvik/text/result.h"

namespace tarvik::jinja {

enum class Tok : uint8_t {
  Data,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Integer,
  Float,
  Op,
  End,  // end of the source
};

// A text of up to 7 bytes packed into one word, its length in the low byte; NO_TOKEN_KEY for
// longer texts. The parser matches keywords and operators by this key in one comparison.
constexpr uint64_t NO_TOKEN_KEY = ~uint64_t{0};
constexpr uint64_t token_key(std::string_view text) {
  if (text.size() > 7) return NO_TOKEN_KEY;
  uint64_t key = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    key |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i + 1));
  }
  return key;
}

struct Token {
  Tok type = Tok::End;
  int line = 1;
  // Name, Op, Data: a view into the normalised source; String: the decoded literal, a view into
  // the source when it has no escapes, else into TokenList::decoded.
  std::string_view text;
  // By type, so that a token takes 32 bytes.
  union {
    uint64_t key = NO_TOKEN_KEY;  // Name, Op: token_key(text)
    uint64_t int_value;           // Integer
    double float_value;           // Float
  };
};

struct LexSettings {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
};

// Line breaks become "\n" and one trailing line break is dropped, as Jinja2 does before lexing.
std::string normalize_source(std::string_view source);

struct TokenList {
  std::vector<Token> tokens;
  std::deque<std::string> decoded;  // string literals with escapes, decoded (stable addresses)
};

// Tokenises normalised source; the tokens view into `source`, which must outlive them.
Result<TokenList, Error> tokenize(std::string_view source, const LexSettings& settings,
                                  const std::string& template_name);

}  // namespace tarvik::jinja
