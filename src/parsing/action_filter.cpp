// The tool-call parser: turns the text of ToolAction blocks into tool-call deltas.
#include "parsing/filter.h"

namespace tarvik::parsing {

// Not parsed yet: tool-call text is neither emitted nor consumed, so it stays in the
// buffer until the next special token drops it.
HandlerResult FilterImpl::parse_actions(std::string_view /*text*/) { return {}; }

}  // namespace tarvik::parsing
