// The template variables of the Liquid templates: messages whose tool calls and tool results
// are spaced JSON texts, tools with their schema as text, documents as spaced JSON texts.
#pragma once

#include <vector>

#include "tarvik/json/value.h"
#include "tarvik/templating/conversation.h"
#include "tarvik/templating/escaping.h"
#include "tarvik/templating/types.h"

namespace tarvik::templating {

// {"role", "tool_calls", "content", "tool_results"}, every key present.
json::OwnedValue liquid_messages(std::vector<PromptMessage>&& messages);

// [{"name", "definition": {"description", "json_schema"}}], texts JSON-escaped.
json::OwnedValue liquid_tools(const std::vector<Tool>& tools);

// The documents' spaced JSON texts, keys and texts escaped, as JSON string values.
RenderResult<json::OwnedValue> liquid_documents(const std::vector<json::OwnedValue>& documents,
                                                const EscapedSpecialTokens& table);
// The same, freeing each document once its text is written.
RenderResult<json::OwnedValue> liquid_documents(std::vector<json::OwnedValue>&& documents,
                                                const EscapedSpecialTokens& table);

}  // namespace tarvik::templating
