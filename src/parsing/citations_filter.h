// The citation parser: its state record and settings, parse_citations, and the helpers that
// find citation tags and read their source lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/types.h"

namespace tarvik::parsing {

// Every citation ends with this tag, followed by its source list and '>'.
inline constexpr std::string_view CITATION_CLOSE_TAG = "</co: ";

// What earlier calls learnt about the stream's bytes while looking for citation tags, so that
// text held from call to call (an open citation, an unfinished tag) is searched once in all
// rather than once per call. Positions are stream offsets (bytes fed before them), so the
// facts stay true whatever the engine consumes.
struct CitationScan {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  // No whole tag begins at a stream offset in [from, to).
  struct FreeSpan {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  FreeSpan open_tag;
  FreeSpan close_tag;
  // For the tag found at `*_tag_at`: no '>' lies in (*_tag_at, *_gt_free_to).
  std::size_t open_tag_at = NONE;
  std::size_t open_gt_free_to = 0;
  std::size_t close_tag_at = NONE;
  std::size_t close_gt_free_to = 0;
  // The open tag whose source list was read already (its warnings given): the list of an open
  // tag is read only for them, once.
  std::size_t open_list_read_at = NONE;
};

// The citation parser's state within the current answer or reasoning block.
struct CitationState {
  // While an open citation streams: bytes at the front of the engine's buffer, from its open
  // tag on, that are dealt with already.
  std::optional<std::size_t> pending_citation;
  // Characters emitted or cited so far in the block: the base of citation positions.
  std::size_t citation_char_offset = 0;
  CitationScan scan;
  // An empty list whose memory the citations a parse completes take, given back by
  // keep_citation_list once they are emitted: a stream of citations then does not allocate a
  // list for each.
  std::vector<FilterCitation> spare_list;
};

// The parser's settings, fixed when the filter is made.
struct CitationSettings {
  bool compact_citation_tags = false;       // "<co>..</co: 0:[1]>" rather than "<co: 1>..</co: 1>"
  bool stream_non_grounded_answer = false;  // hold an open citation whole until it completes
  // An open citation goes on streaming without its tags being looked for again when what
  // earlier calls learnt shows the outcome; off only to compare with the full parse.
  bool shortcuts = true;
};

// The text a parse emits. Mostly it is one run of the parsed text, kept as a view into it
// (no copy); text gathered from places that do not join up is copied into one string.
class CitationText {
 public:
  void append(std::string_view part) {
    if (!joined_ && (view_.empty() || view_.data() + view_.size() == part.data())) {
      view_ = view_.empty() ? part : std::string_view(view_.data(), view_.size() + part.size());
    } else if (!part.empty()) {
      join(part);
    }
  }
  // Valid while the parsed text is, and until the next append.
  std::string_view view() const { return joined_ ? std::string_view(storage_) : view_; }
  bool empty() const { return view().empty(); }

 private:
  void join(std::string_view part);

  std::string_view view_;
  std::string storage_;
  bool joined_ = false;
};

// What parse_citations gives: the text to emit with the citations found in it (an output
// when either is not empty), and the bytes at the front of the text dealt with. The text may
// point into the parsed text: use it before that changes.
struct CitationResult {
  CitationText emitted;
  std::vector<FilterCitation> citations;
  std::size_t consumed = 0;

  std::string text() const { return std::string(emitted.view()); }
};

// Removes citation markup from the text of a Reasoning or GroundedAnswer block (`mode`) and
// reports the citations completed in it. `origin`: the stream offset of the text's first byte
// when the text is the stream's own bytes from there on, which lets the search for tags
// resume where earlier calls left it; CitationScan::NONE for any other text.
CitationResult parse_citations(CitationState& state, const CitationSettings& settings, std::string_view text,
                               FilterMode mode, std::size_t origin = CitationScan::NONE);

// Gives the list of a parse's result back to the state, emptied, once its citations were taken.
inline void keep_citation_list(CitationState& state, std::vector<FilterCitation>& list) {
  if (list.capacity() > state.spare_list.capacity()) {
    list.clear();
    state.spare_list.swap(list);
  }
}

// A citation tag located in a text.
struct FoundElement {
  std::optional<std::size_t> start;  // byte position of the tag, whole or partial at the end
  std::optional<std::size_t> end;    // byte position of the '>' that closes it
  std::vector<Source> sources;       // the sources written in the tag; empty unless both found
};

// Finds `tag` in `text` and, when its '>' has arrived, reads the tag's source list in the
// compact (grouped) or the legacy dialect.
FoundElement find_an_element(std::string_view text, std::string_view tag, bool compact);

// Emits the whole text as plain answer text, advancing the filter's character offset.
CitationResult emit_plain_text_citation_output(CitationState& state, std::string_view text);
// What emitting `chars` characters of plain answer text does to the parser's state, for a
// caller that emits them by itself: advances the character offset.
inline void account_plain_text(CitationState& state, std::size_t chars) { state.citation_char_offset += chars; }

// Legacy source list: comma-separated unsigned numbers; elements that are not one are left out.
std::vector<std::size_t> convert_string_to_int_list(std::string_view text);

// Compact source list such as "0:[1,2],1:[0]"; malformed groups and indices are skipped with
// a warning.
std::vector<Source> parse_grouped_sources(std::string_view text);

}  // namespace tarvik::parsing
