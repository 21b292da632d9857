// The environment prompts are rendered with, rebuilt from the Jinja engine alone for its tests
// and benchmark: trim_blocks and lstrip_blocks on, and a `tojson` filter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarvik/jinja/environment.h"
#include "tarvik/json/writer.h"

namespace tarvik::jinja::prompt_env {

// The prompt layer's filter: the library's JSON writer in the prompt style (a space after
// each "," and ":" outside strings), refusing arguments. The prompt layer sits above the
// engine, so its filter is rebuilt here from the same writer.
inline Result<Value, std::string> tojson(const Value& v, const std::vector<Value>& args, const KwArgs& kwargs,
                                         text::Budget& budget) {
  if (!args.empty() || !kwargs.empty()) return make_err(std::string("the filter 'tojson' takes no arguments"));
  return json_text(v, json::Separators::Spaced, budget);
}

inline Environment make_env(Limits limits = {}) {
  Settings s;
  s.trim_blocks = true;
  s.lstrip_blocks = true;
  s.limits = limits;
  Environment env(s);
  env.add_filter("tojson", tojson);
  return env;
}

}  // namespace tarvik::jinja::prompt_env
