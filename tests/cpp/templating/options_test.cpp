// Reading the render options of both formats from JSON values.
#include "tarvik/templating/lib.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarvik/templating/builtin_templates.h"

namespace tarvik::templating {
namespace {

using json::Value;

// The reading's outcome, which a taking read of the same value must give alike.
template <typename Options>
std::string error_of(Value v) {
  // The plain read goes first because the taking read may move parts out of its argument, and v is
  // this function's own copy, so the caller's value never changes; the outcome is either "ok" or
  // the error's full text, so each case compares one string.
  auto read = Options::from_json(v);
  const std::string outcome = read.ok() ? "ok" : read.error().to_string();
  auto taken = Options::take_from_json(v);
  // Both reads must agree on success and on the exact error text, path included; the streamed
  // label shows which read disagreed.
  EXPECT_EQ(taken.ok() ? "ok" : taken.error().to_string(), outcome) << "taking read";
  return outcome;
}

// The tail of a qnr3 unknown-key error lists all 17 accepted keys, and the same order gives the
// positions of the array form: ArrayFormIsPositional fills exactly these 17 slots, and an 18th is
// refused.
const char* const QNR3_KEYS =
    "expected one of `messages`, `template_id`, `template`, `template_jinja`, `use_jinja`, "
    "`dev_instruction`, `documents`, `available_tools`, `safety_mode`, `citation_quality`, "
    "`reasoning_type`, `skip_preamble`, `response_prefix`, `json_schema`, `json_mode`, "
    "`additional_template_fields`, `escaped_special_tokens`";
// The qnr4 list has 16 keys: it adds platform_instruction and grounding, and lacks safety_mode,
// citation_quality and skip_preamble, so each format refuses the other's own keys.
const char* const QNR4_KEYS =
    "expected one of `messages`, `template_id`, `template`, `template_jinja`, `use_jinja`, "
    "`dev_instruction`, `platform_instruction`, `documents`, `available_tools`, `grounding`, "
    "`reasoning_type`, `response_prefix`, `json_schema`, `json_mode`, "
    "`additional_template_fields`, `escaped_special_tokens`";

// Default-constructed options must equal what an empty object or an empty array reads to, so both
// paths share one set of defaults.
TEST(TemplatingRenderOptions, EmptyInputGivesTheDefaults) {
  const RenderQnr3Options d3;
  // Comparing data() pointers shows that the default template views the embedded built-in source
  // rather than holding its own copy.
  EXPECT_EQ(d3.template_.data(), default_builtin_template("qnr3", Engine::Liquid).data());
  // The Jinja default is picked by id here: the built-in qnr3-v1, not simply the first Jinja entry
  // found.
  EXPECT_EQ(d3.template_jinja.data(), find_builtin_template("qnr3", Engine::Jinja, "qnr3-v1")->source.data());
  // citation_quality is optional but starts as On, so its absence and its null are not the same,
  // as the null cases show.
  EXPECT_EQ(d3.citation_quality, CitationQuality::On);
  EXPECT_FALSE(d3.safety_mode.has_value());
  EXPECT_FALSE(d3.reasoning_type.has_value());
  EXPECT_FALSE(d3.template_id.has_value());
  EXPECT_FALSE(d3.use_jinja || d3.skip_preamble || d3.json_mode);
  EXPECT_TRUE(d3.messages.empty() && d3.documents.empty() && d3.available_tools.empty());
  EXPECT_EQ(d3.additional_template_fields, Value::object());
  EXPECT_TRUE(d3.escaped_special_tokens.empty());

  // Only the qnr4-only fields are checked here; the shared ones start out as they do for qnr3.
  const RenderQnr4Options d4;
  EXPECT_EQ(d4.template_.data(), default_builtin_template("qnr4", Engine::Liquid).data());
  EXPECT_EQ(d4.template_jinja.data(), find_builtin_template("qnr4", Engine::Jinja, "qnr4-v1")->source.data());
  EXPECT_EQ(d4.grounding, Grounding::Enabled);
  EXPECT_FALSE(d4.platform_instruction.has_value());

  // An array is the positional form, and an empty one fills no position, so it also yields the
  // defaults.
  const Value empty_object = Value::object(), empty_array = Value::array();
  for (const Value* v : {&empty_object, &empty_array}) {
    auto r3 = RenderQnr3Options::from_json(*v);
    ASSERT_TRUE(r3.ok());
    EXPECT_EQ(*r3, d3);
    EXPECT_EQ(r3->template_.data(), d3.template_.data());  // referred to, not copied
    auto r4 = RenderQnr4Options::from_json(*v);
    ASSERT_TRUE(r4.ok());
    EXPECT_EQ(*r4, d4);
  }
}

// For each key given as null: the error text, or how the options differ from the defaults.
template <typename Options>
struct NullCase {
  const char* key;
  std::string error;  // empty: accepted
  // The expected_change hook is applied to default options to build the expected result when null
  // is accepted; if it is null, the accepted read must equal the defaults.
  void (*expected_change)(Options&) = nullptr;
};

// The keys both formats read alike, given as null.
const struct {
  // These are plain strings so that one table can serve both formats; check_null_cases turns each
  // entry into a NullCase with no expected_change.
  const char* key;
  const char* error;
} SHARED_NULL_CASES[] = {
    {"messages", "messages: invalid type: null, expected a sequence"},
    {"template_id", ""},
    {"template", "template: invalid type: null, expected a borrowed string"},
    {"template_jinja", "template_jinja: invalid type: null, expected a borrowed string"},
    {"use_jinja", "use_jinja: invalid type: null, expected a boolean"},
    {"dev_instruction", ""},
    {"documents", "documents: invalid type: null, expected a sequence"},
    {"available_tools", "available_tools: invalid type: null, expected a sequence"},
    {"reasoning_type", ""},
    {"response_prefix", ""},
    {"json_schema", ""},
    {"json_mode", "json_mode: invalid type: null, expected a boolean"},
    {"additional_template_fields", "additional_template_fields: invalid type: null, expected a map"},
    {"escaped_special_tokens", "escaped_special_tokens: invalid type: null, expected a map"},
};

// The shared cases and a format's own.
template <typename Options>
void check_null_cases(std::vector<NullCase<Options>> cases) {
  // The list is taken by value so that the shared entries can be appended to it. Every shared
  // accepted null must therefore leave the options at their defaults.
  for (const auto& shared : SHARED_NULL_CASES) cases.push_back({shared.key, shared.error});
  for (const auto& c : cases) {
    Value v = Value::object();
    // Each case builds a fresh object with one key, so an earlier case cannot affect the next one.
    v[c.key] = nullptr;
    auto read = Options::from_json(v);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok()) << c.key;
      EXPECT_EQ(read.error().to_string(), c.error) << c.key;
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so read.error() is
      // reached only for a failed read.
      ASSERT_TRUE(read.ok()) << c.key << ": " << read.error().to_string();
      Options expected;
      if (c.expected_change) c.expected_change(expected);
      EXPECT_EQ(*read, expected) << c.key;
    }
  }
}

