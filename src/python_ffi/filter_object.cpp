// PyFilter: holds a FilterImpl and its label; feeding and finishing calls borrow it
// exclusively, so a call that re-enters the same filter fails instead of corrupting it.
#include "tarvik/python_ffi/filter_object.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"
#include "tarvik/python_ffi/convert.h"
#include "tarvik/python_ffi/object.h"
#include "tarvik/python_ffi/options_object.h"
#include "tarvik/python_ffi/results.h"
#include "tarvik/python_ffi/state.h"

namespace tarvik::python_ffi {

namespace {

using parsing::FilterImpl;
using parsing::FilterOptions;

// The value stored inside each PyFilter object; the label exists only for repr.
struct LabelledFilter {
  FilterImpl filter;
  // The label points to string literals, so nothing owns or frees it.
  const char* label;  // one of the fixed texts "qnr3", "qnr4", "custom"
};

// The name passed to Borrow::acquire when it reports a failure.
constexpr const char* TYPE_NAME = "PyFilter";

// tp_new accepts exactly one argument, options, by position or keyword. It converts that object
// into a FilterOptions value before the filter is built, so invalid options produce no instance.
PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The keyword list is null-terminated, as PyArg_ParseTupleAndKeywords requires; "O:PyFilter"
    // accepts any object and names PyFilter in argument errors.
    static const char* const KEYWORDS[] = {"options", nullptr};
    PyObject* options_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:PyFilter", const_cast<char**>(KEYWORDS),
                                     &options_obj)) {
      return nullptr;
    }
    FilterOptions options;
    if (!copy_filter_options(options_obj, "options", options)) {
      return nullptr;
    }
    return new_instance(type, LabelledFilter{parsing::new_filter(options), "custom"});
  });
}

// The static factories; `cls` is the class, never an instance.
template <FilterOptions (*Preset)(FilterOptions)>
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"chunk_size"};
    // Any preset other than qnr3 is labelled "qnr4". The label also names the function in
    // parse_args errors, for example "qnr3() got an unexpected keyword argument 'size'".
    const char* label = Preset == &FilterOptions::qnr3 ? "qnr3" : "qnr4";
    std::array<PyObject*, 1> values{};
    std::optional<std::size_t> chunk_size;
    // With zero required parameters, qnr3(), qnr3(5) and qnr3(chunk_size=None) are all accepted;
    // an omitted value or None leaves chunk_size empty.
    if (!parse_args(label, args, nargs, kwnames, NAMES, 0, values) ||
        !to_optional_size(values[0], "chunk_size", chunk_size)) {
      return nullptr;
    }
    // The first argument is ignored, and the type comes from the module state, so a factory always
    // builds a PyFilter.
    PyTypeObject* type = filter_type();
    if (type == nullptr) {
      return nullptr;
    }
    // For example, qnr4(chunk_size=10) gives the qnr4 preset with chunk_size 10, while qnr4()
    // keeps the preset's own value.
    FilterOptions options = Preset(FilterOptions{});
    if (chunk_size) {
      options.chunk_size = *chunk_size;  // after the preset, so it wins
    }
    return new_instance(type, LabelledFilter{parsing::new_filter(options), label});
  });
}

// Runs one feeding or finishing call: the exclusive borrow is taken before the arguments
// are converted, so caller code that runs during the conversion cannot reach the filter.
template <typename Convert, typename Run>
PyObject* exclusive_call(PyObject* self, Convert&& convert, Run&& run) {
  auto* inst = as_instance<LabelledFilter>(self);
  Borrow borrow(inst->borrow, Borrow::Kind::Exclusive);
  // If the filter is already borrowed, acquire fails and its exception propagates as nullptr, and
  // neither convert nor run is called.
  if (!borrow.acquire(TYPE_NAME)) {
    return nullptr;
  }
  // A failed conversion returns with the exception set by the converter, and the filter is never
  // touched.
  if (!convert()) {
    return nullptr;
  }
  return run(inst->value.filter);
}

