// Writing the prepared conversation, tools and documents in the Liquid templates' shapes.
#include "tarvik/templating/liquid_shapes.h"

#include <string>
#include <type_traits>
#include <utility>

namespace tarvik::templating {

using json::Value;

namespace {

// The spaced JSON text of a value, keeping only the bytes it holds: a text grown by appending
// may hold up to twice its size, and documents (top-level or tool results) are the bulk of a
// large prompt's variables.
std::string document_text(const Value& value) {
  std::string text = spaced_json(value);
  if (text.capacity() - text.size() > 4096) text.shrink_to_fit();
  return text;
}

// An object with room for its keys. Setting a key then allocates nothing for the entry (the
// keys here are short enough to live inside their string), so a value moved in through the
// assignment's temporary is never left there when memory runs out.
Value object_for(std::size_t keys) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(keys);
  return v;
}

}  // namespace

json::OwnedValue liquid_messages(std::vector<PromptMessage>&& messages) {
  json::OwnedValue out = Value::array();
  for (PromptMessage& m : messages) {
    json::OwnedValue calls = Value::array();
    for (PromptToolCall& call : m.tool_calls) {
      json::OwnedValue text = object_for(3);
      text["tool_call_id"] = std::to_string(call.number);
      text["tool_name"] = std::string(call.name);
      text["parameters"] = std::move(call.parameters);
      calls.push_back(spaced_json(text));
    }
    json::OwnedValue items = Value::array();
    for (PromptContent& c : m.content) {
      json::OwnedValue item = object_for(2);
      item["type"] = std::string(as_str(c.type));
      item["data"] = std::move(c.data);
      items.push_back(std::move(item));
    }
    json::OwnedValue results = Value::array();
    for (const PromptToolResult& r : m.tool_results) {
      json::OwnedValue documents = Value::array();
      for (const Value& d : r.documents) documents.push_back(document_text(d));
      json::OwnedValue result = object_for(2);
      result["tool_call_id"] = r.number;
      result["documents"] = std::move(documents);
      results.push_back(std::move(result));
    }
    json::OwnedValue message = object_for(4);
    message["role"] = std::string(role_text(m.role));
    message["tool_calls"] = std::move(calls);
    message["content"] = std::move(items);
    message["tool_results"] = std::move(results);
    out.push_back(std::move(message));
  }
  return out;
}

json::OwnedValue liquid_tools(const std::vector<Tool>& tools) {
  json::OwnedValue out = Value::array();
  for (const Tool& tool : tools) {
    json::OwnedValue definition = object_for(2);
    definition["description"] = json_escape_string(tool.description);
    definition["json_schema"] = spaced_json(tool.parameters);
    json::OwnedValue entry = object_for(2);
    entry["name"] = json_escape_string(tool.name);
    entry["definition"] = std::move(definition);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

template <bool MOVE>
RenderResult<json::OwnedValue> documents_as_text(
    std::conditional_t<MOVE, std::vector<json::OwnedValue>&, const std::vector<json::OwnedValue>&> documents,
    const EscapedSpecialTokens& table) {
  json::OwnedValue out = Value::array();
  for (auto& document : documents) {
    std::string text;
    if (table.empty()) {
      text = document_text(document);
    } else {
      TARVIK_ASSIGN_OR_RETURN(json::OwnedValue escaped, escape_value_special_tokens(document, table));
      text = document_text(escaped);
    }
    if constexpr (MOVE) json::release(document);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

RenderResult<json::OwnedValue> liquid_documents(const std::vector<json::OwnedValue>& documents,
                                                const EscapedSpecialTokens& table) {
  return documents_as_text<false>(documents, table);
}

RenderResult<json::OwnedValue> liquid_documents(std::vector<json::OwnedValue>&& documents,
                                                const EscapedSpecialTokens& table) {
  return documents_as_text<true>(documents, table);
}

}  // namespace tarvik::templating
