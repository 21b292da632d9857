// The template variables of the Jinja templates: chat messages in the common chat-template
// shape (tool calls as functions with their arguments, tool results as "tool" messages of
// documents), tools as functions, documents as escaped objects.
#pragma once

#include <vector>

#include "tarvik/json/value.h"
#include "tarvik/templating/conversation.h"
#include "tarvik/templating/escaping.h"
#include "tarvik/templating/types.h"

namespace tarvik::templating {

// Each message as {"role", "tool_calls", "content", "tool_results"} with every content item
// also under its type's key (the first text of a message that makes calls becomes thinking);
// a group of tool messages becomes one {"role": "tool", "tool_call_id", "content"} message
// per call, in order of first appearance.
json::OwnedValue jinja_messages(std::vector<PromptMessage>&& messages);

// [{"type": "function", "function": {"name", "description", "parameters"}}].
json::OwnedValue jinja_tools(const std::vector<Tool>& tools);
// The same, moving the schemas in.
json::OwnedValue jinja_tools(std::vector<Tool>&& tools);

// The documents with keys and texts escaped.
RenderResult<json::OwnedValue> jinja_documents(const std::vector<json::OwnedValue>& documents,
                                               const EscapedSpecialTokens& table);
// The same, moving the documents in.
RenderResult<json::OwnedValue> jinja_documents(std::vector<json::OwnedValue>&& documents,
                                               const EscapedSpecialTokens& table);

}  // namespace tarvik::templating
