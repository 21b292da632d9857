// The stream engine: feeding and mode switching, the plain, answer, ignore, search-query and
// citation paths, and the finishing calls.
#include "parsing/filter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"
#include "parsing/filter_state.h"
#include "text/utf8.h"

namespace tarvik::parsing {
namespace {

constexpr std::string_view LOG_TARGET = "vantor_tarvik::parsing::filter";
constexpr std::size_t NOT_STREAM_BYTES = CitationScan::NONE;

// The stream offset of the buffer's first byte: the buffer only ever loses bytes at its front.
std::size_t origin_of_buffer(const FilterState& f) { return f.bytes_fed - f.buffer.size(); }

// True when the only flaw of `bytes` is a character cut short by its end (after the valid
// prefix of `valid` bytes): more text may complete it.
bool ends_with_cut_char(std::string_view bytes, std::size_t valid) {
  const auto lead = static_cast<unsigned char>(bytes[valid]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  const int n = text::sequence_length_at(bytes, valid);
  return n < 0 && valid + static_cast<std::size_t>(-n) == bytes.size();
}

// Bytes of a character cut short by the end of `bytes` (0 when the last character is whole).
std::size_t cut_tail_length(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const std::size_t at = bytes.size() - k;
    if (text::is_continuation_byte(bytes[at])) continue;
    return ends_with_cut_char(bytes, at) ? k : 0;
  }
  return 0;
}

// Maps an offset in decode_lossy(input) back to the offset in `input`.
std::size_t input_offset_of(std::string_view input, std::size_t repaired_offset) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < input.size() && out < repaired_offset) {
    const int n = text::sequence_length_at(input, in);
    if (n > 0) {
      in += static_cast<std::size_t>(n);
      out += static_cast<std::size_t>(n);
    } else {
      in += static_cast<std::size_t>(-n);
      out += 3;  // U+FFFD
    }
  }
  return in;
}

std::string byte_list(std::string_view bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  s += "]";
  return s;
}

// Text handed to the plain, search-query and citation paths after the UTF-8 guard and the
// trimming rules. The prepared text is source[begin, end), where the source is the input or,
// when the input was not valid UTF-8, its repaired copy.
struct PreparedText {
  bool hold = false;  // wait for more bytes: no output, nothing consumed
  bool repaired = false;
  std::string repaired_text;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view source(std::string_view input) const {
    return repaired ? std::string_view(repaired_text) : input;
  }
  std::string_view text(std::string_view input) const {
    return source(input).substr(begin, end - begin);
  }
  // Input bytes dealt with once `offset` bytes of the prepared text are consumed.
  std::size_t consumed_through(std::string_view input, std::size_t offset) const {
    return repaired ? input_offset_of(input, begin + offset) : begin + offset;
  }
  // Input bytes dealt with when all of the prepared text is: all but the trailing whitespace
  // held back, which is the same bytes in the input and in a repaired copy, and a cut
  // character held after it.
  std::size_t consumed_all(std::string_view input) const {
    return input.size() - held_tail - (source(input).size() - end);
  }
  // The trailing whitespace held back when nothing else is.
  std::size_t trailing_space(std::string_view input) const {
    return held_tail == 0 ? source(input).size() - end : 0;
  }
  // Bytes of a character cut by the end of an input that had to be repaired: they are left
  // out of the repaired copy and wait for the rest of their character, so that the copy of
  // the text before them is the same on every call.
  std::size_t held_tail = 0;
};

