// Type objects of the module's classes and the internal-failure exception.
#include "tarvik/python_ffi/object.h"

#include <cstring>

#include "tarvik/python_ffi/state.h"

namespace tarvik::python_ffi {

PyTypeObject* cached_type(std::atomic<PyObject*>& slot, PyType_Spec& spec) {
  return reinterpret_cast<PyTypeObject*>(once(slot, [&spec]() -> PyObject* {
    PyObject* created = PyType_FromSpec(&spec);
    // The spec's name is qualified only so that the interpreter sets __module__ (without it,
    // creating the type warns, and fails under -W error); the type itself is named by its
    // bare class name, which is what the interpreter's messages show.
    if (created != nullptr) {
      if (const char* dot = std::strrchr(spec.name, '.')) {
        reinterpret_cast<PyTypeObject*>(created)->tp_name = dot + 1;
      }
    }
    return created;
  }));
}

namespace {

// Derived directly from BaseException so that `except Exception` does not hide a bug in
// the library; deliberately not reachable as a module attribute.
PyObject* internal_failure_type() {
  return once(module_state().internal_failure, [] {
    return PyErr_NewExceptionWithDoc(
        "vantor_tarvik.InternalFailure",
        "A failure inside the library (a bug), reported instead of crashing the process.",
        PyExc_BaseException, nullptr);
  });
}

}  // namespace

void raise_internal_failure(const char* message) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) {
    return;  // creating the class failed; its error stays set
  }
  // The message of a C++ exception need not be valid UTF-8; a lossy text beats none.
  Ref text(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (!text) {
    return;
  }
  PyErr_SetObject(type, text.get());
}

}  // namespace tarvik::python_ffi
