// find_partial: the earliest whole token in a text, or else the earliest place where one may
// be arriving.
#include "parsing/find_partial.h"

#include <algorithm>

#include "text/utf8.h"

namespace tarvik::parsing {

// Looks for full matches first and for partial matches only when no token occurs anywhere in the
// text.
PartialMatch find_partial(std::string_view text, std::span<const std::string_view> tokens) {
  PartialMatch result;
  const std::string_view* best = nullptr;
  std::size_t best_pos = 0;
  for (const std::string_view& token : tokens) {
    if (token.empty()) continue;
    const std::size_t pos = text.find(token);
    // The strict less-than keeps the first-listed token when two tokens start at the same byte,
    // which gives the tie rule.
    if (pos != std::string_view::npos && (best == nullptr || pos < best_pos)) {
      best = &token;
      best_pos = pos;
    }
  }
  if (best != nullptr) {
    result.kind = PartialMatch::Kind::Full;
    result.token = std::string(*best);
    result.position = best_pos;
    return result;
  }
  // npos means no partial match yet. Taking the minimum over tokens keeps the earliest start,
  // which is the longest matching end of the text.
  std::size_t partial = std::string_view::npos;
  for (const std::string_view& token : tokens) {
    if (token.empty()) continue;
    // Tries the longest candidate first, which is one byte short of the whole token because a
    // whole token was already ruled out. For example, with text "see <|ST" and token
    // "<|START_RESPONSE|>", len runs 8, 7, … down to 4, where "<|ST" matches, so the partial match
    // starts at byte 4.
    for (std::size_t len = std::min(token.size() - 1, text.size()); len >= 1; --len) {
      // If the next token byte continues a character, this length would cut that character, so it
      // is skipped.
      if (text::is_continuation_byte(token[len])) continue;
      if (text.substr(text.size() - len) == token.substr(0, len)) {
        partial = std::min(partial, text.size() - len);
        break;
      }
    }
  }
  if (partial != std::string_view::npos) {
    result.kind = PartialMatch::Kind::Partial;
    result.position = partial;
  }
  return result;
}

PartialMatch find_partial(std::string_view text, const std::vector<std::string>& tokens) {
  // The views point into the caller's strings, which outlive this call.
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return find_partial(text, std::span<const std::string_view>(views));
}

}  // namespace tarvik::parsing
