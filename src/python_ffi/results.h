// The six read-only result classes through which filter results reach Python.
#pragma once

#include "parsing/types.h"
#include "python_ffi/python.h"

namespace tarvik::python_ffi {

// Type objects, created on first use; nullptr with an exception set if creation fails.
PyTypeObject* filter_aggregated_result_type();
PyTypeObject* accumulated_tool_call_type();
PyTypeObject* search_query_delta_type();
PyTypeObject* filter_tool_parameter_type();
PyTypeObject* filter_citation_type();
PyTypeObject* source_type();

// Moves the record into a new FilterAggregatedResult object; an empty record gives the one
// empty result that every call which produced nothing shares (a new reference to it).
PyObject* new_aggregated_result(parsing::FilterAggregatedResult&& result);

}  // namespace tarvik::python_ffi
