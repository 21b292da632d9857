// The citation parser: removes citation markup (legacy "<co: 1,2>..</co: 1,2>" and compact
// "<co>..</co: 0:[1,2]>") from answer and reasoning text and reports the citations.
#include "tarvik/parsing/citations_filter.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/log/log.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

constexpr std::string_view LOG_TARGET = "vantor_tarvik::parsing::citations_filter";
constexpr std::string_view COMPACT_OPEN_TAG = "<co";
constexpr std::string_view LEGACY_OPEN_TAG = "<co: ";

// Calls `f` on each piece of `s` split at every `sep`; n separators give n + 1 pieces, empty
// ones included.
template <typename F>
void for_each_part(std::string_view s, char sep, F&& f) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      f(s.substr(from));
      return;
    }
    f(s.substr(from, at - from));
    from = at + 1;
  }
}

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// An unsigned decimal number: digits only, an optional leading '+', within the range of size_t.
std::optional<std::size_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A tag's source list: grouped in the compact dialect; in the legacy one, result indices of
// tool call 0, and no source when there is none.
std::vector<Source> read_sources(std::string_view list, bool compact) {
  if (list.empty()) return {};  // the list of an open tag "<co>", read on every citation
  if (compact) return parse_grouped_sources(list);
  std::vector<Source> sources;
  if (std::vector<std::size_t> indices = convert_string_to_int_list(list); !indices.empty()) {
    sources.push_back(Source{0, std::move(indices)});
  }
  return sources;
}

// Where a tag is found in a text: its first whole occurrence, or else the longest end of the
// text that begins it (`partial`); npos when neither.
struct TagAt {
  std::size_t position = std::string_view::npos;
  bool partial = false;
};

// The tag searches of one parse_citations call. When the text is the stream's own bytes
// (`memo` set, `origin` the stream offset of the text's first byte), each search starts where
// the facts of earlier calls leave off and records how far it got, so that text held while a
// citation is open or unfinished is searched once in all rather than once per call.
struct TagSearch {
  CitationScan* memo = nullptr;
  std::size_t origin = 0;

  // The first whole occurrence of `tag` in `text`, or else the longest end of the text that
  // begins it (`partial`). `free`: the memo's fact for this tag.
  TagAt find(std::string_view text, std::string_view tag, CitationScan::FreeSpan CitationScan::*free) const {
    std::size_t from = 0;
    CitationScan::FreeSpan* span = memo != nullptr ? &(memo->*free) : nullptr;
    if (span != nullptr) {
      if (span->from <= origin && origin <= span->to) {
        from = std::min(span->to - origin, text.size());
      } else {
        span->from = origin;
      }
    }
    if (const std::size_t at = text.find(tag, from); at != std::string_view::npos) {
      if (span != nullptr) span->to = origin + at;
      return {at, false};
    }
    // No whole tag: the earliest end of the text that begins one. Every position before it
    // begins none, whatever text follows.
    TagAt partial;
    for (std::size_t n = std::min(tag.size() - 1, text.size()); n >= 1; --n) {
      const std::size_t at = text.size() - n;
      if (text[at] == tag[0] && text.substr(at) == tag.substr(0, n)) {
        partial = {at, true};
        break;
      }
    }
    if (span != nullptr) {
      span->to = origin + std::max(from, partial.partial ? partial.position : text.size());
    }
    return partial;
  }

  // The first '>' after the tag at `tag_pos`; npos when none.
  std::size_t find_gt(std::string_view text, std::size_t tag_pos, std::size_t CitationScan::*tag_at,
                      std::size_t CitationScan::*gt_free_to) const {
    std::size_t from = tag_pos + 1;
    if (memo != nullptr) {
      if (memo->*tag_at == origin + tag_pos) {
        from = std::max(from, std::min(memo->*gt_free_to - origin, text.size()));
      } else {
        memo->*tag_at = origin + tag_pos;
      }
    }
    const std::size_t g = text::find_byte(text, '>', from);
    if (memo != nullptr) memo->*gt_free_to = origin + (g == std::string_view::npos ? text.size() : g);
    return g;
  }

  // The tag and, once it is whole, its '>' and source list, as find_an_element gives them. An
  // open tag's list is read as well (and may warn), though only a close tag's sources are used:
  // once for each open tag of the stream, so that a citation held over many calls warns once.
  FoundElement element(std::string_view text, std::string_view tag, bool compact, bool close) const {
    FoundElement found;
    const TagAt m = find(text, tag, close ? &CitationScan::close_tag : &CitationScan::open_tag);
    if (m.position == std::string_view::npos) return found;
    found.start = m.position;
    if (m.partial) return found;  // a tag may be arriving
    const std::size_t g =
        close ? find_gt(text, m.position, &CitationScan::close_tag_at, &CitationScan::close_gt_free_to)
              : find_gt(text, m.position, &CitationScan::open_tag_at, &CitationScan::open_gt_free_to);
    if (g == std::string_view::npos) return found;
    found.end = g;
    if (!close && memo != nullptr) {
      if (memo->open_list_read_at == origin + m.position) return found;
      memo->open_list_read_at = origin + m.position;
    }
    found.sources = read_sources(text.substr(m.position + tag.size(), g - (m.position + tag.size())), compact);
    return found;
  }

