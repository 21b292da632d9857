// The conversation checked and numbered once for either engine: tool calls numbered in order
// (0 belongs to the documents when there are any), consecutive tool messages grouped by call,
// texts escaped and citations marked, tool-call parameters and tool results read into JSON
// values. The Liquid and Jinja shapes are both written from this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarvik/json/value.h"
#include "tarvik/templating/escaping.h"
#include "tarvik/templating/types.h"

namespace tarvik::templating {

struct PromptToolCall {
  std::uint32_t number = 0;
  std::string_view name;  // views the options' call
  json::OwnedValue parameters;
};

// One item of a message that is not a tool message: text, thinking or image.
struct PromptContent {
  ContentType type = ContentType::Text;
  std::string data;
};

// The results of one call within a group of consecutive tool messages.
struct PromptToolResult {
  std::uint32_t number = 0;
  std::vector<json::OwnedValue> documents;
};

// A message, or (with role Tool) a group of consecutive tool messages.
struct PromptMessage {
  Role role = Role::Unknown;
  std::vector<PromptToolCall> tool_calls;
  std::vector<PromptContent> content;
  std::vector<PromptToolResult> tool_results;
};

// The role as templates name it: "UNKNOWN", "SYSTEM", "USER", "CHATBOT" or "TOOL".
std::string_view role_text(Role role);

// Checks and converts the messages; fails on the first message the templates cannot show.
// With MOVE the messages' texts and documents are moved out instead of copied.
template <bool MOVE>
using MessagesRef = std::conditional_t<MOVE, std::vector<Message>&, const std::vector<Message>&>;
template <bool MOVE>
RenderResult<std::vector<PromptMessage>> prepare_messages(MessagesRef<MOVE> messages,
                                                          bool has_documents,
                                                          const EscapedSpecialTokens& table);

// Copying, for callers that lend the messages.
inline RenderResult<std::vector<PromptMessage>> prepare_messages(
    const std::vector<Message>& messages, bool has_documents, const EscapedSpecialTokens& table) {
  return prepare_messages<false>(messages, has_documents, table);
}

}  // namespace tarvik::templating
