// Symbol tracking over the syntax tree, the way Jinja2's compiler assigns names to scopes.
#include "jinja/scope.h"

#include <map>
#include <set>
#include <string>

namespace tarvik::jinja {
namespace {

enum class Load { PARAMETER, RESOLVE, ALIAS, UNDEFINED };

struct Symbols {
  const Symbols* parent = nullptr;
  std::map<std::string, Load> refs;
  std::set<std::string> stores;

  bool has_ref(const std::string& name) const {
    for (const Symbols* s = this; s; s = s->parent) {
      if (s->refs.count(name)) return true;
    }
    return false;
  }

  void load(const std::string& name) {
    if (!has_ref(name)) refs[name] = Load::RESOLVE;
  }

  void store(const std::string& name) {
    stores.insert(name);
    if (refs.count(name)) return;
    refs[name] = (parent && parent->has_ref(name)) ? Load::ALIAS : Load::UNDEFINED;
  }

  void param(const std::string& name) {
    stores.insert(name);
    refs[name] = Load::PARAMETER;
  }

  void branch_update(const std::vector<Symbols>& branches) {
    std::set<std::string> new_stores;
    for (const auto& b : branches) {
      for (const auto& n : b.stores) {
        if (!stores.count(n)) new_stores.insert(n);
      }
    }
    for (const auto& b : branches) {
      for (const auto& [n, l] : b.refs) refs[n] = l;
      stores.insert(b.stores.begin(), b.stores.end());
    }
    for (const auto& n : new_stores) {
      refs[n] = (parent && parent->has_ref(n)) ? Load::ALIAS : Load::RESOLVE;
    }
  }

  std::vector<std::string> undefined_names() const {
    std::vector<std::string> out;
    for (const auto& [n, l] : refs) {
      if (l == Load::UNDEFINED) out.push_back(n);
    }
    return out;
  }
};

void visit_expr(const Expr& e, Symbols& sym) {
  if (e.kind == ExprKind::NAME) sym.load(e.text);
  for (const auto& c : e.children) {
    if (c) visit_expr(*c, sym);
  }
}

void visit_body(const Body& body, Symbols& sym);

void visit_if(const Stmt& s, std::size_t branch, Symbols& sym) {
  visit_expr(*s.branches[branch].test, sym);
  std::vector<Symbols> copies(3, sym);
  visit_body(s.branches[branch].body, copies[0]);
  if (branch + 1 < s.branches.size()) visit_if(s, branch + 1, copies[1]);
  if (branch == 0) visit_body(s.else_body, copies[2]);
  sym.branch_update(copies);
}

void visit_stmt(const Stmt& s, Symbols& sym) {
  switch (s.kind) {
    case StmtKind::OUTPUT:
      visit_expr(*s.expr, sym);
      break;
    case StmtKind::IF:
      visit_if(s, 0, sym);
      break;
    case StmtKind::FOR:
      visit_expr(*s.expr, sym);
      break;
    case StmtKind::SET:
      visit_expr(*s.expr, sym);
      sym.store(s.target);
      break;
    case StmtKind::SET_ATTR:
      visit_expr(*s.expr, sym);
      sym.load(s.target);
      break;
    case StmtKind::SET_BLOCK:
      sym.store(s.target);
      break;
    case StmtKind::MACRO:
      sym.store(s.macro->name);
      break;
    default:
      break;
  }
}

void visit_body(const Body& body, Symbols& sym) {
  for (const auto& s : body) visit_stmt(*s, sym);
}

void analyze_children(Body& body, const Symbols& sym);

// Analyses one scope whose statements are `body`, then the scopes nested in it.
std::vector<std::string> analyze_scope(Body& body, const Symbols* parent,
                                       const std::vector<std::string>& params,
                                       const std::vector<ExprPtr>* defaults = nullptr) {
  Symbols sym;
  sym.parent = parent;
  for (const auto& p : params) sym.param(p);
  if (defaults) {
    for (const auto& d : *defaults) {
      if (d) visit_expr(*d, sym);
    }
  }
  visit_body(body, sym);
  analyze_children(body, sym);
  return sym.undefined_names();
}

void analyze_children(Body& body, const Symbols& sym) {
  for (auto& s : body) {
    switch (s->kind) {
      case StmtKind::IF:
        for (auto& b : s->branches) analyze_children(b.body, sym);
        analyze_children(s->else_body, sym);
        break;
      case StmtKind::FOR:
        s->undefined_names = analyze_scope(s->body, &sym, {s->target, "loop"});
        s->else_undefined_names = analyze_scope(s->else_body, &sym, {});
        break;
      case StmtKind::SET_BLOCK:
        s->undefined_names = analyze_scope(s->body, &sym, {});
        break;
      case StmtKind::MACRO:
        s->macro->undefined_names =
            analyze_scope(s->macro->body, &sym, s->macro->params, &s->macro->defaults);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void resolve_scopes(Template& tmpl) {
  tmpl.undefined_names = analyze_scope(tmpl.body, nullptr, {});
}

}  // namespace tarvik::jinja
