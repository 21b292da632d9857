// Text escaping, citation markers, JSON texts and the conversion of conversations into the
// Liquid and Jinja template shapes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarvik/json/parse.h"
#include "tarvik/json/writer.h"
#include "tarvik/templating/citations.h"
#include "tarvik/templating/conversation.h"
#include "tarvik/templating/escaping.h"
#include "tarvik/templating/jinja_env.h"
#include "tarvik/templating/jinja_shapes.h"
#include "tarvik/templating/lib.h"
#include "tarvik/templating/liquid_shapes.h"

namespace tarvik::templating {
namespace {

using json::Value;

// Shared by the configs and the expected outputs, so both sides go through the same JSON reader
// before they are compared as values or as compact text.
Value parse(const char* text) { return Value::parse(text); }

// Options read from JSON text; the JSON stays alive with them.
struct Qnr4 {
  // The config member is declared first, so it is built from the text before the body reads the
  // options out of it. A reading failure is recorded through EXPECT_TRUE instead of stopping the
  // test, which leaves options default-constructed; the ternary keeps error() from being called on
  // a successful result.
  explicit Qnr4(const char* text) : config(parse(text)) {
    auto read = RenderQnr4Options::from_json(config);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().to_string());
    // Taken by move, since the result is not used again.
    if (read.ok()) options = std::move(read).value();
  }
  Value config;
  RenderQnr4Options options;
};

// Validates and converts the conversation, then writes the Liquid shape as compact JSON so a whole
// conversation compares as one string. Only whether any document exists is passed, not how many:
// with the one document of the conversation test the tool calls are numbered from 1, and without
// documents from 0. Errors come back as text starting with ERR, so refusals compare the same way
// as successes.
std::string messages_text(const char* config_text) {
  Qnr4 c(config_text);
  auto r = prepare_messages(c.options.messages, !c.options.documents.empty(),
                            c.options.escaped_special_tokens);
  if (!r.ok()) return "ERR " + r.error().to_string();
  return json::to_json_text(liquid_messages(std::move(r).value()));
}

// Each pair of the table is applied as its own pass over the whole text, in table order. With
// {a→b, b→c}, "ab" becomes "bb" after the first pass and "cc" after the second. With {aa→b}, "aaa"
// matches its first two characters and leaves "ba". A pair does not search again in what it wrote,
// so a→aa gives "aa". An empty key puts its value at every character boundary, both ends included,
// so "ab" becomes "-a-b-" and "" becomes "-".
TEST(TemplatingEscape, SpecialTokenTable) {
  struct Case {
    const char* what;
    EscapedSpecialTokens table;
    const char* text;
    const char* expected;
  };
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
  // In the é case the two bytes count as one character, so the text gets one marker on each side
  // instead of three.
  for (const Case& c : cases) {
    // The result is dereferenced without a check because every case here expects success; the case
    // label names the failing row.
    EXPECT_EQ(*escape_special_tokens(std::string_view(c.text), c.table), c.expected) << c.what;
  }
}

TEST(TemplatingEscape, ValuesKeysAndCollisions) {
  // The second pair maps one key of the input onto another key that already exists, to show what a
  // key collision gives.
  const EscapedSpecialTokens table{{"<T>", "[T]"}, {"k2", "k1"}};
  const Value in = parse(R"({"k1": "a", "<T>": ["<T>", 1, null, {"<T>": true}], "k2": "b<T>"})");
  // Keys are escaped as well as strings, at any depth, while numbers, null and booleans pass
  // through. "k2" escapes to "k1", which already exists: the output keeps one "k1", in the first
  // key's position, holding the later entry's value "b<T>" escaped to "b[T]".
  EXPECT_EQ(json::to_json_text(*escape_value_special_tokens(in, table)),
            R"({"k1":"b[T]","[T]":["[T]",1,null,{"[T]":true}]})");
  // With an empty table the result equals the input.
  EXPECT_EQ(*escape_value_special_tokens(in, {}), in);
  // A bare string is escaped the same way as a string nested in a container.
  EXPECT_EQ(*escape_value_special_tokens(Value("<T>"), table), Value("[T]"));
}

// Builds 200000 alternating levels: even steps wrap in an object under the key "<T>", odd steps in
// an array, and "<T>" is the innermost string. A walk that took one call frame per level could run
// out of stack at this depth, so the test checks that escaping finishes and that it rewrites every
// key and the leaf.
TEST(TemplatingEscape, DeepValuesDoNotExhaustTheStack) {
  constexpr int DEPTH = 200000;
  Value deep = "<T>";
  for (int i = 0; i < DEPTH; ++i) {
    Value wrapper = (i % 2) ? Value::array() : Value::object();
    if (i % 2) {
      wrapper.push_back(std::move(deep));
    } else {
      wrapper["<T>"] = std::move(deep);
    }
    // Moving instead of copying keeps construction linear; a copy would duplicate the whole tree
    // built so far on every step.
    deep = std::move(wrapper);
  }
  Value out = escape_value_special_tokens(deep, {{"<T>", "x"}}).value();
  const Value* v = &out;
  // Walks down from the outermost wrapper, which the last step (i = 199999, odd) made an array.
  // Odd steps are followed by index 0, and even steps by the key "x", the escaped form of "<T>".
  for (int i = DEPTH - 1; i >= 0; --i) v = (i % 2) ? &(*v)[0] : &(*v)["x"];
  EXPECT_EQ(*v, "x");
}

TEST(TemplatingEscape, JsonEscape) {
  EXPECT_EQ(json_escape_string("q\"b\\n\nc\x01/é\x7f"), "q\\\"b\\\\n\\nc\\u0001/é\x7f");
  EXPECT_EQ(json_escape_string("\b\f\r\t\x1f"), "\\b\\f\\r\\t\\u001f");

}

// Sets only positions, sources and the thinking flag; the text field keeps its default. The
// expected outputs below depend on positions and sources only.
FilterCitation citation(std::size_t start, std::size_t end, std::vector<Source> sources,
                        bool thinking = false) {
  FilterCitation c;
  c.start_index = start;
  c.end_index = end;
  c.sources = std::move(sources);
  c.is_thinking = thinking;
  return c;
}

// Positions are character indices, not byte offsets. In "héllo" the é is two bytes but one
// position, so 1..5 wraps "éllo", and 5 equals the length, which puts the closing marker at the
// very end. A closing marker past the end is dropped, as with 1..9 on "abc". The incomplete byte
// pair before "b" counts as one character, so position 2 falls before "b".
TEST(TemplatingCitations, MarkersAreWrittenAtCharacterPositions) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<FilterCitation> citations;
    const char* expected;
  };
  // Each source is written as tool_call_index:[indices], and the closing marker is "</co: >" when
  // there are none. Markers are sorted by position whatever the citation order. At a shared
  // position only one marker is written: the first citation's closing marker at 2 in the "abcd"
  // case, and the opening marker for 0..0 on empty text.
  const Case cases[] = {
      {"end at the text's length", "Hello world", {citation(6, 11, {{0, {1, 2}}})},
       "Hello <co>world</co: 0:[1,2]>"},
      {"positions count characters", "héllo", {citation(1, 5, {{0, {0}}})},
       "h<co>éllo</co: 0:[0]>"},
      {"end beyond the text", "abc", {citation(1, 9, {{0, {0}}})}, "a<co>bc"},
      {"an ill-formed sequence counts as one character", "a\xE2\x82" "b",
       {citation(2, 3, {{0, {0}}})}, "a\xE2\x82<co>b</co: 0:[0]>"},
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
    // citation_markers takes pointers. These point into c.citations, which stays alive for the
    // whole loop body.
    std::vector<const FilterCitation*> refs;
    for (const FilterCitation& f : c.citations) refs.push_back(&f);
    EXPECT_EQ(build_text_with_citation(c.text, citation_markers(refs)), c.expected) << c.what;
  }
}