// `origin`: the stream offset of input[0] when the input is the stream's own bytes from there
// on, NOT_STREAM_BYTES otherwise. `block_ends`: no later text will join this one (a finishing call, or the text before a
// special token), so a character cut at its end can no longer be completed. The first
// `known_space` bytes of the input are whitespace that right trimming held back on the last
// call: valid UTF-8 that ends on a character boundary, so neither the check nor the trim has
// to walk them again, and a long run of whitespace costs time linear in its length.
PreparedText prepare_text(FilterState& f, std::string_view input, bool block_ends, std::size_t origin,
                          std::size_t known_space) {
  PreparedText p;
  known_space = std::min(known_space, input.size());
  // The UTF-8 check resumes where the last one over the same stream bytes stopped, so that text
  // held from call to call (an open citation) is checked once.
  std::size_t known_valid = known_space;
  Utf8Checked& checked = f.utf8_checked;
  if (origin != NOT_STREAM_BYTES && checked.from <= origin && origin <= checked.to) {
    const std::size_t k = checked.to - origin;
    if (k <= input.size() && (k == 0 || !text::is_continuation_byte(input[0]))) known_valid = std::max(known_valid, k);
  }
  const std::size_t valid = known_valid + text::valid_utf8_prefix(input.substr(known_valid));
  if (origin != NOT_STREAM_BYTES) checked = {origin, origin + valid};
  if (valid != input.size()) {
    // A short invalid text is most likely a character cut by the end of a piece. A longer
    // text that only ends in a cut character waits as well while the rest of that character
    // may still come.
    if (input.size() < 4 || (!block_ends && ends_with_cut_char(input, valid))) {
      p.hold = true;
      return p;
    }
    if (log::enabled()) log::warn(LOG_TARGET, "emitting invalid utf8: " + byte_list(input));
    p.repaired = true;
    p.held_tail = block_ends ? 0 : cut_tail_length(input);
    p.repaired_text = text::decode_lossy(input.substr(0, input.size() - p.held_tail));
  }
  const std::string_view src = p.source(input);
  p.end = src.size();
  if (f.right_trim_on) {
    if (known_space > 0 && !p.repaired) {
      const std::size_t kept = text::trim_end(src.substr(known_space)).size();
      p.end = kept == 0 ? 0 : known_space + kept;
    } else {
      p.end = text::trim_end(src).size();
    }
  }
  if (f.left_trim_armed) {
    const std::string_view rest = text::trim_start(src.substr(0, p.end));
    p.begin = p.end - rest.size();
    if (!rest.empty()) f.left_trim_armed = false;
  }
  return p;
}

// The plain-text handler (PlainText, and Answer when it is streamed).
HandlerResult process_text(FilterState& f, std::string_view input, bool block_ends, std::size_t origin,
                           std::size_t known_space, OutputSink& out) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, origin, known_space);
  if (p.hold) return r;
  const std::string_view t = p.text(input);
  if (!t.empty()) out.add_text(t, false);
  r.consumed = p.consumed_all(input);
  r.trailing_space = p.trailing_space(input);
  return r;
}

HandlerResult search_query_path(FilterState& f, std::string_view input, bool block_ends, std::size_t origin,
                                std::size_t known_space, OutputSink& out) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, origin, known_space);
  if (p.hold) return r;
  const std::string_view t = p.text(input);
  if (!t.empty()) {
    FilterOutput o;
    o.search_query_delta = SearchQueryDelta{f.search_query_index, std::string(t)};
    out.add(std::move(o));
    f.search_query_has_content = true;
  }
  r.consumed = p.consumed_all(input);
  r.trailing_space = p.trailing_space(input);
  return r;
}

HandlerResult citation_path(FilterState& f, FilterMode mode, std::string_view input, bool block_ends,
                            std::size_t origin, std::size_t known_space, OutputSink& out) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, origin, known_space);
  if (p.hold) return r;
  const std::string_view prepared = p.text(input);
  // A repaired copy is not the stream's bytes: its tags are searched for from its start.
  const std::size_t text_origin = p.repaired || origin == NOT_STREAM_BYTES ? NOT_STREAM_BYTES : origin + p.begin;
  CitationResult parsed = parse_citations(f.citations, f.settings.citations, prepared, mode, text_origin);
  r.consumed = p.consumed_through(input, parsed.consumed);
  r.trailing_space = p.trailing_space(input);

  const bool reasoning = mode == FilterMode::Reasoning;
  if (reasoning && !f.settings.tool_calls.stream) return r;
  // When the block ends, what the citation parser still holds (an unfinished tag or
  // citation, past the bytes an open citation already streamed) can never complete: it goes
  // out as plain text of the block rather than being lost.
  std::string_view held;
  if (block_ends) {
    const std::size_t from = parsed.consumed + f.citations.pending_citation.value_or(0);
    if (from < prepared.size()) held = prepared.substr(from);
  }
  if (!parsed.citations.empty()) {
    FilterOutput o;
    o.text = std::move(parsed.text);
    o.text.append(held);
    o.citations = std::move(parsed.citations);
    o.is_reasoning = reasoning;
    out.add(std::move(o));
  } else {
    out.add_text(parsed.text, reasoning);
    out.add_text(held, reasoning);
  }
  return r;
}

