// Compiles template source into a syntax tree, resolving filter and test names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tarvik/jinja/ast.h"
#include "tarvik/jinja/environment.h"
#include "tarvik/jinja/error.h"

namespace tarvik::jinja {

Result<std::unique_ptr<Template>, Error> parse_template(const Environment& env, std::string name,
                                                        std::string_view source);

}  // namespace tarvik::jinja
