// The module's process-wide state in one record: the interpreter that owns the module, the
// module object, the type object of every class, the internal-failure exception, the interned
// attribute names of the two classes read on every token, and the memory of freed results.
// Each entry is made once, on first use, and then lives as long as the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

struct ModuleState {
  // The first interpreter that imported the module; -1 before any import.
  std::atomic<std::int64_t> interpreter{-1};
  std::atomic<PyObject*> module{nullptr};

  // The type objects of the eight classes.
  std::atomic<PyObject*> filter_options_type{nullptr};
  std::atomic<PyObject*> filter_type{nullptr};
  std::atomic<PyObject*> filter_aggregated_result_type{nullptr};
  std::atomic<PyObject*> accumulated_tool_call_type{nullptr};
  std::atomic<PyObject*> search_query_delta_type{nullptr};
  std::atomic<PyObject*> filter_tool_parameter_type{nullptr};
  std::atomic<PyObject*> filter_citation_type{nullptr};
  std::atomic<PyObject*> source_type{nullptr};

  // The class of the internal-failure exception, deliberately not a module attribute.
  std::atomic<PyObject*> internal_failure{nullptr};

  // Freed FilterAggregatedResult objects, each with its record emptied but still constructed,
  // taken again by new ones before the allocator is asked. Touched only with the interpreter
  // lock held.
  static constexpr std::size_t FREE_RESULTS = 8;
  void* free_results[FREE_RESULTS] = {};
  std::size_t free_result_count = 0;

  // The attribute names of FilterAggregatedResult and AccumulatedToolCall, interned, in the
  // order of their getters: the names that code reading `result.content` passes.
  std::atomic<PyObject*> result_names[5] = {};
  std::atomic<PyObject*> tool_call_names[5] = {};
};

// The one record, shared by every part of the module. The atomics let an entry be made while
// the interpreter switches threads (creating a type object can run Python code): the first
// one stored is kept, and a late duplicate is dropped.
inline ModuleState& module_state() {
  static ModuleState state;
  return state;
}

// Returns the object kept in `slot`, storing the result of `make` (a new reference, or
// nullptr with an exception set) on first use.
template <typename Make>
PyObject* once(std::atomic<PyObject*>& slot, Make&& make) {
  if (PyObject* present = slot.load(std::memory_order_acquire)) {
    return present;
  }
  PyObject* created = make();
  if (created == nullptr) {
    return nullptr;  // nothing stored: a later use tries again
  }
  PyObject* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

}  // namespace tarvik::python_ffi
