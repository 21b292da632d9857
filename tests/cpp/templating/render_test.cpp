// The rendering entry points: the template context of both formats, template selection, the
// order in which failures are reported, and engine errors.
#include "tarvik/templating/lib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tarvik/json/writer.h"

namespace tarvik::templating {
namespace {

using json::Value;

Value parse(const char* text) { return Value::parse(text); }
// A JSON text is reparsed and rewritten so that expected values written with spaces and line
// breaks compare equal to the writer's output, with key order kept as written.
std::string compact(const char* text) { return json::to_json_text(parse(text)); }

// Each outcome becomes one string: "READ " plus the error for a failed options read, "ERR " plus
// the error for a failed step, or the step's result on success.
template <typename Options, typename F>
std::string run(const std::string& config, F&& step) {
  const Value v = parse(config.c_str());
  auto options = Options::from_json(v);
  if (!options.ok()) return "READ " + options.error().to_string();
  auto r = step(*options);
  if (!r.ok()) return "ERR " + r.error().to_string();
  // The step's result type decides the text: a rendered prompt is returned as it is, and a context
  // is serialized as JSON.
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
    return *r;
  } else {
    return json::to_json_text(*r);
  }
}

// Each wrapper pairs one entry point with its format's options, all through run.
std::string render3(const std::string& config) {
  return run<RenderQnr3Options>(config, [](const auto& o) { return render_qnr3(o); });
}
std::string render4(const std::string& config) {
  return run<RenderQnr4Options>(config, [](const auto& o) { return render_qnr4(o); });
}
std::string context3(const std::string& config) {
  return run<RenderQnr3Options>(config, [](const auto& o) { return template_context_qnr3(o); });
}
std::string context4(const std::string& config) {
  return run<RenderQnr4Options>(config, [](const auto& o) { return template_context_qnr4(o); });
}

// The <T> token lets tests see where escaped_special_tokens is applied.
const char* const USER_HI = R"([{"role": "user", "content": [{"type": "text", "text": "hi <T>"}]}])";
// On the Liquid path the role is upper-cased, the text moves to "data" with <T> escaped to [T],
// and empty tool_calls and tool_results are added.
const char* const USER_HI_CONVERTED =
    R"([{"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "hi [T]"}], "tool_results": []}])";

// The additional_template_fields come first, and fixed keys of the same name overwrite them in
// place. Here "messages" keeps its first position but holds the converted list, and "json_mode"
// becomes false. The preamble is not escaped, but document values are escaped and each document
// becomes a JSON string. reasoning_options appears only when reasoning_type is set.
TEST(TemplatingRender, Qnr3ContextKeysInOrder) {
  const std::string config = std::string(R"({
      "additional_template_fields": {"x": 1, "messages": "mine", "json_mode": "mine"},
      "dev_instruction": "dev <T>", "escaped_special_tokens": {"<T>": "[T]"},
      "documents": [{"a": "<T>"}], "safety_mode": "strict", "messages": )") + USER_HI + "}";
  EXPECT_EQ(context3(config), compact((std::string(R"({"x": 1, "messages": )") + USER_HI_CONVERTED + R"(,
      "json_mode": false, "preamble": "dev <T>", "documents": ["{\"a\": \"[T]\"}"],
      "available_tools": [], "citation_mode": "ON", "safety_mode": "STRICT", "skip_preamble": false,
      "skip_thinking": false, "response_prefix": "", "json_schema": null})").c_str()));

  struct Case {
    const char* options;
    const char* expected_tail;  // from "citation_mode" on
  };
  // A null citation_quality gives a null citation_mode. "disabled" gives enabled false and
  // skip_thinking true, while "unknown" gives enabled false and skip_thinking false. Without the
  // override, json_mode moves to the end.
  const Case cases[] = {
      {R"("citation_quality": null, "reasoning_type": "disabled", "skip_preamble": true,
          "response_prefix": "R", "json_schema": "{}", "json_mode": true)",
       R"("citation_mode":null,"safety_mode":null,"reasoning_options":{"enabled":false},)"
       R"("skip_preamble":true,"skip_thinking":true,"response_prefix":"R","json_schema":"{}","json_mode":true})"},
      {R"("citation_quality": "off", "reasoning_type": "enabled")",
       R"("citation_mode":"OFF","safety_mode":null,"reasoning_options":{"enabled":true},)"
       R"("skip_preamble":false,"skip_thinking":false,"response_prefix":"","json_schema":null,"json_mode":false})"},
      {R"("citation_quality": "unknown", "reasoning_type": "unknown", "safety_mode": "contextual")",
       R"("citation_mode":"UNKNOWN","safety_mode":"CONTEXTUAL","reasoning_options":{"enabled":false},)"
       R"("skip_preamble":false,"skip_thinking":false,"response_prefix":"","json_schema":null,"json_mode":false})"},
  };
  for (const Case& c : cases) {
    const std::string text = context3(std::string("{") + c.options + "}");
    // The assertion guards substr, which would throw if given npos.
    ASSERT_NE(text.find("\"citation_mode\""), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\"citation_mode\"")), c.expected_tail) << c.options;
  }
}

