// The stream engine: feeding and mode switching, the plain, answer, ignore, search-query and
// citation paths, and the finishing calls.
#include "tarvik/parsing/filter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tarvik/log/log.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

constexpr std::string_view LOG_TARGET = "vantor_tarvik::parsing::filter";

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
  // The repaired copy: the held text's own (`held_copy`) or one made for this call.
  std::string repaired_text;
  std::string_view held_copy;
  bool from_held_copy = false;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view source(std::string_view input) const {
    return !repaired ? input : from_held_copy ? held_copy : std::string_view(repaired_text);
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
PreparedText prepare_text(FilterState& f, std::string_view input, bool block_ends,
                          std::size_t known_space) {
  PreparedText p;
  known_space = std::min(known_space, input.size());
  // Held text is checked for UTF-8 once: what an earlier call found valid at the front of the
  // held text is not walked again, but for its last character, which the input may cut.
  const bool from_held_front = input.data() == f.held.text().data();
  std::size_t known_valid = from_held_front ? std::min(f.held.valid_utf8(), input.size()) : 0;
  if (known_valid > 0) {
    --known_valid;
    while (known_valid > 0 && text::is_continuation_byte(input[known_valid])) --known_valid;
  }
  const std::size_t checked = std::max(known_space, known_valid);
  const std::size_t valid = checked + text::valid_utf8_prefix(input.substr(checked));
  if (from_held_front && valid > f.held.valid_utf8()) f.held.set_valid_utf8(valid);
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
    const std::size_t n = input.size() - p.held_tail;
    // Held text that goes on being held is repaired once, in the held text's own copy.
    if (from_held_front && !block_ends && f.held.repair(n)) {
      p.from_held_copy = true;
      p.held_copy = f.held.repaired();
    } else {
      p.repaired_text = text::decode_lossy(input.substr(0, n));
    }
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

// The plain-text handler (PlainText, and Answer when it is streamed) and the search-query
// handler: the same preparation and consumption; the prepared text goes out as plain text or
// as a piece of the current search query.
HandlerResult prepared_text_path(FilterState& f, std::string_view input, bool block_ends, std::size_t known_space,
                                 bool search_query, OutputSink& out) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, known_space);
  if (p.hold) return r;
  const std::string_view t = p.text(input);
  if (!t.empty()) {
    if (search_query) {
      FilterOutput o;
      o.search_query_delta = SearchQueryDelta{f.search_query_index, std::string(t)};
      out.add(std::move(o));
      f.search_query_has_content = true;
    } else {
      out.add_text(t, false);
    }
  }
  r.consumed = p.consumed_all(input);
  r.trailing_space = p.trailing_space(input);
  return r;
}

HandlerResult process_text(FilterState& f, std::string_view input, bool block_ends, std::size_t known_space,
                           OutputSink& out) {
  return prepared_text_path(f, input, block_ends, known_space, false, out);
}

inline void emit_parsed(FilterState& f, FilterMode mode, CitationResult& parsed, std::string_view held,
                        OutputSink& out);

HandlerResult citation_path(FilterState& f, FilterMode mode, std::string_view input, bool block_ends,
                            std::size_t known_space, OutputSink& out) {
  HandlerResult r;
  const PreparedText p = prepare_text(f, input, block_ends, known_space);
  if (p.hold) return r;
  const std::string_view prepared = p.text(input);
  // The parser resumes its tag searches over the stream's own bytes (the held text's), or over
  // the held text's repaired copy, whose positions are its own; not over a text from elsewhere.
  std::size_t origin = CitationScan::NONE;
  if (p.from_held_copy) {
    origin = f.held.repaired_origin() + p.begin;
  } else if (input.data() == f.held.text().data() && !p.repaired) {
    origin = f.held.stream_offset() + p.begin;
  }
  CitationResult parsed = parse_citations(f.citations, f.settings.citations, prepared, mode, origin);
  r.consumed = p.consumed_through(input, parsed.consumed);
  r.trailing_space = p.trailing_space(input);

  // When the block ends, what the citation parser still holds (an unfinished tag or
  // citation, past the bytes an open citation already streamed) can never complete: it goes
  // out as plain text of the block rather than being lost.
  std::string_view held;
  if (block_ends) {
    const std::size_t from = parsed.consumed + f.citations.pending_citation.value_or(0);
    if (from < prepared.size()) held = prepared.substr(from);
  }
  emit_parsed(f, mode, parsed, held, out);
  return r;
}

