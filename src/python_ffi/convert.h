// Argument parsing (positional or keyword) and conversion of arguments into C++ values.
// Every function returns false with a Python exception set on failure; a TypeError names
// the parameter it concerns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// Matches the arguments of a fast call against `names` (all positional-or-keyword, the
// first `required` of them required). `out` receives borrowed references, nullptr for an
// omitted optional parameter.
bool parse_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<const char* const> names, std::size_t required, std::span<PyObject*> out);

// The same, with the common call (every argument given by position) decided inline.
inline bool parse_args_fast(const char* function, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, std::span<const char* const> names,
                            std::size_t required, std::span<PyObject*> out) {
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = args[i];
    return true;
  }
  return parse_args(function, args, nargs, kwnames, names, required, out);
}

// A str as its UTF-8 text. The view points into the str's own cached encoding and is valid
// while `obj` is alive.
bool to_text(PyObject* obj, const char* param, std::string_view& out);

// An int (or an object with __index__) within 0 ..= SIZE_MAX.
bool to_size(PyObject* obj, const char* param, std::size_t& out);

// None or nullptr (an omitted argument) as no value, otherwise as to_size.
bool to_optional_size(PyObject* obj, const char* param, std::optional<std::size_t>& out);

// Any sequence other than a str whose items are str, copied in iteration order.
bool to_text_list(PyObject* obj, const char* param, std::vector<std::string>& out);

// Sets TypeError "argument '<param>': expected <what>, got '<type of obj>'".
void raise_argument_type(const char* param, const char* what, PyObject* obj);

}  // namespace tarvik::python_ffi
