// Reading the conversation records and the enumerations from JSON values.
#include "tarvik/templating/types.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvik::templating {
namespace {

using json::Value;

// Reads a message under "messages[0]", as the options reader does, and gives the error text.
std::string message_error(const Value& v) {
  // The reader keeps a path of keys and indices: entering "messages" and then index 0 before
  // read_message makes every error start with messages[0], as the options reader reports it. "ok"
  // stands for success so the cases compare as strings.
  json::Reader r;
  auto read = r.at_key("messages", [&] { return r.at_index(0, [&] { return read_message(r, v); }); });
  return read.ok() ? "ok" : read.error().to_string();
}

// Reads without a path prefix. On failure it records the error and returns an empty Message, so
// the comparison that follows fails instead of reading from an error result.
Message read_ok(const Value& v) {
  json::Reader r;
  auto read = read_message(r, v);
  EXPECT_TRUE(read.ok()) << v.dump() << ": " << (read.ok() ? "" : read.error().to_string());
  return read.ok() ? std::move(read).value() : Message{};
}

// Only ASCII letters are lower-cased before matching, and "unknown" is an accepted text with its
// own value.
TEST(TemplatingEnumerations, TextsAreReadAfterLowerCasingAsciiOnly) {
  EXPECT_EQ(enum_from_str<Role>("User").value(), Role::User);
  EXPECT_EQ(enum_from_str<Role>("CHATBOT").value(), Role::Chatbot);
  EXPECT_EQ(enum_from_str<Role>("unknown").value(), Role::Unknown);
  EXPECT_EQ(enum_from_str<ContentType>("MultiPart").value(), ContentType::Multipart);
  EXPECT_EQ(enum_from_str<SafetyMode>("STRICT").value(), SafetyMode::Strict);
  EXPECT_EQ(enum_from_str<SafetyMode>("none").value(), SafetyMode::None);
  EXPECT_EQ(enum_from_str<Grounding>("Disabled").value(), Grounding::Disabled);
  EXPECT_EQ(enum_from_str<ReasoningType>("eNaBlEd").value(), ReasoningType::Enabled);
  EXPECT_EQ(enum_from_str<CitationQuality>("OFF").value(), CitationQuality::Off);

  // The error quotes the lower-cased input with its blanks kept and lists the accepted texts in
  // code order. Other wordings such as "assistant" are refused. Bytes outside ASCII pass through
  // unchanged while the ASCII letters around them are lowered.
  const struct {
    const char* what;
    std::string error;
    std::string expected;
  } cases[] = {
      {"no second text", enum_from_str<Role>("assistant").error(),
       "invalid Role 'assistant', expected one of: unknown, system, user, chatbot, tool"},
      {"lower-cased, trailing blank kept", enum_from_str<Role>("Admin ").error(),
       "invalid Role 'admin ', expected one of: unknown, system, user, chatbot, tool"},
      {"empty", enum_from_str<Role>("").error(),
       "invalid Role '', expected one of: unknown, system, user, chatbot, tool"},
      {"non-ASCII letters are not folded", enum_from_str<Role>("US\xC3\x89R").error(),
       "invalid Role 'us\xC3\x89r', expected one of: unknown, system, user, chatbot, tool"},
      {"content type", enum_from_str<ContentType>("Video").error(),
       "invalid ContentType 'video', expected one of: unknown, text, thinking, image, document, "
       "multipart"},
      {"grounding", enum_from_str<Grounding>("on").error(),
       "invalid Grounding 'on', expected one of: unknown, enabled, disabled"},
      {"safety mode", enum_from_str<SafetyMode>("LAX").error(),
       "invalid SafetyMode 'lax', expected one of: unknown, none, strict, contextual"},
      {"reasoning type", enum_from_str<ReasoningType>("yes").error(),
       "invalid ReasoningType 'yes', expected one of: unknown, enabled, disabled"},
      {"citation quality", enum_from_str<CitationQuality>("accurate").error(),
       "invalid CitationQuality 'accurate', expected one of: unknown, off, on"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

  // Every text reads back as its own value, so the codes follow the texts' order.
  for (int i = 0; i <= 5; ++i) {
    const auto type = static_cast<ContentType>(i);
    EXPECT_EQ(enum_from_str<ContentType>(as_str(type)).value(), type);
  }
  EXPECT_EQ(as_str(Role::Tool), "tool");
  // Contextual is fourth in its list (unknown, none, strict, contextual), hence code 3.
  EXPECT_EQ(static_cast<int>(SafetyMode::Contextual), 3);
}

TEST(TemplatingConversation, RefusalsCarryTheFieldPath) {
  // The lists of accepted keys are shared by several expected messages below.
  const std::string message_keys =
      "expected one of `role`, `content`, `tool_calls`, `tool_call_id`, `citations`";
  const std::string content_keys =
      "expected one of `type`, `text`, `thinking`, `image`, `document`, `multipart`";
  // Field names match case-sensitively while role texts do not. Unknown keys and bad values are
  // reported before a missing required field, and null is refused for lists and for the role.
  // Array forms report positions as [n] in the path. A Message array takes four or five elements,
  // a Content array six, a ToolCall three, a FilterCitation five and a Source two. When several
  // fields are missing, the first declared one is named. Negative integers are invalid values for
  // the indices, and fractional numbers are invalid types.
  const struct {
    const char* what;
    const char* input;
    std::string expected;
  } cases[] = {
      // Message
      {"message as a string", R"("hi")", "messages[0]: invalid type: string \"hi\", expected struct Message"},
      {"message as null", "null", "messages[0]: invalid type: null, expected struct Message"},
      {"role missing", R"({"content":[]})", "messages[0]: missing field `role`"},
      {"unknown key", R"({"role":"user","name":"x"})",
       "messages[0].name: unknown field `name`, " + message_keys},
      {"unknown key wins over a missing role", R"({"name":"x"})",
       "messages[0].name: unknown field `name`, " + message_keys},
      {"keys are case-sensitive", R"({"Role":"user"})",
       "messages[0].Role: unknown field `Role`, " + message_keys},
      {"role text not accepted", R"({"role":"assistant"})",
       "messages[0].role: invalid Role 'assistant', expected one of: unknown, system, user, chatbot, tool"},
      {"role as a code", R"({"role":2})", "messages[0].role: invalid type: integer `2`, expected a string"},
      {"role null", R"({"role":null})", "messages[0].role: invalid type: null, expected a string"},
      {"content null", R"({"role":"user","content":null})",
       "messages[0].content: invalid type: null, expected a sequence"},
      {"tool_calls null", R"({"role":"user","tool_calls":null})",
       "messages[0].tool_calls: invalid type: null, expected a sequence"},
      {"citations null", R"({"role":"user","citations":null})",
       "messages[0].citations: invalid type: null, expected a sequence"},
      {"tool_call_id not text", R"({"role":"tool","tool_call_id":1})",
       "messages[0].tool_call_id: invalid type: integer `1`, expected a string"},
      {"bad value reported before a missing role", R"({"content":{}})",
       "messages[0].content: invalid type: map, expected a sequence"},
      {"array form too short", R"(["user"])",
       "messages[0]: invalid length 3, expected struct Message with 5 elements"},
      {"empty array form", "[]", "messages[0]: invalid length 0, expected struct Message with 5 elements"},
      {"array form too long", R"(["user",[],[],null,[],1])",
       "messages[0]: invalid length 6, expected fewer elements in array"},
      {"array form: null content refused", R"(["user",null,[],null])",
       "messages[0][1]: invalid type: null, expected a sequence"},
      // Content
      {"content type not accepted", R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"video"}]})",
       "messages[0].content[1].type: invalid ContentType 'video', expected one of: unknown, text, "
       "thinking, image, document, multipart"},
      {"content type missing", R"({"role":"user","content":[{"text":"a"}]})",
       "messages[0].content[0]: missing field `type`"},
      {"content unknown key", R"({"role":"user","content":[{"type":"image","url":"u"}]})",
       "messages[0].content[0].url: unknown field `url`, " + content_keys},
      {"content text not text", R"({"role":"user","content":[{"type":"text","text":5}]})",
       "messages[0].content[0].text: invalid type: integer `5`, expected a string"},
      {"content thinking not text", R"({"role":"user","content":[{"type":"thinking","thinking":[]}]})",
       "messages[0].content[0].thinking: invalid type: sequence, expected a string"},
      {"document not a map", R"({"role":"tool","content":[{"type":"document","document":"d"}]})",
       "messages[0].content[0].document: invalid type: string \"d\", expected a map"},
      {"multipart not a list", R"({"role":"tool","content":[{"type":"multipart","multipart":{}}]})",
       "messages[0].content[0].multipart: invalid type: map, expected a sequence"},
      {"nested multipart item", R"({"role":"tool","content":[{"type":"multipart","multipart":[
           {"type":"multipart","multipart":[{"type":"text"},{"type":"txt"}]}]}]})",
       "messages[0].content[0].multipart[0].multipart[1].type: invalid ContentType 'txt', expected one "
       "of: unknown, text, thinking, image, document, multipart"},
      {"content array form needs all six", R"({"role":"user","content":[["text","a",null,null,null]]})",
       "messages[0].content[0]: invalid length 5, expected struct Content with 6 elements"},
      {"content array form element", R"({"role":"user","content":[["nope",null,null,null,null,null]]})",
       "messages[0].content[0][0]: invalid ContentType 'nope', expected one of: unknown, text, "
       "thinking, image, document, multipart"},
      // Image
      {"image unknown key", R"({"role":"user","content":[{"type":"image","image":{"url":"u"}}]})",
       "messages[0].content[0].image.url: unknown field `url`, expected `template_placeholder`"},
      {"image placeholder missing", R"({"role":"user","content":[{"type":"image","image":{}}]})",
       "messages[0].content[0].image: missing field `template_placeholder`"},
      {"image as an empty array", R"({"role":"user","content":[{"type":"image","image":[]}]})",
       "messages[0].content[0].image: invalid length 0, expected struct Image with 1 element"},
      {"image as text", R"({"role":"user","content":[{"type":"image","image":"<img>"}]})",
       "messages[0].content[0].image: invalid type: string \"<img>\", expected struct Image"},
      // ToolCall
      {"tool call parameters as an object", R"({"role":"chatbot","tool_calls":[{"id":"1","name":"f","parameters":{}}]})",
       "messages[0].tool_calls[0].parameters: invalid type: map, expected a string"},
      {"tool call id missing", R"({"role":"chatbot","tool_calls":[{"name":"f","parameters":"{}"}]})",
       "messages[0].tool_calls[0]: missing field `id`"},
      {"tool call unknown key", R"({"role":"chatbot","tool_calls":[{"id":"1","arguments":"{}"}]})",
       "messages[0].tool_calls[0].arguments: unknown field `arguments`, expected one of `id`, `name`, "
       "`parameters`"},
      {"tool call array form too short", R"({"role":"chatbot","tool_calls":[["1","f"]]})",
       "messages[0].tool_calls[0]: invalid length 2, expected struct ToolCall with 3 elements"},
      // FilterCitation and Source
      {"citation without is_thinking", R"({"role":"chatbot","citations":[
           {"start_index":0,"end_index":1,"text":"a","sources":[]}]})",
       "messages[0].citations[0]: missing field `is_thinking`"},
      {"citation missing several keys names the first declared",
       R"({"role":"chatbot","citations":[{"end_index":1,"sources":[],"is_thinking":false}]})",
       "messages[0].citations[0]: missing field `start_index`"},
      {"negative start_index", R"({"role":"chatbot","citations":[
           {"start_index":-1,"end_index":1,"text":"a","sources":[],"is_thinking":false}]})",
       "messages[0].citations[0].start_index: invalid value: integer `-1`, expected usize"},
      {"fractional end_index", R"({"role":"chatbot","citations":[
           {"start_index":0,"end_index":1.5,"text":"a","sources":[],"is_thinking":false}]})",
       "messages[0].citations[0].end_index: invalid type: floating point `1.5`, expected usize"},
      {"is_thinking as text", R"({"role":"chatbot","citations":[
           {"start_index":0,"end_index":1,"text":"a","sources":[],"is_thinking":"no"}]})",
       "messages[0].citations[0].is_thinking: invalid type: string \"no\", expected a boolean"},
      {"sources null", R"({"role":"chatbot","citations":[
           {"start_index":0,"end_index":1,"text":"a","sources":null,"is_thinking":false}]})",
       "messages[0].citations[0].sources: invalid type: null, expected a sequence"},
      {"source missing its indices", R"({"role":"chatbot","citations":[
           {"start_index":0,"end_index":1,"text":"a","sources":[{"tool_call_index":0}],"is_thinking":false}]})",
       "messages[0].citations[0].sources[0]: missing field `tool_result_indices`"},
      {"negative result index", R"({"role":"chatbot","citations":[{"start_index":0,"end_index":1,"text":"a",
           "sources":[{"tool_call_index":0,"tool_result_indices":[1,-2]}],"is_thinking":false}]})",
       "messages[0].citations[0].sources[0].tool_result_indices[1]: invalid value: integer `-2`, expected "
       "usize"},
      {"citation as text", R"({"role":"chatbot","citations":["c"]})",
       "messages[0].citations[0]: invalid type: string \"c\", expected struct FilterCitation"},
      {"citation array form too short", R"({"role":"chatbot","citations":[[0,1,"a",[]]]})",
       "messages[0].citations[0]: invalid length 4, expected struct FilterCitation with 5 elements"},
      {"source array form too short", R"({"role":"chatbot","citations":[[0,1,"a",[[0]],false]]})",
       "messages[0].citations[0][3][0]: invalid length 1, expected struct Source with 2 elements"},
      {"source as a number", R"({"role":"chatbot","citations":[[0,1,"a",[7],false]]})",
       "messages[0].citations[0][3][0]: invalid type: integer `7`, expected struct Source"},
  };
  // Each input is parsed fresh and read under the messages[0] path.
  for (const auto& c : cases) {
    // The label of the case names the failing row.
    EXPECT_EQ(message_error(Value::parse(c.input)), c.expected) << c.what;
  }
}

