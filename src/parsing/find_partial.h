// find_partial: the earliest of several tokens in a text, whole or arriving; find_tag: the same
// for the one ASCII tag the citation parser looks for.
#pragma once

#include <algorithm>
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

// Where a non-empty ASCII `tag` is found in `text`: its first whole occurrence, or else the
// longest end of the text that begins it (`partial`); npos when neither. What find_partial
// gives for this one token, without building a match record.
struct TagAt {
  std::size_t position = std::string_view::npos;
  bool partial = false;
};
// Inline: the text path of a compact-tag block calls it on every piece.
inline TagAt find_tag(std::string_view text, std::string_view tag) {
  if (const std::size_t at = text.find(tag); at != std::string_view::npos) return {at, false};
  for (std::size_t len = std::min(tag.size() - 1, text.size()); len >= 1; --len) {
    if (text.substr(text.size() - len) == tag.substr(0, len)) return {text.size() - len, true};
  }
  return {};
}

}  // namespace tarvik::parsing
