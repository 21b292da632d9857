// Text escaping, citation markers, JSON texts and the conversion of conversations into the
// Liquid and Jinja template shapes.
#include "templating/util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"

namespace tarvik::templating {
namespace {

using json::Value;

// Shorthand that every test below uses to turn a JSON literal into a Value.
Value parse(const char* text) { return Value::parse(text); }

// Options read from JSON text; the JSON stays alive with them.
struct Qnr4 {
  // config is declared before options, so it is parsed first. A failed read becomes a non-fatal
  // test failure carrying the error text, and options then stays default-constructed.
  explicit Qnr4(const char* text) : config(parse(text)) {
    auto read = RenderQnr4Options::from_json(config);
    // The ternary calls error() only when the read failed.
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().to_string());
    // Moves the options out of the result instead of copying them.
    if (read.ok()) options = std::move(read).value();
  }
  Value config;
  RenderQnr4Options options;
};

// Converts the messages of a parsed options object with messages_to_template. Returns the
// converted messages as one compact JSON array, or "ERR " followed by the error text, so each test
// compares a single string.
std::string messages_text(const char* config_text) {
  Qnr4 c(config_text);
  // Whether documents exist shifts tool call numbering. Without documents the first call is "0"
  // (NumbersStartAtZeroWithoutDocuments). With one document the calls become "1" and "2"
  // (ConversationBecomesTemplateMessages).
  auto r = messages_to_template(c.options.messages, !c.options.documents.empty(),
                                c.options.escaped_special_tokens);
  if (!r.ok()) return "ERR " + r.error().to_string();
  Value all = Value::array();
  for (Value& m : *r) all.push_back(std::move(m));
  return json::to_json_text(all);
}

// Pairs are applied in table order, and each pair rewrites the whole output of the pair before it.
TEST(TemplatingEscape, SpecialTokenTable) {
  struct Case {
    const char* what;
    EscapedSpecialTokens table;
    const char* text;
    const char* expected;
  };
  // Worked traces for these cases. "ab" with a->b becomes "bb", then b->c gives "cc". "aaa" with
  // aa->b replaces only the first two a's, giving "ba". An empty key inserts its value at every
  // character boundary, both ends included. "é" is two bytes but one character, so it gets only
  // two markers.
  const Case cases[] = {
      {"empty table", {}, "a<|X|>b", "a<|X|>b"},
      {"later pair rewrites earlier output", {{"a", "b"}, {"b", "c"}}, "ab", "cc"},
      {"non-overlapping, left to right", {{"aa", "b"}}, "aaa", "ba"},
      {"value not rescanned by its own pair", {{"a", "aa"}}, "a", "aa"},
      {"empty key at every boundary", {{"", "-"}}, "ab", "-a-b-"},
      {"empty key, empty text", {{"", "-"}}, "", "-"},
      {"empty key counts characters", {{"", "|"}}, "é", "|é|"},
      {"multi-byte tokens", {{"<|END|>", "<END>"}}, "x<|END|>y<|END|>", "x<END>y<END>"},
  };
  // Each case's label is attached to its failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(escape_special_tokens(c.text, c.table), c.expected) << c.what;
  }
}

// Escaping reaches object keys and string values through nested arrays and objects, and leaves
// numbers, null and booleans untouched.
TEST(TemplatingEscape, ValuesKeysAndCollisions) {
  const EscapedSpecialTokens table{{"<T>", "[T]"}, {"k2", "k1"}};
  // The table maps "k2" to "k1", so the escaped "k2" entry lands on the existing "k1" key. The
  // result keeps one "k1" holding "b[T]" and ends up with two keys instead of three.
  const Value in = parse(R"({"k1": "a", "<T>": ["<T>", 1, null, {"<T>": true}], "k2": "b<T>"})");
  EXPECT_EQ(json::to_json_text(escape_value_special_tokens(in, table)),
            R"({"k1":"b[T]","[T]":["[T]",1,null,{"[T]":true}]})");
  // An empty table gives back a value equal to the input.
  EXPECT_EQ(escape_value_special_tokens(in, {}), in);
  // A bare string at the top level is escaped too.
  EXPECT_EQ(escape_value_special_tokens(Value("<T>"), table), Value("[T]"));
}

