// The result classes. Each instance holds its attributes of one value (texts, numbers) as
// Python objects, made with the instance and read by the interpreter through member
// descriptors without a call, and its lists as records: a list attribute converts its records
// into fresh Python objects on every read, so that no read can change what the next one sees.
#include "python_ffi/results.h"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

// An instance of an item class: a head of `N` attributes of one value, then the attributes
// that are lists, still as records (the type `Lists`).
template <std::size_t N>
struct ItemHead {
  PyObject ob_base;
  PyObject* fields[N];
};

template <std::size_t N, typename Lists>
struct ItemObject {
  ItemHead<N> head;
  Lists lists;
};

struct NoLists {};

// Makes an item of `type` whose fields are what `makers` return (new references), in order,
// and whose lists are moved in; nullptr with an exception set when any of it fails.
template <typename Lists, typename... Makers>
PyObject* new_item(PyTypeObject* type, Lists&& lists, Makers&&... makers) {
  constexpr std::size_t N = sizeof...(Makers);
  if (type == nullptr) {
    return nullptr;
  }
  std::array<Ref, N> fields;
  std::size_t made = 0;
  if (!((fields[made] = Ref(makers()), static_cast<bool>(fields[made++])) && ...)) {
    return nullptr;
  }
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    return nullptr;
  }
  using L = std::decay_t<Lists>;
  auto* item = reinterpret_cast<ItemObject<N, L>*>(obj);
  for (std::size_t i = 0; i < N; ++i) {
    item->head.fields[i] = fields[i].release();
  }
  static_assert(std::is_nothrow_move_constructible_v<L>);
  new (&item->lists) L(std::move(lists));
  return obj;
}

template <std::size_t N, typename Lists>
void dealloc_item(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* item = reinterpret_cast<ItemObject<N, Lists>*>(self);
  for (PyObject* field : item->head.fields) {
    Py_XDECREF(field);
  }
  item->lists.~Lists();
  type->tp_free(self);
  Py_DECREF(type);
}

// The read-only member descriptor of field `i` of an item with `N` fields.
template <std::size_t N>
constexpr PyMemberDef member(const char* name, std::size_t i, const char* doc) {
  return PyMemberDef{name, T_OBJECT_EX,
                     static_cast<Py_ssize_t>(offsetof(ItemHead<N>, fields) + i * sizeof(PyObject*)),
                     READONLY, doc};
}

constexpr PyMemberDef MEMBERS_END{nullptr, 0, 0, 0, nullptr};
constexpr PyGetSetDef GETSET_END{nullptr, nullptr, nullptr, nullptr, nullptr};

// The spec of a result class: no constructor, no dict, no weak references, not a base.
constexpr PyType_Spec result_spec(const char* name, std::size_t size, PyType_Slot* slots) {
  return PyType_Spec{name, static_cast<int>(size), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}

struct ToolCallLists {
  std::vector<FilterToolParameter> processed_params;
};
struct CitationLists {
  std::vector<Source> sources;
  bool is_thinking = false;  // kept here so that the attributes keep their order
};
struct SourceLists {
  std::vector<std::size_t> tool_result_indices;
};

using ToolCallObject = ItemObject<4, ToolCallLists>;
using ParameterObject = ItemObject<2, NoLists>;
using SearchQueryObject = ItemObject<2, NoLists>;
using CitationObject = ItemObject<3, CitationLists>;
using SourceObject = ItemObject<1, SourceLists>;

PyObject* to_item(const AccumulatedToolCall& r) {
  return new_item(
      accumulated_tool_call_type(), ToolCallLists{r.processed_params}, [&] { return to_py(r.index); },
      [&] { return to_py(r.id); }, [&] { return to_py(r.name); }, [&] { return to_py(r.arguments); });
}

PyObject* to_item(const FilterToolParameter& r) {
  return new_item(filter_tool_parameter_type(), NoLists{}, [&] { return to_py(r.name); },
                  [&] { return to_py(r.value_delta); });
}

PyObject* to_item(const SearchQueryDelta& r) {
  return new_item(search_query_delta_type(), NoLists{}, [&] { return to_py(r.index); },
                  [&] { return to_py(r.text); });
}

PyObject* to_item(const FilterCitation& r) {
  return new_item(filter_citation_type(), CitationLists{r.sources, r.is_thinking},
                  [&] { return to_py(r.start_index); }, [&] { return to_py(r.end_index); },
                  [&] { return to_py(r.text); });
}

PyObject* to_item(const Source& r) {
  return new_item(source_type(), SourceLists{r.tool_result_indices},
                  [&] { return to_py(r.tool_call_index); });
}

// A list of records becomes a new list of new items.
template <typename R>
PyObject* to_py(const std::vector<R>& records) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) {
    return nullptr;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = to_item(records[i]);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The getter of a list attribute (or of a value kept beside the lists).
template <typename Object, auto Field>
PyObject* get_list(PyObject* self, void*) {
  return guarded(
      [self]() -> PyObject* { return to_py(reinterpret_cast<Object*>(self)->lists.*Field); });
}

}  // namespace