// The earliest special token or stop string in text[from..]. Of entries found at the same
// position the longest wins, then the smaller in byte order, so the outcome never depends on
// the map's iteration order. One pass over the text looks only at bytes that can start a key.
struct TokenSearch {
  bool full = false;     // a key was found
  bool partial = false;  // no key found, but the text ends with a proper prefix of one
  std::size_t position = 0;
  std::size_t entry = 0;  // index into token_index
  // Earliest position that holds a key or a prefix of one that more text may complete;
  // everything before it can never start a match.
  std::size_t open_from = 0;
};

TokenSearch search_tokens(const FilterState& f, std::string_view text, std::size_t from) {
  TokenSearch s;
  s.open_from = text.size();
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!f.settings.token_start_bytes[b]) continue;
    const std::string_view rest = text.substr(i);
    // Every key here has the same second byte: any other one begins none of them.
    const std::int16_t second = f.settings.token_second_byte[b];
    if (second >= 0 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) != second) continue;
    for (std::uint32_t k = f.settings.token_index_start[b]; k < f.settings.token_index_start[b + 1]; ++k) {
      const std::string& key = f.settings.token_index[k].first;
      // Keys that share a first byte mostly differ in the second: checked before comparing.
      if (key.size() > 1 && rest.size() > 1 && key[1] != rest[1]) continue;
      if (key.size() <= rest.size()) {
        if (rest.compare(0, key.size(), key) == 0) {
          s.full = true;
          s.position = i;
          s.entry = k;
          s.open_from = std::min(s.open_from, i);
          return s;
        }
      } else if (key.compare(0, rest.size(), rest) == 0) {
        s.open_from = std::min(s.open_from, i);
        if (!text::is_continuation_byte(key[rest.size()])) s.partial = true;
      }
    }
  }
  return s;
}

// The handlers of handle_token; `block_ends` is also true for the text before a special token.
// `known_space`: see prepare_text.
HandlerResult dispatch(FilterState& f, FilterMode m, std::string_view text, bool block_ends, OutputSink& out,
                       std::size_t origin, std::size_t known_space = 0) {
  switch (m) {
    case FilterMode::PlainText:
      return process_text(f, text, block_ends, origin, known_space, out);
    case FilterMode::Ignore:
      return {};  // held until a special token discards it
    case FilterMode::ToolAction: {
      // What the parser leaves comes back at the front of the next call's text only on the
      // text path, and only while no token can cut whitespace away first.
      const bool comes_back = text.data() == f.buffer.data() && text.size() == f.buffer.size() &&
                              !f.settings.whitespace_may_start_token;
      return {parse_actions(f.tool_calls, f.settings.tool_calls, text, comes_back, out), 0};
    }
    case FilterMode::Reasoning:
    case FilterMode::GroundedAnswer:
      return citation_path(f, m, text, block_ends, origin, known_space, out);
    case FilterMode::Answer:
      if (f.settings.stream_non_grounded_answer) return process_text(f, text, block_ends, origin, known_space, out);
      // Dropped, but never half a character: its other bytes would begin the next text.
      return {block_ends ? text.size() : text.size() - cut_tail_length(text), 0};
    case FilterMode::SearchQuery:
      return search_query_path(f, text, block_ends, origin, known_space, out);
    case FilterMode::InclusiveStop:
    case FilterMode::ExclusiveStop:
      log::error(LOG_TARGET, "in stop mode but we should have already stopped");
      return {};
    case FilterMode::NextSearchQuery:
      return {};
  }
  return {};
}

