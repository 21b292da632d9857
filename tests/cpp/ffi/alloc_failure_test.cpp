// Exhausted memory never ends the host: the filter calls are run with each of their
// allocations made to fail in turn, rendering with every allocation above a size failing,
// and each must come back with the out-of-memory failure text (calls that return a record),
// NULL (constructors) or nothing changed (builders), never terminate the process or leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "tarvik.h"

namespace {

using tarvik::testing::fail_allocation_after;
using tarvik::testing::start_counting;
using tarvik::testing::stop_counting;
using tarvik::testing::stop_failing;

constexpr const char* OUT_OF_MEMORY = "internal error: out of memory";

// Which allocations to fail for a call that makes `total` of them: all of the first ones, then
// an even sample, so that long calls stay quick under the sanitizers.
std::vector<long> failure_points(long total) {
  std::vector<long> points;
  constexpr long EXHAUSTIVE = 200;
  constexpr long SAMPLED = 400;
  const long step = std::max(1L, total / SAMPLED);
  for (long n = 0; n < total; n += n < EXHAUSTIVE ? 1 : step) points.push_back(n);
  return points;
}

// Counts the allocations of one undisturbed run of `run`, then repeats it failing each chosen
// allocation. `run` returns whether the failure was reported the way its kind of call must.
void for_each_failure(const std::function<bool()>& run) {
  start_counting();
  ASSERT_TRUE(run());
  const long total = stop_counting();
  ASSERT_GT(total, 0);
  for (long n : failure_points(total)) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    fail_allocation_after(n);
    const bool reported = run();
    const bool fired = stop_failing();
    EXPECT_TRUE(fired);
    EXPECT_TRUE(reported);
  }
}

bool fired() { return tarvik::testing::alloc_fault().fired; }

// Makes one call returning a record: the record of the call during which the allocation failed
// holds exactly the out-of-memory text, any other its result.
template <typename R, typename F>
bool call_reports(F&& call, const std::function<bool(const R&)>& check_result = nullptr) {
  const bool fired_before = fired();
  R* record = call();
  bool ok = record != nullptr;
  if (ok && fired() && !fired_before) {
    ok = record->error != nullptr && record->error == std::string(OUT_OF_MEMORY) &&
         record->result == nullptr;
  } else if (ok) {
    ok = record->error == nullptr && record->result != nullptr &&
         (!check_result || check_result(*record));
  }
  return ok;
}

const char* const QNR3_OUTPUT[] = {
    "<|START_THINKING|>", "Let me ", "look.", "<|END_THINKING|>", "<|START_ACTION|>",
    "[{\"tool_call_id\": \"0\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"x\"}}]",
    "<|END_ACTION|>", "<|START_RESPONSE|>", "Hello <co>wor", "ld</co: 0:[1,2]>", " again",
    "<|END_RESPONSE|>"};

FilterOptions* qnr3_options() {
  FilterOptions* options = tarvik_filter_options_new();
  tarvik_filter_options_qnr3(options);
  tarvik_filter_options_stream_tool_actions(options);
  tarvik_filter_options_stream_processed_params(options);
  return options;
}

TEST(AllocFailure, FilterCallsReturnTheFailureTextAndTheStreamGoesOn) {
  FilterOptions* options = qnr3_options();
  for_each_failure([options] {
    FilterImpl* filter = tarvik_filter_new(options);
    if (filter == nullptr) return fired();
    bool ok = true;
    for (const char* token : QNR3_OUTPUT) {
      CFilterResult* r = nullptr;
      ok = call_reports<CFilterResult>([&] { return r = tarvik_filter_write_decoded(filter, token); }) && ok;
      tarvik_aggregated_result_free(r);
    }
    CFilterResult* r = nullptr;
    ok = call_reports<CFilterResult>([&] { return r = tarvik_filter_flush_partials(filter); }) && ok;
    tarvik_aggregated_result_free(r);
    tarvik_filter_free(filter);
    return ok;
  });
  tarvik_filter_options_free(options);
}

