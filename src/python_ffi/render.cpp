// render_qnr3 / render_qnr4: config dict -> JSON value -> render options -> prompt str, each
// stage failing with its own ValueError prefix.
#include "tarvik/python_ffi/render.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/python_ffi/convert.h"
#include "tarvik/python_ffi/object.h"
#include "tarvik/python_ffi/to_json.h"
#include "tarvik/templating/lib.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/utf8.h"

namespace tarvik::python_ffi {

namespace {

PyObject* raise_value_error(const char* prefix, const std::string& detail) {
  const std::string text = prefix + detail;
  // The text may hold any bytes of the caller's keys; decode it leniently so that the error is
  // always the ValueError and never an encoding error of its own.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// A prompt of several pieces as one str, the pieces released as they are used up so that the
// prompt is never held twice in full. All ASCII, the bytes are the characters and are copied
// straight in. Otherwise each piece is decoded on its own (pieces end where an append ended,
// so between characters), and the parts are copied into a str of their joint length and
// widest kind. Gives nothing, with no exception set, when a piece is not UTF-8 by itself.
PyObject* str_from_pieces(text::TextPieces& prompt) {
  bool ascii = true;
  for (const std::string& piece : prompt.pieces) {
    if (!text::is_valid_utf8(piece)) return nullptr;
    ascii = ascii && text::is_ascii(piece);
  }
  if (ascii) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(prompt.size), 127);
    if (str != nullptr) std::move(prompt).move_into(static_cast<char*>(PyUnicode_DATA(str)));
    return str;
  }
  std::vector<Ref> parts;
  parts.reserve(prompt.pieces.size());
  Py_ssize_t length = 0;
  Py_UCS4 widest = 0;
  for (std::string& piece : prompt.pieces) {
    Ref part(PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), nullptr));
    if (!part) return nullptr;
    std::string().swap(piece);
    length += PyUnicode_GET_LENGTH(part.get());
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part.get()));
    parts.push_back(std::move(part));
  }
  Ref str(PyUnicode_New(length, widest));
  if (!str) return nullptr;
  for (Py_ssize_t end = length; !parts.empty(); parts.pop_back()) {
    PyObject* part = parts.back().get();
    end -= PyUnicode_GET_LENGTH(part);
    if (PyUnicode_CopyCharacters(str.get(), end, part, 0, PyUnicode_GET_LENGTH(part)) < 0) return nullptr;
  }
  return str.release();
}

// The prompt as a new str, decoded as Python's UTF-8 decoder does: a long prompt from its
// pieces, a short one (or one whose pieces cut a character) whole.
PyObject* prompt_str(text::TextPieces&& prompt) {
  if (prompt.pieces.size() > 1) {
    PyObject* str = str_from_pieces(prompt);
    if (str != nullptr || PyErr_Occurred()) return str;
  }
  const std::string whole = std::move(prompt).join();
  return PyUnicode_FromStringAndSize(whole.data(), static_cast<Py_ssize_t>(whole.size()));
}

// The config converted, read and rendered; on failure the exception is set and nothing is
// given. The config's remains are released on return, before the prompt becomes a str.
template <typename Options, auto Render>
std::optional<text::TextPieces> render_config(PyObject* config) {
  // Freed without allocating however the call ends (out of memory included); the options
  // below, which may view texts inside it, are gone by then.
  json::OwnedValue value;
  std::string message;
  switch (py_to_json(config, value, message)) {
    case ToJsonStatus::Ok:
      break;
    case ToJsonStatus::Failed:
      raise_value_error("Invalid config: ", message);
      return std::nullopt;
    case ToJsonStatus::Propagating:
      return std::nullopt;
  }
  // The options take the config's texts and documents over, and may view the template texts
  // left inside `value`, which outlives them here.
  auto options = Options::take_from_json(value);
  if (!options) {
    raise_value_error("Invalid config: ", options.error().to_string());
    return std::nullopt;
  }
  auto prompt = Render(std::move(options).value());
  if (!prompt) {
    raise_value_error("Render error: ", prompt.error().to_string());
    return std::nullopt;
  }
  return std::move(prompt).value();
}

