// The C rendering interface: how the option records are read (NULL rules, fallbacks of JSON
// texts, lenient text, template choice), the texts of its results, and the golden prompts
// rendered from C records.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tarvik/ffi/render.h"
#include "tarvik/json/value.h"
#include "tarvik.h"
#include "tarvik/templating/builtin_templates.h"
#include "tarvik/templating/lib.h"

namespace tarvik::ffi {
namespace {

using json::Value;
using templating::Content;
using templating::RenderQnr3Options;
using templating::RenderQnr4Options;

// What a rendering call returned, copied out of the record, which is then freed.
struct Rendered {
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// Copies each C text into a std::string before the record is freed, since the texts belong to the
// record. It checks that exactly one of the two is set, because a rendering call reports either a
// prompt or an error.
Rendered take(CRenderResult* r) {
  EXPECT_NE(r, nullptr);
  Rendered out;
  if (r->result != nullptr) out.result = r->result;
  if (r->error != nullptr) out.error = r->error;
  EXPECT_NE(out.result.has_value(), out.error.has_value());
  // Freeing comes last: everything read from r has already been copied into out.
  tarvik_render_result_free(r);
  return out;
}

// The overloads pick the C entry point by record type, so tables of cases can call render() for
// either format.
Rendered render(const CRenderQnr3Options& o) { return take(tarvik_render_qnr3(&o)); }
Rendered render(const CRenderQnr4Options& o) { return take(tarvik_render_qnr4(&o)); }

// A record with no data: every pointer NULL, every flag false, both templates empty.
CRenderQnr3Options empty_qnr3() {
  // The braces zero every pointer, count, code and flag. The two templates are then set to empty
  // texts, which read the same as NULL: the built-in templates are kept.
  CRenderQnr3Options o{};
  o.template_liquid = "";
  o.template_jinja = "";
  return o;
}

CRenderQnr4Options empty_qnr4() {
  CRenderQnr4Options o{};
  o.template_liquid = "";
  o.template_jinja = "";
  return o;
}

// Builds the Content that a TARVIK_CONTENT_TEXT record with this text is expected to read as.
Content text_item(std::string text) {
  Content c;
  c.type = templating::ContentType::Text;
  c.text = std::move(text);
  return c;
}

// Each case changes an empty record and lists its changes to a default-constructed
// RenderQnr3Options. read_render_options must then give exactly that object, compared with ==.
TEST(FfiRenderRead, RecordsReadAsTheirOptions) {
  // Static, so the pointers the setter lambdas store in a record stay valid for the whole loop.
  // The trailing 0 is the multipart count.
  static const CContent user_text{TARVIK_CONTENT_TEXT, "Hi", nullptr, nullptr, nullptr, nullptr, 0};
  static const CMessage user{TARVIK_ROLE_USER, &user_text, 1, nullptr, 0, nullptr, nullptr, 0};
  // Five documents: NULL, a JSON array, an object padded with spaces whose keys are out of order,
  // broken JSON, and an object followed by extra text. Only the third reads as an object.
  static const char* const documents[] = {nullptr, "[1]", " {\"b\": 2, \"a\": 1} ", "{bad", "{} x"};

  struct Case {
    const char* what;
    std::function<void(CRenderQnr3Options&)> set;
    std::function<void(RenderQnr3Options&)> expected;  // changes to the defaults
  };
  const Case cases[] = {
      {"empty record: the defaults", [](CRenderQnr3Options&) {}, [](RenderQnr3Options&) {}},
      {"NULL templates read as empty ones",
       [](CRenderQnr3Options& c) { c.template_liquid = c.template_jinja = nullptr; },
       [](RenderQnr3Options&) {}},
      {"NULL messages with a count: none",
       [](CRenderQnr3Options& c) { c.messages_len = 3; }, [](RenderQnr3Options&) {}},
      {"one message",
       [](CRenderQnr3Options& c) { c.messages = &user, c.messages_len = 1; },
       [](RenderQnr3Options& o) { o.messages = {{templating::Role::User, {text_item("Hi")}}}; }},
      {"documents: NULL, not an object or invalid give empty objects",
       [](CRenderQnr3Options& c) { c.documents = documents, c.documents_len = 5; },
       [](RenderQnr3Options& o) {
         // Keys are inserted b first, as in the text, so the comparison also checks that reading
         // keeps the text's key order instead of sorting it.
         Value obj = Value::object();
         obj["b"] = 2;
         obj["a"] = 1;
         o.documents = {Value::object(), Value::object(), obj, Value::object(), Value::object()};
       }},
      {"optional codes without their flag are absent or default",
       [](CRenderQnr3Options& c) {
         // The codes are set but no has_ flag is raised, so the expected options stay at their
         // defaults: the flag alone decides whether a code is read.
         c.safety_mode = TARVIK_SAFETY_MODE_STRICT;
         c.citation_quality = TARVIK_CITATION_QUALITY_OFF;
         c.reasoning_type = TARVIK_REASONING_TYPE_ENABLED;
       },
       [](RenderQnr3Options&) {}},
      {"optional codes with their flag",
       [](CRenderQnr3Options& c) {
         // The comma operator puts each code and its flag in one statement. UNKNOWN is read as a
         // real value here, not as a missing one.
         c.safety_mode = TARVIK_SAFETY_MODE_STRICT, c.has_safety_mode = true;
         c.citation_quality = TARVIK_CITATION_QUALITY_OFF, c.has_citation_quality = true;
         c.reasoning_type = TARVIK_REASONING_TYPE_UNKNOWN, c.has_reasoning_type = true;
       },
       [](RenderQnr3Options& o) {
         o.safety_mode = templating::SafetyMode::Strict;
         o.citation_quality = templating::CitationQuality::Off;
         o.reasoning_type = templating::ReasoningType::Unknown;
       }},
      {"a code out of range reads as unknown",
       [](CRenderQnr3Options& c) { c.safety_mode = 4, c.has_safety_mode = true; },
       [](RenderQnr3Options& o) { o.safety_mode = templating::SafetyMode::Unknown; }},
      {"texts, flags and the template id; invalid bytes become U+FFFD",
       [](CRenderQnr3Options& c) {
         // The literal is split so that 'b' is not taken into the hex escape. "\xFF" is a lone
         // invalid byte and "\xE2\x82" a cut-off three-byte sequence; each becomes one U+FFFD.
         c.dev_instruction = "a\xFF" "b\xE2\x82";
         // An empty response prefix is present and empty, which is not the same as NULL (absent).
         c.response_prefix = "";
         c.json_schema = "S";
         c.template_id = "qnr3-v2";
         c.skip_preamble = c.json_mode = true;
       },
       [](RenderQnr3Options& o) {
         o.dev_instruction = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD";
         o.response_prefix = "";
         o.json_schema = "S";
         o.template_id = "qnr3-v2";
         o.skip_preamble = o.json_mode = true;
       }},
      {"additional fields keep their order",
       [](CRenderQnr3Options& c) { c.additional_template_fields = R"({"z": 1, "a": [true]})"; },
       [](RenderQnr3Options& o) {
         // Inserted z before a, matching the text, so the fields must keep their written order.
         o.additional_template_fields["z"] = 1;
         o.additional_template_fields["a"] = Value::array({true});
       }},
      {"additional fields: an array", [](CRenderQnr3Options& c) { c.additional_template_fields = "[1]"; },
       [](RenderQnr3Options&) {}},
      {"additional fields: invalid", [](CRenderQnr3Options& c) { c.additional_template_fields = "{\"a\":"; },
       [](RenderQnr3Options&) {}},
      {"additional fields: empty text", [](CRenderQnr3Options& c) { c.additional_template_fields = ""; },
       [](RenderQnr3Options&) {}},
      {"escaped tokens: string values only, sorted",
       [](CRenderQnr3Options& c) {
         // Only the string values survive; the number, null and list entries are dropped. The
         // expected map lists <a> before <b>, so the result comes out sorted whatever order the
         // text uses.
         c.escaped_special_tokens = R"({"<b>": "B", "<n>": 1, "<a>": "A", "<o>": null, "<l>": ["x"]})";
       },
       [](RenderQnr3Options& o) { o.escaped_special_tokens = {{"<a>", "A"}, {"<b>", "B"}}; }},
      {"escaped tokens: not an object", [](CRenderQnr3Options& c) { c.escaped_special_tokens = "\"x\""; },
       [](RenderQnr3Options&) {}},
      {"JSON fields with a leading byte order mark are not JSON, as the JSON reader has it",
       [](CRenderQnr3Options& c) {
         // Each text starts with the UTF-8 byte order mark (EF BB BF). The document reads as an
         // empty object, and the two fields fall back to their defaults, which the expected lambda
         // leaves untouched.
         static const char* const with_mark[] = {"\xEF\xBB\xBF{\"a\": 1}"};
         c.documents = with_mark, c.documents_len = 1;
         c.additional_template_fields = "\xEF\xBB\xBF{\"a\": 1}";
         c.escaped_special_tokens = "\xEF\xBB\xBF{\"<a>\": \"A\"}";
       },
       [](RenderQnr3Options& o) { o.documents = {Value::object()}; }},
      {"use_jinja with an empty Jinja text keeps both built-ins, ignoring the Liquid text",
       [](CRenderQnr3Options& c) { c.use_jinja = true, c.template_liquid = "L"; },
       [](RenderQnr3Options& o) { o.use_jinja = true; }},
      {"use_jinja with a Jinja text",
       [](CRenderQnr3Options& c) { c.use_jinja = true, c.template_jinja = "J", c.template_liquid = "L"; },
       [](RenderQnr3Options& o) { o.use_jinja = true, o.template_jinja = "J"; }},
      {"Liquid with a Liquid text",
       [](CRenderQnr3Options& c) { c.template_jinja = "J", c.template_liquid = "L"; },
       [](RenderQnr3Options& o) { o.template_ = "L"; }},
      {"Liquid with only a Jinja text keeps both built-ins",
       [](CRenderQnr3Options& c) { c.template_jinja = "J"; }, [](RenderQnr3Options&) {}},
  };
  // A fresh record for each case keeps one setter's changes out of the next case. The streamed
  // what names the failing case.
  for (const Case& c : cases) {
    CRenderQnr3Options record = empty_qnr3();
    c.set(record);
    RenderQnr3Options expected;
    c.expected(expected);
    EXPECT_TRUE(read_render_options(record) == expected) << c.what;
  }
}

TEST(FfiRenderRead, Qnr4FieldsAndDefaults) {
  CRenderQnr4Options record = empty_qnr4();
  // An empty qnr4 record reads exactly as the default options.
  EXPECT_TRUE(read_render_options(record) == RenderQnr4Options{});

  // The code alone, with has_grounding still false, is ignored.
  record.grounding = TARVIK_GROUNDING_DISABLED;
  EXPECT_TRUE(read_render_options(record) == RenderQnr4Options{}) << "no has_grounding: enabled";

  // With the flag raised, the stored code is read. The other fields show that qnr4 reads
  // platform_instruction and chooses the Jinja text as qnr3 does.
  record.has_grounding = true;
  record.platform_instruction = "P";
  record.use_jinja = true;
  record.template_jinja = "J";
  RenderQnr4Options expected;
  expected.grounding = templating::Grounding::Disabled;
  expected.platform_instruction = "P";
  expected.use_jinja = true;
  expected.template_jinja = "J";
  EXPECT_TRUE(read_render_options(record) == expected);
}

// The message and content records, with the items whose NULL means absent, empty or none.
TEST(FfiRenderRead, MessageRecordsAndTheirNullRules) {
  // An image whose placeholder is NULL reads as an image with an empty placeholder
  // (null_image_item below), not as no image.
  const CImage image{"<img>"};
  const CImage null_image{nullptr};
  const CContent inner{TARVIK_CONTENT_TEXT, "in", nullptr, nullptr, nullptr, nullptr, 0};
  // Each row tests one NULL rule. The row fields are: type, text, thinking, image, document,
  // multipart, multipart count. The "[]" document reads as no document. A multipart pointer with
  // count 0 reads as an empty list. The unknown type 77 with a NULL multipart and count 5 reads as
  // Unknown with no parts.
  const CContent content[] = {
      {TARVIK_CONTENT_IMAGE, nullptr, "t", &image, nullptr, nullptr, 0},
      {TARVIK_CONTENT_IMAGE, nullptr, nullptr, &null_image, nullptr, nullptr, 0},
      {TARVIK_CONTENT_DOCUMENT, nullptr, nullptr, nullptr, R"({"k": "v"})", nullptr, 0},
      {TARVIK_CONTENT_DOCUMENT, nullptr, nullptr, nullptr, "[]", nullptr, 0},
      {TARVIK_CONTENT_MULTIPART, nullptr, nullptr, nullptr, nullptr, &inner, 0},
      {TARVIK_CONTENT_MULTIPART, nullptr, nullptr, nullptr, nullptr, &inner, 1},
      {77, nullptr, nullptr, nullptr, nullptr, nullptr, 5},
  };
  // The second tool call has only NULL texts; it still counts and reads as three empty strings.
  const CToolCall calls[] = {{"1", "f", "{}"}, {nullptr, nullptr, nullptr}};
  std::size_t indices[] = {4, 5};
  // The second source has NULL indices with count 3 and reads as an empty list; the count is
  // ignored when the pointer is NULL.
  CSource sources[] = {{1, indices, 2}, {2, nullptr, 3}};
  // A mutable array, since the record field takes char*. The "\xFF" byte reads as U+FFFD, as the
  // expected text "c\xEF\xBF\xBD" shows.
  char citation_text[] = "c\xFF";
  // The second citation has a NULL text and NULL sources with count 9; it reads as an empty text
  // with no sources.
  const CCitation citations[] = {{0, 2, citation_text, sources, 2, true}, {3, 4, nullptr, nullptr, 9, false}};
  const CMessage message{TARVIK_ROLE_TOOL, content, std::size(content), calls, 2, "id", citations, 2};
  // Role 9 is out of range and reads as Unknown. Every array is NULL with count 4, so the message
  // reads as one with no content, calls or citations.
  const CMessage bare{9, nullptr, 4, nullptr, 4, nullptr, nullptr, 4};
  // NULL name and description read as empty texts. Parameters that are not JSON read as an empty
  // object.
  const CTool tools[] = {{"t", "d", R"({"type": "object"})"}, {nullptr, nullptr, "not json"}};
  const CMessage messages[] = {message, bare};

  CRenderQnr3Options record = empty_qnr3();
  record.messages = messages;
  record.messages_len = 2;
  record.available_tools = tools;
  record.available_tools_len = 2;
  const RenderQnr3Options read = read_render_options(record);

  using templating::ContentType;
  // The fields are: type, text, thinking, image. The record had a NULL text and "t" as thinking.
  Content image_item{ContentType::Image, std::nullopt, "t", templating::Image{"<img>"}};
  Content null_image_item{ContentType::Image, std::nullopt, std::nullopt, templating::Image{""}};
  Content document_item{ContentType::Document};
  document_item.document = Value::object();
  (*document_item.document)["k"] = "v";
  Content no_document_item{ContentType::Document};
  Content empty_multipart{ContentType::Multipart};
  // emplace() gives a present but empty list, matching the non-NULL pointer with count 0.
  empty_multipart.multipart.emplace();
  Content one_multipart{ContentType::Multipart};
  one_multipart.multipart = std::vector<Content>{text_item("in")};
  Content out_of_range{ContentType::Unknown};
  const templating::Message expected_message{
      templating::Role::Tool,
      {image_item, null_image_item, document_item, no_document_item, empty_multipart, one_multipart,
       out_of_range},
      {{"1", "f", "{}"}, {"", "", ""}},
      "id",
      {{0, 2, "c\xEF\xBF\xBD", {{1, {4, 5}}, {2, {}}}, true}, {3, 4, "", {}, false}}};
  // ASSERT stops the test before indexing if the count is wrong.
  ASSERT_EQ(read.messages.size(), 2u);
  EXPECT_TRUE(read.messages[0] == expected_message);
  EXPECT_TRUE(read.messages[1] == templating::Message{templating::Role::Unknown});

  Value schema = Value::object();
  schema["type"] = "object";
  EXPECT_TRUE(read.available_tools == (std::vector<templating::Tool>{{"t", "d", schema}, {"", "", Value::object()}}));
}

TEST(FfiRenderRead, InvalidUtf8InEitherTemplateFailsEvenWhenUnused) {
  // Both templates are checked for valid UTF-8 before one is chosen. For either value of
  // use_jinja, a bad text in the unused template still fails.
  for (const bool use_jinja : {false, true}) {
    CRenderQnr3Options bad_liquid = empty_qnr3();
    bad_liquid.use_jinja = use_jinja;
    // 0xC0 can never start a valid UTF-8 sequence.
    bad_liquid.template_liquid = "{{ x }}\xC0";
    Rendered r = render(bad_liquid);
    // The error names the field that failed, after an "internal error: " prefix.
    EXPECT_EQ(r.error, "internal error: template_liquid is not valid UTF-8") << use_jinja;

    CRenderQnr4Options bad_jinja = empty_qnr4();
    bad_jinja.use_jinja = use_jinja;
    bad_jinja.template_jinja = "\xED\xA0\x80";  // a surrogate
    r = render(bad_jinja);
    EXPECT_EQ(r.error, "internal error: template_jinja is not valid UTF-8") << use_jinja;
  }
}

// Results and error texts of whole calls, each against what the C++ entry point gives.
TEST(FfiRender, ResultsAndErrorTexts) {
  // A NULL options pointer still gives a result record, carrying an error, which take frees.
  EXPECT_EQ(take(tarvik_render_qnr3(nullptr)).error, "null options pointer");
  EXPECT_EQ(take(tarvik_render_qnr4(nullptr)).error, "null options pointer");
  // Freeing NULL is accepted and does nothing.
  tarvik_render_result_free(nullptr);

  // Renders the C++ entry point with the default options plus one change. The dereference relies
  // on those options rendering successfully, which makes it the reference prompt for the C call.
  const auto builtin_with = [](std::function<void(RenderQnr3Options&)> change) {
    RenderQnr3Options o;
    change(o);
    return *templating::render_qnr3(o);
  };
  struct Case {
    const char* what;
    std::function<void(CRenderQnr3Options&)> set;
    Rendered expected;
  };
  const Case cases[] = {
      {"the built-in Liquid template", [](CRenderQnr3Options&) {}, {builtin_with([](auto&) {}), {}}},
      {"a template id with use_jinja",
       [](CRenderQnr3Options& c) { c.use_jinja = true, c.template_id = "qnr3-v2"; },
       {builtin_with([](auto& o) { o.use_jinja = true, o.template_id = "qnr3-v2"; }), {}}},
      {"a template id without use_jinja changes nothing",
       [](CRenderQnr3Options& c) { c.template_id = "qnr3-v2"; }, {builtin_with([](auto&) {}), {}}},
      {"an unknown template id",
       [](CRenderQnr3Options& c) { c.use_jinja = true, c.template_id = "qnr3-v9"; },
       {{}, "Template validation error: unknown template id: qnr3-v9"}},
      {"a caller's Liquid template",
       [](CRenderQnr3Options& c) {
         c.template_liquid = "{{ greeting }}, {{ messages.size }}";
         c.additional_template_fields = R"({"greeting": "h\u00e9"})";
       },
       {"h\xC3\xA9, 0", {}}},
      {"a caller's Jinja template",
       [](CRenderQnr3Options& c) {
         c.use_jinja = true;
         // The upper filter of the Jinja engine turns "hi" into "HI", which shows use_jinja picked
         // template_jinja.
         c.template_jinja = "{{ greeting | upper }}";
         c.additional_template_fields = R"({"greeting": "hi"})";
       },
       {"HI", {}}},
      {"an engine error",
       [](CRenderQnr3Options& c) { c.template_liquid = "{% if %}"; },
       {{}, std::nullopt}},  // text checked below
      {"an error text with a NUL byte",
       [](CRenderQnr3Options& c) {
         c.use_jinja = true;
         c.template_jinja = "{{ y[x].z }}";  // the message names the undefined y[x]
         // x holds a NUL character. The engine's error text would then contain it, and a C string
         // cannot, so the call reports the fixed text given as expected.
         c.additional_template_fields = R"({"x": "a\u0000b", "y": {}})";
       },
       {{}, "error message contained null bytes"}},
      {"a prompt with a NUL byte",
       [](CRenderQnr3Options& c) {
         c.template_liquid = "{{ x }}";
         // The prompt rendered from this would contain a NUL byte, which a C string cannot carry.
         c.additional_template_fields = R"({"x": "a\u0000b"})";
       },
       {"result contained null bytes", {}}},
  };
  // The result is always compared. The error is compared only when a case gives one, so the engine
  // error case only checks that no prompt came back.
  for (const Case& c : cases) {
    CRenderQnr3Options record = empty_qnr3();
    c.set(record);
    const Rendered r = render(record);
    EXPECT_EQ(r.result, c.expected.result) << c.what;
    if (c.expected.error) {
      EXPECT_EQ(r.error, c.expected.error) << c.what;
    }
  }

  // The engine error text from the C call must match, character for character, the to_string() of
  // the C++ entry point's error for the same template.
  CRenderQnr3Options broken = empty_qnr3();
  broken.template_liquid = "{% if %}";
  RenderQnr3Options same;
  same.template_ = "{% if %}";
  EXPECT_EQ(render(broken).error, templating::render_qnr3(same).error().to_string());
}

// A multipart chain deeper than the nesting limit fails as an internal failure instead of
// exhausting the stack; one at the limit is read and refused by rendering as usual.
TEST(FfiRender, DeepMultipartNestingIsBounded) {
  // chain(n) builds n + 1 items. Items 0 to n-1 are multipart lists, each pointing at the next
  // item with count 1, and item n is the text "x". For example, chain(2) gives items[0] ->
  // items[1] -> "x". The vector is never resized after construction, so the stored pointers stay
  // valid.
  const auto chain = [](std::size_t lists) {
    std::vector<CContent> items(lists + 1, CContent{TARVIK_CONTENT_MULTIPART, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, 1});
    for (std::size_t i = 0; i < lists; ++i) items[i].multipart = &items[i + 1];
    items[lists] = CContent{TARVIK_CONTENT_TEXT, "x", nullptr, nullptr, nullptr, nullptr, 0};
    return items;
  };
  const auto render_chain = [](const std::vector<CContent>& items) {
    // The head of the chain is the single content item of a tool message, rendered as a qnr4
    // record.
    const CMessage tool{TARVIK_ROLE_TOOL, items.data(), 1, nullptr, 0, "0", nullptr, 0};
    CRenderQnr4Options record = empty_qnr4();
    record.messages = &tool;
    record.messages_len = 1;
    return render(record);
  };
  // A chain exactly at the depth limit is read in full, and is then refused by the template's own
  // check on nested multipart content.
  EXPECT_EQ(render_chain(chain(json::MAX_DEPTH)).error,
            "Template validation error: multipart content cannot be nested in other multipart content");
  // One level more is refused while the record is read, before any rendering.
  EXPECT_EQ(render_chain(chain(json::MAX_DEPTH + 1)).error,
            "internal error: nesting too deep: more than 256 levels of lists and maps");
  EXPECT_EQ(render_chain(chain(100000)).error,
            "internal error: nesting too deep: more than 256 levels of lists and maps");
}

// C records built from render options read from JSON; they own every text and array.
class Records {
 public:
  // Fills the fields both record formats share. Each array lives in its own vector taken from
  // keep(), and its data() pointer is stored only after the vector is full, so a reallocation
  // cannot leave a stale pointer behind.
  template <typename Options, typename Record>
  void fill(const Options& o, Record& c) {
    // message() calls keep<CContent>() and the other keep calls on their own deques. Growing a
    // std::deque at its end leaves references to its existing elements valid, so this reference
    // stays usable.
    auto& messages = keep<CMessage>();
    for (const auto& m : o.messages) messages.push_back(message(m));
    c.messages = messages.data();
    c.messages_len = messages.size();
    c.template_id = optional_text(o.template_id);
    // Empty template texts keep the built-in templates, so the prompt depends only on the options.
    c.template_liquid = "";
    c.template_jinja = "";
    c.use_jinja = o.use_jinja;
    c.dev_instruction = optional_text(o.dev_instruction);
    auto& documents = keep<const char*>();
    // Each document goes back to JSON text, which the reader parses again.
    for (const auto& d : o.documents) documents.push_back(text(d.dump()));
    c.documents = documents.data();
    c.documents_len = documents.size();
    auto& tools = keep<CTool>();
    for (const auto& t : o.available_tools) {
      tools.push_back({text(t.name), text(t.description), text(t.parameters.dump())});
    }
    c.available_tools = tools.data();
    c.available_tools_len = tools.size();
    // Absent codes become a false flag with code 0, which reads back as absent or as the default.
    code(o.reasoning_type, c.reasoning_type, c.has_reasoning_type);
    c.response_prefix = optional_text(o.response_prefix);
    c.json_schema = optional_text(o.json_schema);
    c.json_mode = o.json_mode;
    // Always given as text; an empty object dumps as "{}".
    c.additional_template_fields = text(o.additional_template_fields.dump());
    Value tokens = Value::object();
    // Rebuilt as a JSON object of strings, the only kind of value the reader keeps.
    for (const auto& [token, replacement] : o.escaped_special_tokens) tokens[token] = replacement;
    c.escaped_special_tokens = text(tokens.dump());
  }