TEST(AllocFailure, ConstructorsReturnNullAndBuildersChangeNothing) {
  for_each_failure([] {
    FilterOptions* options = tarvik_filter_options_new();
    if (options == nullptr) return fired();
    const char* stops[] = {"STOP", "END"};
    tarvik_filter_options_qnr4(options);
    tarvik_filter_options_handle_rag(options);
    tarvik_filter_options_with_inclusive_stops(options, stops, 2);
    tarvik_filter_options_with_exclusive_stops(options, stops, 1);
    tarvik_filter_options_remove_token(options, "<|START_TEXT|>");
    FilterImpl* filter = tarvik_filter_new(options);
    tarvik_filter_free(filter);
    tarvik_filter_options_free(options);
    return filter != nullptr || fired();
  });

  // A preset that failed left the options as they were: here, without any special token.
  FilterOptions* options = tarvik_filter_options_new();
  fail_allocation_after(0);
  tarvik_filter_options_qnr3(options);
  ASSERT_TRUE(stop_failing());
  FilterImpl* filter = tarvik_filter_new(options);
  CFilterResult* r = tarvik_filter_write_decoded(filter, "<|START_RESPONSE|>");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->result, nullptr);
  EXPECT_STREQ(r->result->content, "<|START_RESPONSE|>");
  tarvik_aggregated_result_free(r);
  tarvik_filter_free(filter);
  tarvik_filter_options_free(options);
}

// Rendering copies JSON values, whose destructor itself allocates (it flattens nested
// containers onto a scratch stack); failing one of those small allocations would end the
// process from inside a destructor. So rendering meets exhausted memory as a large request
// failing while small ones succeed: every allocation from a size on fails, for sizes that
// reach each stage of the call, from reading the records to writing the prompt.
TEST(AllocFailure, RenderingReturnsTheFailureText) {
  const std::string long_text(100000, 'x');
  const CContent user_text{TARVIK_CONTENT_TEXT, long_text.c_str(), nullptr, nullptr, nullptr,
                           nullptr, 0};
  static const CToolCall call{"0", "search", "{\"q\": \"weather\"}"};
  static const CContent answer{TARVIK_CONTENT_TEXT, "Sunny.", nullptr, nullptr, nullptr, nullptr, 0};
  const CMessage messages[] = {
      {TARVIK_ROLE_USER, &user_text, 1, nullptr, 0, nullptr, nullptr, 0},
      {TARVIK_ROLE_CHATBOT, nullptr, 0, &call, 1, nullptr, nullptr, 0},
      {TARVIK_ROLE_TOOL, &user_text, 1, nullptr, 0, "0", nullptr, 0},
      {TARVIK_ROLE_CHATBOT, &answer, 1, nullptr, 0, nullptr, nullptr, 0},
  };
  static const CTool tool{"search", "Searches.", "{\"type\": \"object\"}"};

  for (const bool use_jinja : {false, true}) {
    SCOPED_TRACE(use_jinja ? "jinja" : "liquid");
    CRenderQnr3Options qnr3{};
    qnr3.messages = messages;
    qnr3.messages_len = std::size(messages);
    qnr3.template_liquid = "";
    qnr3.template_jinja = "";
    qnr3.use_jinja = use_jinja;
    qnr3.available_tools = &tool;
    qnr3.available_tools_len = 1;
    qnr3.escaped_special_tokens = "{\"<co>\": \"< co>\"}";
    CRenderQnr4Options qnr4{};
    qnr4.messages = messages;
    qnr4.messages_len = std::size(messages);
    qnr4.template_liquid = "";
    qnr4.template_jinja = "";
    qnr4.use_jinja = use_jinja;

    const std::function<CRenderResult*()> calls[] = {[&] { return tarvik_render_qnr3(&qnr3); },
                                                     [&] { return tarvik_render_qnr4(&qnr4); }};
    for (const auto& render : calls) {
      CRenderResult* undisturbed = render();
      ASSERT_NE(undisturbed, nullptr);
      ASSERT_NE(undisturbed->result, nullptr);
      const std::string prompt = undisturbed->result;
      tarvik_render_result_free(undisturbed);
      bool any_failed = false;
      for (std::size_t size = 1024; size <= 8 * prompt.size(); size *= 2) {
        SCOPED_TRACE("failing from " + std::to_string(size) + " bytes");
        tarvik::testing::fail_allocations_from(size);
        CRenderResult* r = render();
        const bool failed = stop_failing();
        any_failed = any_failed || failed;
        ASSERT_NE(r, nullptr);
        if (failed) {
          EXPECT_EQ(r->result, nullptr);
          EXPECT_STREQ(r->error, OUT_OF_MEMORY);
        } else {
          EXPECT_EQ(r->error, nullptr);
          EXPECT_EQ(r->result, prompt);
        }
        tarvik_render_result_free(r);
      }
      EXPECT_TRUE(any_failed);
    }
  }
}

