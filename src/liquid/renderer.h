// Rendering a parsed Document with a JSON context.
#pragma once

#include <string>

#include "liquid/ast.h"
#include "liquid/liquid.h"

namespace tarvik::liquid {

// Deepest nesting of arrays and objects that printing or comparing a value walks into.
inline constexpr std::size_t MAX_VALUE_DEPTH = 256;

// Renders into `out`; on failure returns false and sets `error`. `context` is an object.
bool render_document(const Document& doc, const json::Value& context,
                     const RenderLimits& limits, std::string& out, Error& error);

}  // namespace tarvik::liquid
