// The module functions render_qnr3(config) and render_qnr4(config).
#pragma once

#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// New built-in function objects bound to `module`; nullptr with an exception set on failure.
PyObject* new_render_qnr3_function(PyObject* module);
PyObject* new_render_qnr4_function(PyObject* module);

}  // namespace tarvik::python_ffi