// Checks that escaping handles nesting far deeper than usual input without running out of stack.
TEST(TemplatingEscape, DeepValuesDoNotExhaustTheStack) {
  // The nest alternates objects (even i, key "<T>") and arrays (odd i) around a "<T>" leaf.
  constexpr int DEPTH = 200000;
  Value deep = "<T>";
  for (int i = 0; i < DEPTH; ++i) {
    Value wrapper = (i % 2) ? Value::array() : Value::object();
    if (i % 2) {
      wrapper.push_back(std::move(deep));
    } else {
      wrapper["<T>"] = std::move(deep);
    }
    deep = std::move(wrapper);
  }
  // Every "<T>" key and the leaf both become "x".
  Value out = escape_value_special_tokens(std::move(deep), {{"<T>", "x"}});
  const Value* v = &out;
  // Walks from the outermost level (i = DEPTH-1 is odd, so array index 0) down to level 0 (an
  // object, now keyed "x") to reach the escaped leaf.
  for (int i = DEPTH - 1; i >= 0; --i) v = (i % 2) ? &(*v)[0] : &(*v)["x"];
  EXPECT_EQ(*v, "x");
}

TEST(TemplatingEscape, JsonEscapeAndSpacing) {
  EXPECT_EQ(json_escape_string("q\"b\\n\nc\x01/é\x7f"), "q\\\"b\\\\n\\nc\\u0001/é\x7f");
  EXPECT_EQ(json_escape_string("\b\f\r\t\x1f"), "\\b\\f\\r\\t\\u001f");

  struct Case {
    const char* in;
    const char* out;
  };
  // A space is added after each comma and colon outside string literals. An escaped quote inside a
  // key does not end the string, so the colon in "a\":b" stays unspaced. An escaped backslash
  // before a quote does end it, so the colon after "a\\" gets its space. "1,2:3" shows the input
  // need not be valid JSON.
  const Case cases[] = {
      {R"({"a":"x,y","b":[1,2]})", R"({"a": "x,y", "b": [1, 2]})"},
      {R"({"a\":b":1})", R"({"a\":b": 1})"},
      {R"({"a\\":1})", R"({"a\\": 1})"},
      {"", ""},
      {"1,2:3", "1, 2: 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(add_spaces_to_json_encoding(c.in), c.out) << c.in;
}

// Builds a citation over the range [start, end) with the given sources. Callers that pass no flag
// get a non-thinking citation.
FilterCitation citation(std::size_t start, std::size_t end, std::vector<Source> sources,
                        bool thinking = false) {
  FilterCitation c;
  c.start_index = start;
  c.end_index = end;
  c.sources = std::move(sources);
  c.is_thinking = thinking;
  return c;
}

// citation_markers turns the citations into markers, and build_text_with_citation inserts them
// into the text.
TEST(TemplatingCitations, MarkersAreWrittenAtCharacterPositions) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<FilterCitation> citations;
    const char* expected;
  };
  // Worked cases. In "héllo", start 1 falls after "h" even though "é" takes two bytes. An end past
  // the text writes only the opening "<co>". A citation with no sources closes with "</co: >".
  // Citations are sorted by start before writing. When one citation ends at 2 and the next starts
  // at 2, only the closing marker is written there. Empty text with range 0..0 yields just "<co>".
  const Case cases[] = {
      {"end at the text's length", "Hello world", {citation(6, 11, {{0, {1, 2}}})},
       "Hello <co>world</co: 0:[1,2]>"},
      {"positions count characters", "héllo", {citation(1, 5, {{0, {0}}})},
       "h<co>éllo</co: 0:[0]>"},
      {"end beyond the text", "abc", {citation(1, 9, {{0, {0}}})}, "a<co>bc"},
      {"no sources", "abc", {citation(0, 1, {})}, "<co>a</co: >bc"},
      {"no citations", "abc", {}, "abc"},
      {"sorted by position", "abcdef", {citation(4, 5, {{1, {0}}}), citation(0, 2, {{0, {0}}})},
       "<co>ab</co: 0:[0]>cd<co>e</co: 1:[0]>f"},
      {"shared position writes one marker", "abcd",
       {citation(0, 2, {{0, {0}}}), citation(2, 4, {{1, {1}}})},
       "<co>ab</co: 0:[0]>cd</co: 1:[1]>"},
      {"empty text", "", {citation(0, 0, {})}, "<co>"},
  };
  for (const Case& c : cases) {
    // The pointers refer into the const cases array, which outlives this loop body.
    std::vector<const FilterCitation*> refs;
    for (const FilterCitation& f : c.citations) refs.push_back(&f);
    EXPECT_EQ(build_text_with_citation(c.text, citation_markers(refs)), c.expected) << c.what;
  }
}

