// The built-in template texts, compiled into the library from templates/ at build time.
#pragma once

#include <string_view>

namespace tarvik::templating::builtin {

// Liquid templates, the defaults of the render option `template`.
std::string_view qnr3_liquid();
std::string_view qnr4_liquid();

// Jinja2 templates by version; v1 of each format is the default of `template_jinja`.
std::string_view qnr3_v1_jinja();
std::string_view qnr3_v2_jinja();
std::string_view qnr3_v3_jinja();
std::string_view qnr4_v1_jinja();
std::string_view qnr4_v2_jinja();

}  // namespace tarvik::templating::builtin
