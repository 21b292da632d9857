// Renders a batch of Liquid templates for the scripts that compare this engine with the
// reference engine: reads a JSON array of {"template": text, "context": object} from standard
// input and writes one JSON array with, for each case in order, {"output": text} or
// {"error": text}.
#include <iostream>
#include <iterator>
#include <string>

#include "tarvik/json/value.h"
#include "tarvik/json/writer.h"
#include "tarvik/liquid/liquid.h"

int main() {
  using tarvik::json::Value;
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const Value cases = Value::parse(input, nullptr, false);
  if (!cases.is_array()) {
    std::cerr << "expected a JSON array of cases on standard input\n";
    return 2;
  }
  std::string out = "[";
  for (const Value& c : cases) {
    if (out.size() > 1) out += ",\n";
    Value result = Value::object();
    auto tmpl = tarvik::liquid::parse(c.value("template", std::string()));
    if (!tmpl) {
      result["error"] = tmpl.error().text();
    } else if (auto rendered = tarvik::liquid::render(*tmpl, c.value("context", Value::object()))) {
      result["output"] = std::move(*rendered);
    } else {
      result["error"] = rendered.error().text();
    }
    tarvik::json::write_json(result, out);
  }
  out += "]\n";
  std::cout << out;
  return 0;
}