TEST(TemplatingCitations, SourcesGroupByToolCall) {
  // Sources that share a tool call index merge in order of first appearance. Their result indices
  // are concatenated without removing duplicates: [1] then [2,1] gives "0:[1,2,1]".
  EXPECT_EQ(citation_sources_text(citation(0, 1, {{0, {1}}, {1, {0}}, {0, {2, 1}}})),
            "0:[1,2,1],1:[0]");
}

TEST(TemplatingJson, RawJsonStringReadsOneValue) {
  // Whitespace around the value is accepted, and key order is kept as written (b before a).
  EXPECT_EQ(json::to_json_text(*RawJsonString{" { \"b\" : [1, 2], \"a\" : null } "}.to_value()),
            R"({"b":[1,2],"a":null})");
  // The rejected inputs are an unclosed object, two values, empty text, trailing text after a
  // value, and a string holding a lone 0xff byte. Each error mentions "parse error".
  for (const char* bad : {"{", "1 2", "", "{\"a\":1}x", "\"\xff\""}) {
    auto r = RawJsonString{bad}.to_value();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
  // Nesting is limited. 100000 open brackets fail with "nesting too deep", while exactly MAX_DEPTH
  // nested arrays still parse.
  const std::string deep(100000, '[');
  auto r = json::parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nesting too deep"), std::string::npos) << r.error();
  EXPECT_TRUE(json::parse_json(std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']')).ok());
}