// Tools are read under available_tools[0]. The parameters must be a map, all three fields are
// required, and unknown keys are refused.
TEST(TemplatingConversation, ToolRefusals) {
  const struct {
    const char* what;
    const char* input;
    std::string expected;
  } cases[] = {
      {"parameters as text", R"({"name":"f","description":"d","parameters":"{}"})",
       "available_tools[0].parameters: invalid type: string \"{}\", expected a map"},
      {"description missing", R"({"name":"f","parameters":{}})", "available_tools[0]: missing field `description`"},
      {"unknown key", R"({"name":"f","type":"function"})",
       "available_tools[0].type: unknown field `type`, expected one of `name`, `description`, `parameters`"},
      {"array form too short", R"(["f","d"])",
       "available_tools[0]: invalid length 2, expected struct Tool with 3 elements"},
  };
  for (const auto& c : cases) {
    json::Reader r;
    const Value input = Value::parse(c.input);
    auto read = r.at_key("available_tools", [&] { return r.at_index(0, [&] { return read_tool(r, input); }); });
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().to_string(), c.expected) << c.what;
  }
  json::Reader r;
  // Fields may come in any order.
  auto tool = read_tool(r, Value::parse(R"({"parameters":{"b":1,"a":2},"description":"d","name":"f"})"));
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(tool->name, "f");
  // The parameters map keeps its key order, b before a, without sorting.
  EXPECT_EQ(tool->parameters.dump(), R"({"b":1,"a":2})");
}

