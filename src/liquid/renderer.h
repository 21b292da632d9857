// Rendering a parsed Document with a JSON context.
#pragma once

#include <string>

#include "tarvik/liquid/ast.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/result.h"

namespace tarvik::liquid {

// Deepest nesting of arrays and objects that printing or comparing a value walks into.
inline constexpr std::size_t MAX_VALUE_DEPTH = 256;

// Renders into `out`. `context` is an object or null.
Result<void, Error> render_document(const Document& doc, const json::Value& context,
                                    const RenderLimits& limits, text::PieceWriter& out);

}  // namespace tarvik::liquid
