// Writing the prepared conversation, tools and documents in the Jinja templates' shapes.
#include "tarvik/templating/jinja_shapes.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvik::templating {

using json::Value;

namespace {

// Containers made with room for what they will hold, so that building one allocates once.
Value object_for(std::size_t keys) {
  // Reserves on the object's underlying storage so that the keys added next do not reallocate it.
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(keys);
  return v;
}

// Array counterpart of object_for.
Value array_for(std::size_t items) {
  Value v = Value::array();
  v.get_ref<Value::array_t&>().reserve(items);
  return v;
}

// Wraps each document as {"type": "document", "document": {"data": d}}. The call number is written
// as an integer, whereas jinja_messages writes a call's id as the number's decimal string, e.g. 2
// versus "2".
json::OwnedValue tool_message(const PromptToolResult& result, std::vector<json::OwnedValue>&& documents) {
  json::OwnedValue content = array_for(documents.size());
  for (Value& d : documents) {
    json::OwnedValue data = object_for(1);
    data["data"] = std::move(d);
    json::OwnedValue entry = object_for(2);
    entry["type"] = "document";
    entry["document"] = std::move(data);
    content.push_back(std::move(entry));
  }
  json::OwnedValue message = object_for(3);
  message["role"] = "tool";
  message["tool_call_id"] = static_cast<std::int64_t>(result.number);
  message["content"] = std::move(content);
  return message;
}

// Each tool as a function; the schema copied, or moved when the tools are handed over.
template <bool MOVE>
json::OwnedValue tools_as_functions(std::conditional_t<MOVE, std::vector<Tool>&, const std::vector<Tool>&> tools) {
  // Name and description are JSON-escaped without quotes; they are not passed through the
  // special-token table.
  json::OwnedValue out = array_for(tools.size());
  for (auto& tool : tools) {
    json::OwnedValue function = object_for(3);
    function["name"] = json_escape_string(tool.name);
    function["description"] = json_escape_string(tool.description);
    function["parameters"] = take<MOVE>(tool.parameters);
    json::OwnedValue entry = object_for(2);
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

template <bool MOVE>
RenderResult<json::OwnedValue> escaped_documents(
    std::conditional_t<MOVE, std::vector<json::OwnedValue>&, const std::vector<json::OwnedValue>&> documents,
    const EscapedSpecialTokens& table) {
  // Documents keep their order; the first document that fails to escape fails the whole list.
  json::OwnedValue out = array_for(documents.size());
  for (auto& document : documents) {
    TARVIK_ASSIGN_OR_RETURN(json::OwnedValue escaped, escape_value_special_tokens(take<MOVE>(document), table));
    out.push_back(std::move(escaped));
  }
  return out;
}

}  // namespace

// Consumes the prepared messages: parameters, content data and result documents are moved out, so
// the input is spent afterwards.
json::OwnedValue jinja_messages(std::vector<PromptMessage>&& messages) {
  json::OwnedValue out = array_for(messages.size());
  for (PromptMessage& m : messages) {
    if (m.role == Role::Tool) {
      // A Tool group expands into one "tool" message per result, in the order the ids first
      // appeared within the group.
      for (PromptToolResult& r : m.tool_results) out.push_back(tool_message(r, std::move(r.documents)));
      continue;
    }
    json::OwnedValue calls = array_for(m.tool_calls.size());
    for (PromptToolCall& call : m.tool_calls) {
      json::OwnedValue function = object_for(2);
      function["name"] = json_escape_string(call.name);
      function["arguments"] = std::move(call.parameters);
      json::OwnedValue entry = object_for(3);
      entry["id"] = std::to_string(call.number);
      entry["type"] = "function";
      entry["function"] = std::move(function);
      calls.push_back(std::move(entry));
    }
    json::OwnedValue items = array_for(m.content.size());
    for (std::size_t k = 0; k < m.content.size(); ++k) {
      PromptContent& c = m.content[k];
      // Only the first item, and only when it is text in a message that makes calls, is
      // relabelled. With content [text "plan", text "answer"] and calls, the items become
      // "thinking" and "text".
      const bool as_thinking = c.type == ContentType::Text && k == 0 && !m.tool_calls.empty();
      const std::string type(as_str(as_thinking ? ContentType::Thinking : c.type));
      json::OwnedValue item = object_for(3);
      item["type"] = type;
      // The data is copied under "data" before being moved under the type's key; reversing the two
      // would leave "data" holding a moved-from string.
      item["data"] = c.data;
      item[type] = std::move(c.data);
      items.push_back(std::move(item));
    }
    json::OwnedValue message = object_for(4);
    message["role"] = std::string(role_text(m.role));
    message["tool_calls"] = std::move(calls);
    message["content"] = std::move(items);
    // Non-tool messages always carry an empty tool_results array.
    message["tool_results"] = Value::array();
    out.push_back(std::move(message));
  }
  return out;
}

// Lent tools: schemas are copied.
json::OwnedValue jinja_tools(const std::vector<Tool>& tools) { return tools_as_functions<false>(tools); }

// Given tools: schemas are moved out of the vector.
json::OwnedValue jinja_tools(std::vector<Tool>&& tools) { return tools_as_functions<true>(tools); }

RenderResult<json::OwnedValue> jinja_documents(const std::vector<json::OwnedValue>& documents,
                                               const EscapedSpecialTokens& table) {
  return escaped_documents<false>(documents, table);
}

RenderResult<json::OwnedValue> jinja_documents(std::vector<json::OwnedValue>&& documents,
                                               const EscapedSpecialTokens& table) {
  return escaped_documents<true>(documents, table);
}

}  // namespace tarvik::templating
