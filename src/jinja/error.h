// The engine's error value: what went wrong, in which template and on which line.
#pragma once

#include <string>

namespace tarvik::jinja {

enum class ErrorKind {
  Syntax,    // the template does not compile
  Render,    // rendering failed (undefined attribute, type error, limits, a filter's error)
  Missing,   // no template of that name
};

struct Error {
  ErrorKind kind = ErrorKind::Render;
  std::string template_name;
  int line = 0;  // 1-based; 0 when no line applies
  std::string message;

  // "template 'name', line 3: message"
  std::string to_string() const;
};

}  // namespace tarvik::jinja
