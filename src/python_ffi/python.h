// The one place that includes the interpreter's C API; every file of the module includes
// this first, as Python.h must come before any standard header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
