// The citation parser: removes citation markup (legacy "<co: 1,2>..</co: 1,2>" and compact
// "<co>..</co: 0:[1,2]>") from answer and reasoning text and reports the citations.
#include "parsing/citations_filter.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "log/log.h"
#include "parsing/find_partial.h"
#include "text/utf8.h"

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

// A citation completed by one step of parse_citations; the caller goes on with the text
// after its close tag.
struct CompletedCitation {
  bool completed = false;
  std::string emitted;  // the text to emit for this citation
  FilterCitation citation;
  std::size_t consumed = 0;
};

CitationResult output_step(std::string text, std::size_t consumed) {
  CitationResult r;
  r.text = std::move(text);
  r.consumed = consumed;
  return r;
}

// One step of parse_citations over the text from some position on: either a completed
// citation (filled into `done`) or the outcome that ends the call.
CitationResult citation_step(CitationState& f, const CitationSettings& settings, std::string_view text,
                             FilterMode mode, CompletedCitation& done) {
  const std::size_t len = text.size();
  if (text.find('<') == std::string_view::npos) return emit_plain_text_citation_output(f, text);

  const bool compact = settings.compact_citation_tags;
  const FoundElement open = find_an_element(text, compact ? COMPACT_OPEN_TAG : LEGACY_OPEN_TAG, compact);
  if (!open.start) return emit_plain_text_citation_output(f, text);
  if (!open.end) return {};  // an open tag may be arriving: hold the text
  const std::size_t s = *open.start;
  const std::size_t e = *open.end;

  FoundElement close = find_an_element(text, CITATION_CLOSE_TAG, compact);
  if (close.start && close.end) {
    const std::size_t cs = *close.start;
    if (e > cs) {
      if (log::enabled()) {
        log::warn(LOG_TARGET, "Invalid citation: text=" + std::string(text) + ", start_first_id=" +
                                  std::to_string(s) + ", start_last_id=" + std::to_string(cs));
      }
      return {};
    }
    const std::size_t base = f.citation_char_offset;
    const std::string_view before = text.substr(0, s);
    const std::string_view cited = text.substr(e + 1, cs - (e + 1));
    CompletedCitation& step = done;
    step.completed = true;
    if (f.pending_citation) {
      // Part of this citation was streamed already; emit only what is new.
      const std::size_t n = *f.pending_citation;
      if (n < cs) step.emitted = std::string(text.substr(n, cs - n));
    } else {
      step.emitted.reserve(before.size() + cited.size());
      step.emitted.append(before).append(cited);
    }
    const std::size_t before_chars = text::count_chars(before);
    const std::size_t cited_chars = text::count_chars(cited);
    f.citation_char_offset = base + before_chars + cited_chars;
    f.pending_citation.reset();
    step.citation.start_index = base + before_chars;
    step.citation.end_index = base + before_chars + cited_chars;
    step.citation.text = std::string(cited);
    step.citation.sources = std::move(close.sources);
    step.citation.is_thinking = mode == FilterMode::Reasoning;
    step.consumed = *close.end + 1;
    return {};
  }

  // The close tag has not arrived (or not its '>').
  if (settings.stream_non_grounded_answer) return {};  // hold everything until the citation completes

  if (compact && e != s + COMPACT_OPEN_TAG.size()) {
    // "<co" followed by more than ">" (an HTML-like tag) is text while no close tag follows.
    const std::size_t t = close.start ? *close.start : len;
    const std::string_view head = text.substr(0, t);
    f.citation_char_offset += text::count_chars(head);
    return output_step(std::string(head), t);
  }

  // Stream the open citation: the text before it, then the cited text not yet emitted, up to
  // where a close tag may be starting. The buffer keeps everything from the open tag on.
  f.citation_char_offset += text::count_chars(text.substr(0, s));
  std::string emitted(text.substr(0, s));
  if (!(f.pending_citation && *f.pending_citation >= len)) {
    const std::size_t from = f.pending_citation ? *f.pending_citation : e + 1;
    const std::size_t t = close.start ? *close.start : len;
    if (from < t) emitted.append(text.substr(from, t - from));
    f.pending_citation = t - s;
  }
  return output_step(std::move(emitted), s);
}

}  // namespace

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
  std::size_t pos = 0;
  while (true) {
    const std::optional<std::size_t> tool = read_digits(list, pos);
    if (!tool || pos + 1 >= list.size() || list[pos] != ':' || list[pos + 1] != '[') return std::nullopt;
    pos += 2;
    Source& source = sources.emplace_back();
    source.tool_call_index = *tool;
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
  FoundElement found;
  const TagAt m = find_tag(text, tag);
  if (m.position == std::string_view::npos) return found;
  found.start = m.position;
  if (m.partial) return found;  // a tag may be arriving
  const std::size_t g = text.find('>', m.position + 1);
  if (g == std::string_view::npos) return found;
  found.end = g;
  const std::string_view list = text.substr(m.position + tag.size(), g - (m.position + tag.size()));
  if (compact) {
    found.sources = parse_grouped_sources(list);
  } else if (std::vector<std::size_t> indices = convert_string_to_int_list(list); !indices.empty()) {
    found.sources.push_back(Source{0, std::move(indices)});
  }
  return found;
}

CitationResult emit_plain_text_citation_output(CitationState& state, std::string_view text) {
  state.citation_char_offset += text::count_chars(text);
  CitationResult r;
  r.text = std::string(text);
  r.consumed = text.size();
  return r;
}

CitationResult parse_citations(CitationState& state, const CitationSettings& settings, std::string_view text,
                               FilterMode mode) {
  // Completed citations are taken one after another in a loop, so a text with many citations
  // needs no recursion. Their text and records are joined with what the text after the last
  // of them yields.
  std::string emitted;
  std::vector<FilterCitation> citations;
  std::size_t base = 0;
  for (;;) {
    CompletedCitation done;
    CitationResult step = citation_step(state, settings, text.substr(base), mode, done);
    if (done.completed) {
      emitted += done.emitted;
      citations.push_back(std::move(done.citation));
      base += done.consumed;
      continue;
    }
    if (citations.empty()) return step;
    emitted += step.text;
    for (FilterCitation& c : step.citations) citations.push_back(std::move(c));
    CitationResult r;
    r.text = std::move(emitted);
    r.citations = std::move(citations);
    r.consumed = base + step.consumed;
    return r;
  }
}

}  // namespace tarvik::parsing
