// What rendering hands to templates: the conversation converted into plain JSON values (the
// Liquid shapes and the Jinja shapes), the text escaping and citation markup applied on the
// way, the Jinja-only context keys and the Jinja environment with its `tojson` filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/tarvik_error.h"
#include "jinja/environment.h"
#include "json/value.h"
#include "templating/lib.h"
#include "templating/types.h"
#include "text/result.h"

namespace tarvik::templating {

using errors::TarvikError;

template <typename T>
using RenderResult = Result<T, TarvikError>;

// ---- Text escaping and citation markers ----

// Applies every pair of the table, in ascending key order, each over the result of the
// previous one: non-overlapping occurrences left to right, an empty key matching at every
// character boundary.
std::string escape_special_tokens(std::string_view text, const EscapedSpecialTokens& table);

// `escape_special_tokens` over every text of a JSON value, object keys included; keys that
// become equal keep the first one's position and the later one's value.
json::Value escape_value_special_tokens(json::Value value, const EscapedSpecialTokens& table);

// The JSON string form of the text without its enclosing quotes.
std::string json_escape_string(std::string_view text);

// One space after every "," and ":" outside JSON strings; does not check that the input is JSON.
std::string add_spaces_to_json_encoding(std::string_view text);

// One marker to write into a text: "<co>" or "</co: {sources_text}>" before the character at
// `position` (counted in characters; the text's length means after the last character).
struct CitationInsertInfo {
  std::string sources_text;
  std::size_t position = 0;
  bool is_end = false;

  bool operator==(const CitationInsertInfo&) const = default;
};

// The sources of a citation as an end marker shows them: "0:[1,2],1:[0]", the results of one
// tool call grouped together (groups in order of first appearance).
std::string citation_sources_text(const FilterCitation& citation);

// The start and end markers of each citation, in order.
std::vector<CitationInsertInfo> citation_markers(const std::vector<const FilterCitation*>& citations);

// Writes the markers into the text. Where several markers share a position only the first in
// (stable) position order is written; markers beyond the end of the text are dropped.
std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos);

// A text that already holds one JSON value, written into JSON output as that value.
struct RawJsonString {
  std::string text;

  // The value it holds, or the JSON reader's error.
  Result<json::Value, std::string> to_value() const;
};

// ---- Template messages (the Liquid shapes) ----

struct TemplateContent {
  std::string type;  // "text", "thinking" or "image"
  std::string data;
};

struct TemplateToolResult {
  std::uint32_t tool_call_id = 0;
  std::vector<std::string> documents;  // JSON texts
};

struct TemplateMessage {
  std::string role;  // "UNKNOWN", "SYSTEM", "USER", "CHATBOT" or "TOOL"
  std::vector<std::string> tool_calls;  // JSON texts of ToolCallTemplate
  std::vector<TemplateContent> content;
  std::vector<TemplateToolResult> tool_results;

  // {"role", "tool_calls", "content", "tool_results"}, every key present.
  json::Value to_json() const;
};

struct ToolCallTemplate {
  std::string tool_call_id;  // the call's number in decimal
  std::string tool_name;
  RawJsonString parameters;

  // The spaced JSON text of {"tool_call_id", "tool_name", "parameters"}.
  RenderResult<std::string> to_text() const;
};

RenderResult<std::vector<json::Value>> messages_to_template(const std::vector<Message>& messages,
                                                            bool has_documents,
                                                            const EscapedSpecialTokens& table);

RenderResult<std::vector<json::Value>> tools_to_template(const std::vector<Tool>& tools);

// The document's spaced JSON text, keys and texts escaped, as a JSON string value.
RenderResult<json::Value> document_to_template_text(const json::Value& document,
                                                    const EscapedSpecialTokens& table);

// The JSON text of one content item of a tool message (a multipart item's parts joined into
// a JSON array text).
RenderResult<std::string> tool_content_item_to_template(const Content& item,
                                                        const EscapedSpecialTokens& table);

// ---- Jinja variables ----

struct JinjaVars {
  std::vector<json::Value> messages;
  std::vector<json::Value> tools;
  std::vector<json::Value> documents;
};

// Tool messages split out of "TOOL" template messages: which message produced each one.
struct JinjaToolMessage {
  std::size_t message_position = 0;
  json::Value message;
};

RenderResult<JinjaVars> get_jinja_vars(const std::vector<json::Value>& messages,
                                       const std::vector<Tool>& tools,
                                       const std::vector<json::Value>& documents,
                                       const EscapedSpecialTokens& table);

RenderResult<json::Value> to_jinja_message(const json::Value& message, std::size_t position,
                                           std::vector<JinjaToolMessage>& tool_messages);

// Appends an empty tool message for `id` and returns its position in the list.
std::size_t new_jinja_tool_message(std::int64_t id, std::size_t position,
                                   std::vector<JinjaToolMessage>& tool_messages);

// Sets a context key: an existing key keeps its place and takes the value, a new one is
// appended.
void set_context_key(json::Value& context, const char* key, json::Value value);

void add_jinja_substitutions_common(json::Value& context, bool json_mode,
                                    const std::optional<std::string>& json_schema,
                                    std::optional<ReasoningType> reasoning_type);
void add_jinja_substitutions_qnr3(json::Value& context, const RenderQnr3Options& options);
void add_jinja_substitutions_qnr4(json::Value& context, const RenderQnr4Options& options);

// An environment with trim_blocks and lstrip_blocks on, the `tojson` filter, and the source
// compiled under `name`.
Result<jinja::Environment, jinja::Error> get_jinja_env(std::string name, std::string_view source);

}  // namespace tarvik::templating