// Shows several rules together. Roles are upper-cased. System text is not escaped, but thinking,
// user text and tool output are. Image placeholders are never escaped, and unknown content types
// in non-tool messages are dropped. Tool call ids become numbers. Each chatbot call is
// re-serialized with spaced JSON. Consecutive tool messages merge into one TOOL message, grouped
// by call id in order of first appearance. An empty user message ends that run.
TEST(TemplatingMessages, ConversationBecomesTemplateMessages) {
  const char* config = R"({
    "documents": [{"title": "<T>"}],
    "escaped_special_tokens": {"<T>": "[T]"},
    "messages": [
      {"role": "system", "content": [{"type": "text", "text": "Sys <T>"},
                                     {"type": "thinking", "thinking": "t<T>"}]},
      {"role": "user", "content": [{"type": "text", "text": "Hi <T>"},
                                   {"type": "image", "image": {"template_placeholder": "<T>"}},
                                   {"type": "unknown"}]},
      {"role": "chatbot",
       "content": [{"type": "thinking", "thinking": "<T>plan"}, {"type": "text", "text": "answer"}],
       "tool_calls": [{"id": "a", "name": "search", "parameters": "{ \"q\" : \"x\" }"},
                      {"id": "b", "name": "look\"up", "parameters": "{}"}],
       "citations": [
         {"start_index": 3, "end_index": 7, "text": "plan", "is_thinking": true,
          "sources": [{"tool_call_index": 0, "tool_result_indices": [1]}]},
         {"start_index": 0, "end_index": 6, "text": "answer", "is_thinking": false,
          "sources": [{"tool_call_index": 1, "tool_result_indices": [0]}]}]},
      {"role": "tool", "tool_call_id": "a", "content": [{"type": "text", "text": "r1<T>"}]},
      {"role": "tool", "tool_call_id": "b", "content": [
         {"type": "multipart", "multipart": [
            {"type": "text", "text": "m"}, {"type": "image", "image": {"template_placeholder": "<T>"}}]}]},
      {"role": "tool", "tool_call_id": "a", "content": [{"type": "document", "document": {"k<T>": ["<T>"]}}]},
      {"role": "user", "content": []},
      {"role": "tool", "tool_call_id": "a", "content": []},
      {"role": "tool", "tool_call_id": "new", "content": []}
    ]})";
  // The thinking citation runs 3..7 and lands on "plan" because positions count in the escaped
  // "[T]plan". The later id "a" keeps number 1, while the unseen id "new" takes 3. Tool text
  // becomes a {"content": ...} document. Multipart becomes an array of content and image_content
  // entries.
  const std::string expected = json::to_json_text(parse(R"([
    {"role": "SYSTEM", "tool_calls": [], "content": [{"type": "text", "data": "Sys <T>"},
                                                     {"type": "thinking", "data": "t[T]"}],
     "tool_results": []},
    {"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "Hi [T]"},
                                                   {"type": "image", "data": "<T>"}],
     "tool_results": []},
    {"role": "CHATBOT",
     "tool_calls": ["{\"tool_call_id\": \"1\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"x\"}}",
                    "{\"tool_call_id\": \"2\", \"tool_name\": \"look\\\"up\", \"parameters\": {}}"],
     "content": [{"type": "thinking", "data": "[T]<co>plan</co: 0:[1]>"},
                 {"type": "text", "data": "<co>answer</co: 1:[0]>"}],
     "tool_results": []},
    {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [
      {"tool_call_id": 1, "documents": ["{\"content\": \"r1[T]\"}", "{\"k[T]\": [\"[T]\"]}"]},
      {"tool_call_id": 2, "documents": ["[{\"content\": \"m\"}, {\"image_content\": \"<T>\"}]"]}]},
    {"role": "USER", "tool_calls": [], "content": [], "tool_results": []},
    {"role": "TOOL", "tool_calls": [], "content": [], "tool_results": [
      {"tool_call_id": 1, "documents": []}, {"tool_call_id": 3, "documents": []}]}
  ])"));
  EXPECT_EQ(messages_text(config), expected);
}

// Item positions decide where citations go, not item types. Thinking citations go to the first
// content item and the others to the second, and later items get none. With a single item, both
// kinds land on it.
TEST(TemplatingMessages, CitationsFollowItemPositionsNotTypes) {
  // Text first, thinking second: reasoning citations go to the text item.
  const char* config = R"({"messages": [{"role": "chatbot",
       "content": [{"type": "text", "text": "ab"}, {"type": "thinking", "thinking": "cd"},
                   {"type": "text", "text": "ef"}],
       "citations": [
         {"start_index": 0, "end_index": 1, "text": "", "is_thinking": true, "sources": []},
         {"start_index": 1, "end_index": 2, "text": "", "is_thinking": false, "sources": []}]},
      {"role": "chatbot", "content": [{"type": "text", "text": "xyz"}],
       "citations": [
         {"start_index": 0, "end_index": 1, "text": "", "is_thinking": true, "sources": []},
         {"start_index": 2, "end_index": 3, "text": "", "is_thinking": false, "sources": []}]}]})";
  const Value out = parse(messages_text(config).c_str());
  EXPECT_EQ(out[0]["content"][0]["data"], "<co>a</co: >b");
  EXPECT_EQ(out[0]["content"][1]["data"], "c<co>d</co: >");
  EXPECT_EQ(out[0]["content"][2]["data"], "ef");
  EXPECT_EQ(out[1]["content"][0]["data"], "<co>x</co: >y<co>z</co: >");
}

// With no documents, tool call numbering starts at "0".
TEST(TemplatingMessages, NumbersStartAtZeroWithoutDocuments) {
  const Value out = parse(messages_text(R"({"messages": [{"role": "chatbot",
      "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"}]}]})").c_str());
  EXPECT_EQ(out[0]["tool_calls"][0], R"({"tool_call_id": "0", "tool_name": "n", "parameters": {}})");
}

