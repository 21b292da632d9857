// Parsing template source into a Document.
#pragma once

#include <string_view>

#include "liquid/ast.h"
#include "liquid/liquid.h"

namespace tarvik::liquid {

// Fills `doc.body` from `doc.source` (already set); on failure returns false and sets `error`.
bool parse_document(Document& doc, Error& error);

}  // namespace tarvik::liquid
