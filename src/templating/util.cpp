// Conversion of the conversation into template variables, with special-token escaping,
// citation markers and the prompt's JSON style; the Jinja-only variables and environment.
#include "templating/util.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "jinja/value.h"
#include "json/parse.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvik::templating {

using json::Value;

namespace {

// A byte starts a UTF-8 character unless its top two bits are 10, the mark of a continuation byte;
// for "é" (0xC3 0xA9) only 0xC3 is a start.
bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Length of the character that starts at `pos`: the byte plus the continuation bytes after it.
std::size_t char_length(std::string_view text, std::size_t pos) {
  // Starts one past `pos` so the result is at least 1, even when `pos` itself is a stray
  // continuation byte; the loop then stops at the next start byte or at the end of the text.
  std::size_t end = pos + 1;
  while (end < text.size() && !is_char_start(text[end])) ++end;
  return end - pos;
}

std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  // An empty key matches between every pair of characters, so `value` goes before each whole
  // character and once more at the end: text "ab", key "", value "x" gives "xaxbx". Stepping by
  // `char_length` keeps a multi-byte character from being split.
  if (key.empty()) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t n = char_length(text, pos);
      out.append(value).append(text.substr(pos, n));
      pos += n;
    }
    out.append(value);
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    // Searching from just past the previous match means matches never overlap and inserted values
    // are never searched again: replacing "aa" with "b" in "aaa" gives "ba".
    const std::size_t found = text.find(key, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos)).append(value);
    pos = found + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

// All JSON text placed in the prompt goes through this one writer, so every place shares the same
// separator style.
std::string spaced_json(const Value& v) { return json::to_json_text(v, json::Separators::Spaced); }

TarvikError validation(std::string message) {
  return TarvikError::template_validation(std::move(message));
}

// The upper-case role names used by the template messages; the final return covers codes outside
// the enumeration, which the switch does not match.
std::string_view role_text(Role role) {
  switch (role) {
    case Role::Unknown:
      return "UNKNOWN";
    case Role::System:
      return "SYSTEM";
    case Role::User:
      return "USER";
    case Role::Chatbot:
      return "CHATBOT";
    case Role::Tool:
      return "TOOL";
  }
  return "UNKNOWN";
}

// A document object with keys escaped and every text inside its values escaped.
Value escape_document(const Value& document, const EscapedSpecialTokens& table) {
  // Anything other than an object is handed whole to the value escaper; for an object, the
  // top-level keys are escaped here and the nested keys are escaped by
  // `escape_value_special_tokens`.
  if (!document.is_object()) return escape_value_special_tokens(document, table);
  Value out = Value::object();
  for (const auto& entry : document.items()) {
    out[escape_special_tokens(entry.key(), table)] =
        escape_value_special_tokens(entry.value(), table);
  }
  return out;
}

// The JSON reader's complaint about JSON that is not an object where one is needed.
std::string not_an_object_message(const Value& found) {
  // Builds the same wording the JSON reader uses when a map was expected, so callers see one
  // message style for both paths.
  return json::invalid_type_message(found, json::EXPECTED_MAP);
}

}  // namespace

// ---- Text escaping and citation markers ----

std::string escape_special_tokens(std::string_view text, const EscapedSpecialTokens& table) {
  std::string current(text);
  // Entries apply in the table's iteration order, each to the output of the one before, so a later
  // key can match text that an earlier value put in.
  for (const auto& [key, value] : table) current = replace_all(current, key, value);
  return current;
}

