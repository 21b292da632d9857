// The C interface's finer rules: builders against the options they should give, internal-
// failure texts, the result records' shape, and lenient decoding of host text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvik/ffi/boundary.h"
#include "tarvik/ffi/handles.h"
#include "tarvik/ffi/records.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"
#include "tarvik.h"

namespace tarvik::ffi {
namespace {

using parsing::FilterOptions;

// std::tie over the compared members lets two option sets be checked with a single ==; a member
// left out of this list is never compared.
auto fields(const FilterOptions& o) {
  return std::tie(o.special_tokens, o.chunk_size, o.inclusive_stops, o.exclusive_stops, o.initial_mode,
                  o.left_trimmed, o.right_trimmed, o.stream_non_grounded_answer, o.stream_tool_actions,
                  o.stream_processed_params, o.tool_call_id_first, o.compact_citation_tags);
}

// A snapshot of a filter's settings and running state, so that a filter made through the C handle
// can be compared with one built directly.
auto state(const parsing::FilterImpl& filter) {
  const parsing::FilterState& f = parsing::state_of(filter);
  const parsing::FilterSettings& s = f.settings;
  // The keys searched for, by length and mode, and the bytes that begin one.
  std::vector<std::pair<std::size_t, parsing::FilterMode>> keys;
  // The token table is compared through its keys only, as (length, mode) pairs in the order keys()
  // gives them.
  for (const parsing::TokenKey& k : s.tokens.keys()) keys.emplace_back(k.length, k.mode);
  // tuple_cat joins references to the fields with owned copies of the held text and the key list,
  // giving one tuple that compares with ==.
  return std::tuple_cat(std::tie(s.byte_class, s.chunk_size, f.mode, f.left_trim_armed, f.right_trim_on,
                                  s.stream_non_grounded_answer, s.tool_calls.stream, s.tool_calls.processed_params,
                                  s.tool_calls.id_first, s.citations.compact_citation_tags, f.stopped),
                        std::make_tuple(f.held.text(), std::move(keys)));
}

// Builds expected options from a base (the defaults unless one is given) with a single change
// applied to that copy.
FilterOptions with(std::function<void(FilterOptions&)> change, FilterOptions o = {}) {
  change(o);
  return o;
}

TEST(FfiOptions, BuildersGiveTheOptionsOfTheirOperation) {
  const char* ab[] = {"a", "b"};
  const char* c[] = {"c"};
  // The literal is split so that A is not read as a hex digit; the second string ends in a
  // truncated three-byte sequence.
  const char* invalid[] = {"\xFF" "A", "x\xE2\x82"};
  struct Case {
    const char* what;
    std::function<void(::FilterOptions*)> build;
    FilterOptions expected;
  };
  // Each case builds on a fresh default handle and must match its expected options in every member
  // listed in fields().
  const Case cases[] = {
      {"defaults", [](::FilterOptions*) {}, {}},
      {"qnr3", tarvik_filter_options_qnr3, FilterOptions::qnr3({})},
      {"qnr4", tarvik_filter_options_qnr4, FilterOptions::qnr4({})},
      {"rag", tarvik_filter_options_handle_rag, FilterOptions::handle_rag({})},
      {"multi hop", tarvik_filter_options_handle_multi_hop, FilterOptions::handle_multi_hop({})},
      {"search query", tarvik_filter_options_handle_search_query, FilterOptions::handle_search_query({})},
      {"presets compose",
       [](::FilterOptions* o) {
         // Presets apply on top of one another: rag over qnr3 must equal handle_rag applied to the
         // qnr3 options.
         tarvik_filter_options_qnr3(o);
         tarvik_filter_options_handle_rag(o);
       },
       FilterOptions::handle_rag(FilterOptions::qnr3({}))},
      {"chunk size 0 is kept", [](::FilterOptions* o) { tarvik_filter_options_with_chunk_size(o, 0); },
       with([](FilterOptions& o) { o.chunk_size = 0; })},
      {"a preset keeps an earlier setter",
       [](::FilterOptions* o) {
         // The preset is applied to options that already hold chunk size 7, and that value must
         // stay.
         tarvik_filter_options_with_chunk_size(o, 7);
         tarvik_filter_options_qnr4(o);
       },
       FilterOptions::qnr4(with([](FilterOptions& o) { o.chunk_size = 7; }))},
      {"left trimmed", tarvik_filter_options_with_left_trimmed, with([](FilterOptions& o) { o.left_trimmed = true; })},
      {"right trimmed", tarvik_filter_options_with_right_trimmed,
       with([](FilterOptions& o) { o.right_trimmed = true; })},
      {"stream tool actions", tarvik_filter_options_stream_tool_actions,
       with([](FilterOptions& o) { o.stream_tool_actions = true; })},
      {"stream processed params", tarvik_filter_options_stream_processed_params,
       with([](FilterOptions& o) { o.stream_processed_params = true; })},
      {"stream non-grounded answer", tarvik_filter_options_stream_non_grounded_answer,
       with([](FilterOptions& o) { o.stream_non_grounded_answer = true; })},
      {"stop lists are replaced whole; NULL keeps, a count of 0 empties",
       [&](::FilterOptions* o) {
         // Trace: ab then c leaves {c}; a NULL array with count 1 keeps {c}; exclusive ab followed
         // by count 0 leaves an empty list, as in the defaults.
         tarvik_filter_options_with_inclusive_stops(o, ab, 2);
         tarvik_filter_options_with_inclusive_stops(o, c, 1);
         tarvik_filter_options_with_inclusive_stops(o, nullptr, 1);
         tarvik_filter_options_with_exclusive_stops(o, ab, 2);
         tarvik_filter_options_with_exclusive_stops(o, ab, 0);
       },
       with([](FilterOptions& o) { o.inclusive_stops = {"c"}; })},
      {"a NULL element of a stop array is skipped instead of read",
       [&](::FilterOptions* o) {
         // Of three slots the middle one is NULL, so the list holds only x and y.
         const char* with_null[] = {"x", nullptr, "y"};
         tarvik_filter_options_with_inclusive_stops(o, with_null, 3);
       },
       with([](FilterOptions& o) { o.inclusive_stops = {"x", "y"}; })},
      {"stop strings are decoded leniently",
       [&](::FilterOptions* o) { tarvik_filter_options_with_exclusive_stops(o, invalid, 2); },
       with([](FilterOptions& o) { o.exclusive_stops = {"\uFFFD" "A", "x\uFFFD"}; })},
      {"remove token; unknown and NULL tokens change nothing",
       [](::FilterOptions* o) {
         // Only END_TEXT is among the qnr4 tokens; removing the unknown token and NULL must leave
         // the set as it was.
         tarvik_filter_options_qnr4(o);
         tarvik_filter_options_remove_token(o, "<|END_TEXT|>");
         tarvik_filter_options_remove_token(o, "<|NOT_A_TOKEN|>");
         tarvik_filter_options_remove_token(o, nullptr);
       },
       with([](FilterOptions& o) { o.special_tokens.erase("<|END_TEXT|>"); }, FilterOptions::qnr4({}))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::FilterOptions* o = tarvik_filter_options_new();
    k.build(o);
    // o->value is the C++ options object that the handle wraps.
    EXPECT_TRUE(fields(o->value) == fields(k.expected));
    tarvik_filter_options_free(o);
    // Runs after the free, so each builder is also called once with no handle at all.
    k.build(nullptr);  // a NULL handle is ignored by every builder
  }
}

TEST(FfiFilter, NewCopiesEveryOptionAndNullMeansDefaults) {
  ::FilterOptions* everything = tarvik_filter_options_new();
  // Sets a preset, setters of several kinds and a stop list, so a copy that drops any of them
  // would differ in state().
  tarvik_filter_options_qnr3(everything);
  tarvik_filter_options_with_chunk_size(everything, 3);
  tarvik_filter_options_with_left_trimmed(everything);
  tarvik_filter_options_stream_processed_params(everything);
  tarvik_filter_options_stream_non_grounded_answer(everything);
  const char* stops[] = {"STOP"};
  tarvik_filter_options_with_inclusive_stops(everything, stops, 1);
  ::FilterOptions* defaults = tarvik_filter_options_new();

  struct Case {
    const char* what;
    const ::FilterOptions* handle;
    FilterOptions expected;
  };
  // A NULL handle must give the same filter as a default handle.
  const Case cases[] = {
      {"NULL", nullptr, {}},
      {"default handle", defaults, {}},
      {"every option set", everything, everything->value},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::FilterImpl* f = tarvik_filter_new(k.handle);
    // The reference filter is built from the C++ options directly, without going through the C
    // layer.
    const parsing::FilterImpl expected = parsing::new_filter(k.expected);
    // Compares settings, mode, trim flags, held text and token keys in one comparison.
    EXPECT_TRUE(state(f->value) == state(expected));
    tarvik_filter_free(f);
  }
  tarvik_filter_options_free(everything);
  tarvik_filter_options_free(defaults);
}

// Runs `body` inside the trap of a C call and frees the record it gives back, as a host
// would: the record's error text, or nullopt when `body` completed (the record then carries
// neither an error nor a result, as this body builds none).
std::optional<std::string> trapped_error(const std::function<void()>& body) {
  // record_or_failure runs the lambda; when the lambda throws, the record carries the failure text
  // instead.
  CFilterResult* r = record_or_failure<CFilterResult>([&] {
    body();
    // The body's own record, which must have a NULL result, as the EXPECT_EQ below checks.
    return alloc_array<CFilterResult>(1);
  });
  if (r == nullptr) {
    ADD_FAILURE() << "no record";
    return std::nullopt;
  }
  EXPECT_EQ(r->result, nullptr);
  std::optional<std::string> error;
  // The error is copied before the free, since the text belongs to the record.
  if (r->error != nullptr) error = r->error;
  tarvik_aggregated_result_free(r);  // with an error text in it: the sanitizer build checks nothing leaks
  return error;
}

TEST(FfiBoundary, InternalFailureTexts) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::optional<std::string> expected;
  };
  // Non-standard throws are caught too: a C string keeps its text, other types give the
  // unknown-error text, and a NUL in a message gives a fixed text in place of a cut-off one.
  const Case cases[] = {
      {"a body that completes gives its own record", [] {}, std::nullopt},
      {"a standard exception carries its message", [] { throw std::runtime_error("boom"); },
       "internal error: boom"},
      {"an empty message counts as none", [] { throw std::logic_error(""); }, "internal error: unknown error"},
      {"a thrown text", [] { throw "plain text"; }, "internal error: plain text"},
      {"a thrown string holding a NUL", [] { throw std::string("a\0b", 3); },
       "internal error: error message contained null bytes"},
      {"anything else carries no message", [] { throw 42; }, "internal error: unknown error"},
      {"exhausted memory", [] { throw std::bad_alloc(); }, "internal error: out of memory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(trapped_error(k.body), k.expected);
  }
}

// Fills every field, including empty strings and empty arrays, so the conversion test can tell
// which become "" and which become NULL.
parsing::FilterAggregatedResult full_result() {
  parsing::FilterAggregatedResult r;
  r.content = "";  // present but empty: not NULL
  r.reasoning = "think";
  // The second call has an empty id, name and arguments, plus two processed parameters, the last
  // of which has an empty value.
  r.tool_calls = {{0, "id0", "search", "{\"q\": 1}", {}},
                  {2, "", "", "", {{"q", "\"x\""}, {"n", ""}}}};
  // Each citation is start, end, text, sources as (tool call index, result indices), and the
  // thinking flag; the second citation is empty throughout.
  r.citations = {{1, 4, "abc", {{0, {1, 2}}, {3, {}}}, true}, {0, 0, "", {}, false}};
  r.search_queries = {{1, "weather"}};
  return r;
}

TEST(FfiRecords, ConversionKeepsEveryFieldAndEmptyArraysAreNull) {
  // calloc leaves error NULL, so the wrapper reaches the free function looking like a successful
  // record.
  CFilterResult* wrapped = static_cast<CFilterResult*>(std::calloc(1, sizeof(CFilterResult)));
  wrapped->result = to_c_record(full_result());
  const CFilterAggregatedResult& a = *wrapped->result;
  EXPECT_STREQ(a.content, "");
  EXPECT_STREQ(a.reasoning, "think");

  ASSERT_EQ(a.tool_calls_len, 2u);
  EXPECT_EQ(a.tool_calls[0].index, 0u);
  EXPECT_STREQ(a.tool_calls[0].id, "id0");
  EXPECT_STREQ(a.tool_calls[0].name, "search");
  EXPECT_STREQ(a.tool_calls[0].arguments, "{\"q\": 1}");
  // An empty parameter list becomes a NULL pointer with length 0.
  EXPECT_EQ(a.tool_calls[0].processed_params, nullptr);
  EXPECT_EQ(a.tool_calls[0].processed_params_len, 0u);
  const CAccumulatedToolCall& t = a.tool_calls[1];
  EXPECT_EQ(t.index, 2u);
  // Empty strings inside arrays stay as non-NULL empty texts.
  ASSERT_TRUE(t.id && t.name && t.arguments);
  EXPECT_STREQ(t.id, "");
  EXPECT_STREQ(t.arguments, "");
  ASSERT_EQ(t.processed_params_len, 2u);
  EXPECT_STREQ(t.processed_params[0].name, "q");
  EXPECT_STREQ(t.processed_params[0].value_delta, "\"x\"");
  EXPECT_STREQ(t.processed_params[1].value_delta, "");

  ASSERT_EQ(a.citations_len, 2u);
  const CCitation& c = a.citations[0];
  EXPECT_EQ(c.start_index, 1u);
  EXPECT_EQ(c.end_index, 4u);
  EXPECT_STREQ(c.text, "abc");
  EXPECT_TRUE(c.is_thinking);
  ASSERT_EQ(c.sources_len, 2u);
  EXPECT_EQ(c.sources[0].tool_call_index, 0u);
  ASSERT_EQ(c.sources[0].tool_result_indices_len, 2u);
  EXPECT_EQ(c.sources[0].tool_result_indices[0], 1u);
  EXPECT_EQ(c.sources[0].tool_result_indices[1], 2u);
  EXPECT_EQ(c.sources[1].tool_call_index, 3u);
  // An empty index list is NULL with length 0, like the other empty arrays.
  EXPECT_EQ(c.sources[1].tool_result_indices, nullptr);
  EXPECT_EQ(c.sources[1].tool_result_indices_len, 0u);
  EXPECT_STREQ(a.citations[1].text, "");
  EXPECT_EQ(a.citations[1].sources, nullptr);
  EXPECT_EQ(a.citations[1].sources_len, 0u);
  EXPECT_FALSE(a.citations[1].is_thinking);

  ASSERT_EQ(a.search_queries_len, 1u);
  EXPECT_EQ(a.search_queries[0].index, 1u);
  EXPECT_STREQ(a.search_queries[0].text, "weather");
  tarvik_aggregated_result_free(wrapped);

  // A default result has no content or reasoning at all, unlike the present but empty content
  // above, and both come out NULL.
  CFilterAggregatedResult* empty = to_c_record({});
  EXPECT_EQ(empty->content, nullptr);
  EXPECT_EQ(empty->reasoning, nullptr);
  EXPECT_EQ(empty->tool_calls, nullptr);
  EXPECT_EQ(empty->citations, nullptr);
  EXPECT_EQ(empty->search_queries, nullptr);
  EXPECT_EQ(empty->tool_calls_len + empty->citations_len + empty->search_queries_len, 0u);
  // A bare record, not wrapped in a CFilterResult, is released with free_c_record.
  free_c_record(empty);
}

// A text with a NUL byte anywhere fails the whole conversion; what was built is released
// (the sanitizer build would report a leak otherwise).
TEST(FfiRecords, NulByteInAnyTextIsAnInternalFailure) {
  // The length argument keeps the NUL and the b after it inside the string.
  const std::string nul("a\0b", 3);
  struct Case {
    const char* what;
    std::function<void(parsing::FilterAggregatedResult&)> poison;
  };
  // Each case poisons one text of full_result, covering every string field that the conversion
  // test above reads.
  const Case cases[] = {
      {"content", [&](auto& r) { r.content = nul; }},
      {"reasoning", [&](auto& r) { r.reasoning = nul; }},
      {"tool call id", [&](auto& r) { r.tool_calls[1].id = nul; }},
      {"tool call name", [&](auto& r) { r.tool_calls[1].name = nul; }},
      {"tool call arguments", [&](auto& r) { r.tool_calls[1].arguments = nul; }},
      {"parameter name", [&](auto& r) { r.tool_calls[1].processed_params[1].name = nul; }},
      {"parameter value", [&](auto& r) { r.tool_calls[1].processed_params[1].value_delta = nul; }},
      {"citation text", [&](auto& r) { r.citations[1].text = nul; }},
      {"search query", [&](auto& r) { r.search_queries[0].text = nul; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    parsing::FilterAggregatedResult r = full_result();
    k.poison(r);
    // A conversion that succeeds is freed at once; an empty string stands for no error, which then
    // fails the checks below.
    const std::string error = trapped_error([&] { free_c_record(to_c_record(std::move(r))); }).value_or("");
    // rfind from position 0 tests whether the text begins with the prefix.
    EXPECT_EQ(error.rfind(INTERNAL_FAILURE_PREFIX, 0), 0u) << error;
    EXPECT_NE(error.find("null byte"), std::string::npos) << error;
  }
}

// Each token is decoded on its own: invalid bytes, and a character split between two tokens,
// become U+FFFD, one per maximal ill-formed sequence.
TEST(FfiFilter, TokensAreDecodedLeniently) {
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::string content;
  };
  const Case cases[] = {
      {"valid text unchanged", {"caf\xC3\xA9"}, "caf\xC3\xA9"},
      {"invalid byte", {"\xFF" "A"}, "\uFFFD" "A"},
      {"truncated sequence is one replacement", {"\xE2\x82" "A"}, "\uFFFD" "A"},
      {"overlong bytes each replaced", {"\xC0\xAF"}, "\uFFFD\uFFFD"},
      {"a character split between tokens", {"\xE2\x82", "\xAC"}, "\uFFFD\uFFFD"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ::FilterImpl* f = tarvik_filter_new(nullptr);
    std::string content;
    for (const std::string& token : k.tokens) {
      CFilterResult* r = tarvik_filter_write_decoded(f, token.c_str());
      ASSERT_NE(r, nullptr);
      ASSERT_NE(r->result, nullptr) << r->error;
      // content can be NULL when a write produces no text.
      if (r->result->content != nullptr) content += r->result->content;
      tarvik_aggregated_result_free(r);
    }
    // Flushing returns the text still held back, which must be counted as well.
    CFilterResult* r = tarvik_filter_flush_partials(f);
    if (r->result->content != nullptr) content += r->result->content;
    tarvik_aggregated_result_free(r);
    tarvik_filter_free(f);
    EXPECT_EQ(content, k.content);
  }
}

// A stop string with invalid bytes matches the text that the same bytes in a token give.
TEST(FfiFilter, StopStringWithInvalidBytesMatchesReplacedText) {
  ::FilterOptions* o = tarvik_filter_options_new();
  const char* stops[] = {"\xFF" "A"};
  tarvik_filter_options_with_exclusive_stops(o, stops, 1);
  ::FilterImpl* f = tarvik_filter_new(o);
  // The options handle is freed before the filter is used, so the filter must not depend on it
  // afterwards.
  tarvik_filter_options_free(o);
  // The token decodes to before, U+FFFD, After; the stop matches U+FFFD A and, being exclusive, is
  // left out of the content.
  CFilterResult* r = tarvik_filter_write_decoded(f, "before\xFF" "After");
  ASSERT_NE(r->result, nullptr);
  EXPECT_STREQ(r->result->content, "before");
  // After a stop has matched, the filter reports that it has stopped.
  EXPECT_TRUE(f->value.stopped());
  tarvik_aggregated_result_free(r);
  tarvik_filter_free(f);
}

}  // namespace
}  // namespace tarvik::ffi
