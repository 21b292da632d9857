// Python object to JSON value conversion. Containers are snapshotted before their items are
// converted, because converting an item may run the caller's Python code, which could change
// or free what a borrowed view still pointed at. An object reached twice is copied twice, so
// the converted size is counted and bounded: a config that shares one sub-object at every
// level would otherwise grow exponentially with its depth.
#include "tarvik/python_ffi/to_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/json/reader.h"
#include "tarvik/python_ffi/object.h"

namespace tarvik::python_ffi {

namespace {

using json::Value;

struct Converter {
  std::string& message;
  std::size_t values = 0;      // values converted so far, containers included
  std::size_t text_bytes = 0;  // bytes of strings and keys converted so far

  ToJsonStatus fail(std::string text) {
    message = std::move(text);
    return ToJsonStatus::Failed;
  }

  // Turns the exception that is set into the message, unless it must keep propagating.
  ToJsonStatus from_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      return ToJsonStatus::Propagating;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref(type), value_ref(value), traceback_ref(traceback);
    std::string text = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name
                                       : "exception";
    if (value != nullptr) {
      Ref str(PyObject_Str(value));
      Py_ssize_t size = 0;
      const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
      if (data != nullptr && size > 0) {
        text.append(": ").append(data, static_cast<std::size_t>(size));
      }
      PyErr_Clear();  // a failure while describing the exception leaves the type name alone
    }
    return fail(std::move(text));
  }

  ToJsonStatus convert_int(PyObject* obj, Value& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return from_exception();
      out = static_cast<std::int64_t>(v);
      return ToJsonStatus::Ok;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(u);
        return ToJsonStatus::Ok;
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return from_exception();
      PyErr_Clear();
    }
    return fail("integer out of range: more than 64 bits");
  }

  ToJsonStatus convert_items(PyObject* items, Value& out, std::size_t depth) {
    // `items` is a tuple or list that only this converter holds.
    out = Value::array();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
      json::OwnedValue item;  // a half-converted item is freed without allocating
      const ToJsonStatus s = convert(PySequence_Fast_GET_ITEM(items, i), item, depth);
      if (s != ToJsonStatus::Ok) return s;
      out.push_back(std::move(item));
    }
    return ToJsonStatus::Ok;
  }

  // One member of an object: the key must be a str; a key met again keeps its first place
  // and takes the later value.
  ToJsonStatus convert_member(PyObject* key, PyObject* value, Value& out, std::size_t depth) {
    if (!PyUnicode_Check(key)) {
      return fail(std::string("dict key must be str, not ") + Py_TYPE(key)->tp_name);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) return from_exception();
    if (!count_text(static_cast<std::size_t>(size))) return too_large();
    json::OwnedValue item;
    const ToJsonStatus s = convert(value, item, depth);
    if (s != ToJsonStatus::Ok) return s;
    json::put(out[std::string(data, static_cast<std::size_t>(size))], std::move(item));
    return ToJsonStatus::Ok;
  }

  // A dict's members are snapshotted as strong references, without a tuple per member.
  ToJsonStatus convert_dict(PyObject* dict, Value& out, std::size_t depth) {
    std::vector<std::pair<Ref, Ref>> members;
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
      members.emplace_back(Ref(Py_NewRef(key)), Ref(Py_NewRef(value)));
    }
    out = Value::object();
    out.get_ref<Value::object_t&>().reserve(members.size());
    for (const auto& [k, v] : members) {
      const ToJsonStatus s = convert_member(k.get(), v.get(), out, depth);
      if (s != ToJsonStatus::Ok) return s;
    }
    return ToJsonStatus::Ok;
  }

  // `pairs` is a list of (key, value) tuples that only this converter holds.
  ToJsonStatus convert_pairs(PyObject* pairs, Value& out, std::size_t depth) {
    out = Value::object();
    const Py_ssize_t n = PyList_GET_SIZE(pairs);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs, i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        return fail("mapping items must be (key, value) pairs");
      }
      const ToJsonStatus s =
          convert_member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), out, depth);
      if (s != ToJsonStatus::Ok) return s;
    }
    return ToJsonStatus::Ok;
  }

  // 1 when `obj` is an instance of collections.abc.<name>, 0 when not, -1 with an exception.
  static int is_abc_instance(PyObject* obj, const char* name) {
    Ref module(PyImport_ImportModule("collections.abc"));
    if (!module) return -1;
    Ref abc(PyObject_GetAttrString(module.get(), name));
    if (!abc) return -1;
    return PyObject_IsInstance(obj, abc.get());
  }

  bool count_text(std::size_t size) {
    text_bytes += size;
    return text_bytes <= MAX_CONVERTED_TEXT_BYTES;
  }

  ToJsonStatus too_large() {
    return fail("config too large: more than " + std::to_string(MAX_CONVERTED_VALUES) +
                " values or " + std::to_string(MAX_CONVERTED_TEXT_BYTES) +
                " bytes of text once every shared object is copied");
  }

  ToJsonStatus convert(PyObject* obj, Value& out, std::size_t depth) {
    if (++values > MAX_CONVERTED_VALUES) return too_large();
    if (obj == Py_None) {
      out = nullptr;
      return ToJsonStatus::Ok;
    }
    if (PyBool_Check(obj)) {
      out = obj == Py_True;
      return ToJsonStatus::Ok;
    }
    if (PyLong_Check(obj)) return convert_int(obj, out);
    if (PyFloat_Check(obj)) {
      const double d = PyFloat_AS_DOUBLE(obj);
      out = std::isfinite(d) ? Value(d) : Value(nullptr);
      return ToJsonStatus::Ok;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (data == nullptr) return from_exception();
      if (!count_text(static_cast<std::size_t>(size))) return too_large();
      out = std::string(data, static_cast<std::size_t>(size));
      return ToJsonStatus::Ok;
    }
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
      return fail(std::string("unsupported type: ") + Py_TYPE(obj)->tp_name);
    }
    // Every remaining convertible kind is a container.
    if (depth >= json::MAX_DEPTH) return fail(json::too_deep_message());
    if (PyDict_Check(obj)) return convert_dict(obj, out, depth + 1);
    if (PyList_Check(obj)) {
      Ref items(PyList_AsTuple(obj));
      if (!items) return from_exception();
      return convert_items(items.get(), out, depth + 1);
    }
    if (PyTuple_Check(obj)) return convert_items(obj, out, depth + 1);
    if (PyAnySet_Check(obj)) {
      Ref items(PySequence_List(obj));
      if (!items) return from_exception();
      return convert_items(items.get(), out, depth + 1);
    }
    const int mapping = is_abc_instance(obj, "Mapping");
    if (mapping < 0) return from_exception();
    if (mapping > 0) {
      Ref pairs(PyMapping_Items(obj));
      if (!pairs) return from_exception();
      return convert_pairs(pairs.get(), out, depth + 1);
    }
    const int sequence = is_abc_instance(obj, "Sequence");
    if (sequence < 0) return from_exception();
    if (sequence > 0) {
      Ref items(PySequence_Tuple(obj));
      if (!items) return from_exception();
      return convert_items(items.get(), out, depth + 1);
    }
    return fail(std::string("unsupported type: ") + Py_TYPE(obj)->tp_name);
  }
};

}  // namespace

ToJsonStatus py_to_json(PyObject* obj, json::Value& out, std::string& message) {
  Converter converter{message};
  return converter.convert(obj, out, 0);
}

}  // namespace tarvik::python_ffi
