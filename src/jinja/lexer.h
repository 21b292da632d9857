// Splits template source into data and tag tokens with Jinja2's whitespace rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/error.h"
#include "text/result.h"

namespace tarvik::jinja {

enum class Tok : uint8_t {
  DATA,
  VAR_BEGIN,
  VAR_END,
  BLOCK_BEGIN,
  BLOCK_END,
  NAME,
  STRING,
  INTEGER,
  FLOAT,
  OP,
  END,  // end of the source
};

struct Token {
  Tok type = Tok::END;
  int line = 1;
  std::string_view text;  // NAME, OP, DATA (a view into the normalised source)
  std::string str;        // STRING: the decoded literal
  uint64_t int_value = 0;
  double float_value = 0.0;
};

struct LexSettings {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
};

// Line breaks become "\n" and one trailing line break is dropped, as Jinja2 does before lexing.
std::string normalize_source(std::string_view source);

// Tokenises normalised source; the tokens view into `source`, which must outlive them.
Result<std::vector<Token>, Error> tokenize(std::string_view source, const LexSettings& settings,
                                           const std::string& template_name);

}  // namespace tarvik::jinja