Value escape_value_special_tokens(Value value, const EscapedSpecialTokens& table) {
  // With an empty table the value comes back unchanged, and no copy is walked.
  if (table.empty()) return value;
  // Walks with an explicit stack so that no nesting depth can exhaust the call stack. Each
  // frame copies the children of one source container into its (already placed) result;
  // a result container is only appended to while its frame is on top.
  struct Frame {
    const Value* source;
    Value* target;
    std::size_t next = 0;
  };
  // Strings are escaped, containers become empty shells that the walk fills later, and other
  // scalars are copied as they are.
  auto convert_scalar_or_shell = [&](const Value& v) -> Value {
    if (v.is_string()) return escape_special_tokens(v.get_ref<const std::string&>(), table);
    if (v.is_object()) return Value::object();
    if (v.is_array()) return Value::array();
    return v;
  };
  Value result = convert_scalar_or_shell(value);
  // A scalar or string is already complete, so only objects and arrays need the walk below.
  if (!value.is_structured()) return result;
  std::vector<Frame> stack;
  stack.push_back({&value, &result});
  while (!stack.empty()) {
    // This reference is not used after `stack.push_back` at the end of the iteration, because
    // growing the stack may move its frames.
    Frame& frame = stack.back();
    const std::size_t count = frame.source->size();
    // `next` counts the children already copied, so a frame is finished once it equals the
    // source's size.
    if (frame.next == count) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = frame.next++;
    Value* placed = nullptr;
    const Value* child = nullptr;
    if (frame.source->is_array()) {
      child = &(*frame.source)[i];
      frame.target->push_back(convert_scalar_or_shell(*child));
      // The new child is the last element of its parent, and nothing else is appended to that
      // parent while the child's frame is on top, so this pointer stays valid for as long as the
      // frame needs it.
      placed = &frame.target->back();
    } else {
      // The i-th entry is reached by offset from `begin()`, which gives the same entry order as
      // the source object.
      const auto& entry = *(frame.source->get_ref<const Value::object_t&>().begin() +
                            static_cast<std::ptrdiff_t>(i));
      child = &entry.second;
      // The key is escaped before insertion, so two source keys that escape to the same text write
      // into one slot, and the later one wins.
      Value& slot = (*frame.target)[escape_special_tokens(entry.first, table)];
      slot = convert_scalar_or_shell(*child);
      placed = &slot;
    }
    // Only non-empty containers get a frame; an empty one is already complete as its shell.
    if (child->is_structured() && !child->empty()) stack.push_back({child, placed});
  }
  return result;
}

std::string json_escape_string(std::string_view text) {
  // A JSON string serialises as quote, escaped body, quote; taking off the first and last byte
  // leaves the body, so a"b becomes a\"b.
  std::string quoted = json::to_json_text(Value(std::string(text)));
  // The guard covers serialiser output too short to hold two quotes, so `substr` is never called
  // out of range.
  if (quoted.size() < 2) return {};
  return quoted.substr(1, quoted.size() - 2);
}

std::string add_spaces_to_json_encoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  // Outside strings, one space goes after every comma and colon: {"a":1,"b":"x,y"} becomes {"a":
  // 1, "b": "x,y"}, and the comma inside "x,y" is left alone.
  for (const char c : text) {
    out.push_back(c);
    if (c == '"' && !escaped) {
      in_string = !in_string;
    } else if (!in_string && (c == ',' || c == ':')) {
      out.push_back(' ');
    }
    // A backslash escapes the next byte only when it is not itself escaped, so in "\\" the second
    // backslash clears the flag and a quote after it does end the string.
    escaped = !escaped && c == '\\';
  }
  return out;
}

std::string citation_sources_text(const FilterCitation& citation) {
  // Groups in order of first appearance: a fixed order serves as well as any.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> groups;
  std::unordered_map<std::size_t, std::size_t> group_of;  // tool call index -> position
  for (const Source& source : citation.sources) {
    // `try_emplace` records a group's position only the first time its tool-call index appears;
    // later sources with that index add to the same group.
    auto [it, is_new] = group_of.try_emplace(source.tool_call_index, groups.size());
    if (is_new) groups.emplace_back(source.tool_call_index, std::vector<std::size_t>{});
    auto& indices = groups[it->second].second;
    // Result indices are appended in source order with no sorting or de-duplication: sources
    // (2,[0]), (1,[3]), (2,[1]) give "2:[0,1],1:[3]".
    indices.insert(indices.end(), source.tool_result_indices.begin(),
                   source.tool_result_indices.end());
  }
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out.push_back(',');
    out.append(std::to_string(groups[g].first)).append(":[");
    for (std::size_t k = 0; k < groups[g].second.size(); ++k) {
      if (k > 0) out.push_back(',');
      out.append(std::to_string(groups[g].second[k]));
    }
    out.push_back(']');
  }
  return out;
}

