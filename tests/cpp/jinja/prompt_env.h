// The environment prompts are rendered with, rebuilt from the Jinja engine alone for its tests
// and benchmark: trim_blocks and lstrip_blocks on, and a `tojson` filter.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "jinja/environment.h"

namespace tarvik::jinja::prompt_env {

// Compact JSON with a space after each "," and ":" outside strings, as Python's json.dumps
// writes it (the prompt layer registers the same filter).
inline Result<Value, std::string> tojson(const Value& v, const std::vector<Value>&, const KwArgs&) {
  auto j = to_json(v);
  if (!j) return make_err(std::move(j).error());
  std::string compact = j->dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + compact.size() / 8);
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    out += c;
    if (in_string) {
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out += ' ';
    }
  }
  return Value::owned_str(std::move(out));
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
