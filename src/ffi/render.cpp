// The tarvik_ functions of prompt rendering: the C option records read into the render
// options, rendered, and the prompt or error handed back in a CRenderResult.
#include "tarvik/ffi/render.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/ffi/boundary.h"
#include "tarvik/json/parse.h"
#include "tarvik/json/reader.h"
#include "tarvik/json/value.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/utf8.h"

namespace tarvik::ffi {
namespace {

namespace tpl = templating;

// Reading a record never fails on its data: a NULL array is empty whatever its count.
template <typename T, typename F>
auto read_array(const T* items, std::size_t count, F&& read_item) {
  std::vector<decltype(read_item(*items))> out;
  if (items == nullptr) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(read_item(items[i]));
  return out;
}

// A text the record requires; NULL, which the host should not pass, reads as empty.
std::string read_text(const char* text) { return text == nullptr ? std::string() : decode_c_text(text); }

std::optional<std::string> read_optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return decode_c_text(text);
}

// The object a JSON text holds, or nothing when the text is NULL, not JSON or not an object.
std::optional<json::OwnedValue> read_json_object(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto parsed = json::parse_json(decode_c_text(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

json::OwnedValue read_json_object_or_empty(const char* text) {
  auto object = read_json_object(text);
  return object ? std::move(*object) : json::OwnedValue(json::Value::object());
}

tpl::EscapedSpecialTokens read_escaped_special_tokens(const char* text) {
  tpl::EscapedSpecialTokens out;
  auto object = read_json_object(text);
  if (!object) return out;
  for (auto& [token, replacement] : object->get_ref<json::Value::object_t&>()) {
    if (replacement.is_string()) out.insert_or_assign(token, std::move(replacement.get_ref<std::string&>()));
  }
  return out;
}

// A code beyond the enumeration's last value reads as its value 0, "unknown".
template <typename E>
E read_code(std::uint32_t code, E last) {
  return code <= static_cast<std::uint32_t>(last) ? static_cast<E>(code) : static_cast<E>(0);
}

template <typename E>
std::optional<E> read_optional_code(std::uint32_t code, bool has, E last) {
  if (!has) return std::nullopt;
  return read_code(code, last);
}

tpl::Source read_source(const CSource& c) {
  tpl::Source out;
  out.tool_call_index = c.tool_call_index;
  if (c.tool_result_indices != nullptr) {
    out.tool_result_indices.assign(c.tool_result_indices, c.tool_result_indices + c.tool_result_indices_len);
  }
  return out;
}

tpl::FilterCitation read_citation(const CCitation& c) {
  tpl::FilterCitation out;
  out.start_index = c.start_index;
  out.end_index = c.end_index;
  out.text = read_text(c.text);
  out.sources = read_array(c.sources, c.sources_len, read_source);
  out.is_thinking = c.is_thinking;
  return out;
}

// `depth` counts the multipart lists around this item.
tpl::Content read_content(const CContent& c, std::size_t depth) {
  tpl::Content out;
  out.type = read_code(c.type, tpl::ContentType::Multipart);
  out.text = read_optional_text(c.text);
  out.thinking = read_optional_text(c.thinking);
  if (c.image != nullptr) out.image = tpl::Image{read_text(c.image->template_placeholder)};
  out.document = read_json_object(c.document);
  if (c.multipart != nullptr) {
    if (depth >= json::MAX_DEPTH) throw std::length_error(json::too_deep_message());
    out.multipart = read_array(c.multipart, c.multipart_len,
                               [depth](const CContent& item) { return read_content(item, depth + 1); });
  }
  return out;
}

tpl::ToolCall read_tool_call(const CToolCall& c) {
  return {read_text(c.id), read_text(c.name), read_text(c.parameters)};
}

tpl::Message read_message(const CMessage& c) {
  tpl::Message out;
  out.role = read_code(c.role, tpl::Role::Tool);
  out.content = read_array(c.content, c.content_len, [](const CContent& item) { return read_content(item, 0); });
  out.tool_calls = read_array(c.tool_calls, c.tool_calls_len, read_tool_call);
  out.tool_call_id = read_optional_text(c.tool_call_id);
  out.citations = read_array(c.citations, c.citations_len, read_citation);
  return out;
}

tpl::Tool read_tool(const CTool& c) {
  return {read_text(c.name), read_text(c.description), read_json_object_or_empty(c.parameters)};
}

// A template text is used as it stands, so it must be valid UTF-8; NULL reads as empty.
std::string_view read_template(const char* text, std::string_view field) {
  if (text == nullptr) return {};
  std::string_view view(text);
  if (!text::is_valid_utf8(view)) throw std::invalid_argument(std::string(field) + " is not valid UTF-8");
  return view;
}

// What both formats share, in the order the fields are read.
template <typename Options, typename Record>
void read_common(Options& out, const Record& c) {
  out.messages = read_array(c.messages, c.messages_len, read_message);
  out.documents = read_array(c.documents, c.documents_len, read_json_object_or_empty);
  out.available_tools = read_array(c.available_tools, c.available_tools_len, read_tool);
  out.additional_template_fields = read_json_object_or_empty(c.additional_template_fields);
  out.escaped_special_tokens = read_escaped_special_tokens(c.escaped_special_tokens);
  out.dev_instruction = read_optional_text(c.dev_instruction);
  out.response_prefix = read_optional_text(c.response_prefix);
  out.json_schema = read_optional_text(c.json_schema);
  out.json_mode = c.json_mode;
  out.template_id = read_optional_text(c.template_id);
  out.use_jinja = c.use_jinja;
  out.reasoning_type = read_optional_code(c.reasoning_type, c.has_reasoning_type, tpl::ReasoningType::Disabled);
}

// Both texts are checked; a non-empty one replaces the built-in source of the engine that
// `use_jinja` selects, and an empty one keeps it.
template <typename Options, typename Record>
void choose_templates(Options& out, const Record& c) {
  const std::string_view liquid = read_template(c.template_liquid, "template_liquid");
  const std::string_view jinja = read_template(c.template_jinja, "template_jinja");
  if (c.use_jinja) {
    if (!jinja.empty()) out.template_jinja = jinja;
  } else if (!liquid.empty()) {
    out.template_ = liquid;
  }
}

// The prompt as a malloc'ed NUL-terminated text, each piece released once copied.
char* c_prompt(text::TextPieces&& prompt) {
  char* out = static_cast<char*>(std::malloc(prompt.size + 1));
  if (out == nullptr) throw std::bad_alloc();
  out[prompt.size] = '\0';
  std::move(prompt).move_into(out);
  return out;
}

bool holds_nul(const text::TextPieces& text) {
  for (const std::string& piece : text.pieces) {
    if (piece.find('\0') != std::string::npos) return true;
  }
  return false;
}

// Renders inside the failure trap and hands back the prompt or the error text.
template <typename Record, typename Render>
CRenderResult* render_call(const Record* record, Render render) {
  return record_or_failure<CRenderResult>([&] {
    std::unique_ptr<CRenderResult, void (*)(CRenderResult*)> out(alloc_array<CRenderResult>(1),
                                                                 &tarvik_render_result_free);
    if (record == nullptr) {
      out->error = to_c_string("null options pointer", "the error text");
      return out.release();
    }
    auto rendered = render(read_render_options(*record));
    if (!rendered) {
      const std::string error = rendered.error().to_string();
      const bool has_nul = error.find('\0') != std::string::npos;
      out->error = to_c_string(has_nul ? "error message contained null bytes" : std::string_view(error),
                               "the error text");
    } else {
      text::TextPieces& prompt = rendered.value();
      out->result = holds_nul(prompt) ? to_c_string("result contained null bytes", "the prompt")
                                      : c_prompt(std::move(prompt));
    }
    return out.release();
  });
}

}  // namespace

tpl::RenderQnr3Options read_render_options(const CRenderQnr3Options& c) {
  tpl::RenderQnr3Options out;
  read_common(out, c);
  out.safety_mode = read_optional_code(c.safety_mode, c.has_safety_mode, tpl::SafetyMode::Contextual);
  if (c.has_citation_quality) out.citation_quality = read_code(c.citation_quality, tpl::CitationQuality::On);
  out.skip_preamble = c.skip_preamble;
  choose_templates(out, c);
  return out;
}

tpl::RenderQnr4Options read_render_options(const CRenderQnr4Options& c) {
  tpl::RenderQnr4Options out;
  read_common(out, c);
  out.platform_instruction = read_optional_text(c.platform_instruction);
  if (c.has_grounding) out.grounding = read_code(c.grounding, tpl::Grounding::Disabled);
  choose_templates(out, c);
  return out;
}

}  // namespace tarvik::ffi

extern "C" {

CRenderResult* tarvik_render_qnr3(const CRenderQnr3Options* options) noexcept {
  return tarvik::ffi::render_call(options, [](tarvik::templating::RenderQnr3Options&& o) {
    return tarvik::templating::render_qnr3_consuming(std::move(o));
  });
}

CRenderResult* tarvik_render_qnr4(const CRenderQnr4Options* options) noexcept {
  return tarvik::ffi::render_call(options, [](tarvik::templating::RenderQnr4Options&& o) {
    return tarvik::templating::render_qnr4_consuming(std::move(o));
  });
}

void tarvik_render_result_free(CRenderResult* result) noexcept {
  if (result == nullptr) return;
  std::free(result->result);
  std::free(result->error);
  std::free(result);
}

}  // extern "C"