  // Adds the fields only qnr3 records have after filling the shared ones.
  CRenderQnr3Options qnr3(const RenderQnr3Options& o) {
    CRenderQnr3Options c{};
    fill(o, c);
    code(o.safety_mode, c.safety_mode, c.has_safety_mode);
    code(o.citation_quality, c.citation_quality, c.has_citation_quality);
    c.skip_preamble = o.skip_preamble;
    return c;
  }

  CRenderQnr4Options qnr4(const RenderQnr4Options& o) {
    CRenderQnr4Options c{};
    fill(o, c);
    // A NULL platform instruction reads back as absent, so absent options stay absent.
    c.platform_instruction = optional_text(o.platform_instruction);
    code(o.grounding, c.grounding, c.has_grounding);
    return c;
  }

 private:
  template <typename T>
  std::vector<T>& keep() {
    // Picks the deque for vectors of T out of the tuple by its type and appends an empty vector.
    // The deque keeps earlier vectors, and the pointers into them, in place.
    return std::get<std::deque<std::vector<T>>>(arrays_).emplace_back();
  }

  // The string is kept in a deque, so its buffer is not moved by later texts. The returned pointer
  // stays valid as long as this Records lives.
  char* text(std::string s) { return texts_.emplace_back(std::move(s)).data(); }
  // Absent becomes NULL. A present empty string becomes a non-NULL "", which reads back as
  // present.
  const char* optional_text(const std::optional<std::string>& s) { return s ? text(*s) : nullptr; }

