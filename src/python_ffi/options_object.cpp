// PyFilterOptions: every builder method copies the options, changes the copy and returns
// it in a new object; the object called on never changes.
#include "tarvik/python_ffi/options_object.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/python_ffi/convert.h"
#include "tarvik/python_ffi/object.h"
#include "tarvik/python_ffi/state.h"

namespace tarvik::python_ffi {

namespace {

using parsing::FilterOptions;
using Self = Instance<FilterOptions>;

// Names the class in the RuntimeError of a refused borrow and in the TypeError raised by
// copy_filter_options.
constexpr const char* TYPE_NAME = "PyFilterOptions";

// Runs `change` on a copy of self's options (under a shared borrow) and wraps the copy.
template <typename F>
PyObject* derive(PyObject* self, F&& change) {
  // Every builder method goes through here. It gives nullptr with RuntimeError set when self
  // cannot be borrowed shared, a new object of self's own type otherwise.
  auto* inst = as_instance<FilterOptions>(self);
  // The optional lets the copy be made inside the borrow's scope and still be used after that
  // scope has closed.
  std::optional<FilterOptions> copy;
  {
    Borrow borrow(inst->borrow, Borrow::Kind::Shared);
    if (!borrow.acquire(TYPE_NAME)) {
      return nullptr;
    }
    // The copy is the only read of self's value. The borrow ends at the closing brace, so neither
    // `change` nor the allocation below runs while self is borrowed.
    copy.emplace(inst->value);
  }
  // Only the copy is changed; the object called on keeps its options.
  change(*copy);
  // Py_TYPE(self) gives the new object self's type. Anything thrown while the options are moved in
  // leaves through the caller's guarded.
  return new_instance(Py_TYPE(self), std::move(*copy));
}

// A builder method without parameters applies one change to the copy.
template <FilterOptions (*Preset)(FilterOptions)>
PyObject* apply_preset(PyObject* self, PyObject*) {
  // Preset takes the options by value and returns them changed; moving the copy in and assigning
  // the result back avoids a second copy.
  return guarded(
      [self] { return derive(self, [](FilterOptions& o) { o = Preset(std::move(o)); }); });
}

// One template serves each bool option; the member pointer picks the field. The flag is only ever
// set to true, so calling the method again changes nothing further.
template <bool FilterOptions::*Flag>
PyObject* set_flag(PyObject* self, PyObject*) {
  return guarded([self] { return derive(self, [](FilterOptions& o) { o.*Flag = true; }); });
}

PyObject* with_chunk_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // values[0] receives the argument matched to the name "size".
    static constexpr std::array<const char*, 1> NAMES{"size"};
    std::array<PyObject*, 1> values{};
    std::size_t size = 0;
    // The || short-circuits, so to_size runs only when parsing succeeded; either failure leaves
    // its exception set and returns nullptr.
    if (!parse_args("with_chunk_size", args, nargs, kwnames, NAMES, 1, values) ||
        !to_size(values[0], "size", size)) {
      return nullptr;
    }
    // `size` is captured by value and replaces the copy's chunk_size.
    return derive(self, [size](FilterOptions& o) { o.chunk_size = size; });
  });
}

// Instantiated once for inclusive_stops and once for exclusive_stops.
template <std::vector<std::string> FilterOptions::*List>
PyObject* with_stops(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"stops"};
    std::array<PyObject*, 1> values{};
    std::vector<std::string> stops;
    // The member pointer picks the method name used in argument errors.
    const char* function =
        List == &FilterOptions::inclusive_stops ? "with_inclusive_stops" : "with_exclusive_stops";
    if (!parse_args(function, args, nargs, kwnames, NAMES, 1, values) ||
        !to_text_list(values[0], "stops", stops)) {
      return nullptr;
    }
    // The copy's list is assigned, replacing the list it held. Capturing `stops` by reference
    // works because derive calls `change` before returning, while `stops` still exists.
    return derive(self, [&stops](FilterOptions& o) { o.*List = std::move(stops); });
  });
}

PyObject* remove_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"token"};
    std::array<PyObject*, 1> values{};
    // A view of the argument's text, read before any options are copied.
    std::string_view token;
    if (!parse_args("remove_token", args, nargs, kwnames, NAMES, 1, values) ||
        !to_text(values[0], "token", token)) {
      return nullptr;
    }
    // The view becomes a std::string only for the erase call.
    return derive(self, [token](FilterOptions& o) { o.special_tokens.erase(std::string(token)); });
  });
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // With an empty keyword list and a format with no units, any argument at all fails with
    // TypeError; the name after ':' is used in that message.
    static const char* const KEYWORDS[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":PyFilterOptions",
                                     const_cast<char**>(KEYWORDS))) {
      return nullptr;
    }
    // A fresh object holds default-constructed options with a zero borrow count.
    return new_instance(type, FilterOptions{});
  });
}

// The text is fixed, so the value is never read and no borrow is taken.
PyObject* options_repr(PyObject*) { return PyUnicode_FromString("PyFilterOptions(...)"); }