// Each citation becomes a pair of markers: an opening one at `start_index` with no text, and a
// closing one at `end_index` that carries the sources text.
std::vector<CitationInsertInfo> citation_markers(const std::vector<const FilterCitation*>& citations) {
  std::vector<CitationInsertInfo> out;
  out.reserve(citations.size() * 2);
  for (const FilterCitation* c : citations) {
    // The start marker comes first, so after the stable sort it stays ahead of the end marker when
    // a citation's start equals its end.
    out.push_back({{}, c->start_index, false});
    out.push_back({citation_sources_text(*c), c->end_index, true});
  }
  return out;
}

std::string build_text_with_citation(std::string_view text, std::vector<CitationInsertInfo> infos) {
  if (infos.empty()) return std::string(text);
  // A stable sort keeps equal positions in input order, and `write_at` writes only the first
  // marker at each position.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  std::string out;
  out.reserve(text.size() + infos.size() * 8);
  std::size_t cursor = 0;
  // Writes the marker under the cursor when it stands at `index`, passing over the others
  // that share its position.
  auto write_at = [&](std::size_t index) {
    // Positions count characters, not bytes; `index` rises by one per character and starts at 0,
    // so a sorted marker at a reachable position is always met. A marker past the text's character
    // count is never written.
    if (cursor >= infos.size() || infos[cursor].position != index) return;
    const CitationInsertInfo& info = infos[cursor];
    if (info.is_end) {
      // End markers take the form "</co: " plus the sources text plus ">", for example "</co:
      // 0:[1]>".
      out.append("</co: ").append(info.sources_text).push_back('>');
    } else {
      out.append("<co>");
    }
    while (cursor < infos.size() && infos[cursor].position == index) ++cursor;
  };
  std::size_t index = 0;
  // Text "héllo" with start 1, end 3 and sources "0:[1]" gives "h<co>él</co: 0:[1]>lo", because
  // "é" counts as one character.
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    write_at(index);
    const std::size_t n = char_length(text, pos);
    out.append(text.substr(pos, n));
    pos += n;
  }
  // This call handles a marker whose position equals the character count, which goes after the
  // last character.
  write_at(index);
  return out;
}

// Parse errors come back as text, and callers turn them into their own error kinds.
Result<Value, std::string> RawJsonString::to_value() const { return json::parse_json(text); }

// ---- Template messages ----

Value TemplateMessage::to_json() const {
  // Every template message carries all four keys, with empty arrays when it has no calls, content
  // or results.
  Value calls = Value::array();
  for (const std::string& c : tool_calls) calls.push_back(c);
  Value items = Value::array();
  for (const TemplateContent& c : content) {
    Value item = Value::object();
    item["type"] = c.type;
    item["data"] = c.data;
    items.push_back(std::move(item));
  }
  Value results = Value::array();
  for (const TemplateToolResult& r : tool_results) {
    Value result = Value::object();
    result["tool_call_id"] = r.tool_call_id;
    Value documents = Value::array();
    for (const std::string& d : r.documents) documents.push_back(d);
    result["documents"] = std::move(documents);
    results.push_back(std::move(result));
  }
  Value out = Value::object();
  out["role"] = role;
  out["tool_calls"] = std::move(calls);
  out["content"] = std::move(items);
  out["tool_results"] = std::move(results);
  return out;
}