// Each case wraps its messages in a config and expects the validation prefix plus the message.
// Indices count positions in the message list. A user message with both a document and tool calls
// reports the content error, so content is checked first. A tool message's tool_call_id also
// counts as a seen id, so a later chatbot call reusing it is a duplicate. Inside multipart, items
// are checked in order, so an earlier thinking item is reported before a nested document.
TEST(TemplatingMessages, ValidationMessages) {
  struct Case {
    const char* messages;
    const char* expected;
  };
  const char* const V = "ERR Template validation error: ";
  const Case cases[] = {
      {R"([{"role": "user"}, {"role": "tool"}])", "tool message[1] missing tool_call_id"},
      {R"([{"role": "user", "content": [{"type": "document", "document": {}}]}])",
       "content type object is not supported for non-tool messages"},
      {R"([{"role": "system", "content": [{"type": "multipart", "multipart": []}]}])",
       "content type multipart is not supported for non-tool messages"},
      {R"([{"role": "user", "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"}]}])",
       "tool calls are only supported for chatbot/assistant messages"},
      {R"([{"role": "user", "content": [{"type": "document", "document": {}}],
            "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"}]}])",
       "content type object is not supported for non-tool messages"},
      {R"([{"role": "user"}, {"role": "chatbot", "tool_calls": [{"id": "", "name": "n", "parameters": "{}"}]}])",
       "message[1] has tool call with empty id"},
      {R"([{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"},
                                              {"id": "a", "name": "n", "parameters": "{}"}]}])",
       "message[0] has duplicate tool call id: a"},
      {R"([{"role": "tool", "tool_call_id": "a"},
           {"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"}]}])",
       "message[1] has duplicate tool call id: a"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "unknown"}]}])",
       "invalid content type"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "text"}]}])",
       "text content type must have text field"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "thinking", "thinking": "x"}]}])",
       "thinking content type cannot be used in tool messages"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "image"}]}])",
       "image content type must have image field"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "document"}]}])",
       "document content type must have document field"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart"}]}])",
       "multipart content type must have multipart field"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart", "multipart": [
            {"type": "text", "text": "x"}, {"type": "document", "document": {}}]}]}])",
       "document content cannot be nested in multipart content"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart", "multipart": [
            {"type": "multipart", "multipart": []}]}]}])",
       "multipart content cannot be nested in other multipart content"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart", "multipart": [
            {"type": "thinking"}, {"type": "document", "document": {}}]}]}])",
       "thinking content type cannot be used in tool messages"},
      {R"([{"role": "tool", "tool_call_id": "a", "content": [{"type": "multipart", "multipart": [
            {"type": "unknown"}]}]}])",
       "invalid content type"},
  };
  for (const Case& c : cases) {
    const std::string config = std::string(R"({"messages": )") + c.messages + "}";
    EXPECT_EQ(messages_text(config.c_str()), V + std::string(c.expected)) << c.messages;
  }
  // Parameters that fail to parse give a JSON serialization error rather than a validation error.
  const std::string bad_params = messages_text(
      R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": "{"}]}]})");
  EXPECT_EQ(bad_params.rfind("ERR JSON serialization error: ", 0), 0u) << bad_params;
}

TEST(TemplatingMessages, ToolsAndDocuments) {
  // The tool's name and description hold a quote, a newline and "<T>" to show which escaping
  // applies to each field.
  Qnr4 c(R"({"available_tools": [{"name": "a\"b", "description": "d\n<T>",
                                   "parameters": {"type": "object", "x": [1, "p,q"]}}]})");
  auto tools = tools_to_template(c.options.available_tools);
  ASSERT_TRUE(tools.ok());
  ASSERT_EQ(tools->size(), 1u);
  // Name and description come out JSON-escaped but not token-escaped. Parameters become a spaced
  // JSON string under json_schema, and the comma inside "p,q" stays unspaced.
  EXPECT_EQ(json::to_json_text((*tools)[0]),
            R"({"name":"a\\\"b","definition":{"description":"d\\n<T>",)"
            R"("json_schema":"{\"type\": \"object\", \"x\": [1, \"p,q\"]}"}})");

  const EscapedSpecialTokens table{{"<T>", "[T]"}};
  // Document keys and values are token-escaped and written as spaced JSON. The comma inside the
  // string "[T],x" is not spaced.
  EXPECT_EQ(*document_to_template_text(parse(R"({"<T>": {"a": "<T>,x"}, "n": 1.5})"), table),
            R"({"[T]": {"a": "[T],x"}, "n": 1.5})");
  EXPECT_EQ(*document_to_template_text(Value::object(), table), "{}");
}