// The result with citations, for emit_parsed: out of line, so that the common result, text
// alone, is emitted inline. The list the citations came in is kept for the next parse.
[[gnu::noinline]] void emit_with_citations(CitationState& state, CitationResult& parsed, std::string_view held,
                                           bool reasoning, OutputSink& out) {
  const std::string_view text = parsed.emitted.view();
  if (parsed.citations.size() == 1 && held.empty()) {
    out.add_citation(text, std::move(parsed.citations.front()), reasoning);
    keep_citation_list(state, parsed.citations);
  } else {
    FilterOutput o;
    o.text.reserve(text.size() + held.size());
    o.text.append(text).append(held);
    o.citations = std::move(parsed.citations);
    o.is_reasoning = reasoning;
    out.add(std::move(o));
  }
}

// What the citation path emits for the parser's result: its text (then `held`, the text the
// block ends with) and its citations, as reasoning in a Reasoning block, where it goes out
// only while reasoning is streamed.
inline void emit_parsed(FilterState& f, FilterMode mode, CitationResult& parsed, std::string_view held,
                        OutputSink& out) {
  const bool reasoning = mode == FilterMode::Reasoning;
  if (reasoning && !f.settings.tool_calls.stream) return;
  if (!parsed.citations.empty()) return emit_with_citations(f.citations, parsed, held, reasoning, out);
  const std::string_view text = parsed.emitted.view();
  if (!text.empty()) out.add_text(text, reasoning);
  if (!held.empty()) out.add_text(held, reasoning);
}

