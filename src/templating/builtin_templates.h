// The registry of built-in templates, generated at build time from templates/: each one's id,
// prompt format, engine and source text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik::templating {

enum class Engine : std::uint8_t { Liquid, Jinja };

struct BuiltinTemplate {
  std::string_view file;    // "qnr3-v1.jinja": the file under templates/
  std::string_view id;      // "qnr3-v1": the file name without its extension
  std::string_view format;  // "qnr3": the id up to its first "-"
  Engine engine;            // by the file's extension
  std::string_view source;
};

// Every built-in template; for each format and engine the first listed is the default.
std::span<const BuiltinTemplate> builtin_templates();

// The template with this id, format and engine, or null.
const BuiltinTemplate* find_builtin_template(std::string_view format, Engine engine,
                                             std::string_view id);

// The source of the default template of a format and engine (empty when there is none).
std::string_view default_builtin_template(std::string_view format, Engine engine);

}  // namespace tarvik::templating
