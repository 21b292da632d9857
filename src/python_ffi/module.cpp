// Initialisation of the extension module vantor_tarvik (single-phase): the module object is
// made once per process, refused in any interpreter but the first, and handed out again on
// every later import.
#include <cstdint>

#include "tarvik/python_ffi/filter_object.h"
#include "tarvik/python_ffi/object.h"
#include "tarvik/python_ffi/options_object.h"
#include "tarvik/python_ffi/python.h"
#include "tarvik/python_ffi/render.h"
#include "tarvik/python_ffi/results.h"
#include "tarvik/python_ffi/state.h"

namespace tarvik::python_ffi {

namespace {

// Appends `name` to __all__ (made at the first addition), then sets the attribute.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  Ref all_ref(all);
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all, name_obj.get()) < 0) {
    return false;
  }
  return PyModule_AddObjectRef(module, name, value) == 0;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return type != nullptr && add_public(module, name, reinterpret_cast<PyObject*>(type));
}

PyObject* make_module() {
  // m_size 0 (not -1): a re-import then calls the initialisation function again instead of
  // copying the module's dict, so the same object comes back and a second interpreter
  // always reaches the refusal below.
  static PyModuleDef def{
      PyModuleDef_HEAD_INIT, "vantor_tarvik", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  Ref module(PyModule_Create(&def));
  if (!module) {
    return nullptr;
  }
  if (!add_type(module.get(), "PyFilterOptions", filter_options_type()) ||
      !add_type(module.get(), "PyFilter", filter_type()) ||
      !add_type(module.get(), "AccumulatedToolCall", accumulated_tool_call_type()) ||
      !add_type(module.get(), "FilterAggregatedResult", filter_aggregated_result_type()) ||
      !add_type(module.get(), "SearchQueryDelta", search_query_delta_type())) {
    return nullptr;
  }
  Ref render_qnr3(new_render_qnr3_function(module.get()));
  if (!render_qnr3 || !add_public(module.get(), "render_qnr3", render_qnr3.get())) {
    return nullptr;
  }
  Ref render_qnr4(new_render_qnr4_function(module.get()));
  if (!render_qnr4 || !add_public(module.get(), "render_qnr4", render_qnr4.get())) {
    return nullptr;
  }
  return module.release();
}

PyObject* init_module() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) {
    return nullptr;
  }
  // The module's objects are shared process-wide and are not safe to share between
  // interpreters, so only the first interpreter that imports the module may have it.
  ModuleState& state = module_state();
  std::int64_t expected = -1;
  if (!state.interpreter.compare_exchange_strong(expected, current) && expected != current) {
    PyErr_SetString(PyExc_ImportError,
                    "vantor_tarvik does not support sub-interpreters: it can only be imported "
                    "in the first interpreter that loaded it");
    return nullptr;
  }

  // One reference stays in the state for the life of the process; a failed creation stores
  // nothing, so a later import starts over.
  PyObject* module = once(state.module, make_module);
  return module == nullptr ? nullptr : Py_NewRef(module);
}

}  // namespace

}  // namespace tarvik::python_ffi

PyMODINIT_FUNC PyInit_vantor_tarvik() {
  return tarvik::python_ffi::guarded([] { return tarvik::python_ffi::init_module(); });
}