TEST(TemplatingCitations, SourcesGroupByToolCall) {
  // Sources with the same tool_call_index merge in order of first appearance, and their result
  // indices are joined without sorting or removing repeats: {0,[1]}, {1,[0]}, {0,[2,1]} give 0
  // with 1,2,1, then 1 with 0.
  EXPECT_EQ(citation_sources_text(citation(0, 1, {{0, {1}}, {1, {0}}, {0, {2, 1}}})),
            "0:[1,2,1],1:[0]");
}

TEST(TemplatingMessages, ConversationBecomesTemplateMessages) {
  // One document is configured, so tool calls are numbered from 1. The table escapes the user's
  // text and every thinking item but not image placeholders; the unknown item disappears, and
  // roles are upper-cased.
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
  // Tool calls become JSON texts whose parameters are rewritten with ", " and ": ". The
  // consecutive tool messages fold into one TOOL message whose results are grouped by call id in
  // order of first appearance: "a" becomes 1, holding the text result and the later document, and
  // "b" becomes 2, holding the multipart list. After the empty user turn, "a" keeps 1 and the
  // unseen "new" takes the next number, 3. Result ids are numbers, while call ids are strings.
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
  // Both sides are compact JSON text, so key order matters as well as content.
  EXPECT_EQ(messages_text(config), expected);
}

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
  // The output is parsed back so single items can be picked out by position.
  const Value out = parse(messages_text(config).c_str());
  EXPECT_EQ(out[0]["content"][0]["data"], "<co>a</co: >b");
  EXPECT_EQ(out[0]["content"][1]["data"], "c<co>d</co: >");
  // The third item receives no citation, because only the first two item positions take citations.
  EXPECT_EQ(out[0]["content"][2]["data"], "ef");
  // With a single item, both kinds of citation land on it: "xyz" takes the reasoning marker at
  // 0..1 and the other at 2..3.
  EXPECT_EQ(out[1]["content"][0]["data"], "<co>x</co: >y<co>z</co: >");
}

