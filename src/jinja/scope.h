// Static name resolution: which names each scope starts with as undefined.
#pragma once

#include "tarvik/jinja/ast.h"

namespace tarvik::jinja {

// Jinja2 resolves names per scope when it compiles: a name that a scope assigns before it reads
// it, and that no enclosing scope knows, starts out undefined in that scope rather than falling
// back to the context. This pass records those names on the template, loops, block assignments
// and macros, mirroring Jinja2's symbol tracking (including its merging of `if` branches).
void resolve_scopes(Template& tmpl);

}  // namespace tarvik::jinja
