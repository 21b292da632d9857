// Reading the render options of both formats from a JSON value, and rendering a prompt from
// them with either template engine.
#include "tarvik/templating/lib.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "tarvik/liquid/liquid.h"
#include "tarvik/text/pieces.h"
#include "tarvik/templating/conversation.h"
#include "tarvik/templating/jinja_env.h"
#include "tarvik/templating/jinja_shapes.h"
#include "tarvik/templating/liquid_shapes.h"
#include "tarvik/templating/record_table.h"

namespace tarvik::templating {
namespace {

using json::FieldSpec;
using json::Reader;
using json::UnknownKeys;
using json::Value;

// Every option may be left out, and an array may stop before any of them.
constexpr FieldSpec option(std::string_view key) { return {key, false, true}; }

// Wraps an enumeration reader so that an absent value reads as an empty optional.
template <typename E>
constexpr auto read_optional_enum = read_optional_of<read_enum<E>>;
constexpr auto read_optional_text = read_optional_of<json::read_string>;

// The fields both formats share, by member.
template <typename O>
struct Common {
  // Built once per options type so that the member pointers name that type's fields. The
  // per-format tables list these entries in their own order.
  static constexpr FieldReader<O> messages{option("messages"),
                                           read_into<O, &O::messages, read_list_of<read_message>>};
  static constexpr FieldReader<O> template_id{option("template_id"),
                                              read_into<O, &O::template_id, read_optional_text>};
  // Both template sources are read as borrowed strings, not as owned copies.
  static constexpr FieldReader<O> template_{option("template"),
                                            read_into<O, &O::template_, json::read_borrowed_string>};
  static constexpr FieldReader<O> template_jinja{
      option("template_jinja"), read_into<O, &O::template_jinja, json::read_borrowed_string>};
  static constexpr FieldReader<O> use_jinja{option("use_jinja"),
                                            read_into<O, &O::use_jinja, json::read_bool>};
  static constexpr FieldReader<O> dev_instruction{
      option("dev_instruction"), read_into<O, &O::dev_instruction, read_optional_text>};
  static constexpr FieldReader<O> documents{
      option("documents"), read_into<O, &O::documents, read_list_of<json::read_object>>};
  static constexpr FieldReader<O> available_tools{
      option("available_tools"), read_into<O, &O::available_tools, read_list_of<read_tool>>};
  static constexpr FieldReader<O> reasoning_type{
      option("reasoning_type"), read_into<O, &O::reasoning_type, read_optional_enum<ReasoningType>>};
  static constexpr FieldReader<O> response_prefix{
      option("response_prefix"), read_into<O, &O::response_prefix, read_optional_text>};
  static constexpr FieldReader<O> json_schema{option("json_schema"),
                                              read_into<O, &O::json_schema, read_optional_text>};
  static constexpr FieldReader<O> json_mode{option("json_mode"),
                                            read_into<O, &O::json_mode, json::read_bool>};
  static constexpr FieldReader<O> additional_template_fields{
      option("additional_template_fields"),
      read_into<O, &O::additional_template_fields, json::read_object>};
  static constexpr FieldReader<O> escaped_special_tokens{
      option("escaped_special_tokens"),
      read_into<O, &O::escaped_special_tokens, json::read_string_map>};
};

using Q3 = RenderQnr3Options;
using C3 = Common<Q3>;
// In the order of the array form.
constexpr auto QNR3_TABLE = record_table<Q3>("RenderQnr3Options", UnknownKeys::Reject, {
    C3::messages, C3::template_id, C3::template_, C3::template_jinja, C3::use_jinja,
    C3::dev_instruction, C3::documents, C3::available_tools,
    {option("safety_mode"), read_into<Q3, &Q3::safety_mode, read_optional_enum<SafetyMode>>},
    {option("citation_quality"),
     read_into<Q3, &Q3::citation_quality, read_optional_enum<CitationQuality>>},
    C3::reasoning_type,
    {option("skip_preamble"), read_into<Q3, &Q3::skip_preamble, json::read_bool>},
    C3::response_prefix, C3::json_schema, C3::json_mode, C3::additional_template_fields,
    C3::escaped_special_tokens,
});

using Q4 = RenderQnr4Options;
using C4 = Common<Q4>;
// The QNR4 key order, which is also the order of its array form: platform_instruction sits after
// dev_instruction, and grounding after available_tools.
constexpr auto QNR4_TABLE = record_table<Q4>("RenderQnr4Options", UnknownKeys::Reject, {
    C4::messages, C4::template_id, C4::template_, C4::template_jinja, C4::use_jinja,
    C4::dev_instruction,
    {option("platform_instruction"), read_into<Q4, &Q4::platform_instruction, read_optional_text>},
    C4::documents, C4::available_tools,
    {option("grounding"), read_into<Q4, &Q4::grounding, read_optional_enum<Grounding>>},
    C4::reasoning_type, C4::response_prefix, C4::json_schema, C4::json_mode,
    C4::additional_template_fields, C4::escaped_special_tokens,
});

}  // namespace

// Reads from a value the caller keeps, through a default Reader; the take_from_json variants below
// use Reader::taking() on a mutable value.
json::ReadResult<RenderQnr3Options> RenderQnr3Options::from_json(const json::Value& v) {
  Reader r;
  return read_by_table(QNR3_TABLE, r, v);
}

json::ReadResult<RenderQnr4Options> RenderQnr4Options::from_json(const json::Value& v) {
  Reader r;
  return read_by_table(QNR4_TABLE, r, v);
}

json::ReadResult<RenderQnr3Options> RenderQnr3Options::take_from_json(json::Value& v) {
  Reader r = Reader::taking();
  return read_by_table(QNR3_TABLE, r, v);
}

json::ReadResult<RenderQnr4Options> RenderQnr4Options::take_from_json(json::Value& v) {
  Reader r = Reader::taking();
  return read_by_table(QNR4_TABLE, r, v);
}

namespace {

using errors::TarvikError;

// The same name is used to add the template and to render it, so both must match.
constexpr std::string_view JINJA_TEMPLATE_NAME = "chat_template.jinja";

// The conversation, tools and documents in the shapes of the chosen engine; whatever is not
// moved into the context is freed without allocating.
struct TemplateLists {
  // Each holds the shape of the chosen engine; set_key moves them into the context.
  json::OwnedValue messages;
  json::OwnedValue documents;
  json::OwnedValue tools;
};

// Absent text becomes JSON null, so templates can tell it apart from an empty string.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// The upper-case name of an enumeration value ("ON", "CONTEXTUAL"), null when absent.
template <typename E>
Value upper_name_or_null(const std::optional<E>& value) {
  // Only ASCII lower-case letters are raised; all other bytes pass unchanged.
  if (!value) return nullptr;
  std::string name(as_str(*value));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// An existing key keeps its place and takes the value, the caller's value it held freed; a new
// one is appended. The slot is made first: should making it run out of memory, the value (a
// whole message list, perhaps) is still in `value`, which frees it without allocating.
void set_key(Value& context, const char* key, json::OwnedValue value) {
  // Operator[] creates the slot, so an existing key keeps its position while the value is placed
  // into it.
  Value& slot = context[key];
  json::put(slot, std::move(value));
}

// What sets the two formats apart, as data: the name their built-in templates are filed under,
// whether tool results may be multipart, and the context keys each writes.
template <typename Options>
struct Format;

template <>
struct Format<RenderQnr3Options> {
  // Used as the format's name when looking up built-in templates.
  static constexpr std::string_view NAME = "qnr3";
  // When false, convert_lists rejects multipart content before anything is prepared or moved.
  static constexpr bool ALLOWS_MULTIPART = false;

  static void add_keys(Value& c, const RenderQnr3Options& o, TemplateLists&& lists) {
    set_key(c, "preamble", text_or_null(o.dev_instruction));
    set_key(c, "messages", std::move(lists.messages));
    set_key(c, "documents", std::move(lists.documents));
    set_key(c, "available_tools", std::move(lists.tools));
    set_key(c, "citation_mode", upper_name_or_null(o.citation_quality));
    set_key(c, "safety_mode", upper_name_or_null(o.safety_mode));
    // Set only when a reasoning type was given; otherwise the key is left unset.
    if (o.reasoning_type) {
      json::OwnedValue reasoning = Value::object();
      reasoning["enabled"] = *o.reasoning_type == ReasoningType::Enabled;
      set_key(c, "reasoning_options", std::move(reasoning));
    }
    set_key(c, "skip_preamble", o.skip_preamble);
    // Comparing the optional with Disabled makes an absent reasoning type count as false here.
    set_key(c, "skip_thinking", o.reasoning_type == ReasoningType::Disabled);
  }

  static void add_jinja_keys(Value& c, const RenderQnr3Options& o) {
    set_key(c, "developer_preamble", text_or_null(o.dev_instruction));
    // An absent citation quality differs from Off, so the key is set to true; with Off it is left
    // unset and any value from the caller's additional fields survives.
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
    // Only an explicit Enabled gives true; an absent grounding gives false.
    set_key(c, "enable_citations", o.grounding == Grounding::Enabled);
  }
};

// Options lent by the caller are copied from; options given (MOVE) are moved from.
template <bool MOVE, typename Options>
using OptionsRef = std::conditional_t<MOVE, Options&, const Options&>;

template <bool MOVE, typename Options>
RenderResult<TemplateLists> convert_lists(OptionsRef<MOVE, Options> options) {
  // Runs before prepare_messages, so in the consuming path a rejected request has moved nothing
  // out of the options.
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
  // Passes whether any documents exist, which decides whether call numbering starts at 0 or 1.
  TARVIK_ASSIGN_OR_RETURN(
      std::vector<PromptMessage> messages,
      prepare_messages<MOVE>(options.messages, !options.documents.empty(), table));
  TemplateLists lists;
  if (options.use_jinja) {
    // The Jinja shapes take the documents and tools by take<MOVE>, moving them out on the
    // consuming path; the Liquid tools are read from the options directly.
    TARVIK_ASSIGN_OR_RETURN(lists.documents, jinja_documents(take<MOVE>(options.documents), table));
    lists.messages = jinja_messages(std::move(messages));
    lists.tools = jinja_tools(take<MOVE>(options.available_tools));
  } else {
    TARVIK_ASSIGN_OR_RETURN(lists.documents, liquid_documents(take<MOVE>(options.documents), table));
    lists.messages = liquid_messages(std::move(messages));
    lists.tools = liquid_tools(options.available_tools);
  }
  return lists;
}

// The keys the Jinja templates of both formats read on top of the format's own.
template <typename Options>
void add_jinja_common_keys(Value& c, const Options& o) {
  // Fixed values every Jinja template receives, whatever the options say.
  set_key(c, "add_generation_prompt", true);
  set_key(c, "bos_token", "<BOS_TOKEN>");
  set_key(c, "regen_tool_call_ids", false);
  set_key(c, "convert_first_system_msg", false);
  // Relies on add_keys having set "available_tools" first; the copy leaves both keys holding the
  // tools.
  set_key(c, "tools", json::OwnedValue(c["available_tools"]));  // a copy: both keys hold the tools
  if (o.reasoning_type) set_key(c, "reasoning", *o.reasoning_type == ReasoningType::Enabled);
  // Either flag produces response_format; the schema is added only when one was given.
  if (o.json_mode || o.json_schema) {
    json::OwnedValue format = Value::object();
    format["type"] = "json_object";
    if (o.json_schema) format["schema"] = *o.json_schema;
    set_key(c, "response_format", std::move(format));
  }
}

template <bool MOVE, typename Options>
RenderResult<json::OwnedValue> template_context(OptionsRef<MOVE, Options> options) {
  // Lists are converted before the caller's fields are taken, so a failure leaves
  // additional_template_fields untouched on the consuming path.
  TARVIK_ASSIGN_OR_RETURN(TemplateLists lists, (convert_lists<MOVE, Options>(options)));
  // The caller's fields first; computed keys replace same-named ones in place.
  json::OwnedValue context = options.additional_template_fields.is_object()
                                 ? json::OwnedValue(take<MOVE>(options.additional_template_fields))
                                 : json::OwnedValue(Value::object());
  Format<Options>::add_keys(context, options, std::move(lists));
  // An absent prefix becomes an empty string, not null.
  set_key(context, "response_prefix", options.response_prefix.value_or(""));
  set_key(context, "json_schema", text_or_null(options.json_schema));
  set_key(context, "json_mode", options.json_mode);
  // Jinja keys are set last, so they overwrite same-named keys from the caller's fields or from
  // add_keys.
  if (options.use_jinja) {
    add_jinja_common_keys(context, options);
    Format<Options>::add_jinja_keys(context, options);
  }
  return context;
}

// Parse and render failures both come back as a Liquid template-parsing error carrying the
// engine's message.
RenderResult<text::TextPieces> render_liquid(std::string_view source, const Value& context) {
  auto parsed = liquid::parse(source);
  if (!parsed) return make_err(TarvikError::liquid_template_parsing(parsed.error().text()));
  auto rendered = liquid::render_pieces(*parsed, context);
  if (!rendered) return make_err(TarvikError::liquid_template_parsing(rendered.error().text()));
  return std::move(rendered).value();
}

RenderResult<text::TextPieces> render_jinja(std::string_view source, const Value& context) {
  // A fresh environment is built and the source compiled on each render.
  auto env = get_jinja_env(std::string(JINJA_TEMPLATE_NAME), source);
  if (!env) return make_err(TarvikError::jinja_template_parsing(env.error().to_string()));
  auto rendered = env->render_pieces(JINJA_TEMPLATE_NAME, context);
  if (!rendered) return make_err(TarvikError::jinja_template_parsing(rendered.error().to_string()));
  return std::move(rendered).value();
}

// The prompt in pieces; the variables and the engine are gone by the time the caller reads it.
template <bool MOVE, typename Options>
RenderResult<text::TextPieces> render(OptionsRef<MOVE, Options> options) {
  TARVIK_ASSIGN_OR_RETURN(json::OwnedValue context, (template_context<MOVE, Options>(options)));
  // The Liquid path uses template_ only; template_id and template_jinja are read only on the Jinja
  // path.
  if (!options.use_jinja) return render_liquid(options.template_, context);
  std::string_view source = options.template_jinja;
  // A template id, when given, overrides template_jinja with the matching built-in Jinja template
  // of this format.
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

// Copying entry points: the caller's options are only read.
Result<json::OwnedValue, TarvikError> template_context_qnr3(const RenderQnr3Options& options) {
  return template_context<false, RenderQnr3Options>(options);
}
Result<json::OwnedValue, TarvikError> template_context_qnr4(const RenderQnr4Options& options) {
  return template_context<false, RenderQnr4Options>(options);
}
Result<std::string, TarvikError> render_qnr3(const RenderQnr3Options& options) {
  TARVIK_ASSIGN_OR_RETURN(text::TextPieces prompt, (render<false, RenderQnr3Options>(options)));
  // Joins the pieces into a single prompt string.
  return std::move(prompt).join();
}
Result<std::string, TarvikError> render_qnr4(const RenderQnr4Options& options) {
  TARVIK_ASSIGN_OR_RETURN(text::TextPieces prompt, (render<false, RenderQnr4Options>(options)));
  return std::move(prompt).join();
}
Result<text::TextPieces, TarvikError> render_qnr3_consuming(RenderQnr3Options&& options) {
  // Moves from the options and returns the prompt as pieces without joining them.
  return render<true, RenderQnr3Options>(options);
}
Result<text::TextPieces, TarvikError> render_qnr4_consuming(RenderQnr4Options&& options) {
  return render<true, RenderQnr4Options>(options);
}

}  // namespace tarvik::templating
