// Argument parsing and conversion shared by the module's callables.
#include "tarvik/python_ffi/convert.h"

#include "tarvik/python_ffi/object.h"

namespace tarvik::python_ffi {

namespace {

// A TypeError raised while converting an argument is replaced by one that names the
// parameter, chained to the original; other exceptions pass unchanged.
void name_type_error(const char* param) {
  // Only a TypeError gets the parameter name; any other pending exception, such as the
  // OverflowError from to_size or a MemoryError, is left exactly as raised.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // PyErr_Fetch takes ownership of the three references and clears the error indicator.
  // Normalising turns a lazily stored value into a real exception instance, which can then carry a
  // traceback and serve as a __cause__.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is moved onto the instance because only the instance survives as the cause;
  // PyException_SetTraceback does not steal, so the fetched reference is still dropped below.
  if (traceback != nullptr && value != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref cause(value);
  // If normalisation produced no instance, there is nothing to chain, so a TypeError naming only
  // the parameter is raised.
  if (!cause) {
    PyErr_Format(PyExc_TypeError, "argument '%s'", param);
    return;
  }
  // %S inserts str() of the original, giving for example "argument 'chunk_size': 'str' object
  // cannot be interpreted as an integer". The new error is then fetched and normalised so that the
  // original can be attached to it as __cause__.
  PyErr_Format(PyExc_TypeError, "argument '%s': %S", param, cause.get());
  PyObject* new_type = nullptr;
  PyObject* new_value = nullptr;
  PyObject* new_traceback = nullptr;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (new_value != nullptr) {
    PyException_SetCause(new_value, cause.release());  // steals the reference
  }
  // PyErr_Restore takes back all three references and makes the renamed error current again.
  PyErr_Restore(new_type, new_value, new_traceback);
}

bool text_of(PyObject* obj, std::string_view& out) {
  // A compact ASCII str keeps its characters inline, so no UTF-8 copy is made and the view stays
  // valid while obj lives.
  if (PyUnicode_IS_COMPACT_ASCII(obj)) {  // its characters are its UTF-8 bytes
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
    return true;
  }
  Py_ssize_t size = 0;
  // For other strings, the UTF-8 encoding is cached on the str object itself, which is why the
  // view does not outlive obj.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    return false;  // the interpreter's own encoding error (a lone surrogate)
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

void raise_argument_type(const char* param, const char* what, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%s'", param, what,
               Py_TYPE(obj)->tp_name);
}

bool parse_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<const char* const> names, std::size_t required,
                std::span<PyObject*> out) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  // More positional arguments than declared parameters is refused at once; for example, one name
  // and two arguments give "process_full() takes 1 positional argument but 2 were given".
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function,
                 count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Slots past nargs start as nullptr, which lets the keyword loop detect duplicates and the
    // final loop detect missing arguments.
    out[static_cast<std::size_t>(i)] = i < nargs ? args[i] : nullptr;
  }
  // In a vectorcall, kwnames lists the names of the keyword arguments, and their values follow the
  // positional ones in args, hence args[nargs + k].
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t found = -1;
      for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[static_cast<std::size_t>(i)]) == 0) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                     key);
        return false;
      }
      PyObject*& slot = out[static_cast<std::size_t>(found)];
      // The slot was already filled, either by position or by an earlier keyword of the same name.
      if (slot != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     names[static_cast<std::size_t>(found)]);
        return false;
      }
      slot = args[nargs + k];
    }
  }
  // Only the first `required` names are checked; later slots may stay nullptr for the converters
  // to treat as omitted.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
      return false;
    }
  }
  return true;
}

bool to_text(PyObject* obj, const char* param, std::string_view& out) {
  // This check must come first because text_of uses unchecked str macros.
  if (!PyUnicode_Check(obj)) {
    raise_argument_type(param, "str", obj);
    return false;
  }
  return text_of(obj, out);
}

bool to_size(PyObject* obj, const char* param, std::size_t& out) {
  // PyNumber_Index accepts an int or an object with __index__ and raises TypeError for anything
  // else, such as a float or a str.
  Ref index(PyNumber_Index(obj));
  if (!index) {
    name_type_error(param);
    return false;
  }
  const std::size_t value = PyLong_AsSize_t(index.get());
  // SIZE_MAX is a valid result, so -1 signals failure only together with a set error. A negative
  // or too large int raises OverflowError here.
  if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    name_type_error(param);  // an OverflowError passes unchanged
    return false;
  }
  out = value;
  return true;
}

bool to_optional_size(PyObject* obj, const char* param, std::optional<std::size_t>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  std::size_t value = 0;
  if (!to_size(obj, param, value)) {
    return false;
  }
  out = value;
  return true;
}

bool to_text_list(PyObject* obj, const char* param, std::vector<std::string>& out) {
  // A str is a sequence of one-character strs; taking it as a list of stops would be a
  // silent surprise, so it is refused before anything else is looked at.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence of str",
                 param);
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_argument_type(param, "a sequence of str", obj);
    return false;
  }
  std::vector<std::string> texts;
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    // Without a usable length the vector simply grows as items arrive.
    PyErr_Clear();  // the length is only a hint
  } else {
    // A length that lies must not turn into a huge allocation: reserve a bounded amount.
    constexpr Py_ssize_t MAX_RESERVE = 1 << 16;
    // For example, a length of 10 reserves 10 slots, while a claimed 10**9 reserves only 65536.
    texts.reserve(static_cast<std::size_t>(hint < MAX_RESERVE ? hint : MAX_RESERVE));
  }
  Ref iter(PyObject_GetIter(obj));
  if (!iter) {
    name_type_error(param);
    return false;
  }
  for (std::size_t position = 0;; ++position) {
    Ref item(PyIter_Next(iter.get()));
    // PyIter_Next returns null both at the end and on error; only a pending error tells the two
    // apart.
    if (!item) {
      if (PyErr_Occurred()) {
        name_type_error(param);
        return false;
      }
      break;
    }
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zu: expected str, got '%s'", param,
                   position, Py_TYPE(item.get())->tp_name);
      return false;
    }
    std::string_view text;
    // An encoding failure here keeps the interpreter's own error rather than a renamed TypeError.
    if (!text_of(item.get(), text)) {
      return false;
    }
    // Each text is copied because the item's reference is dropped at the end of the iteration,
    // which would leave a view dangling.
    texts.emplace_back(text);
  }
  // out is assigned only on success; after a failure it keeps whatever it held before.
  out = std::move(texts);
  return true;
}

}  // namespace tarvik::python_ffi