RenderResult<std::string> ToolCallTemplate::to_text() const {
  // Parameters are kept as raw text until now, so invalid argument JSON is reported here as a
  // serialisation error, not when the message is read.
  auto params = parameters.to_value();
  if (!params) return make_err(TarvikError::json_serialization(std::move(params).error()));
  Value out = Value::object();
  out["tool_call_id"] = tool_call_id;
  out["tool_name"] = tool_name;
  out["parameters"] = std::move(params).value();
  // The call is written as spaced JSON text; `to_jinja_tool_call` later parses the same text back.
  return spaced_json(out);
}

// Each tool content item becomes JSON text: a text item becomes {"content": ...} with its text
// escaped, an image becomes {"image_content": placeholder}, a document becomes its escaped object,
// and a multipart item becomes "[a, b]" made from its parts.
RenderResult<std::string> tool_content_item_to_template(const Content& item,
                                                        const EscapedSpecialTokens& table) {
  switch (item.type) {
    case ContentType::Text: {
      // A missing field is reported as a validation error and does not become an empty value,
      // unlike the same case in non-tool messages.
      if (!item.text) return make_err(validation("text content type must have text field"));
      Value out = Value::object();
      out["content"] = escape_special_tokens(*item.text, table);
      return spaced_json(out);
    }
    case ContentType::Thinking:
      return make_err(validation("thinking content type cannot be used in tool messages"));
    case ContentType::Image: {
      if (!item.image) return make_err(validation("image content type must have image field"));
      Value out = Value::object();
      out["image_content"] = item.image->template_placeholder;
      return spaced_json(out);
    }
    case ContentType::Document:
      if (!item.document) {
        return make_err(validation("document content type must have document field"));
      }
      return spaced_json(escape_document(*item.document, table));
    case ContentType::Multipart: {
      if (!item.multipart) {
        return make_err(validation("multipart content type must have multipart field"));
      }
      std::string out = "[";
      bool first = true;
      for (const Content& part : *item.multipart) {
        if (part.type == ContentType::Document) {
          return make_err(validation("document content cannot be nested in multipart content"));
        }
        if (part.type == ContentType::Multipart) {
          return make_err(
              validation("multipart content cannot be nested in other multipart content"));
        }
        // Nested items are neither documents nor multipart, so this recursion is one level.
        auto text = tool_content_item_to_template(part, table);
        // The first failing part ends the whole item with that part's error.
        if (!text) return text;
        if (!first) out.append(", ");
        first = false;
        out.append(*text);
      }
      out.push_back(']');
      return out;
    }
    case ContentType::Unknown:
      break;
  }
  return make_err(validation("invalid content type"));
}

