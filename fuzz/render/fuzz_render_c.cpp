// libFuzzer target: C option records built from the input, rendered through include/tarvik.h.
//
// Every record field is drawn from the input: message trees with content, nested multipart
// lists, tool calls and citations; documents, tools and the JSON texts; codes in and out of
// their enumerations with their has_ flags; template ids; template sources, empty or caller
// text (which need not be valid UTF-8).
//
// Checked: no crash or leak (the sanitizers); the result holds exactly one of a prompt and an
// error text, both valid UTF-8; an internal failure comes only from a template source that is
// not valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik.h"
#include "tarvik/text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr const char* TEMPLATE_IDS[] = {"qnr3-v1", "qnr3-v2", "qnr3-v3", "qnr4-v1", "qnr4-v2", "v1"};

// Builds one set of records from the input. Everything the records point to lives here, in
// containers that never move their elements.
class RecordBuilder {
 public:
  explicit RecordBuilder(FuzzedDataProvider& in) : in_(in) {}

  const char* text() {
    strings_.push_back(in_.ConsumeRandomLengthString(64));
    return strings_.back().c_str();
  }
  const char* optional_text() { return in_.ConsumeBool() ? text() : nullptr; }

  // A template source: empty (the built-in one) or caller text.
  const char* template_source() {
    if (in_.ConsumeBool()) return "";
    strings_.push_back(in_.ConsumeRandomLengthString(512));
    return strings_.back().c_str();
  }

  const char* template_id() {
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        return nullptr;
      case 1:
        return TEMPLATE_IDS[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(TEMPLATE_IDS) - 1)];
      default:
        return text();
    }
  }

  // A code mostly inside the enumeration, sometimes one past it or far beyond.
  std::uint32_t code(std::uint32_t last) {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        return last + 1;
      case 1:
        return in_.ConsumeIntegral<std::uint32_t>();
      default:
        return in_.ConsumeIntegralInRange<std::uint32_t>(0, last);
    }
  }

  template <typename T, typename F>
  std::pair<const T*, std::size_t> array(std::size_t max, F&& make) {
    const std::size_t count = in_.ConsumeIntegralInRange<std::size_t>(0, max);
    // A NULL pointer with a count reads as an empty list.
    if (count > 0 && in_.ConsumeIntegralInRange(0, 15) == 0) return {nullptr, count};
    auto& items = arena<T>().emplace_back(count);
    for (T& item : items) item = make();
    return {items.data(), items.size()};
  }

  CContent content(int depth) {
    CContent c{};
    c.type = code(5);
    c.text = optional_text();
    c.thinking = optional_text();
    if (in_.ConsumeBool()) {
      images_.push_back(CImage{text()});
      c.image = &images_.back();
    }
    c.document = optional_text();
    if (depth < 3 && in_.ConsumeIntegralInRange(0, 3) == 0) {
      auto [items, count] = array<CContent>(3, [&] { return content(depth + 1); });
      // A non-NULL pointer with count 0 is an empty list, distinct from no list.
      c.multipart = items != nullptr ? items : (count == 0 ? &empty_content_ : nullptr);
      c.multipart_len = count;
    }
    return c;
  }

  CCitation citation() {
    CCitation c{};
    c.start_index = in_.ConsumeIntegralInRange<std::size_t>(0, 64);
    c.end_index = in_.ConsumeIntegralInRange<std::size_t>(0, 64);
    // The citation records are shared with the filter's results, hence the mutable pointers.
    c.text = const_cast<char*>(optional_text());
    c.is_thinking = in_.ConsumeBool();
    auto [sources, count] = array<CSource>(2, [&] {
      CSource s{};
      s.tool_call_index = in_.ConsumeIntegralInRange<std::size_t>(0, 4);
      auto [indices, n] = array<std::size_t>(3, [&] { return in_.ConsumeIntegralInRange<std::size_t>(0, 4); });
      s.tool_result_indices = const_cast<std::size_t*>(indices);
      s.tool_result_indices_len = n;
      return s;
    });
    c.sources = const_cast<CSource*>(sources);
    c.sources_len = count;
    return c;
  }

  CMessage message() {
    CMessage m{};
    m.role = code(4);
    std::tie(m.content, m.content_len) = array<CContent>(3, [&] { return content(0); });
    std::tie(m.tool_calls, m.tool_calls_len) =
        array<CToolCall>(2, [&] { return CToolCall{text(), text(), text()}; });
    m.tool_call_id = optional_text();
    std::tie(m.citations, m.citations_len) = array<CCitation>(2, [&] { return citation(); });
    return m;
  }

  template <typename Record>
  void common(Record& r) {
    std::tie(r.messages, r.messages_len) = array<CMessage>(5, [&] { return message(); });
    r.template_id = template_id();
    r.template_liquid = template_source();
    r.template_jinja = template_source();
    r.use_jinja = in_.ConsumeBool();
    r.dev_instruction = optional_text();
    std::tie(r.documents, r.documents_len) = array<const char*>(3, [&] { return optional_text(); });
    std::tie(r.available_tools, r.available_tools_len) =
        array<CTool>(2, [&] { return CTool{text(), text(), optional_text()}; });
    r.reasoning_type = code(2);
    r.has_reasoning_type = in_.ConsumeBool();
    r.response_prefix = optional_text();
    r.json_schema = optional_text();
    r.json_mode = in_.ConsumeBool();
    r.additional_template_fields = optional_text();
    r.escaped_special_tokens = optional_text();
  }

 private:
  template <typename T>
  std::deque<std::vector<T>>& arena() {
    if constexpr (std::is_same_v<T, CContent>) return contents_;
    else if constexpr (std::is_same_v<T, CMessage>) return messages_;
    else if constexpr (std::is_same_v<T, CToolCall>) return tool_calls_;
    else if constexpr (std::is_same_v<T, CCitation>) return citations_;
    else if constexpr (std::is_same_v<T, CSource>) return sources_;
    else if constexpr (std::is_same_v<T, std::size_t>) return indices_;
    else if constexpr (std::is_same_v<T, CTool>) return tools_;
    else return documents_;
  }

  FuzzedDataProvider& in_;
  std::deque<std::string> strings_;
  std::deque<CImage> images_;
  std::deque<std::vector<CContent>> contents_;
  std::deque<std::vector<CMessage>> messages_;
  std::deque<std::vector<CToolCall>> tool_calls_;
  std::deque<std::vector<CCitation>> citations_;
  std::deque<std::vector<CSource>> sources_;
  std::deque<std::vector<std::size_t>> indices_;
  std::deque<std::vector<CTool>> tools_;
  std::deque<std::vector<const char*>> documents_;
  CContent empty_content_{};
};

