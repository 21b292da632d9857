// The result classes. A FilterAggregatedResult object holds its record as the filter call
// wrote it; an element of one of its lists is a view of one record inside that record, and
// keeps the object that holds it alive. Nothing changes a record once its object exists, so a
// view reads exactly what a copy would. Every attribute read converts the field anew: a new
// str, int or bool, a new list of new element objects.
#include "tarvik/python_ffi/results.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/python_ffi/object.h"
#include "tarvik/python_ffi/state.h"
#include "tarvik/text/utf8.h"

namespace tarvik::python_ffi {

namespace {

using parsing::AccumulatedToolCall;
using parsing::FilterAggregatedResult;
using parsing::FilterCitation;
using parsing::FilterToolParameter;
using parsing::SearchQueryDelta;
using parsing::Source;

struct AggregatedResultObject {
  PyObject ob_base;
  FilterAggregatedResult record;
};

// An element of a result's list (at any depth): `record` points into the record of `owner`,
// a FilterAggregatedResult object, which the element holds a reference to.
struct ItemObject {
  PyObject ob_base;
  PyObject* owner;
  const void* record;
};

PyObject* to_py(const std::string& text, PyObject*) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  // Most texts are a few ASCII bytes: copied into a new str without the decoder.
  if (size > 1 && tarvik::text::is_ascii(text)) {
    PyObject* str = PyUnicode_New(size, 127);
    if (str != nullptr) {
      std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    }
    return str;
  }
  // Texts come from str arguments and are valid UTF-8; should a filter bug ever split a
  // character, a replacement character is better than an attribute that cannot be read.
  return PyUnicode_DecodeUTF8(text.data(), size, "replace");
}

PyObject* to_py(const std::optional<std::string>& text, PyObject* owner) {
  if (!text) {
    Py_RETURN_NONE;
  }
  return to_py(*text, owner);
}

PyObject* to_py(std::size_t value, PyObject*) { return PyLong_FromSize_t(value); }

PyObject* to_py(bool flag, PyObject*) { return PyBool_FromLong(flag ? 1 : 0); }

PyObject* to_py(const std::vector<std::size_t>& values, PyObject*) {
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

PyTypeObject* type_of(const AccumulatedToolCall*) { return accumulated_tool_call_type(); }
PyTypeObject* type_of(const FilterToolParameter*) { return filter_tool_parameter_type(); }
PyTypeObject* type_of(const SearchQueryDelta*) { return search_query_delta_type(); }
PyTypeObject* type_of(const FilterCitation*) { return filter_citation_type(); }
PyTypeObject* type_of(const Source*) { return source_type(); }

// A list of records becomes a new list of new elements, each a view of its record.
template <typename R>
PyObject* to_py(const std::vector<R>& records, PyObject* owner) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list || records.empty()) {
    return list.release();
  }
  PyTypeObject* type = type_of(static_cast<const R*>(nullptr));
  if (type == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    ItemObject* item = PyObject_New(ItemObject, type);
    if (item == nullptr) {
      return nullptr;
    }
    item->owner = Py_NewRef(owner);
    item->record = &records[i];
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(item));
  }
  return list.release();
}

// The getter of attribute `Field` of a FilterAggregatedResult object.
template <auto Field>
PyObject* get_result_field(PyObject* self, void*) {
  return to_py(reinterpret_cast<AggregatedResultObject*>(self)->record.*Field, self);
}

// The getter of attribute `Field` of an element whose record is an `R`.
template <typename R, auto Field>
PyObject* get_item_field(PyObject* self, void*) {
  const auto* item = reinterpret_cast<ItemObject*>(self);
  return to_py(static_cast<const R*>(item->record)->*Field, item->owner);
}

// Attribute lookup of the classes read on every token. The names that code such as
// `result.content` passes are interned, so a pointer comparison with the interned names of the
// class's getters (`names`, in the order of `getset`) finds the getter without the lookup in the
// type's dictionary. Every other name, and these names when not interned, take the
// interpreter's generic lookup, which finds the same getters.
template <std::size_t N>
PyObject* getattro(PyObject* self, PyObject* name, const std::atomic<PyObject*> (&names)[N],
                   const PyGetSetDef* getset) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i].load(std::memory_order_relaxed)) return getset[i].get(self, nullptr);
  }
  return PyObject_GenericGetAttr(self, name);
}

// Interns the names of the first N getters into `names`; false with an exception set on failure.
template <std::size_t N>
bool intern_names(std::atomic<PyObject*> (&names)[N], const PyGetSetDef* getset) {
  for (std::size_t i = 0; i < N; ++i) {
    const char* text = getset[i].name;
    if (once(names[i], [text] { return PyUnicode_InternFromString(text); }) == nullptr) return false;
  }
  return true;
}