// On qnr4, dev_instruction becomes developer_instruction, platform_instruction becomes
// platform_instruction_override, grounding is upper-cased, and reasoning_type adds no key. The
// Jinja path appends extra keys after json_mode. tools mirrors available_tools, each wrapped as a
// "function" entry, developer_preamble copies the developer instruction (null here), and
// enable_citations is false when grounding is null.
TEST(TemplatingRender, Qnr4ContextKeysInOrder) {
  EXPECT_EQ(context4(R"({"dev_instruction": "D", "platform_instruction": "P", "grounding": "disabled",
                         "reasoning_type": "enabled", "additional_template_fields": {"z": [1]}})"),
            compact(R"({"z": [1], "developer_instruction": "D", "platform_instruction_override": "P",
                "messages": [], "documents": [], "available_tools": [], "grounding": "DISABLED",
                "response_prefix": "", "json_schema": null, "json_mode": false})"));
  EXPECT_EQ(context4(R"({"use_jinja": true, "grounding": null, "available_tools": [
                           {"name": "t", "description": "d", "parameters": {}}]})"),
            compact(R"({"developer_instruction": null, "platform_instruction_override": null,
                "messages": [], "documents": [],
                "available_tools": [{"type": "function", "function": {"name": "t", "description": "d", "parameters": {}}}],
                "grounding": null, "response_prefix": "", "json_schema": null, "json_mode": false,
                "add_generation_prompt": true, "bos_token": "<BOS_TOKEN>", "regen_tool_call_ids": false,
                "convert_first_system_msg": false,
                "tools": [{"type": "function", "function": {"name": "t", "description": "d", "parameters": {}}}],
                "developer_preamble": null, "enable_citations": false})"));
}

// The Jinja path overwrites bos_token and enable_citations from additional_template_fields in
// their places. enable_citations follows the default citation_quality On. Documents stay objects
// with values escaped, and content items carry both "data" and "text".
TEST(TemplatingRender, JinjaPathUsesJinjaShapes) {
  const std::string text = context3(std::string(R"({"use_jinja": true, "documents": [{"a": "<T>"}],
      "escaped_special_tokens": {"<T>": "[T]"}, "dev_instruction": "D",
      "additional_template_fields": {"bos_token": "X", "enable_citations": false}, "messages": )") +
                                    USER_HI + "}");
  EXPECT_EQ(text, compact(R"({"bos_token": "<BOS_TOKEN>", "enable_citations": true, "preamble": "D",
      "messages": [{"role": "USER", "tool_calls": [],
                    "content": [{"type": "text", "data": "hi [T]", "text": "hi [T]"}], "tool_results": []}],
      "documents": [{"a": "[T]"}], "available_tools": [], "citation_mode": "ON", "safety_mode": null,
      "skip_preamble": false, "skip_thinking": false, "response_prefix": "", "json_schema": null,
      "json_mode": false, "add_generation_prompt": true, "regen_tool_call_ids": false,
      "convert_first_system_msg": false, "tools": [], "developer_preamble": "D"})"));
}

