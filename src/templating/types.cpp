// Enumeration texts and the JSON readers of the conversation records.
#include "tarvik/templating/types.h"

#include "tarvik/templating/record_table.h"

#include <array>
#include <cstddef>
#include <utility>

namespace tarvik::templating {
namespace {

using json::Reader;
using json::ReadResult;
using json::UnknownKeys;
using json::Value;

// Each enumeration read or printed here gets a specialization with NAME, used in error messages,
// and TEXTS, where the text at index i stands for the enumerator whose underlying value is i.
template <typename E>
struct EnumTexts;

template <>
struct EnumTexts<Role> {
  static constexpr std::string_view NAME = "Role";
  // Index 0, "unknown", is also what text_of returns for values past the table, and enum_from_str
  // accepts it like any other text.
  static constexpr std::array<std::string_view, 5> TEXTS = {"unknown", "system", "user", "chatbot",
                                                            "tool"};
};
template <>
struct EnumTexts<ContentType> {
  static constexpr std::string_view NAME = "ContentType";
  static constexpr std::array<std::string_view, 6> TEXTS = {"unknown", "text",     "thinking",
                                                            "image",   "document", "multipart"};
};
template <>
struct EnumTexts<Grounding> {
  static constexpr std::string_view NAME = "Grounding";
  static constexpr std::array<std::string_view, 3> TEXTS = {"unknown", "enabled", "disabled"};
};
template <>
struct EnumTexts<SafetyMode> {
  static constexpr std::string_view NAME = "SafetyMode";
  static constexpr std::array<std::string_view, 4> TEXTS = {"unknown", "none", "strict",
                                                            "contextual"};
};
template <>
struct EnumTexts<ReasoningType> {
  static constexpr std::string_view NAME = "ReasoningType";
  // Grounding and ReasoningType use the same three texts, so the same JSON string can be read as
  // either.
  static constexpr std::array<std::string_view, 3> TEXTS = {"unknown", "enabled", "disabled"};
};
template <>
struct EnumTexts<CitationQuality> {
  static constexpr std::string_view NAME = "CitationQuality";
  static constexpr std::array<std::string_view, 3> TEXTS = {"unknown", "off", "on"};
};

// Looks up the text by underlying value; for example static_cast<Role>(7) is past the five Role
// texts and gives "unknown" rather than reading outside the array.
template <typename E>
std::string_view text_of(E v) {
  const auto& texts = EnumTexts<E>::TEXTS;
  const auto i = static_cast<std::size_t>(v);
  return i < texts.size() ? texts[i] : std::string_view("unknown");
}

using json::read_bool;
using json::read_string;
using json::read_usize;

// Only `role` is required; any key left out keeps the default member value, because read_by_table
// starts from a default-constructed Message. The entries' order is the order the JSON reader
// receives through the specs.
constexpr auto MESSAGE_TABLE = record_table<Message>("Message", UnknownKeys::Reject, {
    {{"role", true, false}, read_into<Message, &Message::role, read_enum<Role>>},
    {{"content", false, true}, read_into<Message, &Message::content, read_list_of<read_content>>},
    {{"tool_calls", false, true},
     read_into<Message, &Message::tool_calls, read_list_of<read_tool_call>>},
    {{"tool_call_id", false, false},
     read_into<Message, &Message::tool_call_id, read_optional_of<read_string>>},
    {{"citations", false, true},
     read_into<Message, &Message::citations, read_list_of<read_filter_citation>>},
});

// `multipart` recurses through read_content; the reader's depth limit bounds it.
constexpr auto CONTENT_TABLE = record_table<Content>("Content", UnknownKeys::Reject, {
    {{"type", true, false}, read_into<Content, &Content::type, read_enum<ContentType>>},
    {{"text", false, false}, read_into<Content, &Content::text, read_optional_of<read_string>>},
    {{"thinking", false, false},
     read_into<Content, &Content::thinking, read_optional_of<read_string>>},
    {{"image", false, false}, read_into<Content, &Content::image, read_optional_of<read_image>>},
    {{"document", false, false},
     read_into<Content, &Content::document, read_optional_of<json::read_object>>},
    {{"multipart", false, false},
     read_into<Content, &Content::multipart, read_optional_of<read_list_of<read_content>>>},
});

// One required key; unknown keys are refused, as in every table here except FilterCitation and
// Source.
constexpr auto IMAGE_TABLE = record_table<Image>("Image", UnknownKeys::Reject, {
    {{"template_placeholder", true, false},
     read_into<Image, &Image::template_placeholder, read_string>},
});

// All three keys are required, and `parameters` must be a JSON object, whereas ToolCall below
// reads its `parameters` as a string.
constexpr auto TOOL_TABLE = record_table<Tool>("Tool", UnknownKeys::Reject, {
    {{"name", true, false}, read_into<Tool, &Tool::name, read_string>},
    {{"description", true, false}, read_into<Tool, &Tool::description, read_string>},
    {{"parameters", true, false}, read_into<Tool, &Tool::parameters, json::read_object>},
});

constexpr auto TOOL_CALL_TABLE = record_table<ToolCall>("ToolCall", UnknownKeys::Reject, {
    {{"id", true, false}, read_into<ToolCall, &ToolCall::id, read_string>},
    {{"name", true, false}, read_into<ToolCall, &ToolCall::name, read_string>},
    {{"parameters", true, false}, read_into<ToolCall, &ToolCall::parameters, read_string>},
});

// Citations come back from the filter's own results, which callers may have annotated, so
// keys they do not define are dropped rather than refused.
constexpr auto FILTER_CITATION_TABLE = record_table<FilterCitation>(
    "FilterCitation", UnknownKeys::Ignore, {
        {{"start_index", true, false},
         read_into<FilterCitation, &FilterCitation::start_index, read_usize>},
        {{"end_index", true, false},
         read_into<FilterCitation, &FilterCitation::end_index, read_usize>},
        {{"text", true, false}, read_into<FilterCitation, &FilterCitation::text, read_string>},
        {{"sources", true, false},
         read_into<FilterCitation, &FilterCitation::sources, read_list_of<read_source>>},
        {{"is_thinking", true, false},
         read_into<FilterCitation, &FilterCitation::is_thinking, read_bool>},
    });

// Like FilterCitation, unknown keys are ignored; `tool_result_indices` is a list with each element
// read by read_usize.
constexpr auto SOURCE_TABLE = record_table<Source>("Source", UnknownKeys::Ignore, {
    {{"tool_call_index", true, false}, read_into<Source, &Source::tool_call_index, read_usize>},
    {{"tool_result_indices", true, false},
     read_into<Source, &Source::tool_result_indices, read_list_of<read_usize>>},
});

}  // namespace

// Each overload returns a view of a static constexpr array, so the view stays valid for the whole
// program.
std::string_view as_str(Role v) { return text_of(v); }
std::string_view as_str(ContentType v) { return text_of(v); }
std::string_view as_str(Grounding v) { return text_of(v); }
std::string_view as_str(SafetyMode v) { return text_of(v); }
std::string_view as_str(ReasoningType v) { return text_of(v); }
std::string_view as_str(CitationQuality v) { return text_of(v); }

// Matching ignores ASCII case only: A to Z are lowered, then compared with each text. For example,
// "ChatBot" becomes "chatbot", matches index 3 and gives the Role whose value is 3. On failure the
// message shows the lowered text and lists every text, e.g. "invalid Role 'bot', expected one of:
// unknown, system, user, chatbot, tool".
template <typename E>
Result<E, std::string> enum_from_str(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto& texts = EnumTexts<E>::TEXTS;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == lowered) return static_cast<E>(i);
  }
  std::string message = "invalid ";
  message += EnumTexts<E>::NAME;
  message += " '" + lowered + "', expected one of: ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) message += ", ";
    message += texts[i];
  }
  return make_err(std::move(message));
}