// Absent lists read as empty and an absent tool_call_id as not set. A null tool_call_id also means
// not set, while an empty string is a set value. Content items are read as given, without checking
// their fields against their type. Citations and sources drop unknown keys such as "note" and
// "extra" instead of refusing them, and source fields may come in any order.
TEST(TemplatingConversation, AcceptedForms) {
  const struct {
    const char* what;
    const char* input;
    Message expected;
  } cases[] = {
      {"role alone", R"({"role":"user"})", Message{.role = Role::User}},
      {"role in capitals", R"({"role":"CHATBOT"})", Message{.role = Role::Chatbot}},
      {"role unknown is a value", R"({"role":"unknown"})", Message{.role = Role::Unknown}},
      {"tool_call_id null is absent", R"({"role":"tool","tool_call_id":null})", Message{.role = Role::Tool}},
      {"tool_call_id empty is present", R"({"tool_call_id":"","role":"tool"})",
       Message{.role = Role::Tool, .tool_call_id = ""}},
      {"array form with four elements", R"(["user",[],[],null])", Message{.role = Role::User}},
      {"array form with all five", R"(["tool",[{"type":"text","text":"r"}],[],"7",[]])",
       Message{.role = Role::Tool,
               .content = {Content{.type = ContentType::Text, .text = "r"}},
               .tool_call_id = "7"}},
      {"image item with a null image", R"({"role":"user","content":[{"type":"image","image":null}]})",
       Message{.role = Role::User, .content = {Content{.type = ContentType::Image}}}},
      {"content items are not checked against their type",
       R"({"role":"system","content":[{"type":"text","thinking":"t","image":{"template_placeholder":"<i>"}}]})",
       Message{.role = Role::System,
               .content = {Content{.type = ContentType::Text,
                                   .thinking = "t",
                                   .image = Image{"<i>"}}}}},
      {"null optional keys of a content item",
       R"({"role":"user","content":[{"type":"text","text":null,"thinking":null,"image":null,"document":null,"multipart":null}]})",
       Message{.role = Role::User, .content = {Content{.type = ContentType::Text}}}},
      {"content array form", R"({"role":"user","content":[["image",null,null,["<i>"],null,null]]})",
       Message{.role = Role::User, .content = {Content{.type = ContentType::Image, .image = Image{"<i>"}}}}},
      {"chatbot turn with calls and citations; extra citation keys dropped",
       R"({"role":"chatbot","content":[{"type":"text","text":"Hello world"}],
           "tool_calls":[{"id":"c1","name":"search","parameters":"{\"q\": 1}"}],
           "citations":[{"note":"mine","start_index":6,"end_index":11,"text":"world","is_thinking":false,
                         "sources":[{"tool_call_index":0,"tool_result_indices":[1,2],"extra":[]},
                                    {"tool_result_indices":[],"tool_call_index":3}]}]})",
       Message{.role = Role::Chatbot,
               .content = {Content{.type = ContentType::Text, .text = "Hello world"}},
               .tool_calls = {ToolCall{"c1", "search", "{\"q\": 1}"}},
               .citations = {FilterCitation{6, 11, "world", {Source{0, {1, 2}}, Source{3, {}}}, false}}}},
      {"citation and source array forms", R"({"role":"chatbot","citations":[[0,2,"hi",[[1,[0]]],true]]})",
       Message{.role = Role::Chatbot, .citations = {FilterCitation{0, 2, "hi", {Source{1, {0}}}, true}}}},
  };
  for (const auto& c : cases) {
    // A reading failure is reported inside read_ok, and the comparison then sees an empty Message.
    EXPECT_EQ(read_ok(Value::parse(c.input)), c.expected) << c.what;
  }
}

