// PyFilter: the Python face of one output stream filter.
#pragma once

#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// The type object, created on first use; nullptr with an exception set on failure.
PyTypeObject* filter_type();

}  // namespace tarvik::python_ffi