// Null stands for "absent" on optional keys whose default is empty, such as safety_mode and
// platform_instruction. citation_quality and grounding default to On and Enabled, so a null there
// clears the value, and the expected options are the defaults with that field reset. Sequences,
// maps, booleans and borrowed strings refuse null.
TEST(TemplatingRenderOptions, NullIsRefusedOrAbsentKeyByKey) {
  using O3 = RenderQnr3Options;
  // skip_preamble is a qnr3-only boolean, so its null is refused just like the shared booleans.
  check_null_cases<O3>({
      {"safety_mode", ""},
      {"citation_quality", "", [](O3& o) { o.citation_quality.reset(); }},
      {"skip_preamble", "skip_preamble: invalid type: null, expected a boolean"},
  });
  using O4 = RenderQnr4Options;
  check_null_cases<O4>({
      {"platform_instruction", ""},
      {"grounding", "", [](O4& o) { o.grounding.reset(); }},
  });
}

// An error reads "path: message", where the path joins fields with dots and positions with
// brackets (messages[0].content[1].type), and a key containing dots, like "x.y[0]", is joined
// unchanged. The first fault in input order wins: "zzz" before a bad use_jinja reports the unknown
// key, and the reverse order reports the null. A top-level value that is neither object nor array
// has no path. In the array form, position 4 is use_jinja, so null there gives "[4]" and a boolean
// error.
TEST(TemplatingRenderOptions, Refusals) {
  const struct {
    const char* what;
    const char* input;
    // This is the outcome expected for each format: "ok" or the full error text.
    std::string qnr3;
    std::string qnr4;
  } cases[] = {
      {"keys are case-sensitive", R"({"Messages":[]})",
       std::string("Messages: unknown field `Messages`, ") + QNR3_KEYS,
       std::string("Messages: unknown field `Messages`, ") + QNR4_KEYS},
      {"a qnr3-only key", R"({"skip_preamble":true})", "ok",
       std::string("skip_preamble: unknown field `skip_preamble`, ") + QNR4_KEYS},
      {"a qnr4-only key", R"({"grounding":"enabled"})",
       std::string("grounding: unknown field `grounding`, ") + QNR3_KEYS, "ok"},
      {"first of two faults: an unknown key", R"({"zzz":1,"use_jinja":null})",
       std::string("zzz: unknown field `zzz`, ") + QNR3_KEYS,
       std::string("zzz: unknown field `zzz`, ") + QNR4_KEYS},
      {"first of two faults: a bad value", R"({"use_jinja":null,"zzz":1})",
       "use_jinja: invalid type: null, expected a boolean",
       "use_jinja: invalid type: null, expected a boolean"},
      {"schema is text", R"({"json_schema":{"type":"object"}})",
       "json_schema: invalid type: map, expected a string", "json_schema: invalid type: map, expected a string"},
      {"text where a bool goes", R"({"use_jinja":"true"})",
       "use_jinja: invalid type: string \"true\", expected a boolean",
       "use_jinja: invalid type: string \"true\", expected a boolean"},
      {"enumeration as a code", R"({"reasoning_type":2})",
       "reasoning_type: invalid type: integer `2`, expected a string",
       "reasoning_type: invalid type: integer `2`, expected a string"},
      {"enumeration text", R"({"reasoning_type":"maybe"})",
       "reasoning_type: invalid ReasoningType 'maybe', expected one of: unknown, enabled, disabled",
       "reasoning_type: invalid ReasoningType 'maybe', expected one of: unknown, enabled, disabled"},
      {"document not an object", R"({"documents":[{"a":1},"doc"]})",
       "documents[1]: invalid type: string \"doc\", expected a map",
       "documents[1]: invalid type: string \"doc\", expected a map"},
      {"token replacement not text", R"({"escaped_special_tokens":{"<a>":"b","x.y[0]":1}})",
       "escaped_special_tokens.x.y[0]: invalid type: integer `1`, expected a string",
       "escaped_special_tokens.x.y[0]: invalid type: integer `1`, expected a string"},
      {"template not text", R"({"template":5})",
       "template: invalid type: integer `5`, expected a borrowed string",
       "template: invalid type: integer `5`, expected a borrowed string"},
      {"a message's field", R"({"messages":[{"role":"user","content":[{"type":"text"},{"type":"vid"}]}]})",
       "messages[0].content[1].type: invalid ContentType 'vid', expected one of: unknown, text, "
       "thinking, image, document, multipart",
       "messages[0].content[1].type: invalid ContentType 'vid', expected one of: unknown, text, "
       "thinking, image, document, multipart"},
      {"a message's own failure", R"({"messages":[{"role":"user"},{}]})",
       "messages[1]: missing field `role`", "messages[1]: missing field `role`"},
      {"a tool's field", R"({"available_tools":[{"name":"f","description":"d","parameters":[]}]})",
       "available_tools[0].parameters: invalid type: sequence, expected a map",
       "available_tools[0].parameters: invalid type: sequence, expected a map"},
      {"neither object nor array: number", "5",
       "invalid type: integer `5`, expected struct RenderQnr3Options",
       "invalid type: integer `5`, expected struct RenderQnr4Options"},
      {"neither object nor array: null", "null",
       "invalid type: null, expected struct RenderQnr3Options",
       "invalid type: null, expected struct RenderQnr4Options"},
      {"array element under its position", R"([[],null,"t","j",null])",
       "[4]: invalid type: null, expected a boolean", "[4]: invalid type: null, expected a boolean"},
  };
  // Each input is checked against both formats, and through error_of against both read modes.
  for (const auto& c : cases) {
    const Value input = Value::parse(c.input);
    EXPECT_EQ(error_of<RenderQnr3Options>(input), c.qnr3) << c.what;
    EXPECT_EQ(error_of<RenderQnr4Options>(input), c.qnr4) << c.what;
  }
}