RenderResult<std::vector<Value>> messages_to_template(const std::vector<Message>& messages,
                                                      bool has_documents,
                                                      const EscapedSpecialTokens& table) {
  // Number 0 belongs to the documents when there are any: templates show them as a call.
  std::uint32_t counter = has_documents ? 1 : 0;
  // Maps each original call id to its number. Chatbot calls and tool messages share this map, so a
  // result is matched to the earlier call with the same id; an id first seen in a tool message
  // takes a fresh number.
  std::map<std::string, std::uint32_t, std::less<>> tool_call_numbers;
  // Maps an id to its result slot within the current TOOL message only; it is reset whenever a new
  // TOOL message is opened.
  std::map<std::string, std::size_t, std::less<>> tool_result_slots;
  std::vector<TemplateMessage> out;

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    if (message.role == Role::Tool) {
      if (!message.tool_call_id) {
        return make_err(validation("tool message[" + std::to_string(i) + "] missing tool_call_id"));
      }
      const std::string& id = *message.tool_call_id;
      auto [number_it, new_id] = tool_call_numbers.try_emplace(id, counter);
      if (new_id) ++counter;
      // Consecutive tool messages merge into one TOOL template message. A chatbot turn with calls
      // "a" and "b" (numbers 1, 2) followed by tool messages for "b" and then "a" gives one TOOL
      // message with results for 2, then 1.
      if (out.empty() || out.back().role != "TOOL") {
        out.push_back(TemplateMessage{"TOOL", {}, {}, {}});
        tool_result_slots.clear();
      }
      TemplateMessage& tool_message = out.back();
      auto [slot_it, new_slot] =
          tool_result_slots.try_emplace(id, tool_message.tool_results.size());
      // Repeated tool messages for the same id in one run add their documents to the same result.
      if (new_slot) tool_message.tool_results.push_back({number_it->second, {}});
      TemplateToolResult& result = tool_message.tool_results[slot_it->second];
      for (const Content& item : message.content) {
        auto text = tool_content_item_to_template(item, table);
        if (!text) return make_err(std::move(text).error());
        // Each content item becomes one document text, in order, and the first failing item ends
        // the whole conversion.
        result.documents.push_back(std::move(text).value());
      }
      continue;
    }

    TemplateMessage converted{std::string(role_text(message.role)), {}, {}, {}};
    const bool single_item = message.content.size() == 1;
    for (std::size_t k = 0; k < message.content.size(); ++k) {
      const Content& item = message.content[k];
      // With one item every citation is its own; otherwise reasoning citations belong to the
      // first item and answer citations to the second.
      std::vector<const FilterCitation*> cited;
      // With several items, only the first two can carry citations; items from the third on get
      // none.
      if (single_item || k < 2) {
        for (const FilterCitation& c : message.citations) {
          if (single_item || c.is_thinking == (k == 0)) cited.push_back(&c);
        }
      }
      // Escaping happens before markers are added, so marker positions count characters of the
      // escaped text.
      auto marked = [&](const std::optional<std::string>& text) {
        return build_text_with_citation(escape_special_tokens(text.value_or(""), table),
                                        citation_markers(cited));
      };
      switch (item.type) {
        case ContentType::Text:
          converted.content.push_back(
              {"text", message.role == Role::System ? item.text.value_or("") : marked(item.text)});
          break;
        case ContentType::Thinking:
          converted.content.push_back({"thinking", marked(item.thinking)});
          break;
        case ContentType::Image:
          converted.content.push_back(
              {"image", item.image ? item.image->template_placeholder : std::string()});
          break;
        case ContentType::Document:
          return make_err(validation("content type object is not supported for non-tool messages"));
        case ContentType::Multipart:
          return make_err(
              validation("content type multipart is not supported for non-tool messages"));
        case ContentType::Unknown:
          // Items of unknown type add nothing to the message.
          break;
      }
    }
    // This check runs after the content is converted, so content errors are reported before this
    // one.
    if (!message.tool_calls.empty() && message.role != Role::Chatbot) {
      return make_err(validation("tool calls are only supported for chatbot/assistant messages"));
    }
    for (const ToolCall& call : message.tool_calls) {
      if (call.id.empty()) {
        return make_err(validation("message[" + std::to_string(i) + "] has tool call with empty id"));
      }
      // `try_emplace` both registers the id and detects one already seen, whether it came from an
      // earlier call or from a tool message.
      if (!tool_call_numbers.try_emplace(call.id, counter).second) {
        return make_err(validation("message[" + std::to_string(i) +
                                   "] has duplicate tool call id: " + call.id));
      }
      // The template call id is the call's number as text, so the call and its later results carry
      // the same number.
      auto text = ToolCallTemplate{std::to_string(counter), call.name, {call.parameters}}.to_text();
      if (!text) return make_err(std::move(text).error());
      converted.tool_calls.push_back(std::move(text).value());
      ++counter;
    }
    out.push_back(std::move(converted));
  }

  std::vector<Value> values;
  values.reserve(out.size());
  // Messages are converted to JSON only after the whole conversation has passed, so an error
  // leaves no partial list.
  for (const TemplateMessage& m : out) values.push_back(m.to_json());
  return values;
}

