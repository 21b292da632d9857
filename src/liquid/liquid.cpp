// The public entry points: parse and render, and the text of an error.
#include "tarvik/liquid/liquid.h"

#include "tarvik/json/value.h"
#include "tarvik/liquid/ast.h"
#include "tarvik/liquid/parser.h"
#include "tarvik/liquid/renderer.h"
#include "tarvik/text/utf8.h"

namespace tarvik::liquid {

namespace {

// Messages quote pieces of the template and the context; neither is checked for UTF-8, so
// a message is mended before it leaves the engine.
Error valid_utf8(Error error) {
  if (!text::is_valid_utf8(error.message)) error.message = text::decode_lossy(error.message);
  return error;
}

}  // namespace

std::string Error::text() const {
  std::string s = kind == Kind::Syntax ? "Liquid syntax error" : "Liquid error";
  if (line > 0) s += std::string(" (line ") + std::to_string(line) + ")";
  return s + ": " + message;
}

Result<Template, Error> parse(std::string_view source) {
  auto doc = std::make_shared<Document>(source);  // the tree points into its copy of the source
  auto parsed = parse_document(*doc);
  if (!parsed.ok()) return make_err(valid_utf8(std::move(parsed).error()));
  return Template(std::move(doc));
}

Result<std::string, Error> render(const Template& tmpl, const json::Value& context,
                                  const RenderLimits& limits) {
  TARVIK_ASSIGN_OR_RETURN(text::TextPieces text, render_pieces(tmpl, context, limits));
  return std::move(text).join();
}

Result<text::TextPieces, Error> render_pieces(const Template& tmpl, const json::Value& context,
                                              const RenderLimits& limits) {
  if (!context.is_object() && !context.is_null()) {
    return make_err(Error{Error::Kind::Render,
                          std::string("the context must be a JSON object, got ") + context.type_name(), 0});
  }
  text::PieceWriter out;
  auto rendered = render_document(tmpl.document(), context, limits, out);
  if (!rendered.ok()) return make_err(valid_utf8(std::move(rendered).error()));
  return std::move(out).finish();
}

}  // namespace tarvik::liquid
