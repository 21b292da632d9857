// The filter option presets: each adds its format's special tokens and switches to the options.
#include "tarvik/parsing/options.h"

#include <initializer_list>
#include <utility>

namespace tarvik::parsing {
namespace {

// Pairs a token's text with the mode that the filter switches to when the token is seen.
struct TokenEntry {
  const char* text;
  FilterMode mode;
};

// Later presets override the mode of a text that an earlier one added, so presets compose.
void add_tokens(FilterOptions& o, std::initializer_list<TokenEntry> entries) {
  // If a text is already present, its mode is replaced, so a later entry or preset wins.
  for (const TokenEntry& e : entries) o.special_tokens.insert_or_assign(e.text, e.mode);
}

}  // namespace

// Each preset takes the options by value and returns the changed copy, so presets can be chained
// by nesting calls.
FilterOptions FilterOptions::handle_rag(FilterOptions o) {
  add_tokens(o, {{"Grounded answer:", FilterMode::GroundedAnswer}, {"Answer:", FilterMode::Answer}});
  o.right_trimmed = true;
  // Starts in Ignore, so text counts for something only after a token switches to another mode.
  o.initial_mode = FilterMode::Ignore;
  return o;
}

// Adds to the RAG preset's tokens the planning, reflection and action tokens, and two
// document-list tokens that switch back to Ignore.
FilterOptions FilterOptions::handle_multi_hop(FilterOptions o) {
  add_tokens(o, {
                    {"Grounded answer:", FilterMode::GroundedAnswer},
                    {"Answer:", FilterMode::Answer},
                    {"Plan:", FilterMode::Reasoning},
                    {"Reflection:", FilterMode::Reasoning},
                    {"Action:", FilterMode::ToolAction},
                    {"Relevant Documents:", FilterMode::Ignore},
                    {"Cited Documents:", FilterMode::Ignore},
                });
  o.right_trimmed = true;
  o.initial_mode = FilterMode::Ignore;
  return o;
}

// Both "|||" and a newline switch to NextSearchQuery, so either one separates successive queries.
FilterOptions FilterOptions::handle_search_query(FilterOptions o) {
  add_tokens(o, {
                    {"Search:", FilterMode::SearchQuery},
                    {"|||", FilterMode::NextSearchQuery},
                    {"\n", FilterMode::NextSearchQuery},
                });
  o.right_trimmed = true;
  o.initial_mode = FilterMode::Ignore;
  return o;
}

// Starts in GroundedAnswer, and the end-of-thinking token returns there as well. It also switches
// on streamed tool actions, the tool-call id first and compact citation tags.
FilterOptions FilterOptions::qnr3(FilterOptions o) {
  add_tokens(o, {
                    {"<|START_RESPONSE|>", FilterMode::GroundedAnswer},
                    {"<|END_RESPONSE|>", FilterMode::Ignore},
                    {"<|START_THINKING|>", FilterMode::Reasoning},
                    {"<|END_THINKING|>", FilterMode::GroundedAnswer},
                    {"<|START_ACTION|>", FilterMode::ToolAction},
                    {"<|END_ACTION|>", FilterMode::Ignore},
                });
  o.right_trimmed = true;
  o.stream_tool_actions = true;
  o.tool_call_id_first = true;
  o.compact_citation_tags = true;
  o.initial_mode = FilterMode::GroundedAnswer;
  return o;
}

// Starts in Reasoning rather than GroundedAnswer. START_TEXT and START_RESPONSE both lead to
// GroundedAnswer.
FilterOptions FilterOptions::qnr4(FilterOptions o) {
  add_tokens(o, {
                    {"<|START_TEXT|>", FilterMode::GroundedAnswer},
                    {"<|END_TEXT|>", FilterMode::Ignore},
                    {"<|START_THINKING|>", FilterMode::Reasoning},
                    {"<|END_THINKING|>", FilterMode::GroundedAnswer},
                    {"<|START_ACTION|>", FilterMode::ToolAction},
                    {"<|END_ACTION|>", FilterMode::Ignore},
                    {"<|START_RESPONSE|>", FilterMode::GroundedAnswer},
                    {"<|END_RESPONSE|>", FilterMode::Ignore},
                });
  o.right_trimmed = true;
  o.stream_tool_actions = true;
  o.tool_call_id_first = true;
  o.compact_citation_tags = true;
  o.initial_mode = FilterMode::Reasoning;
  return o;
}

// Erasing a key that is absent does nothing. Action tokens are removed only if this runs after the
// preset that adds them, because a preset applied afterwards would add them again.
FilterOptions FilterOptions::no_tools(FilterOptions o) {
  o.special_tokens.erase("<|START_ACTION|>");
  o.special_tokens.erase("<|END_ACTION|>");
  return o;
}

}  // namespace tarvik::parsing