// Entry actions of a token of mode `k`, after the text before it has been handled.
void enter_mode(FilterState& f, FilterMode k) {
  f.citations.pending_citation.reset();
  switch (k) {
    case FilterMode::Reasoning:
      f.left_trim_armed = true;
      f.right_trim_on = true;  // for the rest of the stream, whatever the options said
      f.citations.citation_char_offset = 0;
      break;
    case FilterMode::GroundedAnswer:
      f.citations.citation_char_offset = 0;
      if (f.settings.stream_non_grounded_answer) f.left_trim_armed = true;
      break;
    case FilterMode::Answer:
    case FilterMode::SearchQuery:
      f.left_trim_armed = true;
      break;
    case FilterMode::NextSearchQuery:
      f.left_trim_armed = true;
      // Consecutive separators never make an empty query.
      if (f.search_query_has_content) {
        ++f.search_query_index;
        f.search_query_has_content = false;
      }
      break;
    default:
      break;
  }
  f.mode = k == FilterMode::NextSearchQuery ? FilterMode::SearchQuery : k;
}

void clear_buffer(FilterState& f) {
  f.buffer.clear();
  f.token_scan_from = 0;
  f.held_space = 0;
}

// A stop string at byte `position` of the buffer: emit what is held before it (inclusive
// stops: through it) and end the stream. Bytes a streamed citation already emitted are not
// emitted again.
void stop_at(FilterState& f, OutputSink& out, std::size_t position, std::size_t token_length, bool inclusive) {
  const std::size_t from = f.citations.pending_citation.value_or(0);
  const std::string_view buf = f.buffer;
  // Bytes that are not UTF-8 are replaced, as everywhere else text is emitted.
  std::string repaired;
  const auto valid_text = [&repaired](std::string_view t) {
    if (text::is_valid_utf8(t)) return t;
    if (log::enabled()) log::warn(LOG_TARGET, "emitting invalid utf8: " + byte_list(t));
    repaired = text::decode_lossy(t);
    return std::string_view(repaired);
  };
  if (inclusive) {
    const std::size_t end = position + token_length;
    if (end > from) out.add_text(valid_text(buf.substr(from, end - from)), false);
  } else if (position > 0 && position > from) {
    std::string_view t = valid_text(buf.substr(from, position - from));
    if (f.right_trim_on) t = text::trim_end(t);
    if (f.left_trim_armed) t = text::trim_start(t);
    out.add_text(t, false);
  }
  f.stopped = true;
  clear_buffer(f);
}

// The step shared by the finishing calls: the whole buffer goes to the current mode one last
// time, without another token search.
void final_step(FilterState& f, OutputSink& out) {
  f.stopped = true;
  if (f.buffer.empty() || f.mode == FilterMode::InclusiveStop || f.mode == FilterMode::ExclusiveStop) return;
  const std::size_t origin = origin_of_buffer(f);
  const std::string held = std::move(f.buffer);
  clear_buffer(f);
  dispatch(f, f.mode, held, true, out, origin);
}

// Counts one call of the text path; true when the chunk size says to keep the text for now.
// chunk_size counts feeding calls; 0 and 1 both hand the text over on every call.
bool holds_for_chunking(FilterState& f) {
  ++f.chunk_counter;
  return f.settings.chunk_size >= 2 && f.chunk_counter < f.settings.chunk_size;
}

// A piece of an action block that holds no byte that can begin a special token or stop string,
// when nothing is held or what is held was searched for tokens already: the tool-call parser
// takes the held text and the piece as they are, and what it leaves becomes the buffer, as the
// text path would leave it.
bool feed_action_piece(FilterState& f, std::string_view text, OutputSink& out) {
  if (f.mode != FilterMode::ToolAction || f.settings.chunk_size >= 2 || text.empty() ||
      (!f.buffer.empty() && f.token_scan_from != f.buffer.size())) {
    return false;
  }
  for (const char c : text) {
    if (f.settings.token_start_bytes[static_cast<unsigned char>(c)]) return false;
  }
  // The rest comes back at the front of the next call's text, as on the text path.
  const bool comes_back = !f.settings.whitespace_may_start_token;
  f.bytes_fed += text.size();
  if (f.buffer.empty()) {
    const std::size_t consumed = parse_actions(f.tool_calls, f.settings.tool_calls, text, comes_back, out);
    f.buffer.assign(text.substr(std::min(consumed, text.size())));
  } else {
    f.buffer.append(text);
    const std::size_t consumed = parse_actions(f.tool_calls, f.settings.tool_calls, f.buffer, comes_back, out);
    f.buffer.erase(0, std::min(consumed, f.buffer.size()));
  }
  f.token_scan_from = f.buffer.size();
  f.held_space = 0;
  f.chunk_counter = 0;
  return true;
}

}  // namespace