  template <typename E>
  static void code(std::optional<E> value, std::uint32_t& code, bool& has) {
    has = value.has_value();
    code = value ? static_cast<std::uint32_t>(*value) : 0;
  }

  // Mirrors the reader's NULL rules: absent text, thinking and document become NULL pointers.
  // Image and multipart get arrays only when present.
  CContent content(const Content& item) {
    CContent c{static_cast<std::uint32_t>(item.type), optional_text(item.text), optional_text(item.thinking),
               nullptr, item.document ? text(item.document->dump()) : nullptr, nullptr, 0};
    if (item.image) {
      auto& image = keep<CImage>();
      image.push_back({text(item.image->template_placeholder)});
      c.image = image.data();
    }
    if (item.multipart) {
      auto& parts = keep<CContent>();
      // A NULL multipart pointer reads as no list at all, while a non-NULL one with count 0 reads
      // as an empty list. Reserving makes data() non-NULL even for an empty list. content(part)
      // may append more CContent vectors to the deque, but parts stays valid.
      parts.reserve(item.multipart->size() + 1);  // never NULL, even when empty
      for (const Content& part : *item.multipart) parts.push_back(content(part));
      c.multipart = parts.data();
      c.multipart_len = item.multipart->size();
    }
    return c;
  }

  CMessage message(const templating::Message& m) {
    // Only the role is given; every other field starts zeroed and is set below.
    CMessage c{static_cast<std::uint32_t>(m.role)};
    auto& items = keep<CContent>();
    for (const Content& item : m.content) items.push_back(content(item));
    c.content = items.data();
    c.content_len = items.size();
    auto& calls = keep<CToolCall>();
    for (const auto& call : m.tool_calls) calls.push_back({text(call.id), text(call.name), text(call.parameters)});
    c.tool_calls = calls.data();
    c.tool_calls_len = calls.size();
    c.tool_call_id = optional_text(m.tool_call_id);
    auto& citations = keep<CCitation>();
    for (const auto& cit : m.citations) {
      auto& sources = keep<CSource>();
      for (const auto& s : cit.sources) {
        auto& indices = keep<std::size_t>();
        // The indices are copied into kept storage, so the record does not point into the options
        // object.
        indices = s.tool_result_indices;
        sources.push_back({s.tool_call_index, indices.data(), indices.size()});
      }
      // sources.data() is taken only after all the sources were pushed, so it points at the final
      // buffer.
      citations.push_back({cit.start_index, cit.end_index, text(cit.text), sources.data(), sources.size(),
                           cit.is_thinking});
    }
    c.citations = citations.data();
    c.citations_len = citations.size();
    return c;
  }

