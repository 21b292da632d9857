// The prompt-rendering Jinja environment and its `tojson` filter.
#include "tarvik/templating/jinja_env.h"

#include <utility>

#include "tarvik/json/writer.h"

namespace tarvik::templating {

Result<jinja::Value, std::string> tojson_filter(const jinja::Value& value,
                                                const std::vector<jinja::Value>& args,
                                                const jinja::KwArgs& kwargs, text::Budget& budget) {
  // Options such as indent=4 would ask for other JSON than this one writer's: refused, not
  // ignored.
  if (!args.empty() || !kwargs.empty()) return make_err(std::string("the filter 'tojson' takes no arguments"));
  return jinja::json_text(value, json::Separators::Spaced, budget, "cannot serialize to JSON: ");
}

Result<jinja::Environment, jinja::Error> get_jinja_env(std::string name, std::string_view source) {
  jinja::Settings settings;
  settings.trim_blocks = true;
  settings.lstrip_blocks = true;
  jinja::Environment env(settings);
  env.add_filter("tojson", tojson_filter);
  auto added = env.add_template(std::move(name), source);
  if (!added) return make_err(std::move(added).error());
  return env;
}

}  // namespace tarvik::templating
