// Enumeration texts and the JSON readers of the conversation records.
#include "templating/types.h"

#include <array>
#include <cstddef>
#include <utility>

namespace tarvik::templating {
namespace {

using json::FieldPathError;
using json::FieldSpec;
using json::Reader;
using json::ReadResult;
using json::RecordShape;
using json::UnknownKeys;
using json::Value;

template <typename E>
struct EnumTexts;

template <>
struct EnumTexts<Role> {
  static constexpr std::string_view NAME = "Role";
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
  static constexpr std::array<std::string_view, 3> TEXTS = {"unknown", "enabled", "disabled"};
};
template <>
struct EnumTexts<CitationQuality> {
  static constexpr std::string_view NAME = "CitationQuality";
  static constexpr std::array<std::string_view, 3> TEXTS = {"unknown", "off", "on"};
};

template <typename E>
std::string_view text_of(E v) {
  const auto& texts = EnumTexts<E>::TEXTS;
  const auto i = static_cast<std::size_t>(v);
  return i < texts.size() ? texts[i] : std::string_view("unknown");
}

// Assigns a field from a reader's result, or hands back the failure that ends reading.
template <typename T>
std::optional<FieldPathError> set(T& field, ReadResult<T>&& result) {
  return json::assign(field, std::move(result));
}

constexpr FieldSpec MESSAGE_FIELDS[] = {
    {"role", true, false},
    {"content", false, true},
    {"tool_calls", false, true},
    {"tool_call_id", false, false},
    {"citations", false, true},
};
constexpr RecordShape MESSAGE_SHAPE{"Message", MESSAGE_FIELDS, UnknownKeys::Reject};

constexpr FieldSpec CONTENT_FIELDS[] = {
    {"type", true, false},      {"text", false, false},     {"thinking", false, false},
    {"image", false, false},    {"document", false, false}, {"multipart", false, false},
};
constexpr RecordShape CONTENT_SHAPE{"Content", CONTENT_FIELDS, UnknownKeys::Reject};

constexpr FieldSpec IMAGE_FIELDS[] = {{"template_placeholder", true, false}};
constexpr RecordShape IMAGE_SHAPE{"Image", IMAGE_FIELDS, UnknownKeys::Reject};

constexpr FieldSpec TOOL_FIELDS[] = {
    {"name", true, false},
    {"description", true, false},
    {"parameters", true, false},
};
constexpr RecordShape TOOL_SHAPE{"Tool", TOOL_FIELDS, UnknownKeys::Reject};

constexpr FieldSpec TOOL_CALL_FIELDS[] = {
    {"id", true, false},
    {"name", true, false},
    {"parameters", true, false},
};
constexpr RecordShape TOOL_CALL_SHAPE{"ToolCall", TOOL_CALL_FIELDS, UnknownKeys::Reject};

// Citations come back from the filter's own results, which callers may have annotated, so
// keys they do not define are dropped rather than refused.
constexpr FieldSpec FILTER_CITATION_FIELDS[] = {
    {"start_index", true, false}, {"end_index", true, false},   {"text", true, false},
    {"sources", true, false},     {"is_thinking", true, false},
};
constexpr RecordShape FILTER_CITATION_SHAPE{"FilterCitation", FILTER_CITATION_FIELDS,
                                            UnknownKeys::Ignore};

constexpr FieldSpec SOURCE_FIELDS[] = {
    {"tool_call_index", true, false},
    {"tool_result_indices", true, false},
};
constexpr RecordShape SOURCE_SHAPE{"Source", SOURCE_FIELDS, UnknownKeys::Ignore};

}  // namespace

std::string_view as_str(Role v) { return text_of(v); }
std::string_view as_str(ContentType v) { return text_of(v); }
std::string_view as_str(Grounding v) { return text_of(v); }
std::string_view as_str(SafetyMode v) { return text_of(v); }
std::string_view as_str(ReasoningType v) { return text_of(v); }
std::string_view as_str(CitationQuality v) { return text_of(v); }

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

template <typename E>
json::ReadResult<E> read_enum(json::Reader& r, const json::Value& v) {
  if (!v.is_string()) return make_err(r.invalid_type(v, json::EXPECTED_STRING));
  auto value = enum_from_str<E>(v.get_ref<const std::string&>());
  if (!value) return make_err(r.fail(std::move(value).error()));
  return value.value();
}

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
  Message m;
  auto failure = json::read_record(r, v, MESSAGE_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(m.role, read_enum<Role>(r, x));
      case 1: return set(m.content, json::read_list(r, x, read_content));
      case 2: return set(m.tool_calls, json::read_list(r, x, read_tool_call));
      case 3: return set(m.tool_call_id, json::read_optional(r, x, json::read_string));
      default: return set(m.citations, json::read_list(r, x, read_filter_citation));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return m;
}

json::ReadResult<Content> read_content(Reader& r, const Value& v) {
  Content c;
  auto failure = json::read_record(r, v, CONTENT_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(c.type, read_enum<ContentType>(r, x));
      case 1: return set(c.text, json::read_optional(r, x, json::read_string));
      case 2: return set(c.thinking, json::read_optional(r, x, json::read_string));
      case 3: return set(c.image, json::read_optional(r, x, read_image));
      case 4: return set(c.document, json::read_optional(r, x, json::read_object));
      default:
        // Recurses through read_content; the reader's depth limit bounds it.
        return set(c.multipart, json::read_optional(r, x, [](Reader& rr, const Value& list) {
                     return json::read_list(rr, list, read_content);
                   }));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return c;
}

json::ReadResult<Image> read_image(Reader& r, const Value& v) {
  Image image;
  auto failure = json::read_record(r, v, IMAGE_SHAPE, [&](std::size_t, const Value& x) {
    return set(image.template_placeholder, json::read_string(r, x));
  });
  if (failure) return make_err(std::move(*failure));
  return image;
}

json::ReadResult<Tool> read_tool(Reader& r, const Value& v) {
  Tool tool;
  auto failure = json::read_record(r, v, TOOL_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(tool.name, json::read_string(r, x));
      case 1: return set(tool.description, json::read_string(r, x));
      default: return set(tool.parameters, json::read_object(r, x));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return tool;
}

json::ReadResult<ToolCall> read_tool_call(Reader& r, const Value& v) {
  ToolCall call;
  auto failure = json::read_record(r, v, TOOL_CALL_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(call.id, json::read_string(r, x));
      case 1: return set(call.name, json::read_string(r, x));
      default: return set(call.parameters, json::read_string(r, x));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return call;
}

json::ReadResult<FilterCitation> read_filter_citation(Reader& r, const Value& v) {
  FilterCitation citation;
  auto failure =
      json::read_record(r, v, FILTER_CITATION_SHAPE, [&](std::size_t field, const Value& x) {
        switch (field) {
          case 0: return set(citation.start_index, json::read_usize(r, x));
          case 1: return set(citation.end_index, json::read_usize(r, x));
          case 2: return set(citation.text, json::read_string(r, x));
          case 3: return set(citation.sources, json::read_list(r, x, read_source));
          default: return set(citation.is_thinking, json::read_bool(r, x));
        }
      });
  if (failure) return make_err(std::move(*failure));
  return citation;
}

json::ReadResult<Source> read_source(Reader& r, const Value& v) {
  Source source;
  auto failure = json::read_record(r, v, SOURCE_SHAPE, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: return set(source.tool_call_index, json::read_usize(r, x));
      default: return set(source.tool_result_indices, json::read_list(r, x, json::read_usize));
    }
  });
  if (failure) return make_err(std::move(*failure));
  return source;
}

}  // namespace tarvik::templating