FilterState& state_of(FilterImpl& filter) { return *filter.state_; }
const FilterState& state_of(const FilterImpl& filter) { return *filter.state_; }

HandlerResult handle_token(FilterState& f, FilterMode mode, std::string_view text, bool is_final, OutputSink& out) {
  return dispatch(f, mode, text, is_final, out, NOT_STREAM_BYTES);
}

FilterImpl::FilterImpl() : state_(std::make_unique<FilterState>()) {}
FilterImpl::FilterImpl(FilterImpl&&) noexcept = default;
FilterImpl& FilterImpl::operator=(FilterImpl&&) noexcept = default;
FilterImpl::~FilterImpl() = default;

FilterImpl new_filter(FilterOptions options) {
  FilterImpl filter;
  FilterState& f = *filter.state_;
  FilterSettings& settings = f.settings;
  settings.chunk_size = options.chunk_size;
  settings.stream_non_grounded_answer = options.stream_non_grounded_answer;
  settings.citations = {options.compact_citation_tags, options.stream_non_grounded_answer};
  settings.tool_calls = {options.tool_call_id_first, options.stream_tool_actions, options.stream_processed_params};
  f.mode = options.initial_mode;
  f.left_trim_armed = options.left_trimmed;
  f.right_trim_on = options.right_trimmed;

  // Tokens and stop strings share one map, so a stop string equal to a token turns it into a
  // stop, and a string in both stop lists ends as an exclusive stop. An empty stop string is
  // kept as a key but never searched for: it would match everywhere without progress.
  auto insert = [&settings](std::string key, FilterMode m) {
    if (!key.empty()) settings.token_start_bytes[static_cast<unsigned char>(key[0])] = true;
    settings.special_tokens.insert_or_assign(std::move(key), m);
  };
  for (auto& [key, m] : options.special_tokens) insert(key, m);
  for (std::string& s : options.inclusive_stops) insert(std::move(s), FilterMode::InclusiveStop);
  for (std::string& s : options.exclusive_stops) insert(std::move(s), FilterMode::ExclusiveStop);

  auto& index = settings.token_index;
  for (const auto& [key, m] : settings.special_tokens) {
    if (!key.empty()) index.emplace_back(key, m);
  }
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) {
    const auto ba = static_cast<unsigned char>(a.first[0]);
    const auto bb = static_cast<unsigned char>(b.first[0]);
    if (ba != bb) return ba < bb;
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  auto& start = settings.token_index_start;
  for (const auto& entry : index) ++start[static_cast<unsigned char>(entry.first[0]) + 1];
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  for (unsigned b = 0; b < 256; ++b) {
    std::int16_t second = -1;
    for (std::uint32_t k = start[b]; k < start[b + 1]; ++k) {
      const std::string& key = index[k].first;
      const std::int16_t this_second = key.size() > 1 ? static_cast<unsigned char>(key[1]) : -2;
      if (k == start[b]) {
        second = this_second;
      } else if (this_second != second) {
        second = -2;
      }
    }
    settings.token_second_byte[b] = second < 0 ? std::int16_t{-1} : second;
    const bool may_be_space = b == ' ' || (b >= '\t' && b <= '\r') || b >= 0x80;
    if (may_be_space && settings.token_start_bytes[b]) settings.whitespace_may_start_token = true;
  }
  return filter;
}

bool FilterImpl::stopped() const { return state_->stopped; }

FilterAggregatedResult FilterImpl::write_text(std::string_view text) {
  FilterAggregatedResult result;
  ResultWriter writer(result);
  write_text(text, writer);
  return result;
}

