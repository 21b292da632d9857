// Symbol tracking over the syntax tree, the way Jinja2's compiler assigns names to scopes.
#include "jinja/scope.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::jinja {
namespace {

enum class Load : uint8_t { Parameter, Resolve, Alias, Undefined };

// A name with its hash, so that most comparisons end on the hash.
struct Key {
  std::string_view name;
  uint32_t hash = 0;

  explicit Key(std::string_view n) : name(n) {
    hash = 2166136261u;  // FNV-1a
    for (char c : n) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  bool operator==(const Key& o) const {
    if (hash != o.hash || name.size() != o.name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != o.name[i]) return false;
    }
    return true;
  }
};

// A scope's symbols in first-seen order. Names view into the syntax tree; a scope knows a few
// dozen names at most, so flat lists beat trees here (each `if` copies them per branch).
struct Symbols {
  const Symbols* parent = nullptr;
  std::vector<std::pair<Key, Load>> refs;
  std::vector<Key> stores;

  Load* find_ref(const Key& name) {
    for (auto& [n, l] : refs) {
      if (n == name) return &l;
    }
    return nullptr;
  }
  bool has_own_ref(const Key& name) const {
    for (const auto& r : refs) {
      if (r.first == name) return true;
    }
    return false;
  }
  bool has_ref(const Key& name) const {
    for (const Symbols* s = this; s; s = s->parent) {
      if (s->has_own_ref(name)) return true;
    }
    return false;
  }
  bool stored(const Key& name) const {
    return std::find(stores.begin(), stores.end(), name) != stores.end();
  }
  void add_store(const Key& name) {
    if (!stored(name)) stores.push_back(name);
  }
  void set_ref(const Key& name, Load l) {
    if (Load* slot = find_ref(name)) {
      *slot = l;
    } else {
      refs.emplace_back(name, l);
    }
  }

  void load(const Key& name) {
    if (!has_ref(name)) refs.emplace_back(name, Load::Resolve);
  }

  void store(const Key& name) {
    add_store(name);
    if (has_own_ref(name)) return;
    refs.emplace_back(name, (parent && parent->has_ref(name)) ? Load::Alias : Load::Undefined);
  }

  void param(const Key& name) {
    add_store(name);
    set_ref(name, Load::Parameter);
  }

  // Merges branch copies made of this scope when it held `base_refs` references and
  // `base_stores` stores. Copies only append after those, and names are unique within a list,
  // so each copy's first entries are this scope's own in the same order: they merge by
  // position, and only the names a branch added are looked up.
  void branch_update(const Symbols* branches, std::size_t n, std::size_t base_refs,
                     std::size_t base_stores) {
    std::vector<Key> new_stores;
    for (std::size_t b = 0; b < n; ++b) {
      const auto& added = branches[b].stores;
      for (std::size_t i = base_stores; i < added.size(); ++i) {
        const Key& name = added[i];
        if (!stored(name) &&
            std::find(new_stores.begin(), new_stores.end(), name) == new_stores.end()) {
          new_stores.push_back(name);
        }
      }
    }
    for (std::size_t b = 0; b < n; ++b) {
      const auto& branch_refs = branches[b].refs;
      for (std::size_t i = 0; i < base_refs; ++i) refs[i].second = branch_refs[i].second;
      for (std::size_t i = base_refs; i < branch_refs.size(); ++i) {
        set_ref(branch_refs[i].first, branch_refs[i].second);
      }
      const auto& branch_stores = branches[b].stores;
      for (std::size_t i = base_stores; i < branch_stores.size(); ++i) add_store(branch_stores[i]);
    }
    for (const Key& name : new_stores) {
      set_ref(name, (parent && parent->has_ref(name)) ? Load::Alias : Load::Resolve);
    }
  }

  // The names that start out undefined, in name order (the order the renderer declares them).
  UndefinedNames undefined_names() const {
    UndefinedNames out;
    for (const auto& [n, l] : refs) {
      if (l != Load::Undefined) continue;
      UndefinedName u{std::string(n.name), "'"};
      u.message += n.name;
      u.message += "' is undefined";
      out.push_back(std::move(u));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }
};

void visit_expr(const Expr& e, Symbols& sym) {
  if (e.kind == ExprKind::Name) sym.load(Key(e.as<NameExpr>().name));
  for_each_child(e, [&](const Expr& c) { visit_expr(c, sym); });
}

void visit_body(const Body& body, Symbols& sym);

void visit_if(const Stmt& s, std::size_t branch, Symbols& sym) {
  visit_expr(*s.branches[branch].test, sym);
  // Each branch works on a copy of the symbols, merged back in order after, as Jinja2 does;
  // even an untouched copy matters, since merging it restores the references it holds.
  const std::size_t base_refs = sym.refs.size();
  const std::size_t base_stores = sym.stores.size();
  Symbols copies[3] = {sym, sym, sym};
  visit_body(s.branches[branch].body, copies[0]);
  if (branch + 1 < s.branches.size()) visit_if(s, branch + 1, copies[1]);
  if (branch == 0) visit_body(s.else_body, copies[2]);
  sym.branch_update(copies, 3, base_refs, base_stores);
}

void visit_stmt(const Stmt& s, Symbols& sym) {
  switch (s.kind) {
    case StmtKind::Output:
      visit_expr(*s.expr, sym);
      break;
    case StmtKind::If:
      visit_if(s, 0, sym);
      break;
    case StmtKind::For:
      visit_expr(*s.expr, sym);
      break;
    case StmtKind::Set:
      visit_expr(*s.expr, sym);
      sym.store(Key(s.target));
      break;
    case StmtKind::SetAttr:
      visit_expr(*s.expr, sym);
      sym.load(Key(s.target));
      break;
    case StmtKind::SetBlock:
      sym.store(Key(s.target));
      break;
    case StmtKind::Macro:
      sym.store(Key(s.macro->name));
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
UndefinedNames analyze_scope(Body& body, const Symbols* parent,
                                       const std::vector<std::string>& params,
                                       const std::vector<const Expr*>* defaults = nullptr) {
  Symbols sym;
  sym.parent = parent;
  for (const auto& p : params) sym.param(Key(p));
  if (defaults) {
    for (const Expr* d : *defaults) {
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
      case StmtKind::If:
        for (auto& b : s->branches) analyze_children(b.body, sym);
        analyze_children(s->else_body, sym);
        break;
      case StmtKind::For:
        s->undefined_names = analyze_scope(s->body, &sym, {s->target, "loop"});
        s->else_undefined_names = analyze_scope(s->else_body, &sym, {});
        break;
      case StmtKind::SetBlock:
        s->undefined_names = analyze_scope(s->body, &sym, {});
        break;
      case StmtKind::Macro:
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
