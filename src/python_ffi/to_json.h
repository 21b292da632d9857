// Conversion of Python objects (the render functions' config) into JSON values.
#pragma once

#include "tarvik/python_ffi/python.h"

#include <cstddef>
#include <string>

#include "tarvik/json/value_fwd.h"

namespace tarvik::python_ffi {

// Bounds on what one conversion makes, counted as copied: an object that the config reaches
// several times counts each time. A million values is far more than any prompt a model
// takes; the text bound is the engines' bound on the text they write.
inline constexpr std::size_t MAX_CONVERTED_VALUES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_CONVERTED_TEXT_BYTES = std::size_t{256} << 20;

enum class ToJsonStatus {
  Ok,
  Failed,       // the object cannot be converted; the message says why
  Propagating,  // an exception that must not be turned into a message is set
};

// None, bool, int (64-bit, signed or unsigned), float (NaN and infinities as null), str,
// list/tuple/set/frozenset and registered sequences as arrays, dict and registered mappings
// with str keys as objects in iteration order. Anything else (bytes included) fails, and so
// does nesting deeper than json::MAX_DEPTH or a result larger than the bounds above. An
// ordinary exception raised by the caller's objects during conversion becomes the message;
// MemoryError and exceptions that are not an Exception (KeyboardInterrupt, SystemExit) are
// left set and reported as Propagating.
ToJsonStatus py_to_json(PyObject* obj, json::Value& out, std::string& message);

}  // namespace tarvik::python_ffi
