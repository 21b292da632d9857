// Reading JSON text into a JSON value, with errors as values and a bound on nesting.
#pragma once

#include <string>
#include <string_view>

#include "tarvik/json/value_fwd.h"
#include "tarvik/text/result.h"

namespace tarvik::json {

// Parses `text` as exactly one JSON value; whitespace may surround it, anything else after
// it is an error. Objects keep their key order (a repeated key keeps its first position and
// takes the later value). Containers nested deeper than MAX_DEPTH are refused. The error is
// the reader's description, naming the line and column where it applies.
Result<OwnedValue, std::string> parse_json(std::string_view text);

}  // namespace tarvik::json