// Exhausted memory for good: every allocation from one on fails, so that whatever the
// unwinding frees must be freed without allocating (the JSON library's own destructor would
// need memory to free a value with content, and end the process). Nested tool schemas,
// documents, fields and escaped tokens all pass through the call; each run must come back,
// with the out-of-memory record or NULL (when not even the error text could be made).
TEST(AllocFailure, RenderingUnderExhaustedMemoryReturns) {
  static const CContent user_text{TARVIK_CONTENT_TEXT, "What is <co>?", nullptr, nullptr, nullptr,
                                  nullptr, 0};
  static const CToolCall call{"0", "search", "{\"q\": {\"terms\": [[\"a\"], [\"b\"]]}}"};
  static const CContent result{TARVIK_CONTENT_DOCUMENT, nullptr, nullptr, nullptr,
                               "{\"hits\": [{\"title\": \"A\", \"tags\": [[1], [2]]}]}", nullptr, 0};
  static const CMessage messages[] = {
      {TARVIK_ROLE_USER, &user_text, 1, nullptr, 0, nullptr, nullptr, 0},
      {TARVIK_ROLE_CHATBOT, nullptr, 0, &call, 1, nullptr, nullptr, 0},
      {TARVIK_ROLE_TOOL, &result, 1, nullptr, 0, "0", nullptr, 0},
  };
  static const CTool tool{"search", "Searches.",
                          "{\"type\": \"object\", \"properties\": {\"q\": {\"type\": \"object\"}}}"};
  static const char* const documents[] = {"{\"a\": {\"b\": [{\"c\": [1, 2]}, {\"d\": {}}]}}"};
  const char* fields = "{\"extra\": {\"nested\": [[1, 2], {\"x\": [3]}]}, \"messages\": [[0]]}";
  const char* tokens = "{\"<co>\": \"< co>\", \"b\": \"B\"}";

  for (const bool use_jinja : {false, true}) {
    SCOPED_TRACE(use_jinja ? "jinja" : "liquid");
    // The two option records share these fields.
    const auto fill = [&](auto& o) {
      o.messages = messages;
      o.messages_len = std::size(messages);
      o.use_jinja = use_jinja;
      o.documents = documents;
      o.documents_len = 1;
      o.available_tools = &tool;
      o.available_tools_len = 1;
      o.additional_template_fields = fields;
      o.escaped_special_tokens = tokens;
    };
    CRenderQnr3Options qnr3{};
    fill(qnr3);
    CRenderQnr4Options qnr4{};
    fill(qnr4);
    const std::function<CRenderResult*()> calls[] = {[&] { return tarvik_render_qnr3(&qnr3); },
                                                     [&] { return tarvik_render_qnr4(&qnr4); }};
    for (const auto& render : calls) {
      start_counting();
      CRenderResult* undisturbed = render();
      const long total = stop_counting();
      ASSERT_NE(undisturbed, nullptr);
      ASSERT_NE(undisturbed->result, nullptr);
      tarvik_render_result_free(undisturbed);
      for (long n : failure_points(total)) {
        SCOPED_TRACE("allocations from " + std::to_string(n) + " of " + std::to_string(total) + " fail");
        tarvik::testing::fail_allocations_after(n);
        CRenderResult* r = render();
        EXPECT_TRUE(stop_failing());
        if (r != nullptr) {
          EXPECT_EQ(r->result, nullptr);
          EXPECT_STREQ(r->error, OUT_OF_MEMORY);
        }
        tarvik_render_result_free(r);
      }
    }
  }
}

}  // namespace