  // The search over the text from its byte `offset` on.
  TagSearch after(std::size_t offset) const { return {memo, origin + offset}; }
};

// What one step of parse_citations did: completed a citation (the caller goes on after its
// close tag) or reached the outcome that ends the call; either way, the bytes dealt with.
struct Step {
  bool completed = false;
  std::size_t consumed = 0;
};

// Adds `text` as plain text of the block.
std::size_t emit_plain(CitationState& f, std::string_view text, CitationResult& r) {
  account_plain_text(f, text::count_chars(text));
  r.emitted.append(text);
  return text.size();
}

// Completes the citation whose open tag is at `s` (its '>' at `e`) and whose close tag begins
// at `cs`: adds the text before it and the cited text not streamed yet, and the citation.
void complete_citation(CitationState& f, std::string_view text, std::size_t s, std::size_t e, std::size_t cs,
                       std::vector<Source> sources, FilterMode mode, CitationResult& r) {
  const std::size_t base = f.citation_char_offset;
  const std::string_view before = text.substr(0, s);
  const std::string_view cited = text.substr(e + 1, cs - (e + 1));
  if (f.pending_citation) {
    // Part of this citation was streamed already; emit only what is new.
    const std::size_t n = *f.pending_citation;
    if (n < cs) r.emitted.append(text.substr(n, cs - n));
  } else {
    r.emitted.append(before);
    r.emitted.append(cited);
  }
  const std::size_t before_chars = text::count_chars(before);
  const std::size_t cited_chars = text::count_chars(cited);
  f.citation_char_offset = base + before_chars + cited_chars;
  f.pending_citation.reset();
  if (r.citations.capacity() == 0) r.citations.swap(f.spare_list);
  FilterCitation& citation = r.citations.emplace_back();
  citation.start_index = base + before_chars;
  citation.end_index = base + before_chars + cited_chars;
  citation.text = std::string(cited);
  citation.sources = std::move(sources);
  citation.is_thinking = mode == FilterMode::Reasoning;
}

// One step of parse_citations over the text from some position on: adds what it emits, and
// the citation it completes, to `r`.
Step citation_step(CitationState& f, const CitationSettings& settings, std::string_view text, FilterMode mode,
                   const TagSearch& search, CitationResult& r) {
  const std::size_t len = text.size();
  // A text without '<' holds no tag, whole or arriving: plain text, found with one memchr.
  if (text::find_byte(text, '<') == std::string_view::npos) return {false, emit_plain(f, text, r)};
  const bool compact = settings.compact_citation_tags;
  const FoundElement open = search.element(text, compact ? COMPACT_OPEN_TAG : LEGACY_OPEN_TAG, compact, false);
  if (!open.start) return {false, emit_plain(f, text, r)};
  if (!open.end) return {};  // an open tag may be arriving: hold the text
  const std::size_t s = *open.start;
  const std::size_t e = *open.end;

  FoundElement close = search.element(text, CITATION_CLOSE_TAG, compact, true);
  if (close.start && close.end) {
    const std::size_t cs = *close.start;
    if (e > cs) {
      if (log::enabled()) {
        log::warn(LOG_TARGET, "Invalid citation: text=" + std::string(text) + ", start_first_id=" +
                                  std::to_string(s) + ", start_last_id=" + std::to_string(cs));
      }
      return {};
    }
    complete_citation(f, text, s, e, cs, std::move(close.sources), mode, r);
    return {true, *close.end + 1};
  }

  // The close tag has not arrived (or not its '>').
  if (settings.stream_non_grounded_answer) return {};  // hold everything until the citation completes

  if (compact && e != s + COMPACT_OPEN_TAG.size()) {
    // "<co" followed by more than ">" (an HTML-like tag) is text while no close tag follows.
    return {false, emit_plain(f, text.substr(0, close.start ? *close.start : len), r)};
  }

  // Stream the open citation: the text before it, then the cited text not yet emitted, up to
  // where a close tag may be starting. The buffer keeps everything from the open tag on.
  emit_plain(f, text.substr(0, s), r);
  if (!(f.pending_citation && *f.pending_citation >= len)) {
    const std::size_t from = f.pending_citation ? *f.pending_citation : e + 1;
    const std::size_t t = close.start ? *close.start : len;
    if (from < t) r.emitted.append(text.substr(from, t - from));
    f.pending_citation = t - s;
  }
  return {false, s};
}

}  // namespace