namespace {

// The lists of a FilterAggregatedResult, still as records.
struct AggregatedLists {
  std::vector<AccumulatedToolCall> tool_calls;
  std::vector<FilterCitation> citations;
  std::vector<SearchQueryDelta> search_queries;
};

// The part of the instance that the interpreter reads through member descriptors.
struct AggregatedHead {
  PyObject ob_base;
  PyObject* content;    // str or None
  PyObject* reasoning;  // str or None
};

struct AggregatedResultObject {
  AggregatedHead head;
  AggregatedLists lists;
};

void dealloc_aggregated_result(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* result = reinterpret_cast<AggregatedResultObject*>(self);
  Py_XDECREF(result->head.content);
  Py_XDECREF(result->head.reasoning);
  result->lists.~AggregatedLists();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyTypeObject* filter_aggregated_result_type() {
  // The texts are read-only member descriptors, which the interpreter reads without a call.
  static PyMemberDef members[] = {
      {"content", T_OBJECT_EX, offsetof(AggregatedHead, content), READONLY,
       "Non-reasoning text content, if any."},
      {"reasoning", T_OBJECT_EX, offsetof(AggregatedHead, reasoning), READONLY,
       "Reasoning/thinking text content, if any."},
      {nullptr, 0, 0, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"tool_calls", &get_list<AggregatedResultObject, &AggregatedLists::tool_calls>, nullptr,
       "Tool call deltas (streaming) or accumulated tool calls (unary).", nullptr},
      {"citations", &get_list<AggregatedResultObject, &AggregatedLists::citations>, nullptr,
       "Citations extracted from the text.", nullptr},
      {"search_queries", &get_list<AggregatedResultObject, &AggregatedLists::search_queries>,
       nullptr,
       "Search query deltas extracted from the stream.", nullptr},
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Aggregated result from filter processing, separating content, reasoning,\n"
                      "tool calls, citations, and search queries.")},
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_aggregated_result)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.FilterAggregatedResult", sizeof(AggregatedResultObject), slots);
  return cached_type(module_state().filter_aggregated_result_type, spec);
}