// The handlers of handle_token; `block_ends` is also true for the text before a special token.
// `known_space`: see prepare_text.
HandlerResult dispatch(FilterState& f, FilterMode m, std::string_view text, bool block_ends, OutputSink& out,
                       std::size_t known_space = 0) {
  switch (m) {
    case FilterMode::PlainText:
      return process_text(f, text, block_ends, known_space, out);
    case FilterMode::Ignore:
      return {};  // held until a special token discards it
    case FilterMode::ToolAction: {
      // What the parser leaves comes back at the front of the next call's text only on the
      // text path, and only while no token can cut whitespace away first.
      const std::string_view held = f.held.text();
      const bool comes_back = !block_ends && text.data() == held.data() && text.size() == held.size() &&
                              !f.settings.whitespace_may_start_token;
      return {parse_actions(f.tool_calls, f.settings.tool_calls, text, comes_back, out), 0};
    }
    case FilterMode::Reasoning:
    case FilterMode::GroundedAnswer:
      return citation_path(f, m, text, block_ends, known_space, out);
    case FilterMode::Answer:
      if (f.settings.stream_non_grounded_answer) return process_text(f, text, block_ends, known_space, out);
      // Dropped, but never half a character: its other bytes would begin the next text.
      return {block_ends ? text.size() : text.size() - cut_tail_length(text), 0};
    case FilterMode::SearchQuery:
      return prepared_text_path(f, text, block_ends, known_space, true, out);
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

// A stop string at byte `position` of the buffer: emit what is held before it (inclusive
// stops: through it) and end the stream. Bytes a streamed citation already emitted are not
// emitted again.
void stop_at(FilterState& f, OutputSink& out, std::size_t position, std::size_t token_length, bool inclusive) {
  const std::size_t from = f.citations.pending_citation.value_or(0);
  const std::string_view buf = f.held.text();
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
  f.held.clear();
}

// Counts one call of the text path; true when the chunk size says to keep the text for now.
// chunk_size counts feeding calls; 0 and 1 both hand the text over on every call.
bool holds_for_chunking(FilterState& f) { return f.held.hold_for_chunking(f.settings.chunk_size); }

// Hands the held text through each answer prefix that chunking held, in turn, as the calls
// that found them would have handed it had chunking not held it.
void hand_answer_prefixes(FilterState& f, OutputSink& out) {
  while (f.held.holds_answer_prefix()) {
    const std::size_t end = f.held.next_answer_prefix_end();
    f.held.take_answer_prefix();
    const HandlerResult r = dispatch(f, f.mode, f.held.text().substr(0, end), false, out, f.held.held_space());
    f.held.handed_over(std::min(r.consumed, end), 0);
  }
}

// Searches the held text for special tokens and stop strings and hands it to the handlers, as
// a feeding call does once its piece is appended. `finishing`: a finishing call takes over a
// key that waits after held answer prefixes, and nothing is held for chunking any more.
// `found`: a key that a search from the held text's scan found already, when a caller made
// that search (only while chunking holds nothing, so that the held text is as it searched it).
void feed_held(FilterState& f, OutputSink& out, bool finishing, const TokenMatch* found = nullptr) {
  // Chunking delays the handing over of text. Whether this call hands text over is decided
  // once, the first time text would go to a handler (an answer prefix read as text, held from
  // earlier calls or found now, or the text path), and the call counts once for the chunk
  // size. A call that holds the text reads on past the answer prefix only to note further
  // answer prefixes and the first other key: that key waits for the call that hands the text
  // over, which hands the text through each held prefix in turn and then deals with it, so the
  // text reaches the handlers in the same steps whatever the chunk size.
  enum class Chunking : std::uint8_t { Undecided, Hold, Hand };
  Chunking chunking = Chunking::Undecided;
  bool take_waiting_key = false;
  if (finishing) {
    chunking = Chunking::Hand;
    hand_answer_prefixes(f, out);
    take_waiting_key = f.held.has_waiting_key();
  } else if (f.held.holds_answer_prefix()) {
    chunking = holds_for_chunking(f) ? Chunking::Hold : Chunking::Hand;
    if (chunking == Chunking::Hold && f.held.has_waiting_key()) return;
    if (chunking == Chunking::Hand) {
      hand_answer_prefixes(f, out);
      take_waiting_key = f.held.has_waiting_key();
    }
  }
  // The search resumes where the last one stopped, so each held byte is read about once.
  TokenScan search_from = f.held.scan();

  for (;;) {
    TokenMatch s;
    if (take_waiting_key) {
      s.full = true;
      s.position = f.held.waiting_key_position();
      s.entry = f.held.waiting_key_entry();
      f.held.forget_waiting_key();
      take_waiting_key = false;
    } else if (found != nullptr) {
      s = *found;
      found = nullptr;
    } else {
      s = f.settings.tokens.search(f.held.text(), search_from);
    }
    if (!s.full) {
      f.held.set_scan(s.scan);
      if (s.partial) return;  // a key may be arriving: hold everything
      break;
    }
    const std::size_t p = s.position;
    const std::size_t token_length = f.settings.tokens.keys()[s.entry].length;
    const FilterMode k = f.settings.tokens.keys()[s.entry].mode;

    // Inside an answer the answer prefix is ordinary text: the text through it goes to the
    // handler (unless chunking holds it), then the search goes on after it.
    if ((f.mode == FilterMode::Answer || f.mode == FilterMode::GroundedAnswer) && k == FilterMode::Answer) {
      if (chunking == Chunking::Undecided) chunking = holds_for_chunking(f) ? Chunking::Hold : Chunking::Hand;
      const std::size_t end = p + token_length;
      if (chunking == Chunking::Hold) {
        f.held.note_answer_prefix(end);
        search_from = {end, 0, 0};
        continue;
      }
      const HandlerResult r = dispatch(f, f.mode, f.held.text().substr(0, end), false, out, f.held.held_space());
      const std::size_t consumed = std::min(r.consumed, end);
      f.held.handed_over(consumed, 0);
      search_from = {end - consumed, 0, 0};
      continue;
    }
    if (chunking == Chunking::Hold) {
      f.held.note_waiting_key(p, s.entry);
      return;
    }
    if (k == FilterMode::InclusiveStop || k == FilterMode::ExclusiveStop) {
      stop_at(f, out, p, token_length, k == FilterMode::InclusiveStop);
      return;
    }
    // The block before the token ends here: its handler emits what it can and the rest is
    // dropped.
    if (p > 0) dispatch(f, f.mode, f.held.text().substr(0, p), true, out);
    enter_mode(f, k);
    f.held.consume(p + token_length);
    f.held.end_block();
    search_from = {};
  }

  // Text path.
  if (f.held.empty() || chunking == Chunking::Hold) return;
  if (chunking == Chunking::Undecided && holds_for_chunking(f)) return;
  const HandlerResult r = dispatch(f, f.mode, f.held.text(), false, out, f.held.held_space());
  // When what is left is exactly the trailing whitespace the trim held back, the next call
  // need not look at it again.
  f.held.handed_over(r.consumed, r.trailing_space);
}

// The step shared by the finishing calls: the whole buffer goes to the current mode one last
// time, without another token search.
void final_step(FilterState& f, OutputSink& out) {
  f.stopped = true;
  if (f.held.empty() || f.mode == FilterMode::InclusiveStop || f.mode == FilterMode::ExclusiveStop) return;
  // A key found after answer prefixes that chunking held acts as a feeding call that hands
  // the text over would have made it act; the rest then ends the block as usual.
  if (f.held.has_waiting_key()) {
    feed_held(f, out, true);
    if (f.held.empty() || f.mode == FilterMode::InclusiveStop || f.mode == FilterMode::ExclusiveStop) return;
  }
  handle_token(f, f.mode, f.held.text(), true, out);
  f.held.clear();
}

// The classes of the bytes of `text` together (BYTE_* bits).
std::uint8_t byte_classes_of(const FilterSettings& settings, std::string_view text) {
  // Pieces are short: the classes of all bytes are gathered without a branch per byte.
  const std::uint8_t* const classes = settings.byte_class.data();
  std::uint8_t found = 0;
  for (const char c : text) found = static_cast<std::uint8_t>(found | classes[static_cast<unsigned char>(c)]);
  return found;
}

// A piece that can go straight out as text: nothing is held but whitespace the right trim
// kept back, no byte of the piece can begin a special token or stop string, and its mode's
// handler would emit it unchanged but for its own trailing whitespace: for the citation
// modes, no citation is open and the piece holds no '<', so the citation parser would pass it
// as plain text. This is the common case of a streamed answer or thinking block, and it costs
// one pass over the piece.
bool emit_plain_piece(FilterState& f, std::string_view text, std::uint8_t classes, OutputSink& out) {
  if (f.held.held_space() != f.held.size() || f.settings.chunk_size >= 2 || f.left_trim_armed || text.empty()) {
    return false;
  }
  bool citations = false;
  bool reasoning = false;
  switch (f.mode) {
    case FilterMode::PlainText:
      break;
    case FilterMode::Answer:
      if (!f.settings.stream_non_grounded_answer) return false;
      break;
    case FilterMode::Reasoning:
      if (!f.settings.tool_calls.stream) return false;
      reasoning = true;
      citations = true;
      break;
    case FilterMode::GroundedAnswer:
      citations = true;
      break;
    default:
      return false;
  }
  if (citations && f.citations.pending_citation) return false;
  if ((classes & (citations ? BYTE_STARTS_KEY | BYTE_NOT_ASCII | BYTE_LT : BYTE_STARTS_KEY | BYTE_NOT_ASCII)) != 0) {
    return false;
  }
  // ASCII only from here, so the piece is valid UTF-8 and ends on a character boundary.
  std::size_t end = text.size();
  if (f.right_trim_on) {
    while (end > 0 && text::is_ascii_whitespace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end == 0) return false;  // whitespace alone: held, as the text path holds it
  }
  if (!f.held.empty()) {  // whitespace the right trim held back, now followed by text
    if (citations) account_plain_text(f.citations, text::count_chars(f.held.text()));
    out.add_text(f.held.text(), reasoning);
  }
  if (citations) account_plain_text(f.citations, end);  // ASCII: its characters are its bytes
  out.add_text(text.substr(0, end), reasoning);
  // Handed over whole: what is left is the piece's trailing whitespace, held back.
  if (!f.held.empty()) f.held.consume(f.held.size());
  f.held.skip(end);
  if (end < text.size()) f.held.append(text.substr(end));
  f.held.handed_over(0, f.held.size());
  return true;
}

// A piece of an answer or reasoning block (the citation modes) when the text preparation would
// change nothing but the right trim of the piece's trailing whitespace: the held text is known
// valid UTF-8 (or is whitespace the trim kept back), the piece is ASCII and not whitespace
// alone, nothing is armed for the left trim. The token search reads the piece (only when a key
// may be in progress or a byte of the piece can begin one) and, when it finds no key, the
// citation parser gets the held text as the text path would hand it over, without the
// preparation. A key found goes the general way.
bool feed_citation_piece(FilterState& f, std::string_view text, std::uint8_t classes, OutputSink& out) {
  if (f.settings.chunk_size >= 2 || f.left_trim_armed || text.empty() ||
      (f.mode != FilterMode::GroundedAnswer && f.mode != FilterMode::Reasoning) ||
      (f.held.valid_utf8() != f.held.size() && f.held.held_space() != f.held.size())) {
    return false;
  }
  if ((classes & BYTE_NOT_ASCII) != 0) return false;
  std::size_t end = text.size();
  if (f.right_trim_on) {
    while (end > 0 && text::is_ascii_whitespace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end == 0) return false;  // whitespace alone: trimming reaches into the held text
  }
  const bool scanned = f.held.scan_from() == f.held.size();
  f.held.append(text);
  f.held.set_valid_utf8(f.held.size());
  if ((classes & BYTE_STARTS_KEY) != 0 || !scanned) {
    const TokenMatch s = f.settings.tokens.search(f.held.text(), f.held.scan());
    if (s.full) {
      feed_held(f, out, false, &s);
      return true;
    }
    f.held.set_scan(s.scan);
    if (s.partial) return true;  // a key may be arriving: hold everything
  } else {
    f.held.mark_scanned();
  }
  const std::size_t trailing = text.size() - end;
  const std::string_view prepared = f.held.text().substr(0, f.held.size() - trailing);
  CitationResult parsed =
      parse_citations(f.citations, f.settings.citations, prepared, f.mode, f.held.stream_offset());
  emit_parsed(f, f.mode, parsed, {}, out);
  f.held.handed_over(parsed.consumed, trailing);
  return true;
}

// A piece of an action block that holds no byte that can begin a special token or stop string,
// when nothing is held or what is held was searched for tokens already: the tool-call parser
// takes the held text and the piece as they are, and what it leaves becomes the buffer, as the
// text path would leave it.
bool feed_action_piece(FilterState& f, std::string_view text, std::uint8_t classes, OutputSink& out) {
  if (f.mode != FilterMode::ToolAction || f.settings.chunk_size >= 2 || text.empty() ||
      (!f.held.empty() && f.held.scan_from() != f.held.size())) {
    return false;
  }
  if ((classes & BYTE_STARTS_KEY) != 0) return false;
  // The rest comes back at the front of the next call's text, as on the text path.
  const bool comes_back = !f.settings.whitespace_may_start_token;
  if (f.held.empty()) {
    const std::size_t consumed = parse_actions(f.tool_calls, f.settings.tool_calls, text, comes_back, out);
    f.held.append(text.substr(std::min(consumed, text.size())));
  } else {
    f.held.append(text);
    const std::size_t consumed = parse_actions(f.tool_calls, f.settings.tool_calls, f.held.text(), comes_back, out);
    f.held.consume(consumed);
  }
  f.held.mark_scanned();
  f.held.handed_over(0, 0);
  return true;
}

// A feeding call whose piece does not go straight out as plain text: the shortcut of its mode
// or the general path. Out of line, one function per kind of mode, so that the plain piece,
// the most common, costs no more for them.
[[gnu::noinline]] void feed_action(FilterState& f, std::string_view text, std::uint8_t classes, OutputSink& out) {
  if (f.settings.fast_paths && feed_action_piece(f, text, classes, out)) return;
  f.held.append(text);
  feed_held(f, out, false);
}

[[gnu::noinline]] void feed_other(FilterState& f, std::string_view text, std::uint8_t classes, OutputSink& out) {
  if (f.settings.fast_paths && feed_citation_piece(f, text, classes, out)) return;
  f.held.append(text);
  feed_held(f, out, false);
}

}  // namespace

FilterState& state_of(FilterImpl& filter) { return *filter.state_; }
const FilterState& state_of(const FilterImpl& filter) { return *filter.state_; }

HandlerResult handle_token(FilterState& f, FilterMode mode, std::string_view text, bool is_final, OutputSink& out) {
  return dispatch(f, mode, text, is_final, out);
}

FilterImpl::FilterImpl() : state_(std::make_unique<FilterState>()) {}
FilterImpl::FilterImpl(FilterImpl&&) noexcept = default;
FilterImpl& FilterImpl::operator=(FilterImpl&&) noexcept = default;
FilterImpl::~FilterImpl() = default;

FilterImpl new_filter(const FilterOptions& options) {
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

  // Tokens and stop strings are searched together, so a stop string equal to a token turns it
  // into a stop, and a string in both stop lists ends as an exclusive stop (the last of a key
  // given more than once counts). An empty stop string is never searched for: it would match
  // everywhere without progress.
  std::vector<std::pair<std::string_view, FilterMode>> keys;
  keys.reserve(options.special_tokens.size() + options.inclusive_stops.size() + options.exclusive_stops.size());
  for (const auto& [key, m] : options.special_tokens) keys.emplace_back(key, m);
  for (const std::string& s : options.inclusive_stops) keys.emplace_back(s, FilterMode::InclusiveStop);
  for (const std::string& s : options.exclusive_stops) keys.emplace_back(s, FilterMode::ExclusiveStop);
  for (const auto& entry : keys) {
    if (entry.first.empty()) continue;
    const auto b = static_cast<unsigned char>(entry.first[0]);
    settings.byte_class[b] |= BYTE_STARTS_KEY;
    if (b == ' ' || (b >= '\t' && b <= '\r') || b >= 0x80) settings.whitespace_may_start_token = true;
  }
  settings.tokens.build(std::move(keys));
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
  // The shortcuts look at the classes of the piece's bytes, gathered once.
  const std::uint8_t classes = f.settings.fast_paths ? byte_classes_of(f.settings, text) : 0;
  if (f.settings.fast_paths && emit_plain_piece(f, text, classes, out)) return;
  if (f.mode == FilterMode::ToolAction) {
    feed_action(f, text, classes, out);
  } else {
    feed_other(f, text, classes, out);
  }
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
  // The text is cut after each special token or stop string and fed piece by piece. Each cut
  // is the key that begins first (the longest of those that begin at one position), found by
  // the token search reading on from the last cut, so a text with many tokens costs time
  // linear in its length. A partial match or none feeds the whole rest.
  FilterState& f = *state_;
  FilterAggregatedResult result;
  ResultWriter writer(result);
  std::size_t pos = 0;
  while (pos < text.size() && !f.stopped) {
    const std::string_view rest = text.substr(pos);
    const TokenMatch s = f.settings.tokens.search(rest, {});
    if (!s.full) {
      write_text(rest, writer);
      break;
    }
    const std::size_t end = s.position + f.settings.tokens.keys()[s.entry].length;
    write_text(rest.substr(0, end), writer);
    pos += end;
  }
  final_step(f, writer);
  return result;
}

}  // namespace tarvik::parsing