// Each engine uses its own filter spelling (downcase in Liquid, lower in Jinja), and qnr4's
// default grounding renders as ENABLED.
TEST(TemplatingRender, RendersCallersTemplatesWithBothEngines) {
  const std::string conversation = std::string(R"("escaped_special_tokens": {"<T>": "[T]"},
      "dev_instruction": "D", "messages": )") + USER_HI;
  EXPECT_EQ(render3(std::string(R"({"template": "{% for m in messages %}{{ m.role | downcase }}: )"
                                R"({{ m.content[0].data }}{% endfor %} / {{ preamble }}", )") +
                    conversation + "}"),
            "user: hi [T] / D");
  EXPECT_EQ(render4(std::string(R"({"template": "{{ developer_instruction }}|{{ grounding }}", )") +
                    conversation + "}"),
            "D|ENABLED");
  const char* jinja =
      R"("use_jinja": true, "template_jinja": "{% for m in messages %}\n{{ m.role | lower }}: {{ m.content[0].text }}\n{% endfor %}\n{{ bos_token }}{{ developer_preamble }}{{ messages | tojson }}\n", )";
  // The newline after each block tag and the final newline do not reach the output, while the one
  // after an expression does; tojson writes with ", " and ": " separators.
  EXPECT_EQ(render3(std::string("{") + jinja + conversation + "}"),
            "user: hi [T]\n<BOS_TOKEN>D[{\"role\": \"USER\", \"tool_calls\": [], \"content\": "
            "[{\"type\": \"text\", \"data\": \"hi [T]\", \"text\": \"hi [T]\"}], \"tool_results\": []}]");
  // Only "user: hi [T]\n", 13 characters, is compared for qnr4, since the rest follows qnr4's own
  // context shape.
  EXPECT_EQ(render4(std::string("{") + jinja + conversation + "}").substr(0, 13), "user: hi [T]\n");
}