void CitationText::join(std::string_view part) {
  if (!joined_) {
    storage_.assign(view_);
    joined_ = true;
  }
  storage_.append(part);
}

std::vector<std::size_t> convert_string_to_int_list(std::string_view text) {
  std::vector<std::size_t> values;
  for_each_part(text, ',', [&values](std::string_view element) {
    if (auto v = parse_unsigned(element)) values.push_back(*v);
  });
  return values;
}

namespace {

// A run of 1 to 18 decimal digits at `pos` (so that it fits a size_t), moved past; nothing
// when there is none or it is longer.
std::optional<std::size_t> read_digits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[pos] - '0');
    ++pos;
  }
  if (pos == start || pos - start > 18) return std::nullopt;
  return value;
}

// The list as a model writes it, "0:[1,2],1:[0]" with no space and nothing malformed, read in
// one pass; nothing for any other text, which the general reading takes, warnings and all.
std::optional<std::vector<Source>> read_plain_sources(std::string_view list) {
  std::vector<Source> sources;
  // Each group ends at a ']' and holds one index more than it has commas: the lists are
  // sized before they are filled.
  sources.reserve(static_cast<std::size_t>(std::count(list.begin(), list.end(), ']')));
  std::size_t pos = 0;
  while (true) {
    const std::optional<std::size_t> tool = read_digits(list, pos);
    if (!tool || pos + 1 >= list.size() || list[pos] != ':' || list[pos + 1] != '[') return std::nullopt;
    pos += 2;
    Source& source = sources.emplace_back();
    source.tool_call_index = *tool;
    const std::size_t close = text::find_byte(list, ']', pos);
    const std::string_view group = list.substr(pos, close == std::string_view::npos ? std::string_view::npos : close - pos);
    source.tool_result_indices.reserve(1 + static_cast<std::size_t>(std::count(group.begin(), group.end(), ',')));
    while (true) {
      const std::optional<std::size_t> index = read_digits(list, pos);
      if (!index || pos >= list.size()) return std::nullopt;
      source.tool_result_indices.push_back(*index);
      if (list[pos] == ']') break;
      if (list[pos] != ',') return std::nullopt;
      ++pos;
    }
    ++pos;  // past ']'
    if (pos == list.size()) return sources;
    if (list[pos] != ',') return std::nullopt;
    ++pos;
  }
}

}  // namespace

std::vector<Source> parse_grouped_sources(std::string_view list) {
  if (list.empty()) return {};  // the list of an open tag "<co>"
  if (std::optional<std::vector<Source>> plain = read_plain_sources(list)) return std::move(*plain);
  std::vector<Source> sources;
  // Without a ']' there is no group, and nothing to warn about. Each group ends at a ']';
  // whatever follows the final one is not a group.
  std::string_view rest = text::trim(list);
  sources.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ']')));
  for (std::size_t end = rest.find(']'); end != std::string_view::npos; end = rest.find(']')) {
    const std::string_view group = strip_leading(rest.substr(0, end), ',');
    rest.remove_prefix(end + 1);
    const std::size_t colon = group.find(':');
    const std::size_t parts =
        colon == std::string_view::npos ? 1 : 2 + static_cast<std::size_t>(std::count(
                                                      group.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                                      group.end(), ':'));
    if (parts != 2) {
      log::warn(LOG_TARGET, "Invalid citation, not 2 elements after split on ':': len=" + std::to_string(parts));
      continue;
    }
    const std::optional<std::size_t> tool = parse_unsigned(text::trim(group.substr(0, colon)));
    if (!tool) {
      log::warn(LOG_TARGET, "Invalid citation tool index");
      continue;
    }
    Source source;
    source.tool_call_index = *tool;
    const std::string_view values = group.substr(colon + 1);
    source.tool_result_indices.reserve(1 + static_cast<std::size_t>(std::count(values.begin(), values.end(), ',')));
    for_each_part(strip_leading(values, '['), ',', [&source](std::string_view element) {
      if (auto v = parse_unsigned(text::trim(element))) {
        source.tool_result_indices.push_back(*v);
      } else {
        log::warn(LOG_TARGET, "Invalid citation result index");
      }
    });
    sources.push_back(std::move(source));
  }
  return sources;
}

FoundElement find_an_element(std::string_view text, std::string_view tag, bool compact) {
  return TagSearch{}.element(text, tag, compact, false);
}

CitationResult emit_plain_text_citation_output(CitationState& state, std::string_view text) {
  CitationResult r;
  r.consumed = emit_plain(state, text, r);
  return r;
}

