// The Jinja environment prompts are rendered in: trim_blocks and lstrip_blocks on, and the
// `tojson` filter that writes the prompt's spaced JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarvik/jinja/environment.h"
#include "tarvik/jinja/value.h"
#include "tarvik/text/result.h"

namespace tarvik::templating {

// The `tojson` filter: the value's spaced JSON text, or an error for a value that has no JSON
// form or for any argument besides the piped value. Tests that render the built-in templates
// register this same filter.
Result<jinja::Value, std::string> tojson_filter(const jinja::Value& value,
                                                const std::vector<jinja::Value>& args,
                                                const jinja::KwArgs& kwargs, text::Budget& budget);

// An environment with the settings and filter above and `source` compiled under `name`.
Result<jinja::Environment, jinja::Error> get_jinja_env(std::string name, std::string_view source);

}  // namespace tarvik::templating
