// PyFilterOptions: the immutable Python builder of a FilterOptions.
#pragma once

#include "tarvik/parsing/options.h"
#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// The type object, created on first use; nullptr with an exception set on failure.
PyTypeObject* filter_options_type();

// Copies the options held by a PyFilterOptions object. Raises TypeError naming `param` when
// `obj` is not one, RuntimeError if it cannot be borrowed; returns false then.
bool copy_filter_options(PyObject* obj, const char* param, parsing::FilterOptions& out);

}  // namespace tarvik::python_ffi
