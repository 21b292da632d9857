// The stream engine: feeding and mode switching, the plain, answer, ignore, search-query and
// citation paths, the finishing calls, and find_partial.
#include "parsing/filter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"
#include "text/utf8.h"

namespace tarvik::parsing {
namespace {

constexpr std::string_view LOG_TARGET = "vantor_tarvik::parsing::filter";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
    if (is_continuation(bytes[at])) continue;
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

FilterOutput plain_output(std::string_view text) {
  FilterOutput o;
  o.text = std::string(text);
  return o;
}

void append_outputs(std::vector<FilterOutput>& to, std::vector<FilterOutput>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  for (FilterOutput& o : from) to.push_back(std::move(o));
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

// `block_ends`: no later text will join this one (a finishing call, or the text before a
// special token), so a character cut at its end can no longer be completed. The first
// `known_space` bytes of the input are whitespace that right trimming held back on the last
// call: valid UTF-8 that ends on a character boundary, so neither the check nor the trim has
// to walk them again, and a long run of whitespace costs time linear in its length.
PreparedText prepare_text(FilterImpl& f, std::string_view input, bool block_ends,
                          std::size_t known_space) {
  PreparedText p;
  known_space = std::min(known_space, input.size());
  const std::size_t valid = known_space + text::valid_utf8_prefix(input.substr(known_space));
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
  if (f.right_trimmed) {
    if (known_space > 0 && !p.repaired) {
      const std::size_t kept = text::trim_end(src.substr(known_space)).size();
      p.end = kept == 0 ? 0 : known_space + kept;
    } else {
      p.end = text::trim_end(src).size();
    }
  }
  if (f.left_trim) {
    const std::string_view rest = text::trim_start(src.substr(0, p.end));
    p.begin = p.end - rest.size();
    if (!rest.empty()) f.left_trim = false;
  }
  return p;
}

HandlerResult plain_path(FilterImpl& f, std::string_view input, bool block_ends,
                         std::size_t known_space) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, known_space);
  if (p.hold) return r;
  const std::string_view t = p.text(input);
  if (!t.empty()) r.outputs.push_back(plain_output(t));
  r.consumed = p.consumed_all(input);
  r.trailing_space = p.trailing_space(input);
  return r;
}

HandlerResult search_query_path(FilterImpl& f, std::string_view input, bool block_ends,
                                std::size_t known_space) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, known_space);
  if (p.hold) return r;
  const std::string_view t = p.text(input);
  if (!t.empty()) {
    FilterOutput o;
    o.search_query_delta = SearchQueryDelta{f.search_query_index, std::string(t)};
    r.outputs.push_back(std::move(o));
    f.search_query_has_content = true;
  }
  r.consumed = p.consumed_all(input);
  r.trailing_space = p.trailing_space(input);
  return r;
}

HandlerResult citation_path(FilterImpl& f, FilterMode mode, std::string_view input, bool block_ends,
                            std::size_t known_space) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, known_space);
  if (p.hold) return r;
  const std::string_view prepared = p.text(input);
  FilterImpl::CitationResult parsed = f.parse_citations(prepared, mode);
  r.consumed = p.consumed_through(input, parsed.consumed);
  r.trailing_space = p.trailing_space(input);

  if (mode == FilterMode::Reasoning && !f.stream_tool_actions) return r;
  // When the block ends, what the citation parser still holds (an unfinished tag or
  // citation, past the bytes an open citation already streamed) can never complete: it goes
  // out as plain text of the block rather than being lost.
  std::string_view held;
  if (block_ends) {
    const std::size_t from = parsed.consumed + f.pending_citation.value_or(0);
    if (from < prepared.size()) held = prepared.substr(from);
  }
  if (parsed.output && (!parsed.output->text.empty() || !parsed.output->citations.empty())) {
    r.outputs.push_back(std::move(*parsed.output));
    r.outputs.back().text.append(held);
  } else if (!held.empty()) {
    r.outputs.push_back(plain_output(held));
  } else {
    return r;
  }
  r.outputs.back().is_reasoning = mode == FilterMode::Reasoning;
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