RenderResult<std::vector<Value>> tools_to_template(const std::vector<Tool>& tools) {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const Tool& tool : tools) {
    Value definition = Value::object();
    // The name and description become JSON string bodies, escaped for insertion between quotes,
    // and the schema becomes spaced JSON text.
    definition["description"] = json_escape_string(tool.description);
    definition["json_schema"] = spaced_json(tool.parameters);
    Value entry = Value::object();
    entry["name"] = json_escape_string(tool.name);
    entry["definition"] = std::move(definition);
    out.push_back(std::move(entry));
  }
  return out;
}

RenderResult<Value> document_to_template_text(const Value& document,
                                              const EscapedSpecialTokens& table) {
  // The document becomes one JSON string value that holds its escaped, spaced text.
  return Value(spaced_json(escape_document(document, table)));
}

// ---- Jinja variables ----

std::size_t new_jinja_tool_message(std::int64_t id, std::size_t position,
                                   std::vector<JinjaToolMessage>& tool_messages) {
  // A message holds one call's results: role "tool", the numeric id, and a content array that
  // `to_jinja_message` fills with documents.
  Value message = Value::object();
  message["role"] = "tool";
  message["tool_call_id"] = id;
  message["content"] = Value::array();
  tool_messages.push_back({position, std::move(message)});
  // Returns the index of the new message, which stays valid as more are appended; a pointer or
  // reference would not.
  return tool_messages.size() - 1;
}