// A non-string value fails with the reader's type error. A string that matches no text fails with
// enum_from_str's message, passed to r.fail.
template <typename E>
json::ReadResult<E> read_enum(json::Reader& r, const json::Value& v) {
  if (!v.is_string()) return make_err(r.invalid_type(v, json::EXPECTED_STRING));
  auto value = enum_from_str<E>(v.get_ref<const std::string&>());
  if (!value) return make_err(r.fail(std::move(value).error()));
  return value.value();
}

// The two templates are defined only in this file, so other files can use them just for the
// enumerations instantiated below. A new enumeration needs both an EnumTexts specialization and a
// line here.
#define TARVIK_INSTANTIATE_ENUM(E)                                        \
  template Result<E, std::string> enum_from_str<E>(std::string_view text); \
  template json::ReadResult<E> read_enum<E>(json::Reader & r, const json::Value & v);
TARVIK_INSTANTIATE_ENUM(Role)
TARVIK_INSTANTIATE_ENUM(ContentType)
TARVIK_INSTANTIATE_ENUM(Grounding)
TARVIK_INSTANTIATE_ENUM(SafetyMode)
TARVIK_INSTANTIATE_ENUM(ReasoningType)
TARVIK_INSTANTIATE_ENUM(CitationQuality)
#undef TARVIK_INSTANTIATE_ENUM

json::ReadResult<Message> read_message(Reader& r, const Value& v) {
  // Each read_* below starts from a default-constructed record and fills only the keys that are
  // present.
  return read_by_table(MESSAGE_TABLE, r, v);
}

// A `multipart` entry calls back into this function for each element, so nesting depth is bounded
// only by the reader.
json::ReadResult<Content> read_content(Reader& r, const Value& v) {
  return read_by_table(CONTENT_TABLE, r, v);
}

json::ReadResult<Image> read_image(Reader& r, const Value& v) {
  return read_by_table(IMAGE_TABLE, r, v);
}

// A failure in any field, such as a non-object `parameters`, fails the whole Tool.
json::ReadResult<Tool> read_tool(Reader& r, const Value& v) { return read_by_table(TOOL_TABLE, r, v); }

json::ReadResult<ToolCall> read_tool_call(Reader& r, const Value& v) {
  return read_by_table(TOOL_CALL_TABLE, r, v);
}

// The nested `sources` list is read with read_source, so ignoring unknown keys also holds one
// level down.
json::ReadResult<FilterCitation> read_filter_citation(Reader& r, const Value& v) {
  return read_by_table(FILTER_CITATION_TABLE, r, v);
}

json::ReadResult<Source> read_source(Reader& r, const Value& v) {
  return read_by_table(SOURCE_TABLE, r, v);
}

}  // namespace tarvik::templating