PyObject* write_decoded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"decoded_token"};
    std::array<PyObject*, 1> values{};
    // parse_args_fast handles the usual single positional token without the general matching. The
    // token view points into the caller's str, which stays alive for the whole call.
    if (!parse_args_fast("write_decoded", args, nargs, kwnames, NAMES, 1, values)) {
      return nullptr;
    }
    std::string_view token;
    return exclusive_call(
        self, [&] { return to_text(values[0], "decoded_token", token); },
        [&](FilterImpl& filter) -> PyObject* {
          // The call writes straight into the new object's record.
          Ref result(new_aggregated_result());
          // The result object is made before the token is fed, so if its allocation fails the
          // token has not been consumed.
          if (!result) {
            return nullptr;
          }
          // ResultWriter merges each emission into the new object's record as it is produced:
          // texts are appended and tool-call pieces merged by index.
          parsing::ResultWriter writer(record_of(result.get()));
          filter.write_text(token, writer);
          // The owned reference is passed to the caller.
          return result.release();
        });
  });
}

// With METH_NOARGS the second argument is always null. The exclusive borrow is still taken,
// because flushing changes the filter.
PyObject* flush_partials(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return exclusive_call(
        self, [] { return true; },
        [](FilterImpl& filter) { return new_aggregated_result(filter.flush_partials()); });
  });
}

PyObject* process_full(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"token_strings"};
    std::array<PyObject*, 1> values{};
    if (!parse_args("process_full", args, nargs, kwnames, NAMES, 1, values)) {
      return nullptr;
    }
    // The texts are owned copies, so the caller's sequence is not needed once conversion ends.
    std::vector<std::string> texts;
    return exclusive_call(
        self, [&] { return to_text_list(values[0], "token_strings", texts); },
        [&](FilterImpl& filter) { return new_aggregated_result(filter.process_full(texts)); });
  });
}

PyObject* process_full_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"text"};
    std::array<PyObject*, 1> values{};
    if (!parse_args("process_full_text", args, nargs, kwnames, NAMES, 1, values)) {
      return nullptr;
    }
    // The view refers to the caller's str, which the argument array keeps alive until the call
    // returns.
    std::string_view text;
    return exclusive_call(
        self, [&] { return to_text(values[0], "text", text); },
        [&](FilterImpl& filter) { return new_aggregated_result(filter.process_full_text(text)); });
  });
}

PyObject* classify_content_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"token_strings"};
    std::array<PyObject*, 1> values{};
    if (!parse_args("classify_content_chunks", args, nargs, kwnames, NAMES, 1, values)) {
      return nullptr;
    }
    std::vector<std::string> texts;
    return exclusive_call(
        self, [&] { return to_text_list(values[0], "token_strings", texts); },
        [&](FilterImpl& filter) -> PyObject* {
          // Each text is fed separately, and its flag is whether that write produced content. For
          // example, three texts where only the second emits content give [False, True, False].
          std::vector<bool> flags;
          flags.reserve(texts.size());
          for (const std::string& text : texts) {
            flags.push_back(filter.write_text(text).content.has_value());
          }
          // The list is built only after every text has been fed, so if it cannot be allocated the
          // filter has still consumed them all.
          Ref list(PyList_New(static_cast<Py_ssize_t>(flags.size())));
          if (!list) {
            return nullptr;
          }
          for (std::size_t i = 0; i < flags.size(); ++i) {
            // PyBool_FromLong returns a new reference to True or False, which PyList_SET_ITEM
            // steals, so every slot is filled before the list is released.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                            PyBool_FromLong(flags[i] ? 1 : 0));
          }
          return list.release();
        });
  });
}

PyObject* filter_repr(PyObject* self) {
  return guarded([self]() -> PyObject* {
    auto* inst = as_instance<LabelledFilter>(self);
    // A shared borrow is enough because repr only reads the label.
    Borrow borrow(inst->borrow, Borrow::Kind::Shared);
    if (!borrow.acquire(TYPE_NAME)) {
      return nullptr;
    }
    // The label is one of the three literals, for example PyFilter("qnr3").
    return PyUnicode_FromFormat("PyFilter(\"%s\")", inst->value.label);
  });
}

