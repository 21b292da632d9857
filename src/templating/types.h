// The conversation model of a rendering call (messages, content items, tools, tool calls),
// its six small enumerations, and how each is read from a JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/json/reader.h"
#include "tarvik/json/value.h"
#include "tarvik/parsing/types.h"
#include "tarvik/text/result.h"

namespace tarvik::templating {

using parsing::FilterCitation;
using parsing::Source;

// Each enumeration's numeric code is its position; hosts without text pass the codes.
enum class Role : std::uint8_t { Unknown, System, User, Chatbot, Tool };
enum class ContentType : std::uint8_t { Unknown, Text, Thinking, Image, Document, Multipart };
enum class Grounding : std::uint8_t { Unknown, Enabled, Disabled };
enum class SafetyMode : std::uint8_t { Unknown, None, Strict, Contextual };
enum class ReasoningType : std::uint8_t { Unknown, Enabled, Disabled };
enum class CitationQuality : std::uint8_t { Unknown, Off, On };

// The lower-case text of a value ("chatbot", "multipart", ...).
std::string_view as_str(Role v);
std::string_view as_str(ContentType v);
std::string_view as_str(Grounding v);
std::string_view as_str(SafetyMode v);
std::string_view as_str(ReasoningType v);
std::string_view as_str(CitationQuality v);

// The value whose text equals `text` once its ASCII capitals are lower-cased (nothing else
// is folded or trimmed); otherwise the message "invalid Role '{}', expected one of: ..."
// with the lower-cased text. E is one of the six enumerations above.
template <typename E>
Result<E, std::string> enum_from_str(std::string_view text);

// Reads an enumeration from a JSON string by the rule of `enum_from_str`.
template <typename E>
json::ReadResult<E> read_enum(json::Reader& r, const json::Value& v);

struct Image {
  std::string template_placeholder;  // stands for the picture in the prompt

  bool operator==(const Image&) const = default;
};

// One content item; `type` names the key that carries it. Which combinations make sense is
// checked by rendering, not by reading.
struct Content {
  ContentType type = ContentType::Unknown;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<Image> image;
  std::optional<json::OwnedValue> document;  // an object; freed without allocating
  std::optional<std::vector<Content>> multipart;

  bool operator==(const Content&) const = default;
};

struct Tool {
  std::string name;
  std::string description;
  json::OwnedValue parameters = json::Value::object();  // the schema of the arguments

  bool operator==(const Tool&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string parameters;  // JSON text, checked when rendered

  bool operator==(const ToolCall&) const = default;
};

struct Message {
  Role role = Role::Unknown;
  std::vector<Content> content;
  std::vector<ToolCall> tool_calls;  // only chatbot turns make calls
  std::optional<std::string> tool_call_id;  // the call whose results a tool message carries
  std::vector<FilterCitation> citations;  // of an earlier chatbot answer

  bool operator==(const Message&) const = default;
};

// Readers of the records from a JSON object (by key) or array (by position). The records of
// the conversation refuse keys they do not declare; citations and sources ignore them.
json::ReadResult<Message> read_message(json::Reader& r, const json::Value& v);
json::ReadResult<Content> read_content(json::Reader& r, const json::Value& v);
json::ReadResult<Image> read_image(json::Reader& r, const json::Value& v);
json::ReadResult<Tool> read_tool(json::Reader& r, const json::Value& v);
json::ReadResult<ToolCall> read_tool_call(json::Reader& r, const json::Value& v);
json::ReadResult<FilterCitation> read_filter_citation(json::Reader& r, const json::Value& v);
json::ReadResult<Source> read_source(json::Reader& r, const json::Value& v);

}  // namespace tarvik::templating