void dealloc_item(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_DECREF(reinterpret_cast<ItemObject*>(self)->owner);
  PyObject_Free(self);
  Py_DECREF(type);
}

// A freed result whose lists hold at most this many records each keeps their memory, emptied,
// for the next result: a streamed piece mostly brings one tool call or one citation.
constexpr std::size_t KEPT_RECORDS = 2;

void dealloc_aggregated_result(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  FilterAggregatedResult& record = reinterpret_cast<AggregatedResultObject*>(self)->record;
  // The memory is kept for the next result rather than handed back to the allocator, as the
  // interpreter does for its own small objects: a streaming host frees one result per token.
  // The record stays constructed and empty, so that the next result on this memory does not
  // allocate its lists again.
  ModuleState& state = module_state();
  if (state.free_result_count < ModuleState::FREE_RESULTS && record.tool_calls.capacity() <= KEPT_RECORDS &&
      record.citations.capacity() <= KEPT_RECORDS && record.search_queries.capacity() <= KEPT_RECORDS) {
    record.clear();
    state.free_results[state.free_result_count++] = self;
  } else {
    record.~FilterAggregatedResult();
    PyObject_Free(self);
  }
  Py_DECREF(type);
}

constexpr PyGetSetDef GETSET_END{nullptr, nullptr, nullptr, nullptr, nullptr};

// The spec of a result class: no constructor, no dict, no weak references, not a base.
constexpr PyType_Spec result_spec(const char* name, std::size_t size, PyType_Slot* slots) {
  return PyType_Spec{name, static_cast<int>(size), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}

}  // namespace

namespace {

using Aggregated = FilterAggregatedResult;
PyGetSetDef result_getset[] = {
    {"content", &get_result_field<&Aggregated::content>, nullptr,
     "Non-reasoning text content, if any.", nullptr},
    {"reasoning", &get_result_field<&Aggregated::reasoning>, nullptr,
     "Reasoning/thinking text content, if any.", nullptr},
    {"tool_calls", &get_result_field<&Aggregated::tool_calls>, nullptr,
     "Tool call deltas (streaming) or accumulated tool calls (unary).", nullptr},
    {"citations", &get_result_field<&Aggregated::citations>, nullptr,
     "Citations extracted from the text.", nullptr},
    {"search_queries", &get_result_field<&Aggregated::search_queries>, nullptr,
     "Search query deltas extracted from the stream.", nullptr},
    GETSET_END,
};

PyObject* result_getattro(PyObject* self, PyObject* name) {
  // The two texts, read on every token, without the call through the getter table.
  const ModuleState& state = module_state();
  const FilterAggregatedResult& record = reinterpret_cast<AggregatedResultObject*>(self)->record;
  if (name == state.result_names[0].load(std::memory_order_relaxed)) return to_py(record.content, self);
  if (name == state.result_names[1].load(std::memory_order_relaxed)) return to_py(record.reasoning, self);
  return getattro(self, name, state.result_names, result_getset);
}

using T = AccumulatedToolCall;
PyGetSetDef tool_call_getset[] = {
    {"index", &get_item_field<T, &T::index>, nullptr, "Index of this tool call in the sequence.",
     nullptr},
    {"id", &get_item_field<T, &T::id>, nullptr, "Tool call ID.", nullptr},
    {"name", &get_item_field<T, &T::name>, nullptr, "Tool name.", nullptr},
    {"arguments", &get_item_field<T, &T::arguments>, nullptr, "JSON-encoded arguments string.",
     nullptr},
    {"processed_params", &get_item_field<T, &T::processed_params>, nullptr,
     "Structured parameters (if `stream_processed_params` is enabled).", nullptr},
    GETSET_END,
};

PyObject* tool_call_getattro(PyObject* self, PyObject* name) {
  return getattro(self, name, module_state().tool_call_names, tool_call_getset);
}

}  // namespace

PyTypeObject* filter_aggregated_result_type() {
  ModuleState& state = module_state();
  if (PyObject* made = state.filter_aggregated_result_type.load(std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(made);  // every call but the first
  }
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Aggregated result from filter processing, separating content, reasoning,\n"
                      "tool calls, citations, and search queries.")},
      {Py_tp_getset, result_getset},
      {Py_tp_getattro, slot_fn(&result_getattro)},
      {Py_tp_dealloc, slot_fn(&dealloc_aggregated_result)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.FilterAggregatedResult", sizeof(AggregatedResultObject), slots);
  // The names first: result_getattro compares with them, and no instance exists before the type.
  if (!intern_names(state.result_names, result_getset)) {
    return nullptr;
  }
  return cached_type(state.filter_aggregated_result_type, spec);
}