// Enumeration text is read without regard to case ("STRICT", "off", "Disabled"), while the
// enumeration in Refusals refuses unlisted words and numeric codes.
TEST(TemplatingRenderOptions, ValuesAsRead) {
  const Value input = Value::parse(R"({
      "safety_mode": "STRICT", "citation_quality": "off", "reasoning_type": "Disabled",
      "template_id": "", "template": "liquid {{ x }}", "template_jinja": "jinja",
      "use_jinja": true, "skip_preamble": true, "json_mode": true,
      "dev_instruction": "dev", "response_prefix": "", "json_schema": "{}",
      "documents": [{"z": 1, "a": 2}, {}],
      "available_tools": [{"name": "f", "description": "d", "parameters": {"type": "object"}}],
      "additional_template_fields": {"zeta": 1, "alpha": [true], "mid": null},
      "escaped_special_tokens": {"b": "B", "a": "A", "<|x|>": "<x>"},
      "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]})");
  auto read = RenderQnr3Options::from_json(input);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const RenderQnr3Options& o = *read;
  EXPECT_EQ(o.safety_mode, SafetyMode::Strict);
  EXPECT_EQ(o.citation_quality, CitationQuality::Off);
  EXPECT_EQ(o.reasoning_type, ReasoningType::Disabled);
  EXPECT_EQ(o.template_id, "");  // empty text is present
  EXPECT_EQ(o.template_, "liquid {{ x }}");
  // The views point into the input instead of copying it.
  EXPECT_EQ(o.template_.data(), input["template"].get_ref<const std::string&>().data());
  EXPECT_EQ(o.template_jinja.data(), input["template_jinja"].get_ref<const std::string&>().data());
  EXPECT_TRUE(o.use_jinja && o.skip_preamble && o.json_mode);
  EXPECT_EQ(o.dev_instruction, "dev");
  EXPECT_EQ(o.response_prefix, "");
  EXPECT_EQ(o.json_schema, "{}");
  ASSERT_EQ(o.documents.size(), 2u);
  // Documents keep their keys in written order (z before a), so objects keep insertion order
  // rather than sorting.
  EXPECT_EQ(o.documents[0].dump(), R"({"z":1,"a":2})");
  ASSERT_EQ(o.available_tools.size(), 1u);
  EXPECT_EQ(o.available_tools[0].parameters.dump(), R"({"type":"object"})");
  // additional_template_fields also keeps its written order and keeps a member whose value is
  // null.
  EXPECT_EQ(o.additional_template_fields.dump(), R"({"zeta":1,"alpha":[true],"mid":null})");
  // escaped_special_tokens, by contrast, iterates sorted by key: "<|x|>" comes before "a" because
  // '<' precedes the letters in ASCII.
  std::vector<std::pair<std::string, std::string>> pairs(o.escaped_special_tokens.begin(),
                                                         o.escaped_special_tokens.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"<|x|>", "<x>"}, {"a", "A"}, {"b", "B"}}));
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_EQ(o.messages[0].content.at(0).text, "Hi");

  // grounding also accepts upper-case text, and platform_instruction is read as given.
  const Value qnr4 = Value::parse(R"({"grounding": "DISABLED", "platform_instruction": "p"})");
  auto read4 = RenderQnr4Options::from_json(qnr4);
  ASSERT_TRUE(read4.ok());
  EXPECT_EQ(read4->grounding, Grounding::Disabled);
  EXPECT_EQ(read4->platform_instruction, "p");
}

