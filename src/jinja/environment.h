// The Jinja engine's public face: an environment holding settings, filters and named templates.
//
// Output matches Python's Jinja2 byte for byte for every template this engine accepts. What it
// does not accept is an error, never a different output:
// - integers run from -2^63 to 2^64-1: a result outside that range is an error;
// - tuples, `**`, string formatting with `%`, argument unpacking, for-loop filters, recursive
//   loops and unpacking targets, and the tags other than if/for/set/macro/break/continue/raw;
// - filters other than the registered and the built-in ones, tests other than the built-in ones
//   (both listed in builtins.cpp), and globals other than namespace;
// - methods and attributes of Python values ('a'.strip(), d.items, (5).real, loop.cycle, and a
//   text key on a macro, m['name'], which Jinja2 reads as an attribute);
// - macros defined inside loops, macros or block assignments, and the special macro
//   variables varargs, kwargs and caller;
// - non-ASCII names and named Unicode escapes in string literals;
// - a slice that fails on constant operands, such as non-integer bounds or a slice of a dict or a
//   number (Jinja2 folds it to undefined where the slice is printed);
// - work beyond the Limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/jinja/error.h"
#include "tarvik/jinja/value.h"
#include "tarvik/text/budget.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/result.h"

namespace tarvik::jinja {

struct Template;

// Keyword arguments of a filter call, in call order.
using KwArgs = std::vector<std::pair<std::string, Value>>;

// A filter receives the piped value and the call's arguments; an error is a message that the
// engine reports with the template name and line. It charges the work and memory of what it
// builds to the rendering's budget (a text it returns as Value::owned_str with the budget and
// the bytes held, which are given back when the text goes).
using FilterFn =
    std::function<Result<Value, std::string>(const Value& value, const std::vector<Value>& args,
                                             const KwArgs& kwargs, text::Budget& budget)>;

struct FilterEntry {
  std::string name;
  FilterFn fn;
};

// Bounds on one rendering call, so that no template can exhaust the process: the work limits
// both engines share, and the engine's own nesting bounds. Exceeding one is a rendering error.
struct Limits : text::WorkLimits {
  int max_depth = 400;        // nested evaluation (blocks, expressions, calls)
  int max_macro_depth = 100;  // nested macro calls
};

struct Settings {
  bool trim_blocks = false;    // drop the first line break after a block tag
  bool lstrip_blocks = false;  // drop spaces and tabs before a block tag at the start of a line
  Limits limits;
};

// Threads: once its filters and templates are added, an Environment may be shared by any
// number of threads that call render() at once: render() only reads the environment and the
// compiled templates, and keeps every value it builds in the call itself. The registered
// filters must themselves be safe to call that way. add_filter() and add_template() change the
// environment and must not run while another thread uses it. Values of a rendering call
// (Value, Namespace) belong to that call and are not shared.
class Environment {
 public:
  explicit Environment(Settings settings = {});
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  const Settings& settings() const { return settings_; }

  // Registers (or replaces) a filter. Templates look filters up when they are compiled, so
  // register filters before the templates that use them.
  void add_filter(std::string name, FilterFn fn);

  // Compiles the source and registers it under the name, replacing a template of that name.
  Result<void, Error> add_template(std::string name, std::string_view source);

  bool has_template(std::string_view name) const;

  // Renders a registered template; the context must be a JSON object (its keys are the
  // template's variables, in their order).
  Result<std::string, Error> render(std::string_view name, const Json& context) const;
  // The same text in pieces, for a long output that should not be held as one growing string.
  Result<text::TextPieces, Error> render_pieces(std::string_view name, const Json& context) const;

  // Used by the compiler: a registered filter, or nullptr.
  const FilterEntry* find_filter(std::string_view name) const;

 private:
  Settings settings_;
  std::map<std::string, std::unique_ptr<FilterEntry>, std::less<>> filters_;
  std::map<std::string, std::unique_ptr<Template>, std::less<>> templates_;
};

}  // namespace tarvik::jinja
