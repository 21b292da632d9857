// Environment: filter registry, template registry and the rendering entry point.
#include "tarvik/jinja/environment.h"

#include "tarvik/jinja/ast.h"
#include "tarvik/jinja/parser.h"
#include "tarvik/jinja/render.h"

namespace tarvik::jinja {

Environment::Environment(Settings settings) : settings_(settings) {}
Environment::~Environment() = default;
// The destructor and moves are defined here, where ast.h makes Template a complete type, because
// std::unique_ptr<Template> must be able to destroy it.
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

void Environment::add_filter(std::string name, FilterFn fn) {
  auto it = filters_.find(name);
  if (it != filters_.end()) {
    // Compiled templates point at the entry, so it is updated in place.
    it->second->fn = std::move(fn);
    return;
  }
  auto entry = std::make_unique<FilterEntry>();
  // The name is copied into the entry before the map key below takes it by move.
  entry->name = name;
  entry->fn = std::move(fn);
  filters_.emplace(std::move(name), std::move(entry));
}

const FilterEntry* Environment::find_filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : it->second.get();
}

Result<void, Error> Environment::add_template(std::string name, std::string_view source) {
  // On a syntax error nothing is registered, so an existing template of that name stays in place.
  auto tmpl = parse_template(*this, name, source);
  if (!tmpl) return make_err(std::move(tmpl).error());
  // operator[] replaces a template of the same name, and the old compiled tree is destroyed along
  // with its unique_ptr.
  templates_[std::move(name)] = std::move(tmpl).value();
  return ok();
}

bool Environment::has_template(std::string_view name) const {
  return templates_.find(name) != templates_.end();
}

Result<std::string, Error> Environment::render(std::string_view name, const Json& context) const {
  // Joins the pieces that render_pieces() built into one string; any error is passed through
  // unchanged.
  TARVIK_ASSIGN_OR_RETURN(text::TextPieces text, render_pieces(name, context));
  return std::move(text).join();
}

Result<text::TextPieces, Error> Environment::render_pieces(std::string_view name, const Json& context) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    return make_err(Error{ErrorKind::Missing, std::string(name), 0, "no template named '" + std::string(name) + "'"});
  }
  return render_template(*this, *it->second, context);
}

}  // namespace tarvik::jinja
