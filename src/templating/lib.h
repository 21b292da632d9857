// The render options of the two prompt formats (their defaults and how they are read from a
// JSON value: every key optional, undeclared keys refused, failures with their field path)
// and the two rendering entry points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/errors/tarvik_error.h"
#include "tarvik/json/reader.h"
#include "tarvik/json/value.h"
#include "tarvik/templating/builtin_templates.h"
#include "tarvik/templating/escaping.h"
#include "tarvik/templating/types.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/result.h"

namespace tarvik::templating {

// Default-constructed options hold the defaults of every key. The two template fields are
// views: of the built-in texts by default, of strings inside the JSON value they were read
// from, or of a host's strings; whatever they view must outlive the options. (`template_`
// carries a trailing underscore because `template` is a C++ keyword.) Their JSON values are
// OwnedValues: options free without allocating, however their holder lets them go.
struct RenderQnr3Options {
  std::vector<Message> messages;
  std::optional<std::string> template_id;
  std::string_view template_ = default_builtin_template("qnr3", Engine::Liquid);
  std::string_view template_jinja = default_builtin_template("qnr3", Engine::Jinja);
  bool use_jinja = false;
  std::optional<std::string> dev_instruction;
  std::vector<json::OwnedValue> documents;  // objects
  std::vector<Tool> available_tools;
  std::optional<SafetyMode> safety_mode;
  std::optional<CitationQuality> citation_quality = CitationQuality::On;
  std::optional<ReasoningType> reasoning_type;
  bool skip_preamble = false;
  std::optional<std::string> response_prefix;
  std::optional<std::string> json_schema;
  bool json_mode = false;
  json::OwnedValue additional_template_fields = json::Value::object();
  EscapedSpecialTokens escaped_special_tokens;

  // Reads the options from an object (by key) or an array (by position). `v` must outlive
  // the result, whose template views may point into it.
  static json::ReadResult<RenderQnr3Options> from_json(const json::Value& v);
  static json::ReadResult<RenderQnr3Options> from_json(const json::Value&& v) = delete;
  // The same for a caller that hands `v` over: its texts, documents and fields are moved into
  // the options instead of copied. `v` keeps the rest, and must outlive the result too.
  static json::ReadResult<RenderQnr3Options> take_from_json(json::Value& v);

  bool operator==(const RenderQnr3Options&) const = default;
};

struct RenderQnr4Options {
  std::vector<Message> messages;
  std::optional<std::string> template_id;
  std::string_view template_ = default_builtin_template("qnr4", Engine::Liquid);
  std::string_view template_jinja = default_builtin_template("qnr4", Engine::Jinja);
  bool use_jinja = false;
  std::optional<std::string> dev_instruction;
  std::optional<std::string> platform_instruction;
  std::vector<json::OwnedValue> documents;  // objects
  std::vector<Tool> available_tools;
  std::optional<Grounding> grounding = Grounding::Enabled;
  std::optional<ReasoningType> reasoning_type;
  std::optional<std::string> response_prefix;
  std::optional<std::string> json_schema;
  bool json_mode = false;
  json::OwnedValue additional_template_fields = json::Value::object();
  EscapedSpecialTokens escaped_special_tokens;

  // As RenderQnr3Options::from_json and take_from_json.
  static json::ReadResult<RenderQnr4Options> from_json(const json::Value& v);
  static json::ReadResult<RenderQnr4Options> from_json(const json::Value&& v) = delete;
  static json::ReadResult<RenderQnr4Options> take_from_json(json::Value& v);

  bool operator==(const RenderQnr4Options&) const = default;
};

// Render the prompt: convert the conversation, build the template context and render the
// chosen template with the Liquid engine, or the Jinja2 engine when `use_jinja` is set (where
// `template_id`, when given, names a built-in Jinja template of the format, and an unknown id
// is the validation error "unknown template id: {}"). The options are only read; nothing is
// kept between calls.
Result<std::string, errors::TarvikError> render_qnr3(const RenderQnr3Options& options);
Result<std::string, errors::TarvikError> render_qnr4(const RenderQnr4Options& options);

// The same calls for a caller that hands its options over: their texts, documents and fields
// move into the template variables instead of being copied, so that a large conversation is
// not held twice while it renders. The options are left valid but unspecified. The prompt
// comes in pieces, so that it is never one string grown by doubling, and the caller can copy
// it into its own form while releasing it.
Result<text::TextPieces, errors::TarvikError> render_qnr3_consuming(RenderQnr3Options&& options);
Result<text::TextPieces, errors::TarvikError> render_qnr4_consuming(RenderQnr4Options&& options);

// The variables that the two calls above hand to the template: the caller's
// `additional_template_fields` with the computed keys set in place or appended, the Jinja-only
// keys included when `use_jinja` is set. Fails as the calls do, before any template is chosen.
Result<json::OwnedValue, errors::TarvikError> template_context_qnr3(const RenderQnr3Options& options);
Result<json::OwnedValue, errors::TarvikError> template_context_qnr4(const RenderQnr4Options& options);

}  // namespace tarvik::templating