PyTypeObject* accumulated_tool_call_type() {
  ModuleState& state = module_state();
  if (PyObject* made = state.accumulated_tool_call_type.load(std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(made);  // every call but the first
  }
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A tool call accumulated from one or more deltas.")},
      {Py_tp_getset, tool_call_getset},
      {Py_tp_getattro, slot_fn(&tool_call_getattro)},
      {Py_tp_dealloc, slot_fn(&dealloc_item)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.AccumulatedToolCall", sizeof(ItemObject), slots);
  if (!intern_names(state.tool_call_names, tool_call_getset)) {
    return nullptr;
  }
  return cached_type(state.accumulated_tool_call_type, spec);
}

PyTypeObject* search_query_delta_type() {
  using R = SearchQueryDelta;
  static PyGetSetDef getset[] = {
      {"index", &get_item_field<R, &R::index>, nullptr, "Index of this search query.", nullptr},
      {"text", &get_item_field<R, &R::text>, nullptr, "Search query text.", nullptr},
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A search query delta extracted from the stream.")},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_item)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.SearchQueryDelta", sizeof(ItemObject), slots);
  return cached_type(module_state().search_query_delta_type, spec);
}

PyTypeObject* filter_tool_parameter_type() {
  using R = FilterToolParameter;
  static PyGetSetDef getset[] = {
      {"name", &get_item_field<R, &R::name>, nullptr, "Parameter name", nullptr},
      {"value_delta", &get_item_field<R, &R::value_delta>, nullptr,
       "Incremental parameter value (may be partial JSON)", nullptr},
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
      {Py_tp_dealloc, slot_fn(&dealloc_item)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.FilterToolParameter", sizeof(ItemObject), slots);
  return cached_type(module_state().filter_tool_parameter_type, spec);
}

PyTypeObject* filter_citation_type() {
  using R = FilterCitation;
  static PyGetSetDef getset[] = {
      {"start_index", &get_item_field<R, &R::start_index>, nullptr,
       "Character index where the citation starts in the overall text output.\n"
       "For example, in \"Hello world\", if \"world\" is cited, `start_index` would be 6.",
       nullptr},
      {"end_index", &get_item_field<R, &R::end_index>, nullptr,
       "Character index where the citation ends (exclusive) in the overall text output.\n"
       "For example, in \"Hello world\", if \"world\" is cited, `end_index` would be 11.",
       nullptr},
      {"text", &get_item_field<R, &R::text>, nullptr, "The actual cited text content", nullptr},
      {"sources", &get_item_field<R, &R::sources>, nullptr,
       "Source documents/results that ground this citation", nullptr},
      {"is_thinking", &get_item_field<R, &R::is_thinking>, nullptr,
       "True if this citation appears in a thinking/reasoning block", nullptr},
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
      {Py_tp_dealloc, slot_fn(&dealloc_item)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.FilterCitation", sizeof(ItemObject), slots);
  return cached_type(module_state().filter_citation_type, spec);
}

PyTypeObject* source_type() {
  using R = Source;
  static PyGetSetDef getset[] = {
      {"tool_call_index", &get_item_field<R, &R::tool_call_index>, nullptr,
       "Index of the tool call that produced these results", nullptr},
      {"tool_result_indices", &get_item_field<R, &R::tool_result_indices>, nullptr,
       "Indices of specific results from this tool call", nullptr},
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
      {Py_tp_dealloc, slot_fn(&dealloc_item)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.Source", sizeof(ItemObject), slots);
  return cached_type(module_state().source_type, spec);
}

PyObject* new_aggregated_result() {
  PyTypeObject* type = filter_aggregated_result_type();
  if (type == nullptr) {
    return nullptr;
  }
  ModuleState& state = module_state();
  if (state.free_result_count > 0) {
    // Its record is constructed and empty already.
    PyObject* obj = static_cast<PyObject*>(state.free_results[--state.free_result_count]);
    return PyObject_Init(obj, type);
  }
  AggregatedResultObject* obj = PyObject_New(AggregatedResultObject, type);
  if (obj == nullptr) {
    return nullptr;
  }
  new (&obj->record) FilterAggregatedResult;  // cannot throw: nothing is allocated
  return reinterpret_cast<PyObject*>(obj);
}

parsing::FilterAggregatedResult& record_of(PyObject* result) {
  return reinterpret_cast<AggregatedResultObject*>(result)->record;
}

PyObject* new_aggregated_result(parsing::FilterAggregatedResult&& result) {
  PyObject* obj = new_aggregated_result();
  if (obj != nullptr) {
    record_of(obj) = std::move(result);
  }
  return obj;
}

}  // namespace tarvik::python_ffi