TEST(TemplatingMessages, NumbersStartAtZeroWithoutDocuments) {
  const Value out = parse(messages_text(R"({"messages": [{"role": "chatbot",
      "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"}]}]})").c_str());
  // Without documents the first call is numbered 0, one lower than in the conversation above with
  // its one document.
  EXPECT_EQ(out[0]["tool_calls"][0], R"({"tool_call_id": "0", "tool_name": "n", "parameters": {}})");
}

// Each case passes reading and is refused by prepare_messages, which reports only the first
// refusal it meets.
TEST(TemplatingMessages, ValidationMessages) {
  struct Case {
    const char* messages;
    const char* expected;
  };
  const char* const V = "ERR Template validation error: ";
  // Roles other than tool refuse document and multipart items, and the document refusal calls its
  // type "object". Unknown items are refused only in tool messages; a user message drops them. A
  // user message with both a document item and tool calls reports the content error first. Ids
  // named by tool messages also count for duplicates, so "a" in message 0 makes the chatbot's "a"
  // in message 1 a duplicate. Multipart items are checked in order, so the thinking item is
  // refused before the nested document.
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
    // Each case gives only the message list, which is wrapped into a config object here.
    const std::string config = std::string(R"({"messages": )") + c.messages + "}";
    EXPECT_EQ(messages_text(config.c_str()), V + std::string(c.expected)) << c.messages;
  }
  // Parameters that are not valid JSON fail with a serialization error. Only the prefix is
  // compared, so the parser's own wording after it is left open.
  const std::string bad_params = messages_text(
      R"({"messages": [{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": "{"}]}]})");
  // rfind from position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(bad_params.rfind("ERR JSON serialization error: ", 0), 0u) << bad_params;
}