// Fast calls with keyword names, matching the vectorcall signature that parse_args expects.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyTypeObject* filter_type() {
  // The table is static because the type's tp_methods keeps pointing at it. Each docstring opens
  // with a signature line ending in "--", from which the interpreter derives __text_signature__.
  static PyMethodDef methods[] = {
      {"qnr3", method_fn(&factory<&FilterOptions::qnr3>), FASTCALL | METH_STATIC,
       "qnr3(chunk_size=None)\n--\n\n"
       "Create a filter for Quenor 3 format.\n"
       "\n"
       "# Arguments\n"
       "\n"
       "* `chunk_size` - How many `write_decoded` calls' text is held back and handled together,\n"
       "  a count of calls, not of characters (default: 1; 0 acts as 1)"},
      {"qnr4", method_fn(&factory<&FilterOptions::qnr4>), FASTCALL | METH_STATIC,
       "qnr4(chunk_size=None)\n--\n\n"
       "Create a filter for Quenor 4 format.\n"
       "\n"
       "# Arguments\n"
       "\n"
       "* `chunk_size` - How many `write_decoded` calls' text is held back and handled together,\n"
       "  a count of calls, not of characters (default: 1; 0 acts as 1)"},
      {"write_decoded", method_fn(&write_decoded), FASTCALL,
       "write_decoded($self, decoded_token)\n--\n\n"
       "Process a decoded token and return an aggregated result."},
      {"flush_partials", method_fn(&flush_partials), METH_NOARGS,
       "flush_partials($self)\n--\n\nFlush any buffered partial outputs."},
      {"process_full", method_fn(&process_full), FASTCALL,
       "process_full($self, token_strings)\n--\n\n"
       "Process a complete output token-by-token and return a single result\n"
       "with fully accumulated tool calls."},
      {"process_full_text", method_fn(&process_full_text), FASTCALL,
       "process_full_text($self, text)\n--\n\n"
       "Process a complete model output string in one call.\n"
       "\n"
       "The text is split at special-token boundaries inside the library and the pieces are\n"
       "filtered in order, as if they had been streamed; the filter is stopped afterwards."},
      {"classify_content_chunks", method_fn(&classify_content_chunks), FASTCALL,
       "classify_content_chunks($self, token_strings)\n--\n\n"
       "Classify decoded chunks by whether they emit content."},
      {nullptr, nullptr, 0, nullptr},
  };
  // The slots are static for the same reason. dealloc_instance<LabelledFilter> is the slot that
  // disposes of the stored filter and label when the object is freed.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyFilter(options)\n"
                                    "--\n"
                                    "\n"
                                    "Streaming filter for parsing Vantor model outputs.\n"
                                    "\n"
                                    "Create filters using `PyFilterOptions` or factory methods.\n"
                                    "\n"
                                    "# Example with options\n"
                                    "\n"
                                    "```python\n"
                                    "opts = PyFilterOptions().qnr3().with_chunk_size(10)\n"
                                    "filter = PyFilter(opts)\n"
                                    "```\n"
                                    "\n"
                                    "# Example with factory methods\n"
                                    "\n"
                                    "```python\n"
                                    "filter = PyFilter.qnr3()\n"
                                    "for token in tokens:\n"
                                    "    result = filter.write_decoded(token)\n"
                                    "    if result.content:\n"
                                    "        print(result.content)\n"
                                    "result = filter.flush_partials()\n"
                                    "```")},
      {Py_tp_new, slot_fn(&filter_new)},
      {Py_tp_repr, slot_fn(&filter_repr)},
      {Py_tp_methods, methods},
      {Py_tp_dealloc, slot_fn(&dealloc_instance<LabelledFilter>)},
      {0, nullptr},
  };
  // The instance size covers the wrapper around LabelledFilter. Without Py_TPFLAGS_BASETYPE, the
  // type cannot be subclassed from Python.
  static PyType_Spec spec{"vantor_tarvik.PyFilter",
                          static_cast<int>(sizeof(Instance<LabelledFilter>)), 0, Py_TPFLAGS_DEFAULT,
                          slots};
  // cached_type creates the type once and keeps it in the module state. The qualified name sets
  // __module__, and tp_name is then cut to "PyFilter".
  return cached_type(module_state().filter_type, spec);
}

}  // namespace tarvik::python_ffi