TEST(TemplatingRenderOptions, TakingReadMovesTextsAndObjectsOut) {
  const Value input = Value::parse(R"({
      "template": "liquid", "dev_instruction": "dev", "documents": [{"text": "long"}],
      "available_tools": [{"name": "f", "description": "d", "parameters": {"type": "object"}}],
      "additional_template_fields": {"k": "v"}, "escaped_special_tokens": {"a": "A"},
      "messages": [{"role": "tool", "tool_call_id": "c", "content": [
          {"type": "text", "text": "Hi"}, {"type": "document", "document": {"d": 1}}],
          "citations": [{"start_index": 0, "end_index": 1, "text": "H", "sources": [],
                         "is_thinking": false}]}]})");
  auto copied = RenderQnr4Options::from_json(input);
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();
  // The taking read gets a copy, so input stays whole for copied, whose template_ still views
  // input.
  Value handed_over = input;
  auto taken = RenderQnr4Options::take_from_json(handed_over);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_EQ(taken->template_, "liquid");
  taken->template_ = copied->template_;  // each views its own input
  EXPECT_EQ(*taken, *copied);
  // What was read whole left the value; the template text it views stayed.
  EXPECT_EQ(handed_over["documents"][0], Value());
  // Moved-out texts are left as empty strings and moved-out objects as null values. template is
  // read as a view, not moved, so its text must stay behind.
  EXPECT_EQ(handed_over["messages"][0]["content"][0]["text"], "");
  EXPECT_EQ(handed_over["messages"][0]["content"][1]["document"], Value());
  EXPECT_EQ(handed_over["additional_template_fields"], Value());
  EXPECT_EQ(handed_over["template"], "liquid");
}

