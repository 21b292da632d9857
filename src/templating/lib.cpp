// Reading the render options of both formats from a JSON value.
#include "templating/lib.h"

#include <cstddef>
#include <utility>

namespace tarvik::templating {
namespace {

using json::FieldPathError;
using json::FieldSpec;
using json::Reader;
using json::ReadResult;
using json::RecordShape;
using json::UnknownKeys;
using json::Value;

// Every option may be left out, and an array may stop before any of them.
constexpr FieldSpec option(std::string_view key) { return {key, false, true}; }

constexpr FieldSpec QNR3_FIELDS[] = {
    option("messages"),         option("template_id"),
    option("template"),         option("template_jinja"),
    option("use_jinja"),        option("dev_instruction"),
    option("documents"),        option("available_tools"),
    option("safety_mode"),      option("citation_quality"),
    option("reasoning_type"),   option("skip_preamble"),
    option("response_prefix"),  option("json_schema"),
    option("json_mode"),        option("additional_template_fields"),
    option("escaped_special_tokens"),
};
constexpr RecordShape QNR3_SHAPE{"RenderQnr3Options", QNR3_FIELDS, UnknownKeys::Reject};

constexpr FieldSpec QNR4_FIELDS[] = {
    option("messages"),         option("template_id"),
    option("template"),         option("template_jinja"),
    option("use_jinja"),        option("dev_instruction"),
    option("platform_instruction"), option("documents"),
    option("available_tools"),  option("grounding"),
    option("reasoning_type"),   option("response_prefix"),
    option("json_schema"),      option("json_mode"),
    option("additional_template_fields"), option("escaped_special_tokens"),
};
constexpr RecordShape QNR4_SHAPE{"RenderQnr4Options", QNR4_FIELDS, UnknownKeys::Reject};

template <typename T>
std::optional<FieldPathError> set(T& field, ReadResult<T>&& result) {
  return json::assign(field, std::move(result));
}

ReadResult<std::optional<std::string>> optional_text(Reader& r, const Value& v) {
  return json::read_optional(r, v, json::read_string);
}

template <typename E>
ReadResult<std::optional<E>> optional_enum(Reader& r, const Value& v) {
  return json::read_optional(r, v, read_enum<E>);
}

ReadResult<std::vector<Value>> object_list(Reader& r, const Value& v) {
  return json::read_list(r, v, json::read_object);
}

}  // namespace

json::ReadResult<RenderQnr3Options> RenderQnr3Options::from_json(const json::Value& v) {
  Reader r;
  RenderQnr3Options o;
  auto failure = json::read_record(r, v, QNR3_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(o.messages, json::read_list(r, x, read_message));
      case 1: return set(o.template_id, optional_text(r, x));
      case 2: return set(o.template_, json::read_borrowed_string(r, x));
      case 3: return set(o.template_jinja, json::read_borrowed_string(r, x));
      case 4: return set(o.use_jinja, json::read_bool(r, x));
      case 5: return set(o.dev_instruction, optional_text(r, x));
      case 6: return set(o.documents, object_list(r, x));
      case 7: return set(o.available_tools, json::read_list(r, x, read_tool));
      case 8: return set(o.safety_mode, optional_enum<SafetyMode>(r, x));
      case 9: return set(o.citation_quality, optional_enum<CitationQuality>(r, x));
      case 10: return set(o.reasoning_type, optional_enum<ReasoningType>(r, x));
      case 11: return set(o.skip_preamble, json::read_bool(r, x));
      case 12: return set(o.response_prefix, optional_text(r, x));
      case 13: return set(o.json_schema, optional_text(r, x));
      case 14: return set(o.json_mode, json::read_bool(r, x));
      case 15: return set(o.additional_template_fields, json::read_object(r, x));
      default: return set(o.escaped_special_tokens, json::read_string_map(r, x));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return o;
}

json::ReadResult<RenderQnr4Options> RenderQnr4Options::from_json(const json::Value& v) {
  Reader r;
  RenderQnr4Options o;
  auto failure = json::read_record(r, v, QNR4_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(o.messages, json::read_list(r, x, read_message));
      case 1: return set(o.template_id, optional_text(r, x));
      case 2: return set(o.template_, json::read_borrowed_string(r, x));
      case 3: return set(o.template_jinja, json::read_borrowed_string(r, x));
      case 4: return set(o.use_jinja, json::read_bool(r, x));
      case 5: return set(o.dev_instruction, optional_text(r, x));
      case 6: return set(o.platform_instruction, optional_text(r, x));
      case 7: return set(o.documents, object_list(r, x));
      case 8: return set(o.available_tools, json::read_list(r, x, read_tool));
      case 9: return set(o.grounding, optional_enum<Grounding>(r, x));
      case 10: return set(o.reasoning_type, optional_enum<ReasoningType>(r, x));
      case 11: return set(o.response_prefix, optional_text(r, x));
      case 12: return set(o.json_schema, optional_text(r, x));
      case 13: return set(o.json_mode, json::read_bool(r, x));
      case 14: return set(o.additional_template_fields, json::read_object(r, x));
      default: return set(o.escaped_special_tokens, json::read_string_map(r, x));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return o;
}

}  // namespace tarvik::templating
