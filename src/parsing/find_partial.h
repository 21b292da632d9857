// find_partial: the token search of the whole-output call and of the citation parser.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::parsing {

// Result of find_partial: a full match (token and position), a partial match at `position`,
// or none.
struct PartialMatch {
  enum class Kind { None, Partial, Full } kind = Kind::None;
  std::string token;       // the token found, for a full match
  std::size_t position = 0;  // byte offset in the text searched
};

// Earliest full match of the tokens in the text (a tie goes to the token earlier in the list);
// failing that, the earliest start of a suffix of the text that is a proper prefix, ending on
// a character boundary, of some token. Empty tokens never match.
PartialMatch find_partial(std::string_view text, const std::vector<std::string>& tokens);
PartialMatch find_partial(std::string_view text, std::span<const std::string_view> tokens);

}  // namespace tarvik::parsing
