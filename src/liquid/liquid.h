// The Liquid template engine: parse a template text once, render it with a JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik/json/value_fwd.h"
#include "tarvik/text/budget.h"
#include "tarvik/text/pieces.h"

#include "tarvik/text/result.h"

namespace tarvik::liquid {

// A parse or render failure. `line` is 1-based and points at the tag or output that failed
// (0 when the failure belongs to no line, such as a context that is not an object).
struct Error {
  enum class Kind { Syntax, Render };
  Kind kind = Kind::Syntax;
  std::string message;
  std::size_t line = 0;

  // "Liquid syntax error (line 3): unknown tag 'foo'" or "Liquid error (line 3): ...".
  std::string text() const;
};

// Bounds on one rendering, so that a small template cannot run away with time or memory: the
// work limits both engines share (steps at the costs text::Budget names, output, text and
// memory bytes).
using RenderLimits = text::WorkLimits;

struct Document;  // the parsed form; defined in ast.h

// A parsed template. Cheap to copy (copies share the parsed form) and safe to render from
// several threads at once.
class Template {
 public:
  explicit Template(std::shared_ptr<const Document> document) : document_(std::move(document)) {}
  const Document& document() const { return *document_; }

 private:
  std::shared_ptr<const Document> document_;
};

// Parses a template. Unknown tags and filters, malformed expressions, unclosed blocks and
// nesting deeper than MAX_NESTING are syntax errors.
//
// The language: tags `if`/`elsif`/`else`, `unless`, `for` (with `forloop.first`,
// `forloop.index0`, `forloop.last`), `assign`, `capture`, `comment`, `raw`; filters `downcase`,
// `upcase` (full Unicode case mapping as Ruby's, so no final-sigma rule), `default`, `replace`
// (every occurrence, literally); the property `size`; `.key` and `[index]` access (negative
// indices count from the end); operators ==, !=, <, <=, >, >=, contains, and, or, where `and`
// binds tighter than `or` and both stop at the first operand that decides. Only nil and false
// are false. `empty` and `blank` are words, not variables: the empty text, except as a whole
// operand of a comparison, where `== empty` holds for an empty text, array or object and
// `== blank` never holds (as in the reference engine). A missing variable, key or index prints
// as empty text and tests false, but reading one in a comparison is a render error that names
// it. A "-" inside a delimiter removes the spaces, tabs, line breaks and NUL bytes on its side
// (the right one of `raw` trims after `endraw`, whose own dashes do nothing); a block of nothing
// but tags and whitespace prints no whitespace. Arrays print their elements one after another,
// objects as compact JSON text with floats spelled as Liquid prints them (1.0e+16, NaN).
Result<Template, Error> parse(std::string_view source);

// Renders a template with the variables of `context`, which must be a JSON object (null is
// taken as an empty one). Strings are UTF-8; integers may be signed or unsigned 64-bit.
Result<std::string, Error> render(const Template& tmpl, const json::Value& context,
                                  const RenderLimits& limits = {});
// The same text in pieces, for a long output that should not be held as one growing string.
Result<text::TextPieces, Error> render_pieces(const Template& tmpl, const json::Value& context,
                                              const RenderLimits& limits = {});

// Deepest nesting of block tags, and separately of brackets inside one expression.
inline constexpr std::size_t MAX_NESTING = 100;

}  // namespace tarvik::liquid
