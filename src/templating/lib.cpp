// Reading the render options of both formats from a JSON value, and rendering a prompt from
// them with either template engine.
#include "templating/lib.h"

#include <cstddef>
#include <utility>

#include "liquid/liquid.h"
#include "templating/conversation.h"
#include "templating/jinja_env.h"
#include "templating/jinja_shapes.h"
#include "templating/liquid_shapes.h"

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

namespace {

using errors::TarvikError;

constexpr std::string_view JINJA_TEMPLATE_NAME = "chat_template.jinja";

// What sets the two formats apart: their name, whether tool results may be multipart, and the
// context keys each writes around the converted lists.
template <typename Options>
struct Format;

// The conversation, tools and documents in the shapes of the chosen engine.
struct TemplateLists {
  Value messages;
  Value documents;
  Value tools;
};

template <typename Options>
RenderResult<TemplateLists> convert_lists(const Options& options) {
  if constexpr (!Format<Options>::ALLOWS_MULTIPART) {
    for (const Message& message : options.messages) {
      for (const Content& item : message.content) {
        if (item.type == ContentType::Multipart) {
          return make_err(TarvikError::template_validation(
              "multipart content type is not supported for quenor 3"));
        }
      }
    }
  }
  const EscapedSpecialTokens& table = options.escaped_special_tokens;
  TARVIK_ASSIGN_OR_RETURN(
      std::vector<PromptMessage> messages,
      prepare_messages(options.messages, !options.documents.empty(), table));
  TemplateLists lists;
  if (options.use_jinja) {
    TARVIK_ASSIGN_OR_RETURN(lists.documents, jinja_documents(options.documents, table));
    lists.messages = jinja_messages(std::move(messages));
    lists.tools = jinja_tools(options.available_tools);
  } else {
    TARVIK_ASSIGN_OR_RETURN(lists.documents, liquid_documents(options.documents, table));
    lists.messages = liquid_messages(std::move(messages));
    lists.tools = liquid_tools(options.available_tools);
  }
  return lists;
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

// An existing key keeps its place and takes the value; a new one is appended.
void set_key(Value& context, const char* key, Value value) { context[key] = std::move(value); }

template <>
struct Format<RenderQnr3Options> {
  static constexpr std::string_view NAME = "qnr3";
  static constexpr bool ALLOWS_MULTIPART = false;

  static void add_keys(Value& c, const RenderQnr3Options& o, TemplateLists&& lists) {
    set_key(c, "preamble", text_or_null(o.dev_instruction));
    set_key(c, "messages", std::move(lists.messages));
    set_key(c, "documents", std::move(lists.documents));
    set_key(c, "available_tools", std::move(lists.tools));
    set_key(c, "citation_mode", upper_name_or_null(o.citation_quality));
    set_key(c, "safety_mode", upper_name_or_null(o.safety_mode));
    if (o.reasoning_type) {
      Value reasoning = Value::object();
      reasoning["enabled"] = *o.reasoning_type == ReasoningType::Enabled;
      set_key(c, "reasoning_options", std::move(reasoning));
    }
    set_key(c, "skip_preamble", o.skip_preamble);
    set_key(c, "skip_thinking", o.reasoning_type == ReasoningType::Disabled);
  }

  static void add_jinja_keys(Value& c, const RenderQnr3Options& o) {
    set_key(c, "developer_preamble", text_or_null(o.dev_instruction));
    if (o.citation_quality != CitationQuality::Off) set_key(c, "enable_citations", true);
  }
};

template <>
struct Format<RenderQnr4Options> {
  static constexpr std::string_view NAME = "qnr4";
  static constexpr bool ALLOWS_MULTIPART = true;

  static void add_keys(Value& c, const RenderQnr4Options& o, TemplateLists&& lists) {
    set_key(c, "developer_instruction", text_or_null(o.dev_instruction));
    set_key(c, "platform_instruction_override", text_or_null(o.platform_instruction));
    set_key(c, "messages", std::move(lists.messages));
    set_key(c, "documents", std::move(lists.documents));
    set_key(c, "available_tools", std::move(lists.tools));
    set_key(c, "grounding", upper_name_or_null(o.grounding));
  }

  static void add_jinja_keys(Value& c, const RenderQnr4Options& o) {
    set_key(c, "developer_preamble", text_or_null(o.dev_instruction));
    set_key(c, "enable_citations", o.grounding == Grounding::Enabled);
  }
};

// The keys the Jinja templates of both formats read on top of the format's own.
template <typename Options>
void add_jinja_common_keys(Value& c, const Options& o) {
  set_key(c, "add_generation_prompt", true);
  set_key(c, "bos_token", "<BOS_TOKEN>");
  set_key(c, "regen_tool_call_ids", false);
  set_key(c, "convert_first_system_msg", false);
  set_key(c, "tools", c["available_tools"]);
  if (o.reasoning_type) set_key(c, "reasoning", *o.reasoning_type == ReasoningType::Enabled);
  if (o.json_mode || o.json_schema) {
    Value format = Value::object();
    format["type"] = "json_object";
    if (o.json_schema) format["schema"] = *o.json_schema;
    set_key(c, "response_format", std::move(format));
  }
}

template <typename Options>
RenderResult<Value> template_context(const Options& options) {
  TARVIK_ASSIGN_OR_RETURN(TemplateLists lists, convert_lists(options));
  // The caller's fields first; computed keys replace same-named ones in place.
  Value context = options.additional_template_fields.is_object()
                      ? options.additional_template_fields
                      : Value::object();
  Format<Options>::add_keys(context, options, std::move(lists));
  set_key(context, "response_prefix", options.response_prefix.value_or(""));
  set_key(context, "json_schema", text_or_null(options.json_schema));
  set_key(context, "json_mode", options.json_mode);
  if (options.use_jinja) {
    add_jinja_common_keys(context, options);
    Format<Options>::add_jinja_keys(context, options);
  }
  return context;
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

template <typename Options>
RenderResult<std::string> render(const Options& options) {
  TARVIK_ASSIGN_OR_RETURN(Value context, template_context(options));
  if (!options.use_jinja) return render_liquid(options.template_, context);
  std::string_view source = options.template_jinja;
  if (options.template_id) {
    const BuiltinTemplate* chosen =
        find_builtin_template(Format<Options>::NAME, Engine::Jinja, *options.template_id);
    if (chosen == nullptr) {
      return make_err(TarvikError::template_validation("unknown template id: " + *options.template_id));
    }
    source = chosen->source;
  }
  return render_jinja(source, context);
}

}  // namespace

Result<Value, TarvikError> template_context_qnr3(const RenderQnr3Options& options) {
  return template_context(options);
}
Result<Value, TarvikError> template_context_qnr4(const RenderQnr4Options& options) {
  return template_context(options);
}
Result<std::string, TarvikError> render_qnr3(const RenderQnr3Options& options) { return render(options); }
Result<std::string, TarvikError> render_qnr4(const RenderQnr4Options& options) { return render(options); }

}  // namespace tarvik::templating