// ---- Jinja shapes ----

std::string jinja_messages(const char* messages_json) {
  // Passes the parsed array to get_jinja_vars with no tools, documents or escape table. Returns
  // the converted messages as compact JSON, or "ERR " followed by the error.
  const Value messages = parse(messages_json);
  std::vector<Value> list(messages.begin(), messages.end());
  auto vars = get_jinja_vars(list, {}, {}, {});
  if (!vars.ok()) return "ERR " + vars.error().to_string();
  Value all = Value::array();
  for (Value& m : vars->messages) all.push_back(std::move(m));
  return json::to_json_text(all);
}

// Re-serializes a literal so expected values can be written with any spacing.
std::string compact(const char* json_text) { return json::to_json_text(parse(json_text)); }

TEST(TemplatingJinjaVars, MessageConversion) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  // With tool calls present, the first text item becomes thinking. Each text or thinking item gets
  // a copy of its data under its type name. Each call string is parsed into an id/function shape
  // that drops unknown keys, and an empty call string is kept as it is. Without tool calls, text
  // stays text, and an item with a non-string type gets a "" key holding null. A call missing a
  // name gets "", and one missing parameters gets null. TOOL results split into one "tool" message
  // per id in order of first appearance, and each document text is parsed. A TOOL message with
  // empty results, a "Tool" role and non-object entries pass through unchanged.
  const Case cases[] = {
      {"tool calls make the first text item thinking",
       R"([{"role": "CHATBOT", "tool_calls": [
            "{\"tool_call_id\": \"1\", \"tool_name\": \"s\\\"x\", \"parameters\": {\"q\": \"x\"}, \"extra\": 1}", ""],
           "content": [{"type": "text", "data": "plan"}, {"type": "text", "data": "b"}],
           "tool_results": []}])",
       R"([{"role": "CHATBOT", "tool_calls": [
            {"id": "1", "type": "function", "function": {"name": "s\\\"x", "arguments": {"q": "x"}}}, ""],
           "content": [{"type": "thinking", "data": "plan", "thinking": "plan"},
                       {"type": "text", "data": "b", "text": "b"}],
           "tool_results": []}])"},
      {"no tool calls: text stays text; missing fields",
       R"([{"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "plan"},
            {"type": "image", "data": "<img>"}, {"type": 3}, {"data": 1}, 5]},
           {"role": "CHATBOT", "tool_calls": ["{\"tool_call_id\": 7}"]}])",
       R"([{"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "plan", "text": "plan"},
            {"type": "image", "data": "<img>", "image": "<img>"}, {"type": 3, "": null},
            {"data": 1}, 5]},
           {"role": "CHATBOT", "tool_calls": [{"id": 7, "type": "function",
                                                "function": {"name": "", "arguments": null}}]}])"},
      {"tool role keeps its content", R"([{"role": "Tool", "content": [{"type": "text", "data": "x"}]}])",
       R"([{"role": "Tool", "content": [{"type": "text", "data": "x"}]}])"},
      {"results split per id in first-appearance order",
       R"([{"role": "USER"}, {"role": "TOOL", "tool_results": [
            {"tool_call_id": 2, "documents": ["{\"a\": 1}"]}, {"tool_call_id": 1, "documents": []},
            {"tool_call_id": 2, "documents": ["[1, 2]"]}]},
           {"role": "TOOL", "tool_results": []}, "not an object",
           {"role": "TOOL", "tool_results": [{"tool_call_id": -3, "documents": []}]}])",
       R"([{"role": "USER"},
           {"role": "tool", "tool_call_id": 2, "content": [
             {"type": "document", "document": {"data": {"a": 1}}},
             {"type": "document", "document": {"data": [1, 2]}}]},
           {"role": "tool", "tool_call_id": 1, "content": []},
           {"role": "TOOL", "tool_results": []}, "not an object",
           {"role": "tool", "tool_call_id": -3, "content": []}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(jinja_messages(c.in), compact(c.out)) << c.what;
}

