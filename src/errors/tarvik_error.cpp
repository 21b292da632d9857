// Texts of the rendering error.
#include "tarvik/errors/tarvik_error.h"

#include <string_view>

namespace tarvik::errors {

// Liquid and Jinja share one prefix, so the text alone does not show which engine failed; only the
// kind does. The reserve lets the prefix and the detail fit in one allocation.
std::string TarvikError::to_string() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::JsonSerialization:
      prefix = "JSON serialization error: ";
      break;
    case Kind::LiquidTemplateParsing:
    case Kind::JinjaTemplateParsing:
      prefix = "Template parsing error: ";
      break;
    case Kind::TemplateValidation:
      prefix = "Template validation error: ";
      break;
  }
  std::string out;
  out.reserve(prefix.size() + detail.size());
  out.append(prefix).append(detail);
  return out;
}

}  // namespace tarvik::errors