TokenSearch search_tokens(const FilterImpl& f, std::string_view text, std::size_t from) {
  TokenSearch s;
  s.open_from = text.size();
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!f.token_start_bytes[b]) continue;
    const std::string_view rest = text.substr(i);
    for (std::uint32_t k = f.token_index_start[b]; k < f.token_index_start[b + 1]; ++k) {
      const std::string& key = f.token_index[k].first;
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
        if (!is_continuation(key[rest.size()])) s.partial = true;
      }
    }
  }
  return s;
}

// The handlers of handle_token; `block_ends` is also true for the text before a special token.
// `known_space`: see prepare_text.
HandlerResult dispatch(FilterImpl& f, FilterMode m, std::string_view text, bool block_ends,
                       std::size_t known_space = 0) {
  switch (m) {
    case FilterMode::PlainText:
      return plain_path(f, text, block_ends, known_space);
    case FilterMode::Ignore:
      return {};  // held until a special token discards it
    case FilterMode::ToolAction:
      return f.parse_actions(text);
    case FilterMode::Reasoning:
    case FilterMode::GroundedAnswer:
      return citation_path(f, m, text, block_ends, known_space);
    case FilterMode::Answer:
      if (f.stream_non_grounded_answer) return plain_path(f, text, block_ends, known_space);
      // Dropped, but never half a character: its other bytes would begin the next text.
      return {{}, block_ends ? text.size() : text.size() - cut_tail_length(text)};
    case FilterMode::SearchQuery:
      return search_query_path(f, text, block_ends, known_space);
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
void enter_mode(FilterImpl& f, FilterMode k) {
  f.pending_citation.reset();
  switch (k) {
    case FilterMode::Reasoning:
      f.left_trim = true;
      f.right_trimmed = true;  // for the rest of the stream, whatever the options said
      f.citation_char_offset = 0;
      break;
    case FilterMode::GroundedAnswer:
      f.citation_char_offset = 0;
      if (f.stream_non_grounded_answer) f.left_trim = true;
      break;
    case FilterMode::Answer:
    case FilterMode::SearchQuery:
      f.left_trim = true;
      break;
    case FilterMode::NextSearchQuery:
      f.left_trim = true;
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

// A stop string at byte `position` of the buffer: emit what is held before it (inclusive
// stops: through it) and end the stream. Bytes a streamed citation already emitted are not
// emitted again.
void stop_at(FilterImpl& f, std::vector<FilterOutput>& outputs, std::size_t position,
             std::size_t token_length, bool inclusive) {
  const std::size_t from = f.pending_citation.value_or(0);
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
    if (end > from) outputs.push_back(plain_output(valid_text(buf.substr(from, end - from))));
  } else if (position > 0 && position > from) {
    std::string_view t = valid_text(buf.substr(from, position - from));
    if (f.right_trimmed) t = text::trim_end(t);
    if (f.left_trim) t = text::trim_start(t);
    if (!t.empty()) outputs.push_back(plain_output(t));
  }
  f.stopped = true;
  f.buffer.clear();
  f.token_scan_from = 0;
  f.held_space = 0;
}

// The step shared by the finishing calls: the whole buffer goes to the current mode one last
// time, without another token search.
std::vector<FilterOutput> final_step(FilterImpl& f) {
  f.stopped = true;
  if (f.buffer.empty() || f.mode == FilterMode::InclusiveStop || f.mode == FilterMode::ExclusiveStop) {
    return {};
  }
  const std::string held = std::move(f.buffer);
  f.buffer.clear();
  f.token_scan_from = 0;
  f.held_space = 0;
  return f.handle_token(f.mode, held, true).outputs;
}

// Counts one call of the text path; true when the chunk size says to keep the text for now.
// chunk_size counts feeding calls; 0 and 1 both hand the text over on every call.
bool holds_for_chunking(FilterImpl& f) {
  ++f.chunk_counter;
  return f.chunk_size >= 2 && f.chunk_counter < f.chunk_size;
}

}  // namespace

FilterImpl new_filter(FilterOptions options) {
  FilterImpl f;
  f.apply_options(std::move(options));
  return f;
}

void FilterImpl::apply_options(FilterOptions options) {
  chunk_size = options.chunk_size;
  mode = options.initial_mode;
  if (options.left_trimmed) left_trim = true;
  right_trimmed = options.right_trimmed;
  stream_non_grounded_answer = options.stream_non_grounded_answer;
  stream_tool_actions = options.stream_tool_actions;
  stream_processed_params = options.stream_processed_params;
  tool_call_id_first = options.tool_call_id_first;
  compact_citation_tags = options.compact_citation_tags;

  // Tokens and stop strings share one map, so a stop string equal to a token turns it into a
  // stop, and a string in both stop lists ends as an exclusive stop. An empty stop string is
  // kept as a key but never searched for: it would match everywhere without progress.
  auto insert = [this](std::string key, FilterMode m) {
    if (!key.empty()) token_start_bytes[static_cast<unsigned char>(key[0])] = true;
    special_tokens.insert_or_assign(std::move(key), m);
  };
  for (const auto& [key, m] : options.special_tokens) insert(key, m);
  for (std::string& s : options.inclusive_stops) insert(std::move(s), FilterMode::InclusiveStop);
  for (std::string& s : options.exclusive_stops) insert(std::move(s), FilterMode::ExclusiveStop);

  token_index.clear();
  for (const auto& [key, m] : special_tokens) {
    if (!key.empty()) token_index.emplace_back(key, m);
  }
  std::sort(token_index.begin(), token_index.end(), [](const auto& a, const auto& b) {
    const auto ba = static_cast<unsigned char>(a.first[0]);
    const auto bb = static_cast<unsigned char>(b.first[0]);
    if (ba != bb) return ba < bb;
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  token_index_start.fill(0);
  for (const auto& entry : token_index) ++token_index_start[static_cast<unsigned char>(entry.first[0]) + 1];
  for (std::size_t i = 1; i < token_index_start.size(); ++i) token_index_start[i] += token_index_start[i - 1];
  token_scan_from = 0;
}

std::vector<FilterOutput> FilterImpl::write_text(std::string_view text) {
  if (stopped) return {};
  buffer.append(text);
  std::vector<FilterOutput> outputs;
  // The text path runs at most once per call: an answer prefix read as text takes it early.
  bool text_path_taken = false;

  for (;;) {
    // Bytes before token_scan_from were found to start no key by an earlier pass; the
    // first-byte table keeps the pass to a lookup per byte when no key can start.
    const TokenSearch s = search_tokens(*this, buffer, token_scan_from);
    if (!s.full) {
      token_scan_from = s.open_from;
      if (s.partial) return outputs;  // a token may be arriving: hold everything
      break;
    }
    const std::size_t p = s.position;
    const std::size_t token_length = token_index[s.entry].first.size();
    const FilterMode k = token_index[s.entry].second;

    // Inside an answer the answer prefix is ordinary text: the text through it takes the text
    // path, then the search goes on after it.
    if ((mode == FilterMode::Answer || mode == FilterMode::GroundedAnswer) && k == FilterMode::Answer) {
      if (!text_path_taken) {
        if (holds_for_chunking(*this)) {
          token_scan_from = s.open_from;
          return outputs;
        }
        text_path_taken = true;
      }
      const std::size_t end = p + token_length;
      HandlerResult r = dispatch(*this, mode, std::string_view(buffer).substr(0, end), false,
                                 std::exchange(held_space, 0));
      append_outputs(outputs, std::move(r.outputs));
      const std::size_t consumed = std::min(r.consumed, end);
      buffer.erase(0, consumed);
      token_scan_from = end - consumed;
      chunk_counter = 0;
      continue;
    }
    if (k == FilterMode::InclusiveStop || k == FilterMode::ExclusiveStop) {
      stop_at(*this, outputs, p, token_length, k == FilterMode::InclusiveStop);
      return outputs;
    }
    // The block before the token ends here: its handler emits what it can and the rest is
    // dropped.
    if (p > 0) {
      append_outputs(outputs, dispatch(*this, mode, std::string_view(buffer).substr(0, p), true).outputs);
    }
    enter_mode(*this, k);
    buffer.erase(0, p + token_length);
    token_scan_from = 0;
    held_space = 0;
  }

  // Text path.
  if (buffer.empty()) {
    token_scan_from = 0;
    return outputs;
  }
  if (!text_path_taken && holds_for_chunking(*this)) return outputs;
  HandlerResult r = dispatch(*this, mode, buffer, false, std::exchange(held_space, 0));
  append_outputs(outputs, std::move(r.outputs));
  const std::size_t consumed = std::min(r.consumed, buffer.size());
  buffer.erase(0, consumed);
  // What is left is exactly the trailing whitespace the trim held back: the next call need
  // not look at it again.
  if (!buffer.empty() && buffer.size() == r.trailing_space) held_space = buffer.size();
  token_scan_from = token_scan_from > consumed ? token_scan_from - consumed : 0;
  chunk_counter = 0;
  return outputs;
}

HandlerResult FilterImpl::handle_token(FilterMode m, std::string_view text, bool is_final) {
  return dispatch(*this, m, text, is_final);
}

HandlerResult FilterImpl::process_text(std::string_view text) { return plain_path(*this, text, false, 0); }

FilterAggregatedResult FilterImpl::flush_partials() { return aggregate(final_step(*this)); }

FilterAggregatedResult FilterImpl::process_full(const std::vector<std::string>& strings) {
  // Outputs are merged as they come rather than collected first: the result is the same.
  OutputMerger merger;
  auto add = [&merger](std::vector<FilterOutput>&& outputs) {
    for (FilterOutput& o : outputs) merger.add(std::move(o));
  };
  for (const std::string& s : strings) add(write_text(s));
  add(final_step(*this));
  return std::move(merger).finish();
}

FilterAggregatedResult FilterImpl::process_full_text(std::string_view text) {
  // The text is cut after each special token or stop string and fed piece by piece. The
  // search is find_partial over the map's keys ordered longest first, then by bytes (so a tie
  // at one position goes to the longest key), done as one forward scan so a text with many
  // tokens costs time linear in its length. A partial match or none feeds the whole rest.
  OutputMerger merger;
  auto add = [&merger](std::vector<FilterOutput>&& outputs) {
    for (FilterOutput& o : outputs) merger.add(std::move(o));
  };
  std::size_t pos = 0;
  while (pos < text.size() && !stopped) {
    const std::string_view rest = text.substr(pos);
    const TokenSearch s = search_tokens(*this, rest, 0);
    if (!s.full) {
      add(write_text(rest));
      break;
    }
    const std::size_t end = s.position + token_index[s.entry].first.size();
    add(write_text(rest.substr(0, end)));
    pos += end;
  }
  add(final_step(*this));
  return std::move(merger).finish();
}

PartialMatch find_partial(std::string_view text, std::span<const std::string_view> tokens) {
  PartialMatch result;
  const std::string_view* best = nullptr;
  std::size_t best_pos = 0;
  for (const std::string_view& token : tokens) {
    if (token.empty()) continue;
    const std::size_t pos = text.find(token);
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
  std::size_t partial = std::string_view::npos;
  for (const std::string_view& token : tokens) {
    if (token.empty()) continue;
    for (std::size_t len = std::min(token.size() - 1, text.size()); len >= 1; --len) {
      if (is_continuation(token[len])) continue;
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
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return find_partial(text, std::span<const std::string_view>(views));
}

}  // namespace tarvik::parsing
