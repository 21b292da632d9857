// libFuzzer target for the output stream filter. Input: two bytes of options (presets, chunk
// size, flags, stop strings), then the pieces of one model output separated by NUL bytes.
// Checked on every result: all text is valid UTF-8 where the pieces were, every citation's
// span has the length of its text, the C interface gives what the C++ calls give, plain text
// comes out the same however it is cut, and so does a well-formed output of each preset
// (tokens, prefixes, citations, search queries) built from the pieces; the citation parser's
// resumed tag searches give what fresh ones give, and the filter's shortcuts give what its
// general path gives, call by call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/citations_filter.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"
#include "tarvik.h"
#include "tarvik/text/utf8.h"

namespace {

using tarvik::parsing::FilterAggregatedResult;
using tarvik::parsing::FilterImpl;
using Options = tarvik::parsing::FilterOptions;

// Which call is being checked, for the report of a broken invariant.
const char* stage = "";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "filter invariant broken in %s: %s\n", stage, what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Settings {
  std::uint8_t presets = 0;  // bit i: preset i in the order of preset_ops
  std::size_t chunk_size = 1;
  std::uint8_t flags = 0;
};

enum Flag : std::uint8_t {
  LEFT_TRIMMED = 1,
  RIGHT_TRIMMED = 2,
  STREAM_TOOL_ACTIONS = 4,
  STREAM_PROCESSED_PARAMS = 8,
  STREAM_NON_GROUNDED_ANSWER = 16,
  EXCLUSIVE_STOP = 32,
  INCLUSIVE_STOP = 64,
  REMOVE_END_ACTION = 128,
};

const char* const EXCLUSIVE_STOPS[] = {"STOP"};
const char* const INCLUSIVE_STOPS[] = {"<|END", ""};

// The same options through the C builders and through the C++ presets and fields.
::FilterOptions* c_options(const Settings& s) {
  ::FilterOptions* o = tarvik_filter_options_new();
  if (s.presets & 1) tarvik_filter_options_qnr3(o);
  if (s.presets & 2) tarvik_filter_options_qnr4(o);
  if (s.presets & 4) tarvik_filter_options_handle_rag(o);
  if (s.presets & 8) tarvik_filter_options_handle_multi_hop(o);
  if (s.presets & 16) tarvik_filter_options_handle_search_query(o);
  tarvik_filter_options_with_chunk_size(o, s.chunk_size);
  if (s.flags & LEFT_TRIMMED) tarvik_filter_options_with_left_trimmed(o);
  if (s.flags & RIGHT_TRIMMED) tarvik_filter_options_with_right_trimmed(o);
  if (s.flags & STREAM_TOOL_ACTIONS) tarvik_filter_options_stream_tool_actions(o);
  if (s.flags & STREAM_PROCESSED_PARAMS) tarvik_filter_options_stream_processed_params(o);
  if (s.flags & STREAM_NON_GROUNDED_ANSWER) tarvik_filter_options_stream_non_grounded_answer(o);
  if (s.flags & EXCLUSIVE_STOP) tarvik_filter_options_with_exclusive_stops(o, EXCLUSIVE_STOPS, 1);
  if (s.flags & INCLUSIVE_STOP) tarvik_filter_options_with_inclusive_stops(o, INCLUSIVE_STOPS, 2);
  if (s.flags & REMOVE_END_ACTION) tarvik_filter_options_remove_token(o, "<|END_ACTION|>");
  return o;
}

Options cpp_options(const Settings& s) {
  Options o;
  if (s.presets & 1) o = Options::qnr3(std::move(o));
  if (s.presets & 2) o = Options::qnr4(std::move(o));
  if (s.presets & 4) o = Options::handle_rag(std::move(o));
  if (s.presets & 8) o = Options::handle_multi_hop(std::move(o));
  if (s.presets & 16) o = Options::handle_search_query(std::move(o));
  o.chunk_size = s.chunk_size;
  if (s.flags & LEFT_TRIMMED) o.left_trimmed = true;
  if (s.flags & RIGHT_TRIMMED) o.right_trimmed = true;
  if (s.flags & STREAM_TOOL_ACTIONS) o.stream_tool_actions = true;
  if (s.flags & STREAM_PROCESSED_PARAMS) o.stream_processed_params = true;
  if (s.flags & STREAM_NON_GROUNDED_ANSWER) o.stream_non_grounded_answer = true;
  if (s.flags & EXCLUSIVE_STOP) o.exclusive_stops = {"STOP"};
  if (s.flags & INCLUSIVE_STOP) o.inclusive_stops = {"<|END", ""};
  if (s.flags & REMOVE_END_ACTION) o.special_tokens.erase("<|END_ACTION|>");
  return o;
}

// `all_valid`: the pieces were valid UTF-8, so every text of the result must be; otherwise
// only the texts the UTF-8 guard repairs (content, reasoning, queries, citations).
void check(const FilterAggregatedResult& r, bool all_valid) {
  using tarvik::text::is_valid_utf8;
  if (r.content) expect(is_valid_utf8(*r.content), "content is valid UTF-8");
  if (r.reasoning) expect(is_valid_utf8(*r.reasoning), "reasoning is valid UTF-8");
  for (const auto& q : r.search_queries) expect(is_valid_utf8(q.text), "a search query is valid UTF-8");
  for (const auto& c : r.citations) {
    expect(is_valid_utf8(c.text), "a citation's text is valid UTF-8");
    expect(c.start_index <= c.end_index, "a citation span is ordered");
    expect(c.end_index - c.start_index == tarvik::text::count_chars(c.text), "a citation span fits its text");
  }
  if (r.content) expect(!r.content->empty(), "content is absent rather than empty");
  if (r.reasoning) expect(!r.reasoning->empty(), "reasoning is absent rather than empty");
  for (std::size_t i = 1; i < r.tool_calls.size(); ++i) {
    expect(r.tool_calls[i - 1].index <= r.tool_calls[i].index, "tool calls are sorted by index");
  }
  if (!all_valid) return;
  for (const auto& t : r.tool_calls) {
    expect(is_valid_utf8(t.id) && is_valid_utf8(t.name) && is_valid_utf8(t.arguments), "a tool call is valid UTF-8");
    for (const auto& p : t.processed_params) {
      expect(is_valid_utf8(p.name) && is_valid_utf8(p.value_delta), "a tool parameter is valid UTF-8");
    }
  }
}

bool same_text(const char* c, const std::optional<std::string>& cpp) {
  if (c == nullptr) return !cpp.has_value();
  return cpp.has_value() && *cpp == c;
}

bool same_text(const char* c, const std::string& cpp) { return c != nullptr && cpp == c; }

bool same(const CFilterResult* c, const FilterAggregatedResult& r) {
  if (c == nullptr || c->error != nullptr || c->result == nullptr) return false;
  const CFilterAggregatedResult& a = *c->result;
  if (!same_text(a.content, r.content) || !same_text(a.reasoning, r.reasoning)) return false;
  if (a.tool_calls_len != r.tool_calls.size() || a.citations_len != r.citations.size() ||
      a.search_queries_len != r.search_queries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
    const CAccumulatedToolCall& ct = a.tool_calls[i];
    const auto& t = r.tool_calls[i];
    if (ct.index != t.index || !same_text(ct.id, t.id) || !same_text(ct.name, t.name) ||
        !same_text(ct.arguments, t.arguments) || ct.processed_params_len != t.processed_params.size()) {
      return false;
    }
    for (std::size_t k = 0; k < t.processed_params.size(); ++k) {
      if (!same_text(ct.processed_params[k].name, t.processed_params[k].name) ||
          !same_text(ct.processed_params[k].value_delta, t.processed_params[k].value_delta)) {
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < r.citations.size(); ++i) {
    const CCitation& cc = a.citations[i];
    const auto& ci = r.citations[i];
    if (cc.start_index != ci.start_index || cc.end_index != ci.end_index || !same_text(cc.text, ci.text) ||
        cc.is_thinking != ci.is_thinking || cc.sources_len != ci.sources.size()) {
      return false;
    }
    for (std::size_t k = 0; k < ci.sources.size(); ++k) {
      const CSource& cs = cc.sources[k];
      const auto& s = ci.sources[k];
      if (cs.tool_call_index != s.tool_call_index || cs.tool_result_indices_len != s.tool_result_indices.size()) {
        return false;
      }
      for (std::size_t j = 0; j < s.tool_result_indices.size(); ++j) {
        if (cs.tool_result_indices[j] != s.tool_result_indices[j]) return false;
      }
    }
  }
  for (std::size_t i = 0; i < r.search_queries.size(); ++i) {
    if (a.search_queries[i].index != r.search_queries[i].index ||
        !same_text(a.search_queries[i].text, r.search_queries[i].text)) {
      return false;
    }
  }
  return true;
}

// The C interface against the C++ calls, piece by piece. The C side decodes each piece
// leniently, so the C++ side is given the same decoded pieces.
void c_against_cpp(const Settings& s, const std::vector<std::string>& pieces) {
  ::FilterOptions* co = c_options(s);
  ::FilterImpl* cf = tarvik_filter_new(co);
  tarvik_filter_options_free(co);
  FilterImpl f = tarvik::parsing::new_filter(cpp_options(s));
  stage = "C against C++";
  for (const std::string& piece : pieces) {
    const FilterAggregatedResult r = f.write_text(tarvik::text::decode_lossy(piece));
    check(r, true);
    CFilterResult* c = tarvik_filter_write_decoded(cf, piece.c_str());
    expect(same(c, r), "the C result of a piece equals the C++ result");
    tarvik_aggregated_result_free(c);
  }
  const FilterAggregatedResult r = f.flush_partials();
  check(r, true);
  CFilterResult* c = tarvik_filter_flush_partials(cf);
  expect(same(c, r), "the C result of the flush equals the C++ result");
  tarvik_aggregated_result_free(c);
  tarvik_filter_free(cf);
}

// Raw bytes, cut anywhere, through the feeding and the whole-output calls.
void raw_pieces(const Settings& s, const std::vector<std::string>& pieces, const std::string& whole) {
  const Options options = cpp_options(s);
  FilterImpl f = tarvik::parsing::new_filter(options);
  FilterImpl listed = tarvik::parsing::new_filter(options);
  stage = "raw pieces";
  for (const std::string& piece : pieces) {
    const FilterAggregatedResult r = f.write_text(piece);
    check(r, false);
    // The emissions one by one, merged afterwards, give the merged result.
    tarvik::parsing::OutputList out;
    listed.write_text(piece, out);
    expect(tarvik::parsing::aggregate(std::move(out.outputs)) == r, "aggregate() of the emissions equals the merged result");
  }
  stage = "raw pieces, flush";
  check(f.flush_partials(), false);
  FilterImpl full = tarvik::parsing::new_filter(options);
  stage = "process_full";
  check(full.process_full(pieces), false);
  FilterImpl text = tarvik::parsing::new_filter(options);
  stage = "process_full_text";
  check(text.process_full_text(whole), false);
}

// Plain text (no presets, at most the stop strings) gives the same content whole and cut at
// the pieces' lengths, even inside a character.
void plain_text_cuts(Settings s, const std::vector<std::string>& pieces, const std::string& whole) {
  s.presets = 0;
  s.flags &= LEFT_TRIMMED | RIGHT_TRIMMED | EXCLUSIVE_STOP | INCLUSIVE_STOP;
  // An inclusive stop emits the held text untrimmed, so an armed left trim would depend on
  // whether the text before the stop came in the stop's own piece.
  if (s.flags & INCLUSIVE_STOP) s.flags &= ~LEFT_TRIMMED;
  const Options options = cpp_options(s);
  const std::string text = tarvik::text::decode_lossy(whole);
  stage = "plain text cut";

  FilterImpl one = tarvik::parsing::new_filter(options);
  std::string expected = one.write_text(text).content.value_or("");
  expected += one.flush_partials().content.value_or("");

  FilterImpl cut = tarvik::parsing::new_filter(options);
  std::string got;
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    if (at >= text.size()) break;
    const std::size_t n = std::min(piece.size(), text.size() - at);
    got += cut.write_text(std::string_view(text).substr(at, n)).content.value_or("");
    at += n;
  }
  if (at < text.size()) got += cut.write_text(std::string_view(text).substr(at)).content.value_or("");
  got += cut.flush_partials().content.value_or("");
  expect(got == expected, "plain text gives the same content however it is cut");
}

// What a stream adds up to, for comparing cuts: the texts joined, the citations in order, each
// search query joined.
struct Totals {
  std::string content;
  std::string reasoning;
  std::vector<tarvik::parsing::FilterCitation> citations;
  std::vector<std::string> queries;

  void add(FilterAggregatedResult r) {
    content += r.content.value_or("");
    reasoning += r.reasoning.value_or("");
    for (auto& c : r.citations) citations.push_back(std::move(c));
    for (const auto& q : r.search_queries) {
      if (queries.size() <= q.index) queries.resize(q.index + 1);
      queries[q.index] += q.text;
    }
  }
  bool operator==(const Totals&) const = default;
};

// A well-formed output of one preset, built from the input: each byte picks a fragment (a
// token or prefix of the preset, a complete citation of its dialect, a word, whitespace). Its
// totals are the same however it is cut (at chunk size 1, without stop strings, and without
// tool calls, whose deltas depend on the cuts by design).
void preset_cuts(const std::vector<std::string>& pieces, std::string_view input) {
  static const std::vector<std::string> words = {"a", "word", " ", "  ", "\n", "\t", "w\xC3\xB6rd", "\xE2\x82\xAC",
                                                 "\xF0\x9F\x99\x82", "\xE3\x80\x80", ".", "x|y", "A", "An"};
  struct Preset {
    Options options;
    std::vector<std::string> tokens;
    std::string open;   // a citation's open tag and its close tag in the preset's dialect
    std::string close;
  };
  static const std::vector<Preset> presets = [] {
    Options q4 = Options::qnr4({});
    Options q3 = Options::qnr3({});
    Options rag = Options::handle_rag({});
    Options rag_streamed = Options::handle_rag({});
    rag_streamed.stream_non_grounded_answer = true;
    Options multi_hop = Options::handle_multi_hop({});
    multi_hop.stream_tool_actions = true;
    return std::vector<Preset>{
        {q4, {"<|START_TEXT|>", "<|END_TEXT|>", "<|START_THINKING|>", "<|END_THINKING|>", "<|START_RESPONSE|>"},
         "<co>", "</co: 0:[1,2],1:[0]>"},
        {q3, {"<|START_RESPONSE|>", "<|END_RESPONSE|>", "<|START_THINKING|>", "<|END_THINKING|>"}, "<co>",
         "</co: 0:[3]>"},
        {rag, {"Grounded answer:", "Answer:"}, "<co: 1,2>", "</co: 1,2>"},
        {rag_streamed, {"Grounded answer:", "Answer:"}, "<co: 4>", "</co: 4>"},
        {multi_hop, {"Grounded answer:", "Plan:", "Reflection:", "Relevant Documents:"}, "<co: 0>", "</co: 0>"},
        {Options::handle_search_query({}), {"Search:", "|||", "\n"}, "", ""},
    };
  }();
  if (input.empty()) return;
  const Preset& preset = presets[static_cast<unsigned char>(input[0]) % presets.size()];
  std::string text;
  bool citation_open = false;
  for (const char c : input.substr(1)) {
    const auto b = static_cast<unsigned char>(c);
    if (b % 4 == 0 && !preset.open.empty()) {
      text += citation_open ? preset.close : preset.open;  // citations never nest
      citation_open = !citation_open;
    } else if (b % 4 == 1 && !citation_open) {
      text += preset.tokens[(b / 4) % preset.tokens.size()];
    } else {
      text += words[(b / 4) % words.size()];
    }
  }
  if (citation_open) text += preset.close;

  stage = "preset cut";
  Totals whole;
  FilterImpl one = tarvik::parsing::new_filter(preset.options);
  whole.add(one.write_text(text));
  whole.add(one.flush_partials());
  Totals cut;
  FilterImpl f = tarvik::parsing::new_filter(preset.options);
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    if (at >= text.size()) break;
    const std::size_t n = std::min(piece.size(), text.size() - at);
    cut.add(f.write_text(std::string_view(text).substr(at, n)));
    at += n;
  }
  if (at < text.size()) cut.add(f.write_text(std::string_view(text).substr(at)));
  cut.add(f.flush_partials());
  expect(cut == whole, "a well-formed output gives the same texts, citations and queries however it is cut");
}

// The citation parser driven as the engine drives it, once resuming its tag searches from what
// earlier calls learnt and once searching every text from its start: every call must agree.
void resumed_citation_search(const Settings& s, const std::vector<std::string>& pieces) {
  using namespace tarvik::parsing;
  const CitationSettings settings{(s.flags & 1) != 0, (s.flags & 2) != 0};
  const FilterMode mode = (s.flags & 4) != 0 ? FilterMode::Reasoning : FilterMode::GroundedAnswer;
  CitationState resumed;
  CitationState fresh;
  std::string buffer;
  std::size_t origin = 0;
  stage = "resumed citation search";
  for (const std::string& piece : pieces) {
    buffer += piece;
    // A piece that begins with a space stands for held trailing whitespace: the text handed
    // over stops short of the buffer's end.
    const std::string_view text = std::string_view(buffer).substr(0, buffer.size() - (!piece.empty() && piece[0] == ' '));
    const CitationResult a = parse_citations(resumed, settings, text, mode, origin);
    const CitationResult b = parse_citations(fresh, settings, text, mode);
    expect(a.text() == b.text() && a.citations == b.citations && a.consumed == b.consumed, "the same parse");
    expect(resumed.pending_citation == fresh.pending_citation &&
               resumed.citation_char_offset == fresh.citation_char_offset,
           "the same parser state");
    buffer.erase(0, a.consumed);
    origin += a.consumed;
  }
}

// The same pieces through a filter with its shortcuts and one without: every call agrees.
void shortcuts_against_general(const Settings& s, const std::vector<std::string>& pieces) {
  FilterImpl fast = tarvik::parsing::new_filter(cpp_options(s));
  FilterImpl general = tarvik::parsing::new_filter(cpp_options(s));
  tarvik::parsing::set_fast_paths(tarvik::parsing::state_of(general).settings, false);
  stage = "shortcuts against the general path";
  for (const std::string& piece : pieces) {
    expect(fast.write_text(piece) == general.write_text(piece), "a piece gives the same result");
  }
  expect(fast.flush_partials() == general.flush_partials(), "the flush gives the same result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  Settings s;
  s.presets = data[0] & 31;
  s.chunk_size = (data[0] >> 5) % 4;
  s.flags = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t nul = input.find('\0', from);
    pieces.emplace_back(input.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  std::string whole;
  for (const std::string& p : pieces) whole += p;

  c_against_cpp(s, pieces);
  raw_pieces(s, pieces, whole);
  plain_text_cuts(s, pieces, whole);
  preset_cuts(pieces, input);
  resumed_citation_search(s, pieces);
  shortcuts_against_general(s, pieces);
  return 0;
}