TEST(TemplatingRender, TemplateIdSelection) {
  // On the Liquid path the id is never looked at.
  EXPECT_EQ(render3(R"({"template_id": "nonsense", "template": "ok"})"), "ok");
  // "{{" is invalid Jinja, yet the Liquid path never parses template_jinja.
  EXPECT_EQ(render4(R"({"template_id": "nonsense", "template": "ok", "template_jinja": "{{"})"), "ok");
  // Without an id the caller's Jinja source is rendered and `template` is ignored.
  EXPECT_EQ(render3(R"({"use_jinja": true, "template": "{% bad", "template_jinja": "j"})"), "j");

  // Id lookup is exact: case changes, a leading space, the other format's id and the empty string
  // are all unknown, and the id is echoed verbatim after the colon.
  const std::string unknown = "ERR Template validation error: unknown template id: ";
  for (const char* id : {"qnr3-v4", "QNR3-V1", " qnr3-v1", "qnr4-v1", ""}) {
    EXPECT_EQ(render3(std::string(R"({"use_jinja": true, "template_id": ")") + id + "\"}"),
              unknown + id);
  }
  for (const char* id : {"qnr3-v1", "qnr4-v3", "qnr4-V1"}) {
    EXPECT_EQ(render4(std::string(R"({"use_jinja": true, "template_id": ")") + id + "\"}"),
              unknown + id);
  }

  // A known id renders exactly as its built-in source given directly.
  for (const BuiltinTemplate& t : builtin_templates()) {
    // Only Jinja built-ins are tried, since the id is read only on the Jinja path.
    if (t.engine != Engine::Jinja) continue;
    // template_jinja "other" is also given, so a matching result shows that the id overrides the
    // caller's source.
    const std::string config = std::string(R"({"use_jinja": true, "template_id": ")") +
                               std::string(t.id) + R"(", "template_jinja": "other", "messages": )" +
                               USER_HI + "}";
    const std::string by_id = t.format == "qnr3" ? render3(config) : render4(config);
    RenderQnr4Options direct;
    direct.use_jinja = true;
    direct.template_jinja = t.source;
    RenderQnr3Options direct3;
    direct3.use_jinja = true;
    direct3.template_jinja = t.source;
    const Value messages = parse(USER_HI);
    json::Reader reader;
    // The messages are read with the same reader the options use, so both paths render identical
    // messages.
    direct.messages = *json::read_list(reader, messages, read_message);
    direct3.messages = direct.messages;
    auto r = t.format == "qnr3" ? render_qnr3(direct3) : render_qnr4(direct);
    // Either both calls succeed with the same prompt or both fail with the same error text.
    EXPECT_EQ(by_id, r.ok() ? *r : "ERR " + r.error().to_string()) << t.id;
  }
}

TEST(TemplatingRender, FailureOrder) {
  const char* multipart_user =
      R"({"role": "user", "content": [{"type": "multipart", "multipart": []}]})";
  const char* multipart_tool =
      R"({"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart", "multipart": []}]})";
  const char* bad_call =
      R"({"role": "chatbot", "tool_calls": [{"id": "", "name": "n", "parameters": "{}"}]})";
  const std::string qnr3_multipart =
      "ERR Template validation error: multipart content type is not supported for quenor 3";

  // qnr3 refuses multipart content on every role, while qnr4 refuses it only on non-tool messages
  // and renders a tool message's multipart normally.
  EXPECT_EQ(render3(std::string(R"({"messages": [)") + multipart_user + "]}"), qnr3_multipart);
  EXPECT_EQ(render4(std::string(R"({"messages": [)") + multipart_user + "]}"),
            "ERR Template validation error: content type multipart is not supported for non-tool messages");
  EXPECT_EQ(render3(std::string(R"({"messages": [)") + multipart_tool + "]}"), qnr3_multipart);
  EXPECT_EQ(render4(std::string(R"({"template": "ok", "messages": [)") + multipart_tool + "]}"), "ok");
  // The multipart check runs before the message conversion.
  EXPECT_EQ(render3(std::string(R"({"messages": [)") + bad_call + ", " + multipart_user + "]}"),
            qnr3_multipart);
  // A message error wins over a bad template id, and over a bad template.
  EXPECT_EQ(render4(std::string(R"({"use_jinja": true, "template_id": "bad", "messages": [)") +
                    bad_call + "]}"),
            "ERR Template validation error: message[0] has tool call with empty id");
  // An unfinished Liquid tag loses to the message error, so messages are validated before the
  // template is parsed.
  EXPECT_EQ(render3(std::string(R"({"template": "{% if", "messages": [)") + bad_call + "]}"),
            "ERR Template validation error: message[0] has tool call with empty id");
}

// Each engine failure, whether found while parsing or while rendering, is reported with the
// "Template parsing error: " prefix on both formats.
TEST(TemplatingRender, EngineErrors) {
  struct Case {
    const char* config;
    const char* what;
  };
  const Case cases[] = {
      {R"({"template": "{% if %}"})", "Liquid syntax"},
      {R"({"template": "{% if missing > 1 %}x{% endif %}"})", "Liquid render"},
      {R"({"use_jinja": true, "template_jinja": "{% if %}"})", "Jinja syntax"},
      {R"({"use_jinja": true, "template_jinja": "{{ missing.a.b }}"})", "Jinja render"},
      {R"({"use_jinja": true, "template_jinja": "{{ missing | tojson }}"})", "tojson"},
      {R"({"use_jinja": true, "template_jinja": "{{ messages | tojson(indent=4) }}"})", "tojson with an argument"},
  };
  for (const Case& c : cases) {
    // rfind(prefix, 0) == 0 tests that the output starts with the prefix.
    for (const std::string& out : {render3(c.config), render4(c.config)}) {
      EXPECT_EQ(out.rfind("ERR Template parsing error: ", 0), 0u) << c.what << ": " << out;
    }
  }
}

TEST(TemplatingRender, LargeUnsignedFieldDoesNotEndTheCall) {
  // 18446744073709551615 is the largest unsigned 64-bit integer, which a signed 64-bit value
  // cannot hold.
  const std::string out =
      render3(R"({"template": "{{ big }}", "additional_template_fields": {"big": 18446744073709551615}})");
  // Either outcome passes: the test requires only that a result string comes back.
  EXPECT_TRUE(out == "18446744073709551615" || out.rfind("ERR Template parsing error: ", 0) == 0) << out;
}

// An escape table whose replacements feed the next key doubles the text at every entry; the
// call ends with the size-limit error as soon as the next text would pass the engines' bound,
// before that text is built. Long tokens keep the number of matches (and the test) small.
TEST(TemplatingRender, SelfFeedingEscapeTableFailsAtTheSizeLimit) {
  const auto token = [](int i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "k%02d", i);
    // "k", two digits and 60 x's make 63-byte tokens, and the zero padding keeps key order equal
    // to numeric order.
    return digits + std::string(60, 'x');
  };
  std::string table;
  for (int i = 0; i < 40; ++i) {
    // Entry i turns token i into two copies of token i+1, so applied in key order each entry
    // doubles the count. After entry i the text is 2^(i+1) tokens of 63 bytes: 2^22 × 63 =
    // 264,241,152 still fits in 268435456, the next doubling does not, and so 40 entries are more
    // than enough.
    table += (i ? ", \"" : "\"") + token(i) + "\": \"" + token(i + 1) + token(i + 1) + "\"";
  }
  const std::string expected =
      "ERR Template validation error: special-token escaping makes a text longer than its size "
      "limit of 268435456 bytes";
  const std::string tokens = std::string(R"("escaped_special_tokens": {)") + table + "}";
  // On qnr4 the text being escaped is a user message's text.
  EXPECT_EQ(render4("{" + tokens +
                    R"(, "messages": [{"role": "user", "content": [{"type": "text", "text": ")" +
                    token(0) + R"("}]}]})"),
            expected);
  // On the qnr3 Jinja path documents stay objects, so the escaping reaches a document key.
  EXPECT_EQ(render3("{" + tokens + R"(, "use_jinja": true, "documents": [{")" + token(0) + R"(": 1}]})"),
            expected);
}

