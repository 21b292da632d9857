// Evaluates a compiled template against a JSON context.
#pragma once

#include <string>

#include "tarvik/jinja/ast.h"
#include "tarvik/jinja/environment.h"
#include "tarvik/text/pieces.h"

namespace tarvik::jinja {

// The kind of a constant expression's value (no names, calls or program filters), as Jinja2's
// compiler would fold it; false when the expression is not constant or fails.
bool const_kind(const Environment& env, const Expr& e, Kind& kind);

Result<text::TextPieces, Error> render_template(const Environment& env, const Template& tmpl,
                                                const Json& context);

}  // namespace tarvik::jinja
