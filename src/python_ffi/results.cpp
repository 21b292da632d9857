// The result classes: each instance holds one record of the filter and converts a field
// into a fresh Python object on every attribute read.
#include "python_ffi/results.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "python_ffi/object.h"
#include "python_ffi/state.h"

namespace tarvik::python_ffi {

namespace {

using parsing::AccumulatedToolCall;
using parsing::FilterAggregatedResult;
using parsing::FilterCitation;
using parsing::FilterToolParameter;
using parsing::SearchQueryDelta;
using parsing::Source;

template <typename T>
PyTypeObject* type_of();
template <>
PyTypeObject* type_of<AccumulatedToolCall>() {
  return accumulated_tool_call_type();
}
template <>
PyTypeObject* type_of<FilterToolParameter>() {
  return filter_tool_parameter_type();
}
template <>
PyTypeObject* type_of<SearchQueryDelta>() {
  return search_query_delta_type();
}
template <>
PyTypeObject* type_of<FilterCitation>() {
  return filter_citation_type();
}
template <>
PyTypeObject* type_of<Source>() {
  return source_type();
}

PyObject* to_py(const std::string& text) {
  // Texts come from str arguments and are valid UTF-8; should a filter bug ever split a
  // character, a replacement character is better than an attribute that cannot be read.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_py(const std::optional<std::string>& text) {
  if (!text) {
    Py_RETURN_NONE;
  }
  return to_py(*text);
}

PyObject* to_py(std::size_t value) { return PyLong_FromSize_t(value); }

PyObject* to_py(bool flag) { return PyBool_FromLong(flag ? 1 : 0); }

PyObject* to_py(const std::vector<std::size_t>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromSize_t(values[i]);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A list of records becomes a new list of new instances, each holding its own copy.
template <typename R>
PyObject* to_py(const std::vector<R>& records) {
  PyTypeObject* type = type_of<R>();
  if (type == nullptr) {
    return nullptr;
  }
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = new_instance(type, R(records[i]));
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The getter of field `Field` of record type R.
template <typename R, auto Field>
PyObject* get_field(PyObject* self, void*) {
  return guarded([self]() -> PyObject* {
    auto* inst = as_instance<R>(self);
    Borrow borrow(inst->borrow, Borrow::Kind::Shared);
    if (!borrow.acquire(Py_TYPE(self)->tp_name)) {
      return nullptr;
    }
    return to_py(inst->value.*Field);
  });
}

template <typename R, auto Field>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
  return PyGetSetDef{name, &get_field<R, Field>, nullptr, doc, nullptr};
}

constexpr PyGetSetDef GETSET_END{nullptr, nullptr, nullptr, nullptr, nullptr};

// The spec of a result class: no constructor, no dict, no weak references, not a base.
template <typename R>
constexpr PyType_Spec result_spec(const char* name, PyType_Slot* slots) {
  return PyType_Spec{name, static_cast<int>(sizeof(Instance<R>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}

}  // namespace

PyTypeObject* filter_aggregated_result_type() {
  using R = FilterAggregatedResult;
  static PyGetSetDef getset[] = {
      getter<R, &R::content>("content", "Non-reasoning text content, if any."),
      getter<R, &R::reasoning>("reasoning", "Reasoning/thinking text content, if any."),
      getter<R, &R::tool_calls>("tool_calls",
                                "Tool call deltas (streaming) or accumulated tool calls (unary)."),
      getter<R, &R::citations>("citations", "Citations extracted from the text."),
      getter<R, &R::search_queries>("search_queries",
                                    "Search query deltas extracted from the stream."),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Aggregated result from filter processing, separating content, reasoning,\n"
                      "tool calls, citations, and search queries.")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.FilterAggregatedResult", slots);
  return cached_type(module_state().filter_aggregated_result_type, spec);
}

PyTypeObject* accumulated_tool_call_type() {
  using R = AccumulatedToolCall;
  static PyGetSetDef getset[] = {
      getter<R, &R::index>("index", "Index of this tool call in the sequence."),
      getter<R, &R::id>("id", "Tool call ID."),
      getter<R, &R::name>("name", "Tool name."),
      getter<R, &R::arguments>("arguments", "JSON-encoded arguments string."),
      getter<R, &R::processed_params>(
          "processed_params", "Structured parameters (if `stream_processed_params` is enabled)."),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A tool call accumulated from one or more deltas.")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.AccumulatedToolCall", slots);
  return cached_type(module_state().accumulated_tool_call_type, spec);
}

PyTypeObject* search_query_delta_type() {
  using R = SearchQueryDelta;
  static PyGetSetDef getset[] = {
      getter<R, &R::index>("index", "Index of this search query."),
      getter<R, &R::text>("text", "Search query text."),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A search query delta extracted from the stream.")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.SearchQueryDelta", slots);
  return cached_type(module_state().search_query_delta_type, spec);
}

PyTypeObject* filter_tool_parameter_type() {
  using R = FilterToolParameter;
  static PyGetSetDef getset[] = {
      getter<R, &R::name>("name", "Parameter name"),
      getter<R, &R::value_delta>("value_delta",
                                 "Incremental parameter value (may be partial JSON)"),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("A parsed tool parameter update.\n"
                         "\n"
                         "When `stream_processed_params` is enabled, parameters are parsed into\n"
                         "name-value pairs. The value is streamed incrementally as `value_delta`.\n"
                         "\n"
                         "# Examples\n"
                         "\n"
                         "```cpp\n"
                         "FilterToolParameter param{\"query\", \"\\\"hello\"};\n"
                         "assert(param.name == \"query\");\n"
                         "```")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.FilterToolParameter", slots);
  return cached_type(module_state().filter_tool_parameter_type, spec);
}

PyTypeObject* filter_citation_type() {
  using R = FilterCitation;
  static PyGetSetDef getset[] = {
      getter<R, &R::start_index>(
          "start_index",
          "Character index where the citation starts in the overall text output.\n"
          "For example, in \"Hello world\", if \"world\" is cited, `start_index` would be 6."),
      getter<R, &R::end_index>(
          "end_index",
          "Character index where the citation ends (exclusive) in the overall text output.\n"
          "For example, in \"Hello world\", if \"world\" is cited, `end_index` would be 11."),
      getter<R, &R::text>("text", "The actual cited text content"),
      getter<R, &R::sources>("sources", "Source documents/results that ground this citation"),
      getter<R, &R::is_thinking>("is_thinking",
                                 "True if this citation appears in a thinking/reasoning block"),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(
           "A citation parsed from the model output with source attribution.\n"
           "\n"
           "Citations indicate which parts of the generated text are grounded in specific\n"
           "source documents or tool results. The citation includes character indices that\n"
           "map to the position in the overall text output.\n"
           "\n"
           "# Format Support\n"
           "\n"
           "- **Legacy format**: `<co: 1,2>text</co: 1,2>` (single tool call, multiple results)\n"
           "- **QNR3+ format**: `<co>text</co: 0:[1,2],1:[0]>` (multiple tool calls with result "
           "indices)\n"
           "\n"
           "# Examples\n"
           "\n"
           "```cpp\n"
           "FilterCitation citation{6, 11, \"world\", {Source{0, {0, 1}}}, false};\n"
           "assert(citation.text == \"world\");\n"
           "```")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.FilterCitation", slots);
  return cached_type(module_state().filter_citation_type, spec);
}

PyTypeObject* source_type() {
  using R = Source;
  static PyGetSetDef getset[] = {
      getter<R, &R::tool_call_index>("tool_call_index",
                                     "Index of the tool call that produced these results"),
      getter<R, &R::tool_result_indices>("tool_result_indices",
                                         "Indices of specific results from this tool call"),
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>(
           "Source attribution for a citation.\n"
           "\n"
           "This structure identifies which tool call and which specific results from that\n"
           "tool call are being cited. A single citation may reference multiple sources.\n"
           "\n"
           "# Examples\n"
           "\n"
           "```cpp\n"
           "Source source{0, {0, 1, 2}};\n"
           "// the citation references results 0, 1 and 2 from tool call 0\n"
           "```")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<R>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec<R>("vantor_tarvik.Source", slots);
  return cached_type(module_state().source_type, spec);
}

PyObject* new_aggregated_result(parsing::FilterAggregatedResult&& result) {
  PyTypeObject* type = filter_aggregated_result_type();
  if (type == nullptr) {
    return nullptr;
  }
  return new_instance(type, std::move(result));
}

}  // namespace tarvik::python_ffi