TEST(TemplatingRenderOptions, ArrayFormIsPositional) {
  const Value all = Value::parse(R"([
      [{"role": "user"}], "qnr3-v2", "L", "J", true, "dev", [{"a": 1}],
      [{"name": "f", "description": "d", "parameters": {}}], "none", "off", "enabled", true,
      "pre", "schema", true, {"k": "v"}, {"t": "u"}])");
  // The 17 elements follow QNR3_KEYS: for example, position 8 "none" is safety_mode, 9 "off" is
  // citation_quality and 10 "enabled" is reasoning_type.
  auto read = RenderQnr3Options::from_json(all);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  RenderQnr3Options expected;
  expected.messages = {Message{.role = Role::User}};
  expected.template_id = "qnr3-v2";
  expected.template_ = "L";
  expected.template_jinja = "J";
  expected.use_jinja = true;
  expected.dev_instruction = "dev";
  expected.documents = {Value::parse(R"({"a": 1})")};
  // An empty parameters object reads to Value::object().
  expected.available_tools = {Tool{"f", "d", Value::object()}};
  expected.safety_mode = SafetyMode::None;
  expected.citation_quality = CitationQuality::Off;
  expected.reasoning_type = ReasoningType::Enabled;
  expected.skip_preamble = true;
  expected.response_prefix = "pre";
  expected.json_schema = "schema";
  expected.json_mode = true;
  expected.additional_template_fields = Value::parse(R"({"k": "v"})");
  expected.escaped_special_tokens = {{"t", "u"}};
  EXPECT_EQ(*read, expected);

  // A short array leaves the remaining keys at their defaults.
  const Value short_array = Value::parse(R"([[], null])");
  // The null at position 1 (template_id) counts as absent, so this short array equals the
  // defaults.
  auto short_read = RenderQnr3Options::from_json(short_array);
  ASSERT_TRUE(short_read.ok());
  EXPECT_EQ(*short_read, RenderQnr3Options{});

  // qnr3 has 17 positions, so the valid 17-element array with one more element gives "invalid
  // length 18".
  Value too_long = all;
  too_long.push_back(1);
  EXPECT_EQ(error_of<RenderQnr3Options>(too_long), "invalid length 18, expected fewer elements in array");
  // qnr4 has 16 positions, yet 17 nulls report the null in position 0, not the length. Elements
  // are read in order, and the length is judged only after them.
  Value qnr4_too_long = Value::array();
  for (int i = 0; i < 17; ++i) qnr4_too_long.push_back(nullptr);
  EXPECT_EQ(error_of<RenderQnr4Options>(qnr4_too_long), "[0]: invalid type: null, expected a sequence");
}

TEST(TemplatingRenderOptions, DuplicateKeyStandsAloneWithoutPath) {
  const std::vector<std::pair<std::string, Value>> entries = {{"use_jinja", true},
                                                              {"use_jinja", "not read"}};
  Value v = Value::object();
  // Assigning through v[key] would set one entry twice, so the raw object_t is filled from pairs
  // to hold both entries.
  v.get_ref<Value::object_t&>() = Value::object_t(entries.begin(), entries.end());
  auto read = RenderQnr4Options::from_json(v);
  ASSERT_FALSE(read.ok());
  // The duplicate is reported with an empty path, so its text has no "key: " prefix, unlike the
  // other errors.
  EXPECT_TRUE(read.error().path.empty());
  EXPECT_EQ(read.error().to_string(), "duplicate field `use_jinja`");
}

// Depth is counted from the options object. In the documents case, the options object (1),
// documents (2), the document (3) and 254 brackets make 257, which is over 256, while 253 brackets
// make exactly 256 and pass. Value::parse accepts the 100000 levels of the first case; the refusal
// comes from the options read, named by the key that holds the value.
TEST(TemplatingRenderOptions, DeepValuesAreRefusedUnderTheirKey) {
  const std::string too_deep = ": nesting too deep: more than 256 levels of lists and maps";
  std::string text = R"({"additional_template_fields":{"a":)";
  text += std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(error_of<RenderQnr3Options>(Value::parse(text)), "additional_template_fields" + too_deep);
  text = R"({"documents":[{"a":)";
  text += std::string(254, '[') + std::string(254, ']') + "}]}";
  EXPECT_EQ(error_of<RenderQnr4Options>(Value::parse(text)), "documents[0]" + too_deep);
  text = R"({"documents":[{"a":)";
  text += std::string(253, '[') + std::string(253, ']') + "}]}";
  EXPECT_EQ(error_of<RenderQnr4Options>(Value::parse(text)), "ok");
}

}  // namespace
}  // namespace tarvik::templating
