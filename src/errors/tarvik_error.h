// TarvikError: the error a rendering call returns, one of four kinds with the detail text
// of whatever failed (the JSON reader or writer, an engine, or a validation check).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarvik::errors {

struct TarvikError {
  enum class Kind : std::uint8_t {
    JsonSerialization,      // JSON text that did not read or write
    LiquidTemplateParsing,  // the Liquid engine: parse or render
    JinjaTemplateParsing,   // the Jinja engine: compile, look-up, render, `tojson`
    TemplateValidation,     // a conversation or template choice refused by rendering
  };

  Kind kind = Kind::TemplateValidation;
  std::string detail;  // the failing component's own description, or the validation message

  static TarvikError json_serialization(std::string detail) {
    return {Kind::JsonSerialization, std::move(detail)};
  }
  static TarvikError liquid_template_parsing(std::string detail) {
    return {Kind::LiquidTemplateParsing, std::move(detail)};
  }
  static TarvikError jinja_template_parsing(std::string detail) {
    return {Kind::JinjaTemplateParsing, std::move(detail)};
  }
  static TarvikError template_validation(std::string detail) {
    return {Kind::TemplateValidation, std::move(detail)};
  }

  // "JSON serialization error: {}", "Template parsing error: {}" (both engines) or
  // "Template validation error: {}", with the detail in the placeholder.
  std::string to_string() const;

  bool operator==(const TarvikError&) const = default;
};

}  // namespace tarvik::errors