void check(CRenderResult* result, bool templates_valid) {
  if (result == nullptr) fail("the result record is NULL");
  if ((result->result == nullptr) == (result->error == nullptr)) {
    fail("the result must hold exactly one of a prompt and an error");
  }
  const char* text = result->result != nullptr ? result->result : result->error;
  if (!tarvik::text::is_valid_utf8(text)) fail("the returned text is not valid UTF-8");
  if (result->error != nullptr && templates_valid &&
      std::string_view(result->error).starts_with("internal error: ")) {
    std::fprintf(stderr, "%s\n", result->error);
    fail("internal failure with valid template sources");
  }
  tarvik_render_result_free(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RecordBuilder build(in);
  if (in.ConsumeBool()) {
    CRenderQnr3Options r{};
    build.common(r);
    r.safety_mode = build.code(3);
    r.has_safety_mode = in.ConsumeBool();
    r.citation_quality = build.code(2);
    r.has_citation_quality = in.ConsumeBool();
    r.skip_preamble = in.ConsumeBool();
    const bool valid = tarvik::text::is_valid_utf8(r.template_liquid) &&
                       tarvik::text::is_valid_utf8(r.template_jinja);
    check(tarvik_render_qnr3(&r), valid);
  } else {
    CRenderQnr4Options r{};
    build.common(r);
    r.platform_instruction = build.optional_text();
    r.grounding = build.code(2);
    r.has_grounding = in.ConsumeBool();
    const bool valid = tarvik::text::is_valid_utf8(r.template_liquid) &&
                       tarvik::text::is_valid_utf8(r.template_jinja);
    check(tarvik_render_qnr4(&r), valid);
  }
  return 0;
}
