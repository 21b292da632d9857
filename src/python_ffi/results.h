// The six read-only result classes through which filter results reach Python.
#pragma once

#include "tarvik/parsing/types.h"
#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// Type objects, created on first use; nullptr with an exception set if creation fails.
PyTypeObject* filter_aggregated_result_type();
PyTypeObject* accumulated_tool_call_type();
PyTypeObject* search_query_delta_type();
PyTypeObject* filter_tool_parameter_type();
PyTypeObject* filter_citation_type();
PyTypeObject* source_type();

// A new FilterAggregatedResult object holding the empty record, for a filter call to write
// into through record_of; nullptr with MemoryError set.
PyObject* new_aggregated_result();
// The record of such an object; callers write it only before handing the object out.
parsing::FilterAggregatedResult& record_of(PyObject* result);

// Moves the record into a new FilterAggregatedResult object.
PyObject* new_aggregated_result(parsing::FilterAggregatedResult&& result);

}  // namespace tarvik::python_ffi