TEST(TemplatingConversation, DocumentsAndMultipartKeepTheirShape) {
  const Message m = read_ok(Value::parse(R"({"role":"tool","tool_call_id":"0","content":[
      {"type":"document","document":{"z":1,"a":{"y":[1,2],"b":null}}},
      {"type":"multipart","multipart":[{"type":"multipart","multipart":[
          {"type":"multipart","multipart":[{"type":"text","text":"deep"}]}]}]}]})"));
  ASSERT_EQ(m.content.size(), 2u);
  ASSERT_TRUE(m.content[0].document.has_value());
  // A document keeps its key order, z before a, and its nested values, null included.
  EXPECT_EQ(m.content[0].document->dump(), R"({"z":1,"a":{"y":[1,2],"b":null}})");
  const Content* item = &m.content[1];
  // Follows the single item at each of the three multipart levels down to the text item; multipart
  // lists may nest while reading.
  for (int level = 0; level < 3; ++level) {
    ASSERT_TRUE(item->multipart.has_value()) << level;
    ASSERT_EQ(item->multipart->size(), 1u) << level;
    item = &item->multipart->front();
  }
  // The innermost item is compared whole against a text item.
  EXPECT_EQ(*item, (Content{.type = ContentType::Text, .text = "deep"}));
}

TEST(TemplatingConversation, DuplicateKeyIsReported) {
  const std::vector<std::pair<std::string, Value>> entries = {
      {"role", "user"}, {"content", Value::array()}, {"role", "user"}};
  // The object is filled directly from entries that hold "role" twice, so the reader meets a
  // duplicate key.
  Value v = Value::object();
  v.get_ref<Value::object_t&>() = Value::object_t(entries.begin(), entries.end());
  // The duplicate is reported at the message itself, not at messages[0].role.
  EXPECT_EQ(message_error(v), "messages[0]: duplicate field `role`");
}