  std::deque<std::string> texts_;
  // One deque per element type. std::get by type works because each type appears exactly once in
  // the tuple.
  std::tuple<std::deque<std::vector<CMessage>>, std::deque<std::vector<CContent>>,
             std::deque<std::vector<CImage>>, std::deque<std::vector<CToolCall>>,
             std::deque<std::vector<CTool>>, std::deque<std::vector<CCitation>>,
             std::deque<std::vector<CSource>>, std::deque<std::vector<std::size_t>>,
             std::deque<std::vector<const char*>>>
      arrays_;
};

// Reads the whole file as bytes. A file that cannot be opened fails the check and gives an empty
// text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each case in cases.json is parsed into C++ options, turned into a C record by Records and
// rendered through the C interface. Its prompt must equal the stored .txt file byte for byte.
TEST(FfiRender, GoldenPromptsFromCRecords) {
  const std::string dir = TARVIK_PROMPTS_DIR;
  const Value cases = Value::parse(read_file(dir + "/cases.json"));
  ASSERT_FALSE(cases.empty());
  std::size_t rendered = 0;
  for (const Value& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    const Value& options = c.at("options");
    // A fresh Records per case owns every text and array of the record until render returns.
    Records records;
    Rendered r;
    // A C record cannot leave citation quality or grounding absent: without its has_ flag it
    // takes the default, so cases that set them to null have no C form.
    if (c.at("format") == "qnr3") {
      auto o = RenderQnr3Options::from_json(options);
      ASSERT_TRUE(o) << name;
      // Skipped cases are not counted in rendered.
      if (!o->citation_quality) continue;
      r = render(records.qnr3(*o));
    } else {
      auto o = RenderQnr4Options::from_json(options);
      ASSERT_TRUE(o) << name;
      if (!o->grounding) continue;
      r = render(records.qnr4(*o));
    }
    // Comparing with std::nullopt prints the error text when a case fails.
    EXPECT_EQ(r.error, std::nullopt) << name;
    EXPECT_EQ(r.result, read_file(dir + "/" + name + ".txt")) << name;
    ++rendered;
  }
  // At most one case may be skipped for a null citation quality or grounding; the rest must all
  // render.
  EXPECT_GE(rendered, cases.size() - 1);
}

}  // namespace
}  // namespace tarvik::ffi