template <typename Options, auto Render>
PyObject* render(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES{"config"};
    std::array<PyObject*, 1> values{};
    if (!parse_args(name, args, nargs, kwnames, NAMES, 1, values)) {
      return nullptr;
    }
    PyObject* config = values[0];
    if (!PyDict_Check(config)) {
      raise_argument_type("config", "dict", config);
      return nullptr;
    }
    auto prompt = render_config<Options, Render>(config);
    if (!prompt) return nullptr;
    return prompt_str(std::move(*prompt));
  });
}

PyObject* render_qnr3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render<templating::RenderQnr3Options, &templating::render_qnr3_consuming>("render_qnr3", args, nargs,
                                                                         kwnames);
}

PyObject* render_qnr4(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render<templating::RenderQnr4Options, &templating::render_qnr4_consuming>("render_qnr4", args, nargs,
                                                                         kwnames);
}

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// The two docstrings differ only in the function's name, the format's name and the options
// one format reads and the other does not (those before `documents` and after
// `available_tools`); the rest is written once here.
#define TARVIK_RENDER_DOC(NAME, FORMAT, OPTIONS_BEFORE_DOCUMENTS, OPTIONS_AFTER_TOOLS)            \
  NAME "(config)\n--\n\n"                                                                         \
  "Render a " FORMAT " format prompt.\n"                                                          \
  "\n"                                                                                            \
  "# Arguments\n"                                                                                 \
  "\n"                                                                                            \
  "* `config` - Dict with rendering options:\n"                                                   \
  "  - `messages` (required): List of message dicts to include in the prompt.\n"                  \
  "  - `dev_instruction` (optional): Developer instruction to include.\n"                         \
  OPTIONS_BEFORE_DOCUMENTS                                                                        \
  "  - `documents` (optional): Documents to include for grounding.\n"                             \
  "  - `available_tools` (optional): Tools available to the model.\n"                             \
  OPTIONS_AFTER_TOOLS                                                                             \
  "  - `response_prefix` (optional): Prefix for the response.\n"                                  \
  "  - `json_schema` (optional): JSON schema for structured output.\n"                            \
  "  - `json_mode` (optional): Whether to enable JSON mode (default: false).\n"                   \
  "  - `additional_template_fields` (optional): Additional fields to substitute in the "          \
  "template.\n"                                                                                   \
  "  - `escaped_special_tokens` (optional): Special tokens to escape in the output.\n"            \
  "\n"                                                                                            \
  "# Returns\n"                                                                                   \
  "\n"                                                                                            \
  "The rendered prompt string.\n"                                                                 \
  "\n"                                                                                            \
  "# Example\n"                                                                                   \
  "\n"                                                                                            \
  "```python\n"                                                                                   \
  NAME "({\"messages\": [{\"role\": \"user\", \"content\": [{\"type\": \"text\", "                \
  "\"text\": \"Hi\"}]}]})\n"                                                                      \
  "```"

PyMethodDef* render_qnr3_def() {
  static PyMethodDef def{
      "render_qnr3", method_fn(&render_qnr3), FASTCALL,
      TARVIK_RENDER_DOC("render_qnr3", "Quenor 3", "",
                        "  - `safety_mode` (optional): Safety mode configuration.\n"
                        "  - `citation_quality` (optional): Citation quality setting (default: \"on\").\n"
                        "  - `reasoning_type` (optional): Reasoning/thinking mode configuration.\n"
                        "  - `skip_preamble` (optional): Whether to skip the preamble section (default: false).\n")};
  return &def;
}

PyMethodDef* render_qnr4_def() {
  static PyMethodDef def{
      "render_qnr4", method_fn(&render_qnr4), FASTCALL,
      TARVIK_RENDER_DOC("render_qnr4", "Quenor 4",
                        "  - `platform_instruction` (optional): Platform instruction override.\n",
                        "  - `grounding` (optional): Grounding configuration (default: \"enabled\").\n")};
  return &def;
}

#undef TARVIK_RENDER_DOC

PyObject* new_function(PyMethodDef* def, PyObject* module) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(def, module, module_name.get());
}

}  // namespace

PyObject* new_render_qnr3_function(PyObject* module) { return new_function(render_qnr3_def(), module); }
PyObject* new_render_qnr4_function(PyObject* module) { return new_function(render_qnr4_def(), module); }

}  // namespace tarvik::python_ffi
