// Parsing template source into a Document.
#pragma once

#include <string_view>

#include "tarvik/liquid/ast.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/text/result.h"

namespace tarvik::liquid {

// Fills `doc.body` and `doc.names` from `doc.source` (already set).
Result<void, Error> parse_document(Document& doc);

}  // namespace tarvik::liquid
