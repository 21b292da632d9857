// Writing the prepared conversation, tools and documents in the Jinja templates' shapes.
#include "tarvik/templating/jinja_shapes.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tarvik::templating {

using json::Value;

namespace {

// Containers made with room for what they will hold, so that building one allocates once.
Value object_for(std::size_t keys) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(keys);
  return v;
}

Value array_for(std::size_t items) {
  Value v = Value::array();
  v.get_ref<Value::array_t&>().reserve(items);
  return v;
}

Value tool_message(const PromptToolResult& result, std::vector<json::OwnedValue>&& documents) {
  json::OwnedValue content = array_for(documents.size());
  for (Value& d : documents) {
    json::OwnedValue data = object_for(1);
    data["data"] = std::move(d);
    json::OwnedValue entry = object_for(2);
    entry["type"] = "document";
    entry["document"] = std::move(data);
    content.push_back(std::move(entry));
  }
  Value message = object_for(3);
  json::ReleaseOnThrow release_message(message);
  message["role"] = "tool";
  message["tool_call_id"] = static_cast<std::int64_t>(result.number);
  message["content"] = std::move(content);
  return message;
}

}  // namespace

Value jinja_messages(std::vector<PromptMessage>&& messages) {
  Value out = array_for(messages.size());
  json::ReleaseOnThrow release_out(out);  // a half-built list, when memory runs out
  for (PromptMessage& m : messages) {
    if (m.role == Role::Tool) {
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
      const bool as_thinking = c.type == ContentType::Text && k == 0 && !m.tool_calls.empty();
      const std::string type(as_str(as_thinking ? ContentType::Thinking : c.type));
      json::OwnedValue item = object_for(3);
      item["type"] = type;
      item["data"] = c.data;
      item[type] = std::move(c.data);
      items.push_back(std::move(item));
    }
    json::OwnedValue message = object_for(4);
    message["role"] = std::string(role_text(m.role));
    message["tool_calls"] = std::move(calls);
    message["content"] = std::move(items);
    message["tool_results"] = Value::array();
    out.push_back(std::move(message));
  }
  return out;
}

Value jinja_tools(const std::vector<Tool>& tools) {
  Value out = array_for(tools.size());
  json::ReleaseOnThrow release_out(out);  // a half-built list, when memory runs out
  for (const Tool& tool : tools) {
    json::OwnedValue function = object_for(3);
    function["name"] = json_escape_string(tool.name);
    function["description"] = json_escape_string(tool.description);
    function["parameters"] = tool.parameters;
    json::OwnedValue entry = object_for(2);
    entry["type"] = "function";
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

RenderResult<Value> jinja_documents(const std::vector<Value>& documents,
                                    const EscapedSpecialTokens& table) {
  Value out = array_for(documents.size());
  json::ReleaseOnThrow release_out(out);  // a half-built list, when memory runs out
  for (const Value& document : documents) {
    TARVIK_ASSIGN_OR_RETURN(Value escaped, escape_value_special_tokens(document, table));
    out.push_back(std::move(escaped));
  }
  return out;
}

RenderResult<Value> jinja_documents(std::vector<Value>&& documents,
                                    const EscapedSpecialTokens& table) {
  Value out = array_for(documents.size());
  json::ReleaseOnThrow release_out(out);  // a half-built list, when memory runs out
  for (Value& document : documents) {
    TARVIK_ASSIGN_OR_RETURN(Value escaped, escape_value_special_tokens(std::move(document), table));
    out.push_back(std::move(escaped));
  }
  return out;
}

}  // namespace tarvik::templating