TEST(TemplatingMessages, ToolsAndDocuments) {
  Qnr4 c(R"({"available_tools": [{"name": "a\"b", "description": "d\n<T>",
                                   "parameters": {"type": "object", "x": [1, "p,q"]}}]})");
  // No escape table is passed to the tool conversion, so <T> in the description stays as written.
  const Value tools = liquid_tools(c.options.available_tools);
  ASSERT_EQ(tools.size(), 1u);
  // The name and description are escaped as JSON string contents: a"b is stored as a\"b and the
  // newline as \n, so writing the value escapes those backslashes once more. The parameters become
  // a json_schema text with ", " and ": " separators.
  EXPECT_EQ(json::to_json_text(tools[0]),
            R"({"name":"a\\\"b","definition":{"description":"d\\n<T>",)"
            R"("json_schema":"{\"type\": \"object\", \"x\": [1, \"p,q\"]}"}})");

  const EscapedSpecialTokens table{{"<T>", "[T]"}};
  // Documents, unlike tools, take the table. Keys and strings are escaped at any depth, numbers
  // pass through unchanged, and each document becomes its own JSON text.
  const Value documents =
      *liquid_documents({parse(R"({"<T>": {"a": "<T>,x"}, "n": 1.5})"), Value::object()}, table);
  EXPECT_EQ(documents[0], R"({"[T]": {"a": "[T],x"}, "n": 1.5})");
  // An empty object gives the text "{}".
  EXPECT_EQ(documents[1], "{}");
}

// ---- Jinja shapes ----

std::string jinja_text(const char* config_text) {
  // The same preparation as messages_text, but written in the Jinja shape.
  Qnr4 c(config_text);
  auto r = prepare_messages(c.options.messages, !c.options.documents.empty(),
                            c.options.escaped_special_tokens);
  if (!r.ok()) return "ERR " + r.error().to_string();
  return json::to_json_text(jinja_messages(std::move(r).value()));
}

// Turns a readable expected literal into the compact form that to_json_text writes.
std::string compact(const char* json_text) { return json::to_json_text(parse(json_text)); }

TEST(TemplatingJinjaShapes, Messages) {
  struct Case {
    const char* what;
    const char* messages;
    const char* expected;
  };
  // With tool calls, the first text item becomes thinking and later text items stay text. Every
  // item carries its value under "data" and again under its type's name. Call ids count from 0
  // because there are no documents, and the parameters text, blanks included, is parsed into the
  // "arguments" value. In the third case, tool messages become one lowercase "tool" message per
  // call id, ordered by first appearance among tool messages, so "b" (1) comes before "a" (0);
  // each result is a document holding its value under "data".
  const Case cases[] = {
      {"tool calls make the first text item thinking; arguments are the parameters' value",
       R"([{"role": "chatbot", "content": [{"type": "text", "text": "plan"}, {"type": "text", "text": "b"}],
            "tool_calls": [{"id": "a", "name": "s\"x", "parameters": " {\"q\" : \"x\"} "}]}])",
       R"([{"role": "CHATBOT", "tool_calls": [
            {"id": "0", "type": "function", "function": {"name": "s\\\"x", "arguments": {"q": "x"}}}],
           "content": [{"type": "thinking", "data": "plan", "thinking": "plan"},
                       {"type": "text", "data": "b", "text": "b"}],
           "tool_results": []}])"},
      {"without calls text stays text; every item also under its type",
       R"([{"role": "user", "content": [{"type": "text", "text": "plan"},
            {"type": "image", "image": {"template_placeholder": "<img>"}}, {"type": "unknown"}]}])",
       R"([{"role": "USER", "tool_calls": [], "content": [{"type": "text", "data": "plan", "text": "plan"},
            {"type": "image", "data": "<img>", "image": "<img>"}], "tool_results": []}])"},
      {"tool results: one tool message per call in first-appearance order",
       R"([{"role": "chatbot", "tool_calls": [{"id": "a", "name": "n", "parameters": "{}"},
                                              {"id": "b", "name": "n", "parameters": "[1]"}]},
           {"role": "tool", "tool_call_id": "b", "content": [{"type": "document", "document": {"a": 1}}]},
           {"role": "tool", "tool_call_id": "a", "content": []},
           {"role": "tool", "tool_call_id": "b", "content": [{"type": "multipart", "multipart": [
              {"type": "text", "text": "m"}]}]},
           {"role": "user"}])",
       R"([{"role": "CHATBOT", "tool_calls": [
             {"id": "0", "type": "function", "function": {"name": "n", "arguments": {}}},
             {"id": "1", "type": "function", "function": {"name": "n", "arguments": [1]}}],
            "content": [], "tool_results": []},
           {"role": "tool", "tool_call_id": 1, "content": [
             {"type": "document", "document": {"data": {"a": 1}}},
             {"type": "document", "document": {"data": [{"content": "m"}]}}]},
           {"role": "tool", "tool_call_id": 0, "content": []},
           {"role": "USER", "tool_calls": [], "content": [], "tool_results": []}])"},
  };
  for (const Case& c : cases) {
    const std::string config = std::string(R"({"messages": )") + c.messages + "}";
    // Compared as compact text, so the key order of each expected literal matters.
    EXPECT_EQ(jinja_text(config.c_str()), compact(c.expected)) << c.what;
  }
}

