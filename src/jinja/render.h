// Evaluates a compiled template against a JSON context.
#pragma once

#include <string>

#include "jinja/ast.h"
#include "jinja/environment.h"

namespace tarvik::jinja {

Result<std::string, Error> render_template(const Environment& env, const Template& tmpl,
                                           const Json& context);

}  // namespace tarvik::jinja