namespace {

// What resume_streaming showed: nothing (the full parse decides), the open citation goes on
// streaming (the call is over), or it completed with a close tag ending before `next` (the
// parse goes on from there).
struct Resume {
  enum class Outcome : std::uint8_t { NotShown, Streamed, Completed } outcome = Outcome::NotShown;
  std::size_t next = 0;
};

// An open citation that streamed up to byte n goes on: when what earlier calls learnt shows
// that the text begins with the open tag, whole, and that no close tag begins before n, the
// parse below would stream the bytes from n on up to the first '<', and, when the bytes from
// that '<' on are a close tag still arriving (its beginning, or all of it without the '>'
// after it), keep them waiting with the text from the open tag on; or, when they are a whole
// close tag, complete the citation. Done here without searching for the open tag again.
Resume resume_streaming(CitationState& state, const CitationSettings& settings, std::string_view text,
                        std::size_t origin, FilterMode mode, CitationResult& result) {
  if (!state.pending_citation || settings.stream_non_grounded_answer || origin == CitationScan::NONE) return {};
  const std::size_t n = *state.pending_citation;
  CitationScan& scan = state.scan;
  // A whole open tag was found at the text's first byte (the scan records its position only
  // then), and its '>' at g: no '>' lies between the tag and g. Its source list was read then.
  const std::size_t g = scan.open_gt_free_to - origin;
  if (scan.open_tag_at != origin || scan.open_gt_free_to <= origin || g >= n || n > text.size() ||
      text[g] != '>' || (settings.compact_citation_tags && g != COMPACT_OPEN_TAG.size())) {
    return {};
  }
  if (scan.close_tag.from > origin || scan.close_tag.to < origin + n) return {};
  const std::string_view fresh(text.data() + n, text.size() - n);
  // The new bytes stream up to the first '<'; from there on they must be a close tag, still
  // arriving (its beginning, or all of it without the '>' after it) or whole.
  std::size_t t = text::find_byte(fresh, '<');
  if (t != std::string_view::npos) {
    const std::string_view rest(fresh.data() + t, fresh.size() - t);
    const std::string_view tag = CITATION_CLOSE_TAG;
    // An earlier call that looked for the '>' after the same '<' had matched the tag's bytes
    // up to where it looked: they are not compared again, and the '>' is looked for past that,
    // so a close tag whose source list goes on arriving is read once.
    const std::size_t tag_at = origin + n + t;
    const std::size_t read = scan.close_tag_at == tag_at ? std::min(scan.close_gt_free_to - tag_at, rest.size()) : 0;
    for (std::size_t i = read, common = std::min(rest.size(), tag.size()); i < common; ++i) {
      if (rest[i] != tag[i]) return {};
    }
    const std::size_t from = std::max<std::size_t>(read, 1);
    scan.close_tag_at = tag_at;
    const std::size_t gt = text::find_byte(rest, '>', from);
    scan.close_gt_free_to = tag_at + (gt == std::string_view::npos ? rest.size() : gt);
    if (gt != std::string_view::npos) {
      // A '>' ends the tag, which is whole: the first close tag, since no '<' comes before it
      // after n. Its source list is the text between the tag and the '>'.
      scan.close_tag.to = tag_at;
      const std::size_t cs = n + t;
      std::vector<Source> sources =
          read_sources(std::string_view(rest.data() + tag.size(), gt - tag.size()), settings.compact_citation_tags);
      complete_citation(state, text, 0, g, cs, std::move(sources), mode, result);
      return {Resume::Outcome::Completed, cs + gt + 1};
    }
  } else {
    t = fresh.size();
  }
  scan.close_tag.to = std::max(scan.close_tag.to, origin + n + t);
  result.emitted.append(std::string_view(fresh.data(), t));
  result.consumed = 0;
  state.pending_citation = n + t;
  return {Resume::Outcome::Streamed, 0};
}

}  // namespace

CitationResult parse_citations(CitationState& state, const CitationSettings& settings, std::string_view text,
                               FilterMode mode, std::size_t origin) {
  CitationResult r;
  // Completed citations are taken one after another in a loop, so a text with many citations
  // needs no recursion; their text and records come before what the text after the last of
  // them yields.
  std::size_t base = 0;
  if (settings.shortcuts) {
    const Resume resumed = resume_streaming(state, settings, text, origin, mode, r);
    if (resumed.outcome == Resume::Outcome::Streamed) return r;
    base = resumed.next;
  }
  TagSearch search;
  if (origin != CitationScan::NONE) search = {&state.scan, origin};
  for (;;) {
    const Step step =
        citation_step(state, settings, std::string_view(text.data() + base, text.size() - base), mode, search.after(base), r);
    base += step.consumed;
    if (!step.completed) {
      r.consumed = base;
      return r;
    }
  }
}

}  // namespace tarvik::parsing