TEST(TemplatingJinjaShapes, ToolsAndDocuments) {
  Qnr4 c(R"({"available_tools": [{"name": "a\"b", "description": "<T>", "parameters": {"p": "\""}}],
             "documents": [{"<T>": "<T>", "[T]": 1}]})");
  // The tool name is escaped as JSON string contents, as in the Liquid shape, the description
  // keeps <T>, and the parameters stay an object rather than text.
  EXPECT_EQ(json::to_json_text(jinja_tools(c.options.available_tools)[0]),
            compact(R"({"type": "function", "function": {"name": "a\\\"b", "description": "<T>",
                        "parameters": {"p": "\""}}})"));
  // "<T>" escapes to "[T]", which collides with the existing "[T]" key; the later entry's value 1
  // is kept, following the collision rule shown in the escaping tests.
  EXPECT_EQ(json::to_json_text(*jinja_documents(c.options.documents, {{"<T>", "[T]"}})), R"([{"[T]":1}])");
}

TEST(TemplatingJinjaEnv, SettingsAndToJson) {
  // The environment drops the newline after a block tag and the output's final newline, but keeps
  // the indentation before an expression, so the if block yields only "  " and the value, followed
  // by its newline.
  auto env = get_jinja_env("t",
                           "{% if true %}\n  {{ v | tojson }}\n{% endif %}\n{{ w | tojson }}\n");
  ASSERT_TRUE(env.ok());
  const Value ctx = parse(R"({"v": {"a": [1, "x,y"], "b": "<&>'/é\n"}, "w": [true, null, 1.5]})");
  auto out = env->render("t", ctx);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // tojson separates items with ", " and ": " and writes <, &, >, ', / and é without escaping
  // them.
  EXPECT_EQ(*out, "  {\"a\": [1, \"x,y\"], \"b\": \"<&>'/é\\n\"}\n[true, null, 1.5]");

  auto env2 = get_jinja_env("t", "{{ nothing | tojson }}");
  ASSERT_TRUE(env2.ok());
  // An undefined variable makes tojson fail at render time instead of writing empty output.
  auto failed = env2->render("t", Value::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("cannot serialize to JSON"), std::string::npos)
      << failed.error().to_string();

  // Syntax errors are reported when the environment is built, not when it renders.
  EXPECT_FALSE(get_jinja_env("t", "{% if %}").ok());

  // The filter takes the piped value alone: options that would change the JSON are an error,
  // never ignored; empty parentheses are no argument.
  for (const char* call : {"tojson(indent=4)", "tojson(4)", "tojson(sort_keys=true)", "tojson(none)",
                           "tojson(ensure_ascii=false, indent=2)"}) {
    // Templates that pass arguments to tojson still build; the refusal comes at render time.
    auto with_args = get_jinja_env("t", std::string("{{ w | ") + call + " }}");
    ASSERT_TRUE(with_args.ok()) << call;
    auto refused = with_args->render("t", ctx);
    // refused.value() in the message runs only when the assertion fails, and that is exactly when
    // a value exists.
    ASSERT_FALSE(refused.ok()) << call << ": " << refused.value();
    // The refusal names the template and the line.
    EXPECT_EQ(refused.error().to_string(), "template 't', line 1: the filter 'tojson' takes no arguments") << call;
  }
  auto empty_call = get_jinja_env("t", "{{ w | tojson() }}");
  ASSERT_TRUE(empty_call.ok());
  // Empty parentheses render the same as bare tojson.
  EXPECT_EQ(empty_call->render("t", ctx).value(), "[true, null, 1.5]");
}

}  // namespace
}  // namespace tarvik::templating
