// Checking, numbering and escaping the conversation once, whichever engine renders it.
#include "tarvik/templating/conversation.h"

#include <map>
#include <utility>

#include "tarvik/json/parse.h"
#include "tarvik/templating/citations.h"

namespace tarvik::templating {

using errors::TarvikError;
using json::Value;

namespace {

// Most checks in this file fail through this helper, so callers get a template-validation error
// for any message shape the templates cannot show.
TarvikError validation(std::string message) {
  return TarvikError::template_validation(std::move(message));
}

// Names a message by its index in the caller's list for error texts, e.g. index 3 gives
// "message[3]".
std::string at_message(std::size_t i) { return "message[" + std::to_string(i) + "]"; }

}  // namespace

// Maps each role to the upper-case name the templates compare against.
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
  // Reached only by a Role value outside the listed enumerators, which a cast can produce; it
  // keeps every path returning a name.
  return "UNKNOWN";
}

namespace {

// The value one content item of a tool message shows: {"content": text}, {"image_content":
// placeholder}, the escaped document, or a multipart item's parts in an array.
template <bool MOVE>
RenderResult<json::OwnedValue> tool_content_value(std::conditional_t<MOVE, Content&, const Content&> item,
                                       const EscapedSpecialTokens& table) {
  // Each content type either yields a JSON value or fails. Thinking is refused in tool results,
  // and Unknown leaves the switch for the final "invalid content type" error.
  switch (item.type) {
    case ContentType::Text: {
      if (!item.text) return make_err(validation("text content type must have text field"));
      // Escaping can fail when the replacements would push the text past its size limit; that
      // error is passed up unchanged.
      TARVIK_ASSIGN_OR_RETURN(std::string text, escape_special_tokens(take<MOVE>(*item.text), table));
      json::OwnedValue out = Value::object();
      out["content"] = std::move(text);
      return out;
    }
    case ContentType::Thinking:
      return make_err(validation("thinking content type cannot be used in tool messages"));
    case ContentType::Image: {
      if (!item.image) return make_err(validation("image content type must have image field"));
      json::OwnedValue out = Value::object();
      // The placeholder is written as it stands, with no special-token escaping, and is copied
      // even when MOVE is set.
      out["image_content"] = item.image->template_placeholder;
      return out;
    }
    case ContentType::Document:
      if (!item.document) {
        return make_err(validation("document content type must have document field"));
      }
      // Keys and strings of the document are escaped; with MOVE and an empty table the document is
      // handed back as it is.
      return escape_value_special_tokens(take<MOVE>(*item.document), table);
    case ContentType::Multipart: {
      if (!item.multipart) {
        return make_err(validation("multipart content type must have multipart field"));
      }
      json::OwnedValue out = Value::array();
      // Parts keep their order in the array. A Thinking or Unknown part fails inside the recursive
      // call, just as it would at the top level.
      for (auto& part : *item.multipart) {
        if (part.type == ContentType::Document) {
          return make_err(validation("document content cannot be nested in multipart content"));
        }
        if (part.type == ContentType::Multipart) {
          return make_err(
              validation("multipart content cannot be nested in other multipart content"));
        }
        // Nested items are neither documents nor multipart, so this recursion is one level.
        TARVIK_ASSIGN_OR_RETURN(json::OwnedValue value, tool_content_value<MOVE>(part, table));
        out.push_back(std::move(value));
      }
      return out;
    }
    case ContentType::Unknown:
      break;
  }
  return make_err(validation("invalid content type"));
}

}  // namespace

