// The engine's error value as text.
#include "tarvik/jinja/error.h"

namespace tarvik::jinja {

std::string Error::to_string() const {
  std::string out;
  if (!template_name.empty()) {
    out += "template '" + template_name + "'";
    if (line > 0) out += ", line " + std::to_string(line);
    out += ": ";
  }
  out += message;
  return out;
}

}  // namespace tarvik::jinja