// Tool-call parameters as deep as the JSON reader accepts render with both engines, to the same
// prompt; one level more fails on both with the reader's message.
TEST(TemplatingRender, ToolCallParametersNestingIsTheSameOnBothEngines) {
  const auto config = [](std::size_t depth, bool jinja) {
    // The parameters travel as JSON text inside a string, read when the message is rendered, so
    // the brackets are not counted while the options are read.
    const std::string params = std::string(depth, '[') + std::string(depth, ']');
    return std::string(R"({"use_jinja": )") + (jinja ? "true" : "false") +
           R"(, "messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": ")" +
           params + R"("}]}]})";
  };
  struct Case {
    std::size_t depth;
    bool renders;
  };
  // The JSON reader's MAX_DEPTH levels must render, and one level more must fail on both engines.
  for (const Case c : {Case{1, true}, Case{json::MAX_DEPTH, true}, Case{json::MAX_DEPTH + 1, false}}) {
    const std::string liquid = render4(config(c.depth, false));
    const std::string jinja = render4(config(c.depth, true));
    // Liquid and Jinja must give the same output: the same prompt on success and the same error
    // text on failure.
    EXPECT_EQ(liquid, jinja) << c.depth;
    EXPECT_EQ(liquid.rfind("ERR ", 0) != 0, c.renders) << c.depth << ": " << liquid.substr(0, 200);
    if (!c.renders) {
      EXPECT_NE(liquid.find("JSON serialization error: "), std::string::npos) << liquid;
      EXPECT_NE(liquid.find("nesting too deep"), std::string::npos) << liquid;
    }
  }
}

// Tool-call parameters are read as the JSON reader reads any text: one value, surrounded by
// nothing but JSON white space.
TEST(TemplatingRender, ToolCallParametersAreOneJsonValue) {
  struct Case {
    const char* what;
    const char* parameters;  // as a JSON string literal's contents
    bool renders;
  };
  const Case cases[] = {
      {"white space around the value", R"( {\"a\": 1} \n)", true},
      {"a NUL byte after the value", R"({\"a\": 1}\u0000{\"b\": 2})", false},
      {"a NUL byte alone", R"(\u0000)", false},
      {"a leading byte order mark", "\xEF\xBB\xBF{}", false},
      {"a second value", R"({} {})", false},
  };
  for (const Case& c : cases) {
    for (const char* jinja : {"false", "true"}) {
      const std::string out = render4(std::string(R"({"use_jinja": )") + jinja +
                                      R"(, "messages": [{"role": "chatbot", "tool_calls": [)"
                                      R"({"id": "a", "name": "n", "parameters": ")" +
                                      c.parameters + "\"}]}]}");
      // Only the absence of the serialization-error prefix counts as rendering, so any other
      // failure would pass as rendered.
      EXPECT_EQ(out.rfind("ERR JSON serialization error: ", 0) != 0, c.renders)
          << c.what << " " << jinja << ": " << out.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace tarvik::templating