namespace {

// The Jinja tool call written for one tool-call text.
RenderResult<Value> to_jinja_tool_call(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return make_err(TarvikError::json_serialization(std::move(parsed).error()));
  const Value& call = *parsed;
  if (!call.is_object()) {
    return make_err(TarvikError::json_serialization(not_an_object_message(call)));
  }
  // Missing keys become null; the name is kept only if it is a string.
  auto field = [&](const char* key) {
    auto it = call.find(key);
    return it == call.end() ? Value(nullptr) : *it;
  };
  const Value name = field("tool_name");
  Value function = Value::object();
  // The name is escaped again as a JSON string body, while the arguments stay a parsed value.
  function["name"] = json_escape_string(name.is_string() ? name.get_ref<const std::string&>() : "");
  function["arguments"] = field("parameters");
  Value out = Value::object();
  out["id"] = field("tool_call_id");
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// Only ASCII capitals lower-case to the letters of "tool", so ASCII folding decides this
// exactly as full Unicode lower-casing would.
bool is_tool_role(std::string_view role) {
  // "Tool", "TOOL" and "tool" match; any other length fails at once.
  if (role.size() != 4) return false;
  constexpr std::string_view TOOL = "tool";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = role[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != TOOL[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> signed_id(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned ids above the largest int64 are refused; floats, strings and other types also give
    // no id.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

RenderResult<Value> to_jinja_message(const Value& message, std::size_t position,
                                     std::vector<JinjaToolMessage>& tool_messages) {
  // Values that are not objects go through unchanged, and the converted copy leaves the caller's
  // message untouched.
  if (!message.is_object()) return message;
  Value out = message;

  std::string role;
  if (auto it = out.find("role"); it != out.end() && it->is_string()) {
    role = it->get<std::string>();
  }

  bool has_tool_calls = false;
  // Any non-empty call array counts, even if its entries are skipped below. Empty strings and
  // non-strings are left in place, and each other string is replaced by its parsed call.
  if (auto it = out.find("tool_calls"); it != out.end() && it->is_array()) {
    has_tool_calls = !it->empty();
    for (Value& call : *it) {
      if (!call.is_string() || call.get_ref<const std::string&>().empty()) continue;
      auto converted = to_jinja_tool_call(call.get_ref<const std::string&>());
      if (!converted) return converted;
      call = std::move(converted).value();
    }
  }

  if (!is_tool_role(role)) {
    if (auto it = out.find("content"); it != out.end() && it->is_array()) {
      for (std::size_t k = 0; k < it->size(); ++k) {
        Value& item = (*it)[k];
        if (!item.is_object()) continue;
        auto type_it = item.find("type");
        if (type_it == item.end()) continue;
        std::string key = type_it->is_string() ? type_it->get<std::string>() : std::string();
        // When a message has tool calls, its first item, if typed "text", is relabelled
        // "thinking", because reasoning comes before the calls.
        if (key == "text" && k == 0 && has_tool_calls) {
          *type_it = "thinking";
          key = "thinking";
        }
        auto data_it = item.find("data");
        Value data = data_it == item.end() ? Value(nullptr) : *data_it;
        // Each item also gets its data under a key named by its type (for example "text": data),
        // and a non-string type gives the key "". A missing data field gives null.
        item[key] = std::move(data);
      }
    }
  }

  if (auto it = out.find("tool_results"); it != out.end() && it->is_array() && !it->empty()) {
    // Results with the same id within this message share one Jinja tool message; new ones are
    // appended in order of first appearance.
    std::map<std::int64_t, std::size_t> ids;
    for (const Value& result : *it) {
      std::optional<std::int64_t> id;
      if (result.is_object()) {
        if (auto id_it = result.find("tool_call_id"); id_it != result.end()) id = signed_id(*id_it);
      }
      if (!id) {
        return make_err(validation("Invalid tool call id in results during jinja conversion"));
      }
      auto docs_it = result.find("documents");
      if (docs_it == result.end() || !docs_it->is_array()) {
        return make_err(validation("Invalid tool result documents during jinja conversion"));
      }
      auto [slot, is_new] = ids.try_emplace(*id, 0);
      // Each new tool message records this message's position, which `get_jinja_vars` uses to put
      // the tool messages in its place.
      if (is_new) slot->second = new_jinja_tool_message(*id, position, tool_messages);
      for (const Value& document : *docs_it) {
        if (!document.is_string()) {
          return make_err(validation("Invalid tool document format during jinja conversion"));
        }
        // Each document is JSON text from `tool_content_item_to_template`; it is parsed back and
        // wrapped as {"type": "document", "document": {"data": ...}}.
        auto parsed = json::parse_json(document.get_ref<const std::string&>());
        if (!parsed) return make_err(TarvikError::json_serialization(std::move(parsed).error()));
        Value data = Value::object();
        data["data"] = std::move(parsed).value();
        Value entry = Value::object();
        entry["type"] = "document";
        entry["document"] = std::move(data);
        tool_messages[slot->second].message["content"].push_back(std::move(entry));
      }
    }
  }
  return out;
}

RenderResult<JinjaVars> get_jinja_vars(const std::vector<Value>& messages,
                                       const std::vector<Tool>& tools,
                                       const std::vector<Value>& documents,
                                       const EscapedSpecialTokens& table) {
  std::vector<JinjaToolMessage> tool_messages;
  std::vector<Value> converted;
  converted.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Positions are appended in message order, so the tool messages list is sorted by position,
    // which the merge below relies on.
    auto m = to_jinja_message(messages[i], i, tool_messages);
    if (!m) return make_err(std::move(m).error());
    converted.push_back(std::move(m).value());
  }

  JinjaVars vars;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < converted.size(); ++i) {
    // A message that produced tool messages is replaced by them. A tool message with results for
    // ids 1 and 2 at position 2 becomes two Jinja tool messages there, while a message with no
    // results stays as it is.
    if (cursor < tool_messages.size() && tool_messages[cursor].message_position == i) {
      while (cursor < tool_messages.size() && tool_messages[cursor].message_position == i) {
        vars.messages.push_back(std::move(tool_messages[cursor].message));
        ++cursor;
      }
    } else {
      vars.messages.push_back(std::move(converted[i]));
    }
  }

  for (const Tool& tool : tools) {
    Value function = Value::object();
    function["name"] = json_escape_string(tool.name);
    function["description"] = json_escape_string(tool.description);
    // Unlike `tools_to_template`, parameters stay a JSON value and are not turned into text.
    function["parameters"] = tool.parameters;
    Value entry = Value::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    vars.tools.push_back(std::move(entry));
  }

  // Documents are escaped here but kept as values; the template serialises them.
  for (const Value& document : documents) vars.documents.push_back(escape_document(document, table));
  return vars;
}

void set_context_key(Value& context, const char* key, Value value) {
  // Overwrites any value already under the key.
  context[key] = std::move(value);
}

void add_jinja_substitutions_common(Value& context, bool json_mode,
                                    const std::optional<std::string>& json_schema,
                                    std::optional<ReasoningType> reasoning_type) {
  set_context_key(context, "add_generation_prompt", true);
  set_context_key(context, "bos_token", "<BOS_TOKEN>");
  set_context_key(context, "regen_tool_call_ids", false);
  set_context_key(context, "convert_first_system_msg", false);
  auto tools = context.find("available_tools");
  // The template's "tools" variable copies "available_tools", or is null when that is absent.
  set_context_key(context, "tools", tools == context.end() ? Value(nullptr) : Value(*tools));
  // "reasoning" is set only when a reasoning type is given; Unknown and Disabled both give false.
  if (reasoning_type) {
    set_context_key(context, "reasoning", *reasoning_type == ReasoningType::Enabled);
  }
  if (json_mode || json_schema) {
    Value format = Value::object();
    format["type"] = "json_object";
    // The schema goes in as a string, not as a parsed object.
    if (json_schema) format["schema"] = *json_schema;
    set_context_key(context, "response_format", std::move(format));
  }
}

void add_jinja_substitutions_qnr3(Value& context, const RenderQnr3Options& options) {
  auto preamble = context.find("preamble");
  set_context_key(context, "developer_preamble",
                  preamble == context.end() ? Value(nullptr) : Value(*preamble));
  // Citations are enabled for any quality other than Off, Unknown included; with Off the key is
  // not written here.
  if (options.citation_quality != CitationQuality::Off) {
    set_context_key(context, "enable_citations", true);
  }
}

void add_jinja_substitutions_qnr4(Value& context, const RenderQnr4Options& options) {
  auto instruction = context.find("developer_instruction");
  set_context_key(context, "developer_preamble",
                  instruction == context.end() ? Value(nullptr) : Value(*instruction));
  // Here the key is always written: true only when grounding is Enabled.
  set_context_key(context, "enable_citations", options.grounding == Grounding::Enabled);
}

Result<jinja::Environment, jinja::Error> get_jinja_env(std::string name, std::string_view source) {
  jinja::Settings settings;
  // In Jinja, `trim_blocks` drops the first newline after a block tag and `lstrip_blocks` strips
  // leading whitespace before one on its line.
  settings.trim_blocks = true;
  settings.lstrip_blocks = true;
  jinja::Environment env(settings);
  // This filter replaces the built-in "tojson", so template output uses the same spaced separators
  // as the rest of the prompt; filter arguments and keyword arguments are ignored.
  env.add_filter("tojson",
                 [](const jinja::Value& value, const std::vector<jinja::Value>&,
                    const jinja::KwArgs&) -> Result<jinja::Value, std::string> {
                   auto j = jinja::to_json(value);
                   if (!j) return make_err("cannot serialize to JSON: " + std::move(j).error());
                   return jinja::Value::owned_str(spaced_json(*j));
                 });
  // Template syntax errors surface here, before any rendering.
  auto added = env.add_template(std::move(name), source);
  if (!added) return make_err(std::move(added).error());
  return env;
}

}  // namespace tarvik::templating