// These methods receive their arguments as a C array and a tuple of keyword names, matching the
// signatures above.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyTypeObject* filter_options_type() {
  using O = FilterOptions;
  // Static because the type keeps a pointer into this table for as long as it lives. The
  // "($self)\n--\n\n" head of each docstring supplies its text signature.
  static PyMethodDef methods[] = {
      {"qnr3", method_fn(&apply_preset<&O::qnr3>), METH_NOARGS,
       "qnr3($self)\n--\n\nConfigure for Quenor 3 format."},
      {"qnr4", method_fn(&apply_preset<&O::qnr4>), METH_NOARGS,
       "qnr4($self)\n--\n\nConfigure for Quenor 4 format."},
      {"rag", method_fn(&apply_preset<&O::handle_rag>), METH_NOARGS,
       "rag($self)\n--\n\nConfigure for RAG format."},
      {"multi_hop", method_fn(&apply_preset<&O::handle_multi_hop>), METH_NOARGS,
       "multi_hop($self)\n--\n\nConfigure for multi-hop reasoning format."},
      {"search_query", method_fn(&apply_preset<&O::handle_search_query>), METH_NOARGS,
       "search_query($self)\n--\n\nConfigure for search query extraction."},
      {"with_chunk_size", method_fn(&with_chunk_size), FASTCALL,
       "with_chunk_size($self, size)\n--\n\nSet the chunk size for output batching."},
      {"with_left_trimmed", method_fn(&set_flag<&O::left_trimmed>), METH_NOARGS,
       "with_left_trimmed($self)\n--\n\nEnable left trimming of whitespace."},
      {"with_right_trimmed", method_fn(&set_flag<&O::right_trimmed>), METH_NOARGS,
       "with_right_trimmed($self)\n--\n\nEnable right trimming of whitespace."},
      {"with_inclusive_stops", method_fn(&with_stops<&O::inclusive_stops>), FASTCALL,
       "with_inclusive_stops($self, stops)\n--\n\nAdd inclusive stop sequences."},
      {"with_exclusive_stops", method_fn(&with_stops<&O::exclusive_stops>), FASTCALL,
       "with_exclusive_stops($self, stops)\n--\n\nAdd exclusive stop sequences."},
      {"stream_tool_actions", method_fn(&set_flag<&O::stream_tool_actions>), METH_NOARGS,
       "stream_tool_actions($self)\n--\n\nEnable streaming of tool actions."},
      {"stream_processed_params", method_fn(&set_flag<&O::stream_processed_params>), METH_NOARGS,
       "stream_processed_params($self)\n--\n\nEnable streaming of processed tool parameters."},
      {"stream_non_grounded_answer", method_fn(&set_flag<&O::stream_non_grounded_answer>),
       METH_NOARGS,
       "stream_non_grounded_answer($self)\n--\n\nEnable streaming of non-grounded answers."},
      {"no_tools", method_fn(&apply_preset<&O::no_tools>), METH_NOARGS,
       "no_tools($self)\n--\n\nDisable tool call parsing by removing the action tokens."},
      {"remove_token", method_fn(&remove_token), FASTCALL,
       "remove_token($self, token)\n--\n\nRemove a special token from the token map."},
      {nullptr, nullptr, 0, nullptr},
  };
  // Static for the same reason as the method table. The dealloc slot destroys the FilterOptions
  // before freeing the object.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyFilterOptions()\n"
                                    "--\n"
                                    "\n"
                                    "Configuration builder for creating filters.\n"
                                    "\n"
                                    "Use the builder pattern to configure filter behavior.\n"
                                    "\n"
                                    "# Example\n"
                                    "\n"
                                    "```python\n"
                                    "opts = PyFilterOptions().qnr3().with_chunk_size(10)\n"
                                    "filter = PyFilter(opts)\n"
                                    "```")},
      {Py_tp_new, slot_fn(&options_new)},
      {Py_tp_repr, slot_fn(&options_repr)},
      {Py_tp_methods, methods},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<FilterOptions>)},
      {0, nullptr},
  };
  // The basic size covers the header, the borrow state and the value.
  static PyType_Spec spec{"vantor_tarvik.PyFilterOptions", static_cast<int>(sizeof(Self)), 0,
                          Py_TPFLAGS_DEFAULT, slots};
  // The type is built on the first call and kept in the module state; every later call returns the
  // stored type.
  return cached_type(module_state().filter_options_type, spec);
}

bool copy_filter_options(PyObject* obj, const char* param, parsing::FilterOptions& out) {
  PyTypeObject* type = filter_options_type();
  // filter_options_type has already set an exception, so failing here is enough.
  if (type == nullptr) {
    return false;
  }
  // The options are read only from an object that passes this check.
  if (!PyObject_TypeCheck(obj, type)) {
    raise_argument_type(param, TYPE_NAME, obj);
    return false;
  }
  auto* inst = as_instance<FilterOptions>(obj);
  // This borrow is released by its destructor on either return below.
  Borrow borrow(inst->borrow, Borrow::Kind::Shared);
  if (!borrow.acquire(TYPE_NAME)) {
    return false;
  }
  // The options are copied out, so later changes to `out` never reach the object.
  out = inst->value;
  return true;
}

}  // namespace tarvik::python_ffi
