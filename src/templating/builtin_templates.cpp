// Look-ups in the generated registry of built-in templates.
#include "tarvik/templating/builtin_templates.h"

namespace tarvik::templating {

// A linear scan of the registry; the first entry matching format, engine and id together is
// returned, so a later duplicate is not reached.
const BuiltinTemplate* find_builtin_template(std::string_view format, Engine engine,
                                             std::string_view id) {
  for (const BuiltinTemplate& t : builtin_templates()) {
    if (t.format == format && t.engine == engine && t.id == id) return &t;
  }
  return nullptr;
}

std::string_view default_builtin_template(std::string_view format, Engine engine) {
  // The first listed match is the default, so the scan stops there; an unknown pair yields the
  // empty view.
  for (const BuiltinTemplate& t : builtin_templates()) {
    if (t.format == format && t.engine == engine) return t.source;
  }
  return {};
}

}  // namespace tarvik::templating