void FilterImpl::write_text(std::string_view text, OutputSink& out) {
  FilterState& f = *state_;
  if (f.stopped) return;
  if (feed_action_piece(f, text, out)) return;
  f.buffer.append(text);
  f.bytes_fed += text.size();
  // The text path runs at most once per call: an answer prefix read as text takes it early.
  bool text_path_taken = false;

  for (;;) {
    // Bytes before token_scan_from were found to start no key by an earlier pass; the
    // first-byte table keeps the pass to a lookup per byte when no key can start.
    const TokenSearch s = search_tokens(f, f.buffer, f.token_scan_from);
    if (!s.full) {
      f.token_scan_from = s.open_from;
      if (s.partial) return;  // a token may be arriving: hold everything
      break;
    }
    const std::size_t p = s.position;
    const std::size_t token_length = f.settings.token_index[s.entry].first.size();
    const FilterMode k = f.settings.token_index[s.entry].second;

    // Inside an answer the answer prefix is ordinary text: the text through it takes the text
    // path, then the search goes on after it.
    if ((f.mode == FilterMode::Answer || f.mode == FilterMode::GroundedAnswer) && k == FilterMode::Answer) {
      if (!text_path_taken) {
        if (holds_for_chunking(f)) {
          f.token_scan_from = s.open_from;
          return;
        }
        text_path_taken = true;
      }
      const std::size_t end = p + token_length;
      const HandlerResult r =
          dispatch(f, f.mode, std::string_view(f.buffer).substr(0, end), false, out, origin_of_buffer(f),
                   std::exchange(f.held_space, 0));
      const std::size_t consumed = std::min(r.consumed, end);
      f.buffer.erase(0, consumed);
      f.token_scan_from = end - consumed;
      f.chunk_counter = 0;
      continue;
    }
    if (k == FilterMode::InclusiveStop || k == FilterMode::ExclusiveStop) {
      stop_at(f, out, p, token_length, k == FilterMode::InclusiveStop);
      return;
    }
    // The block before the token ends here: its handler emits what it can and the rest is
    // dropped.
    if (p > 0) dispatch(f, f.mode, std::string_view(f.buffer).substr(0, p), true, out, origin_of_buffer(f));
    enter_mode(f, k);
    f.buffer.erase(0, p + token_length);
    f.token_scan_from = 0;
    f.held_space = 0;
  }

  // Text path.
  if (f.buffer.empty()) {
    f.token_scan_from = 0;
    return;
  }
  if (!text_path_taken && holds_for_chunking(f)) return;
  const HandlerResult r = dispatch(f, f.mode, f.buffer, false, out, origin_of_buffer(f), std::exchange(f.held_space, 0));
  const std::size_t consumed = std::min(r.consumed, f.buffer.size());
  f.buffer.erase(0, consumed);
  // What is left is exactly the trailing whitespace the trim held back: the next call need
  // not look at it again.
  if (!f.buffer.empty() && f.buffer.size() == r.trailing_space) f.held_space = f.buffer.size();
  f.token_scan_from = f.token_scan_from > consumed ? f.token_scan_from - consumed : 0;
  f.chunk_counter = 0;
}

FilterAggregatedResult FilterImpl::flush_partials() {
  FilterAggregatedResult result;
  ResultWriter writer(result);
  final_step(*state_, writer);
  return result;
}

FilterAggregatedResult FilterImpl::process_full(const std::vector<std::string>& strings) {
  // Emissions are merged as they come rather than collected first: the result is the same.
  FilterAggregatedResult result;
  ResultWriter writer(result);
  for (const std::string& s : strings) write_text(s, writer);
  final_step(*state_, writer);
  return result;
}

FilterAggregatedResult FilterImpl::process_full_text(std::string_view text) {
  // The text is cut after each special token or stop string and fed piece by piece. The
  // search is the engine's token search (a tie at one position goes to the longest key, then
  // the smaller in byte order), one forward scan, so a text with many tokens costs time linear
  // in its length. A partial match or none feeds the whole rest.
  FilterState& f = *state_;
  FilterAggregatedResult result;
  ResultWriter writer(result);
  std::size_t pos = 0;
  while (pos < text.size() && !f.stopped) {
    const std::string_view rest = text.substr(pos);
    const TokenSearch s = search_tokens(f, rest, 0);
    if (!s.full) {
      write_text(rest, writer);
      break;
    }
    const std::size_t end = s.position + f.settings.token_index[s.entry].first.size();
    write_text(rest.substr(0, end), writer);
    pos += end;
  }
  final_step(f, writer);
  return result;
}

}  // namespace tarvik::parsing