PyTypeObject* accumulated_tool_call_type() {
  using O = ToolCallObject;
  static PyMemberDef members[] = {
      member<4>("index", 0, "Index of this tool call in the sequence."),
      member<4>("id", 1, "Tool call ID."),
      member<4>("name", 2, "Tool name."),
      member<4>("arguments", 3, "JSON-encoded arguments string."),
      MEMBERS_END,
  };
  static PyGetSetDef getset[] = {
      {"processed_params", &get_list<O, &ToolCallLists::processed_params>, nullptr,
       "Structured parameters (if `stream_processed_params` is enabled).", nullptr},
      GETSET_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A tool call accumulated from one or more deltas.")},
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_item<4, ToolCallLists>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.AccumulatedToolCall", sizeof(O), slots);
  return cached_type(module_state().accumulated_tool_call_type, spec);
}

PyTypeObject* search_query_delta_type() {
  static PyMemberDef members[] = {
      member<2>("index", 0, "Index of this search query."),
      member<2>("text", 1, "Search query text."),
      MEMBERS_END,
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A search query delta extracted from the stream.")},
      {Py_tp_members, members},
      {Py_tp_dealloc, slot_fn(&dealloc_item<2, NoLists>)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.SearchQueryDelta", sizeof(SearchQueryObject), slots);
  return cached_type(module_state().search_query_delta_type, spec);
}

PyTypeObject* filter_tool_parameter_type() {
  static PyMemberDef members[] = {
      member<2>("name", 0, "Parameter name"),
      member<2>("value_delta", 1, "Incremental parameter value (may be partial JSON)"),
      MEMBERS_END,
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
      {Py_tp_members, members},
      {Py_tp_dealloc, slot_fn(&dealloc_item<2, NoLists>)},
      {0, nullptr},
  };
  static PyType_Spec spec =
      result_spec("vantor_tarvik.FilterToolParameter", sizeof(ParameterObject), slots);
  return cached_type(module_state().filter_tool_parameter_type, spec);
}

PyTypeObject* filter_citation_type() {
  using O = CitationObject;
  static PyMemberDef members[] = {
      member<3>(
          "start_index", 0,
          "Character index where the citation starts in the overall text output.\n"
          "For example, in \"Hello world\", if \"world\" is cited, `start_index` would be 6."),
      member<3>(
          "end_index", 1,
          "Character index where the citation ends (exclusive) in the overall text output.\n"
          "For example, in \"Hello world\", if \"world\" is cited, `end_index` would be 11."),
      member<3>("text", 2, "The actual cited text content"),
      MEMBERS_END,
  };
  static PyGetSetDef getset[] = {
      {"sources", &get_list<O, &CitationLists::sources>, nullptr,
       "Source documents/results that ground this citation", nullptr},
      {"is_thinking", &get_list<O, &CitationLists::is_thinking>, nullptr,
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
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_item<3, CitationLists>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.FilterCitation", sizeof(O), slots);
  return cached_type(module_state().filter_citation_type, spec);
}

PyTypeObject* source_type() {
  using O = SourceObject;
  static PyMemberDef members[] = {
      member<1>("tool_call_index", 0, "Index of the tool call that produced these results"),
      MEMBERS_END,
  };
  static PyGetSetDef getset[] = {
      {"tool_result_indices", &get_list<O, &SourceLists::tool_result_indices>, nullptr,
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
      {Py_tp_members, members},
      {Py_tp_getset, getset},
      {Py_tp_dealloc, slot_fn(&dealloc_item<1, SourceLists>)},
      {0, nullptr},
  };
  static PyType_Spec spec = result_spec("vantor_tarvik.Source", sizeof(O), slots);
  return cached_type(module_state().source_type, spec);
}

namespace {

PyObject* make_aggregated_result(parsing::FilterAggregatedResult&& result) {
  PyTypeObject* type = filter_aggregated_result_type();
  if (type == nullptr) {
    return nullptr;
  }
  Ref content(to_py(result.content));
  if (!content) {
    return nullptr;
  }
  Ref reasoning(to_py(result.reasoning));
  if (!reasoning) {
    return nullptr;
  }
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    return nullptr;
  }
  auto* made = reinterpret_cast<AggregatedResultObject*>(obj);
  made->head.content = content.release();
  made->head.reasoning = reasoning.release();
  // Moving vectors cannot throw, so the object is complete once allocated.
  new (&made->lists) AggregatedLists{std::move(result.tool_calls), std::move(result.citations),
                                     std::move(result.search_queries)};
  return obj;
}

bool is_empty(const parsing::FilterAggregatedResult& result) {
  return !result.content && !result.reasoning && result.tool_calls.empty() &&
         result.citations.empty() && result.search_queries.empty();
}

}  // namespace

PyObject* new_aggregated_result(parsing::FilterAggregatedResult&& result) {
  // Most pieces of a stream produce nothing; they all share one result, which no read can
  // change, instead of each allocating its own.
  if (is_empty(result)) {
    PyObject* empty = once(module_state().empty_result,
                           [] { return make_aggregated_result(parsing::FilterAggregatedResult{}); });
    return empty == nullptr ? nullptr : Py_NewRef(empty);
  }
  return make_aggregated_result(std::move(result));
}

}  // namespace tarvik::python_ffi