// Numbers calls and results in one sequence. With documents present, a chatbot message calling "a"
// and "b" gets 1 and 2; the tool messages that follow for "a", "b" and "a" again form one Tool
// group with results numbered 1 (documents of both "a" messages) and 2.
template <bool MOVE>
RenderResult<std::vector<PromptMessage>> prepare_messages(MessagesRef<MOVE> messages,
                                                          bool has_documents,
                                                          const EscapedSpecialTokens& table) {
  // Number 0 belongs to the documents when there are any: templates show them as a call.
  std::uint32_t counter = has_documents ? 1 : 0;
  // Keys view the id strings inside `messages`. Only texts and documents are moved out, so these
  // views stay valid for the whole loop.
  std::map<std::string_view, std::uint32_t, std::less<>> tool_call_numbers;
  // Maps a call id to its index in the current group's tool_results. It is cleared whenever a new
  // group starts.
  std::map<std::string_view, std::size_t, std::less<>> tool_result_slots;
  std::vector<PromptMessage> out;
  out.reserve(messages.size());

  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto& message = messages[i];
    if (message.role == Role::Tool) {
      if (!message.tool_call_id) {
        return make_err(validation("tool " + at_message(i) + " missing tool_call_id"));
      }
      const std::string& id = *message.tool_call_id;
      // An id seen before, from a call or an earlier tool message, keeps its number. An id seen
      // for the first time takes the next number, so a result with no matching call still gets
      // one.
      auto [number_it, new_id] = tool_call_numbers.try_emplace(id, counter);
      if (new_id) ++counter;
      // Only a run of consecutive tool messages shares a group; any other message in between
      // starts a fresh group.
      if (out.empty() || out.back().role != Role::Tool) {
        out.push_back(PromptMessage{Role::Tool, {}, {}, {}});
        tool_result_slots.clear();
      }
      PromptMessage& group = out.back();
      // A second message for the same id within the group adds its documents to the existing
      // result instead of making a new one.
      auto [slot_it, new_slot] = tool_result_slots.try_emplace(id, group.tool_results.size());
      if (new_slot) group.tool_results.push_back({number_it->second, {}});
      PromptToolResult& result = group.tool_results[slot_it->second];
      result.documents.reserve(result.documents.size() + message.content.size());
      for (auto& item : message.content) {
        TARVIK_ASSIGN_OR_RETURN(json::OwnedValue value, tool_content_value<MOVE>(item, table));
        result.documents.push_back(std::move(value));
      }
      continue;
    }

    PromptMessage converted{message.role, {}, {}, {}};
    converted.content.reserve(message.content.size());
    // Decides which citations each item gets. For content [thinking, text, text], citations with
    // is_thinking go to item 0, the rest to item 1, and item 2 gets none.
    const bool single_item = message.content.size() == 1;
    for (std::size_t k = 0; k < message.content.size(); ++k) {
      auto& item = message.content[k];
      // With one item every citation is its own; otherwise reasoning citations belong to the
      // first item and answer citations to the second.
      auto marked = [&](auto& text) -> RenderResult<std::string> {
        // An absent text is escaped as an empty one: an empty token still writes its value.
        std::string escaped;
        if (text) {
          TARVIK_ASSIGN_OR_RETURN(escaped, escape_special_tokens(take<MOVE>(*text), table));
        } else {
          TARVIK_ASSIGN_OR_RETURN(escaped, escape_special_tokens(std::string_view(), table));
        }
        // Without citations, or for the third item onward of a multi-item message, the escaped
        // text is returned without markers.
        if (message.citations.empty() || (!single_item && k >= 2)) return escaped;
        std::vector<const FilterCitation*> cited;
        for (const FilterCitation& c : message.citations) {
          if (single_item || c.is_thinking == (k == 0)) cited.push_back(&c);
        }
        // Markers are written into the text after it is escaped, so the "<co>" marks themselves
        // are never passed through the token table.
        return build_text_with_citation(escaped, citation_markers(cited));
      };
      switch (item.type) {
        case ContentType::Text: {
          // System texts are passed through as given: no special-token escaping and no citation
          // markers.
          if (message.role == Role::System) {
            converted.content.push_back(
                {ContentType::Text, item.text ? std::string(take<MOVE>(*item.text)) : std::string()});
            break;
          }
          TARVIK_ASSIGN_OR_RETURN(std::string data, marked(item.text));
          converted.content.push_back({ContentType::Text, std::move(data)});
          break;
        }
        case ContentType::Thinking: {
          TARVIK_ASSIGN_OR_RETURN(std::string data, marked(item.thinking));
          converted.content.push_back({ContentType::Thinking, std::move(data)});
          break;
        }
        case ContentType::Image:
          // An image with no image field gives an empty placeholder here instead of failing as it
          // does in tool messages.
          converted.content.push_back(
              {ContentType::Image, item.image ? item.image->template_placeholder : std::string()});
          break;
        case ContentType::Document:
          return make_err(validation("content type object is not supported for non-tool messages"));
        case ContentType::Multipart:
          return make_err(
              validation("content type multipart is not supported for non-tool messages"));
        case ContentType::Unknown:
          break;
      }
    }
    // Checked after the content is converted, so a non-chatbot message with calls fails only once
    // its content has been processed.
    if (!message.tool_calls.empty() && message.role != Role::Chatbot) {
      return make_err(validation("tool calls are only supported for chatbot/assistant messages"));
    }
    converted.tool_calls.reserve(message.tool_calls.size());
    for (const ToolCall& call : message.tool_calls) {
      if (call.id.empty()) {
        return make_err(validation(at_message(i) + " has tool call with empty id"));
      }
      // try_emplace fails on any id already numbered. That includes an id first seen on an earlier
      // tool message, so a result placed before its call makes the call a duplicate.
      if (!tool_call_numbers.try_emplace(call.id, counter).second) {
        return make_err(validation(at_message(i) + " has duplicate tool call id: " + call.id));
      }
      // Parameters arrive as JSON text; a parse failure is reported as a JSON serialization error,
      // not a validation error.
      auto parameters = json::parse_json(call.parameters);
      if (!parameters) return make_err(TarvikError::json_serialization(std::move(parameters).error()));
      // The call takes the counter's current value; it is incremented only after the call is
      // stored, so numbers run without gaps.
      converted.tool_calls.push_back({counter, call.name, std::move(parameters).value()});
      ++counter;
    }
    out.push_back(std::move(converted));
  }
  return out;
}

// The template is defined only in this file, so both variants are instantiated here for the
// header's declaration and inline wrapper to link against.
template RenderResult<std::vector<PromptMessage>> prepare_messages<false>(
    MessagesRef<false> messages, bool has_documents, const EscapedSpecialTokens& table);
template RenderResult<std::vector<PromptMessage>> prepare_messages<true>(
    MessagesRef<true> messages, bool has_documents, const EscapedSpecialTokens& table);

}  // namespace tarvik::templating