// The id in a result must be an integer in the signed 64-bit range. 1.0, "1", 2^63, a missing id
// and a non-object entry all give the same error. {"tool_call_id": "x"} has no documents yet still
// reports the id error, so the id is checked before the documents.
TEST(TemplatingJinjaVars, ConversionErrors) {
  struct Case {
    const char* tool_results;
    const char* expected;
  };
  const std::string V = "ERR Template validation error: ";
  const std::string ID = V + "Invalid tool call id in results during jinja conversion";
  const Case cases[] = {
      {R"([{"tool_call_id": 1.0, "documents": []}])", ID.c_str()},
      {R"([{"tool_call_id": "1", "documents": []}])", ID.c_str()},
      {R"([{"tool_call_id": 9223372036854775808, "documents": []}])", ID.c_str()},
      {R"([{"documents": []}])", ID.c_str()},
      {R"([3])", ID.c_str()},
      {R"([{"tool_call_id": "x"}])", ID.c_str()},
  };
  for (const Case& c : cases) {
    const std::string in = std::string(R"([{"role": "TOOL", "tool_results": )") + c.tool_results + "}]";
    EXPECT_EQ(jinja_messages(in.c_str()), c.expected) << c.tool_results;
  }
  EXPECT_EQ(jinja_messages(R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1}]}])"),
            V + "Invalid tool result documents during jinja conversion");
  EXPECT_EQ(jinja_messages(R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1, "documents": [5]}]}])"),
            V + "Invalid tool document format during jinja conversion");
  // Unparseable document text, a call string that is not a JSON object, and an unparseable call
  // string each give a JSON serialization error.
  for (const char* in : {R"([{"role": "TOOL", "tool_results": [{"tool_call_id": 1, "documents": ["{"]}]}])",
                         R"([{"role": "CHATBOT", "tool_calls": ["[1]"]}])",
                         R"([{"role": "CHATBOT", "tool_calls": ["{"]}])"}) {
    EXPECT_EQ(jinja_messages(in).rfind("ERR JSON serialization error: ", 0), 0u) << in;
  }
}

TEST(TemplatingJinjaVars, ToolsAndDocuments) {
  // Tools keep their description unescaped. Documents are token-escaped, so the "<T>" key collides
  // with the existing "[T]" key.
  Qnr4 c(R"({"available_tools": [{"name": "a\"b", "description": "<T>", "parameters": {"p": "\""}}],
             "documents": [{"<T>": "<T>", "[T]": 1}]})");
  auto vars = get_jinja_vars({}, c.options.available_tools, c.options.documents, {{"<T>", "[T]"}});
  ASSERT_TRUE(vars.ok());
  EXPECT_EQ(json::to_json_text((*vars).tools[0]),
            compact(R"({"type": "function", "function": {"name": "a\\\"b", "description": "<T>",
                        "parameters": {"p": "\""}}})"));
  // After the collision only "[T]": 1 remains.
  EXPECT_EQ(json::to_json_text((*vars).documents[0]), R"({"[T]":1})");
}