TEST(TemplatingConversation, DeepMultipartIsRefusedNotOverflowed) {
  // Each multipart level is a list and a record: two of the reader's levels.
  auto nested = [](std::size_t levels) {
    std::string text = R"({"role":"tool","content":[)";
    for (std::size_t i = 0; i < levels; ++i) text += R"({"type":"multipart","multipart":[)";
    for (std::size_t i = 0; i < levels; ++i) text += "]}";
    // The closing brackets match the openings in reverse, so the text stays well-formed at any
    // depth.
    return Value::parse(text + "]}");
  };
  // 100 levels need about 200 reader levels plus those of the message and its content list, which
  // stays under the 256 limit.
  EXPECT_EQ(message_error(nested(100)), "ok");
  const std::string error = message_error(nested(20000));
  // Only the start of the path is compared, because the full path to where the limit was crossed
  // is long.
  EXPECT_EQ(error.rfind("messages[0].content[0].multipart[0].multipart[0]", 0), 0u) << error;
  EXPECT_NE(error.find(": nesting too deep: more than 256 levels of lists and maps"), std::string::npos)
      << error;

  // A document's own nesting counts from where it sits.
  std::string doc = R"({"role":"tool","content":[{"type":"document","document":)";
  // A document that is itself an array fails the map type check first, so its depth is never
  // counted.
  doc += std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(message_error(Value::parse(doc + "}]}")),
            "messages[0].content[0].document: invalid type: sequence, expected a map");
  doc = R"({"role":"tool","content":[{"type":"document","document":{"a":)";
  doc += std::string(30000, '[') + std::string(30000, ']');
  // The same depth inside a valid map reaches the limit, and the refusal is reported at the
  // document's path.
  EXPECT_EQ(message_error(Value::parse(doc + "}}]}")),
            "messages[0].content[0].document: nesting too deep: more than 256 levels of lists and maps");
}

}  // namespace
}  // namespace tarvik::templating
