// Reading the render options of both formats from a JSON value, and rendering a prompt from
// them with either template engine.
#include "templating/lib.h"

#include <cstddef>
#include <utility>

#include "liquid/liquid.h"
#include "templating/util.h"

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

Result<QNR3JinjaTemplates, errors::TarvikError> QNR3JinjaTemplates::from_str(std::string_view id) {
  for (const Version v : {V1, V2, V3}) {
    const QNR3JinjaTemplates t{v};
    if (t.id() == id) return t;
  }
  return make_err(
      errors::TarvikError::template_validation("unknown template id: " + std::string(id)));
}

std::string_view QNR3JinjaTemplates::id() const {
  switch (version) {
    case V1:
      return "qnr3-v1";
    case V2:
      return "qnr3-v2";
    case V3:
      return "qnr3-v3";
  }
  return "qnr3-v1";
}

std::string_view QNR3JinjaTemplates::source() const {
  switch (version) {
    case V1:
      return builtin::qnr3_v1_jinja();
    case V2:
      return builtin::qnr3_v2_jinja();
    case V3:
      return builtin::qnr3_v3_jinja();
  }
  return builtin::qnr3_v1_jinja();
}

namespace {

using errors::TarvikError;

constexpr std::string_view JINJA_TEMPLATE_NAME = "chat_template.jinja";

// The conversation, tools and documents in the shapes of the chosen engine.
struct TemplateLists {
  std::vector<Value> messages;
  std::vector<Value> documents;
  std::vector<Value> tools;
};

template <typename Options>
RenderResult<TemplateLists> convert_lists(const Options& options, bool reject_multipart) {
  auto tools = tools_to_template(options.available_tools);
  if (!tools) return make_err(std::move(tools).error());
  if (reject_multipart) {
    for (const Message& message : options.messages) {
      for (const Content& item : message.content) {
        if (item.type == ContentType::Multipart) {
          return make_err(TarvikError::template_validation(
              "multipart content type is not supported for quenor 3"));
        }
      }
    }
  }
  auto messages = messages_to_template(options.messages, !options.documents.empty(),
                                       options.escaped_special_tokens);
  if (!messages) return make_err(std::move(messages).error());
  TemplateLists lists;
  lists.documents.reserve(options.documents.size());
  for (const Value& document : options.documents) {
    auto text = document_to_template_text(document, options.escaped_special_tokens);
    if (!text) return make_err(std::move(text).error());
    lists.documents.push_back(std::move(text).value());
  }
  if (options.use_jinja) {
    auto vars = get_jinja_vars(*messages, options.available_tools, options.documents,
                               options.escaped_special_tokens);
    if (!vars) return make_err(std::move(vars).error());
    lists.messages = std::move(vars->messages);
    lists.documents = std::move(vars->documents);
    lists.tools = std::move(vars->tools);
  } else {
    lists.messages = std::move(messages).value();
    lists.tools = std::move(tools).value();
  }
  return lists;
}

Value array_of(std::vector<Value>&& items) {
  Value out = Value::array();
  for (Value& item : items) out.push_back(std::move(item));
  return out;
}

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// The upper-case name of an enumeration value ("ON", "CONTEXTUAL"), null when absent.
template <typename E>
Value upper_name_or_null(const std::optional<E>& value) {
  if (!value) return nullptr;
  std::string name(as_str(*value));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// The caller's fields first; computed keys replace same-named ones in place.
Value context_base(const Value& additional_fields) {
  return additional_fields.is_object() ? additional_fields : Value::object();
}

RenderResult<std::string> render_liquid(std::string_view source, const Value& context) {
  auto parsed = liquid::parse(source);
  if (!parsed) return make_err(TarvikError::liquid_template_parsing(parsed.error().text()));
  auto rendered = liquid::render(*parsed, context);
  if (!rendered) return make_err(TarvikError::liquid_template_parsing(rendered.error().text()));
  return std::move(rendered).value();
}

RenderResult<std::string> render_jinja(std::string_view source, const Value& context) {
  auto env = get_jinja_env(std::string(JINJA_TEMPLATE_NAME), source);
  if (!env) return make_err(TarvikError::jinja_template_parsing(env.error().to_string()));
  auto rendered = env->render(JINJA_TEMPLATE_NAME, context);
  if (!rendered) return make_err(TarvikError::jinja_template_parsing(rendered.error().to_string()));
  return std::move(rendered).value();
}

}  // namespace

Result<Value, TarvikError> template_context_qnr3(const RenderQnr3Options& options) {
  auto lists = convert_lists(options, /*reject_multipart=*/true);
  if (!lists) return make_err(std::move(lists).error());

  Value context = context_base(options.additional_template_fields);
  set_context_key(context, "preamble", text_or_null(options.dev_instruction));
  set_context_key(context, "messages", array_of(std::move(lists->messages)));
  set_context_key(context, "documents", array_of(std::move(lists->documents)));
  set_context_key(context, "available_tools", array_of(std::move(lists->tools)));
  set_context_key(context, "citation_mode", upper_name_or_null(options.citation_quality));
  set_context_key(context, "safety_mode", upper_name_or_null(options.safety_mode));
  if (options.reasoning_type) {
    Value reasoning = Value::object();
    reasoning["enabled"] = *options.reasoning_type == ReasoningType::Enabled;
    set_context_key(context, "reasoning_options", std::move(reasoning));
  }
  set_context_key(context, "skip_preamble", options.skip_preamble);
  set_context_key(context, "skip_thinking", options.reasoning_type == ReasoningType::Disabled);
  set_context_key(context, "response_prefix", options.response_prefix.value_or(""));
  set_context_key(context, "json_schema", text_or_null(options.json_schema));
  set_context_key(context, "json_mode", options.json_mode);
  if (options.use_jinja) {
    add_jinja_substitutions_common(context, options.json_mode, options.json_schema,
                                   options.reasoning_type);
    add_jinja_substitutions_qnr3(context, options);
  }
  return context;
}

Result<Value, TarvikError> template_context_qnr4(const RenderQnr4Options& options) {
  auto lists = convert_lists(options, /*reject_multipart=*/false);
  if (!lists) return make_err(std::move(lists).error());

  Value context = context_base(options.additional_template_fields);
  set_context_key(context, "developer_instruction", text_or_null(options.dev_instruction));
  set_context_key(context, "platform_instruction_override",
                  text_or_null(options.platform_instruction));
  set_context_key(context, "messages", array_of(std::move(lists->messages)));
  set_context_key(context, "documents", array_of(std::move(lists->documents)));
  set_context_key(context, "available_tools", array_of(std::move(lists->tools)));
  set_context_key(context, "grounding", upper_name_or_null(options.grounding));
  set_context_key(context, "response_prefix", options.response_prefix.value_or(""));
  set_context_key(context, "json_schema", text_or_null(options.json_schema));
  set_context_key(context, "json_mode", options.json_mode);
  if (options.use_jinja) {
    add_jinja_substitutions_common(context, options.json_mode, options.json_schema,
                                   options.reasoning_type);
    add_jinja_substitutions_qnr4(context, options);
  }
  return context;
}

Result<std::string, TarvikError> render_qnr3(const RenderQnr3Options& options) {
  auto context = template_context_qnr3(options);
  if (!context) return make_err(std::move(context).error());
  if (!options.use_jinja) return render_liquid(options.template_, *context);
  std::string_view source = options.template_jinja;
  if (options.template_id) {
    auto chosen = QNR3JinjaTemplates::from_str(*options.template_id);
    if (!chosen) return make_err(std::move(chosen).error());
    source = chosen->source();
  }
  return render_jinja(source, *context);
}

Result<std::string, TarvikError> render_qnr4(const RenderQnr4Options& options) {
  auto context = template_context_qnr4(options);
  if (!context) return make_err(std::move(context).error());
  if (!options.use_jinja) return render_liquid(options.template_, *context);
  std::string_view source = options.template_jinja;
  if (options.template_id) {
    const std::string& id = *options.template_id;
    if (id == "qnr4-v1") {
      source = builtin::qnr4_v1_jinja();
    } else if (id == "qnr4-v2") {
      source = builtin::qnr4_v2_jinja();
    } else {
      return make_err(TarvikError::template_validation("unknown template id: " + id));
    }
  }
  return render_jinja(source, *context);
}

}  // namespace tarvik::templating