TEST(TemplatingJinjaVars, Substitutions) {
  // The existing bos_token is replaced, the other keys are kept, and available_tools is copied to
  // tools.
  Value ctx = parse(R"({"bos_token": "X", "a": 1, "available_tools": [1], "preamble": "P"})");
  // An empty schema string, even with JSON mode off, still adds response_format carrying that
  // schema.
  add_jinja_substitutions_common(ctx, false, std::string(), std::nullopt);
  EXPECT_EQ(json::to_json_text(ctx),
            compact(R"({"bos_token": "<BOS_TOKEN>", "a": 1, "available_tools": [1], "preamble": "P",
                        "add_generation_prompt": true, "regen_tool_call_ids": false,
                        "convert_first_system_msg": false, "tools": [1],
                        "response_format": {"type": "json_object", "schema": ""}})"));

  struct Case {
    bool json_mode;
    std::optional<std::string> schema;
    std::optional<ReasoningType> reasoning;
    const char* expected_tail;
  };
  // response_format appears only with JSON mode on or a schema given, and schema only when given.
  // reasoning appears only when a type is given, and is true only for Enabled. tools is null when
  // there are no available_tools.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, R"("tools":null})"},
      {true, std::nullopt, ReasoningType::Unknown,
       R"("tools":null,"reasoning":false,"response_format":{"type":"json_object"}})"},
      {true, "{}", ReasoningType::Enabled,
       R"("tools":null,"reasoning":true,"response_format":{"type":"json_object","schema":"{}"}})"},
      {false, std::nullopt, ReasoningType::Disabled, R"("tools":null,"reasoning":false})"},
  };
  for (const Case& c : cases) {
    Value empty = Value::object();
    add_jinja_substitutions_common(empty, c.json_mode, c.schema, c.reasoning);
    const std::string text = json::to_json_text(empty);
    // Compares from the tools key onward, since the keys before it were checked above. This relies
    // on keys keeping insertion order.
    EXPECT_EQ(text.substr(text.find("\"tools\"")), c.expected_tail);
  }

  RenderQnr3Options o3;
  o3.citation_quality = CitationQuality::Off;
  Value c3 = parse(R"({"enable_citations": "kept", "preamble": "P"})");
  // An existing enable_citations key is left as it is, and developer_preamble copies preamble.
  add_jinja_substitutions_qnr3(c3, o3);
  EXPECT_EQ(json::to_json_text(c3), R"({"enable_citations":"kept","preamble":"P","developer_preamble":"P"})");
  // With quality unset or Unknown on an empty context, developer_preamble is null and
  // enable_citations is true.
  for (auto q : {std::optional<CitationQuality>(), std::optional(CitationQuality::Unknown)}) {
    o3.citation_quality = q;
    Value c = Value::object();
    add_jinja_substitutions_qnr3(c, o3);
    EXPECT_EQ(json::to_json_text(c), R"({"developer_preamble":null,"enable_citations":true})");
  }

  RenderQnr4Options o4;
  // developer_preamble copies developer_instruction. Citations are enabled only for
  // Grounding::Enabled; Disabled and unset both give false.
  for (auto [g, expected] : {std::pair{std::optional(Grounding::Enabled), true},
                             std::pair{std::optional(Grounding::Disabled), false},
                             std::pair{std::optional<Grounding>(), false}}) {
    o4.grounding = g;
    Value c = parse(R"({"developer_instruction": "D"})");
    add_jinja_substitutions_qnr4(c, o4);
    EXPECT_EQ(c["developer_preamble"], "D");
    EXPECT_EQ(c["enable_citations"], expected);
  }
}

TEST(TemplatingJinjaVars, EnvironmentAndToJson) {
  // The newline after each block tag and the template's final newline do not appear in the output.
  // The indentation before the expression is kept.
  auto env = get_jinja_env("t",
                           "{% if true %}\n  {{ v | tojson }}\n{% endif %}\n{{ w | tojson }}\n");
  ASSERT_TRUE(env.ok());
  const Value ctx = parse(R"({"v": {"a": [1, "x,y"], "b": "<&>'/é\n"}, "w": [true, null, 1.5]})");
  auto out = env->render("t", ctx);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // tojson writes spaced separators and leaves <, &, ', / and é unescaped, but escapes the
  // newline.
  EXPECT_EQ(*out, "  {\"a\": [1, \"x,y\"], \"b\": \"<&>'/é\\n\"}\n[true, null, 1.5]");

  auto env2 = get_jinja_env("t", "{{ nothing | tojson }}");
  ASSERT_TRUE(env2.ok());
  // Passing an undefined variable to tojson fails at render time, not when the environment is
  // built.
  auto failed = env2->render("t", Value::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("cannot serialize to JSON"), std::string::npos)
      << failed.error().to_string();

  // A malformed tag fails when the environment is built.
  EXPECT_FALSE(get_jinja_env("t", "{% if %}").ok());
}

}  // namespace
}  // namespace tarvik::templating
