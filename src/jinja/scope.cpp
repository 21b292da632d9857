// Symbol tracking over the syntax tree, the way Jinja2's compiler assigns names to scopes.
#include "tarvik/jinja/scope.h"

#include "tarvik/jinja/index.h"
#include "tarvik/jinja/value.h"
#include "tarvik/text/keyed_hash.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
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

// Names in first-seen order, with a keyed-hash index of their positions once there are more
// than a few: most scopes know a few dozen names, which a scan finds fastest, but a template
// can write any number. Entries are only appended or cut from the end (see BranchLog); the
// index keeps positions that were cut, and a lookup checks each position it finds.
template <typename Entry, const Key& (*key_of)(const Entry&)>
struct NameList {
  std::vector<Entry> entries;
  PositionIndex index;  // every position appended since it was built

  PositionIndex::Found locate(const Key& name) const {
    return index.locate(
        entries.size(), [&] { return text::keyed_hash(name.name); },
        [&](std::size_t i) { return i < entries.size() && key_of(entries[i]) == name; });
  }
  const Entry* find(const Key& name) const { return const_cast<NameList*>(this)->find(name); }
  Entry* find(const Key& name) {
    const std::size_t at = locate(name).position;
    return at == PositionIndex::NONE ? nullptr : &entries[at];
  }

  // Appends an entry whose name locate() did not find (`missing` is what it returned).
  void push_back(Entry e, const PositionIndex::Found& missing) {
    entries.push_back(std::move(e));
    index.appended(entries.size(), missing, [&](std::size_t i) { return text::keyed_hash(key_of(entries[i]).name); });
  }
};

const Key& ref_key(const std::pair<Key, Load>& r) { return r.first; }
const Key& store_key(const Key& k) { return k; }

// A scope's symbols in first-seen order. Names view into the syntax tree.
struct Symbols {
  const Symbols* parent = nullptr;
  NameList<std::pair<Key, Load>, ref_key> refs;
  NameList<Key, store_key> stores;

  bool has_own_ref(const Key& name) const { return refs.find(name) != nullptr; }
  bool has_ref(const Key& name) const {
    for (const Symbols* s = this; s; s = s->parent) {
      if (s->has_own_ref(name)) return true;
    }
    return false;
  }
  bool stored(const Key& name) const { return stores.find(name) != nullptr; }
  void add_store(const Key& name) {
    const PositionIndex::Found found = stores.locate(name);
    if (found.missing()) stores.push_back(name, found);
  }
  void set_ref(const Key& name, Load l) {
    const PositionIndex::Found found = refs.locate(name);
    if (found.missing()) {
      refs.push_back({name, l}, found);
    } else {
      refs.entries[found.position].second = l;
    }
  }

  void load(const Key& name) {
    const PositionIndex::Found found = refs.locate(name);
    if (found.missing() && !(parent && parent->has_ref(name))) refs.push_back({name, Load::Resolve}, found);
  }

  void store(const Key& name) {
    add_store(name);
    const PositionIndex::Found found = refs.locate(name);
    if (!found.missing()) return;
    refs.push_back({name, (parent && parent->has_ref(name)) ? Load::Alias : Load::Undefined}, found);
  }

  void param(const Key& name) {
    add_store(name);
    set_ref(name, Load::Parameter);
  }

  // The names that start out undefined, in name order (the order the renderer declares them),
  // with their messages, written into the arena; `scratch` is working room.
  UndefinedNames undefined_names(Arena& arena, std::vector<UndefinedName>& scratch) const {
    scratch.clear();
    for (const auto& [n, l] : refs.entries) {
      if (l != Load::Undefined) continue;
      constexpr std::string_view SUFFIX = "' is undefined";
      const std::size_t size = n.name.size() + 1 + SUFFIX.size();
      char* message = static_cast<char*>(arena.allocate(size, 1));
      message[0] = '\'';
      std::copy(n.name.begin(), n.name.end(), message + 1);
      std::copy(SUFFIX.begin(), SUFFIX.end(), message + 1 + n.name.size());
      scratch.push_back({n.name, std::string_view(message, size)});
    }
    std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return arena.copy(std::span<const UndefinedName>(scratch));
  }
};

void visit_expr(const Expr& e, Symbols& sym) {
  if (e.kind == ExprKind::Name) sym.load(Key(e.as<NameExpr>().name));
  for_each_child(e, [&](const Expr& c) { visit_expr(c, sym); });
}

// What the branches of `if` statements added to a scope, kept aside while the next branch is
// visited. Jinja2 visits each branch on its own copy of the symbols and merges the copies back
// in order; here the branches run on the scope itself, one after another, and each one's
// additions are moved out and the scope put back before the next. Entries only ever append
// after the scope's own, and the merge reads nothing else, so this is the same merge without
// the copies. One stack serves a whole analysis, nested ifs included.
struct BranchLog {
  std::vector<std::pair<Key, Load>> refs;
  std::vector<Key> stores;
  std::vector<Load> loads;  // the scope's own references' loads, to put back after a branch

  struct Range {
    std::size_t refs_begin, refs_end, stores_begin, stores_end;
  };

  // Moves what a branch appended to `sym` into the log.
  Range take(Symbols& sym, std::size_t base_refs, std::size_t base_stores) {
    Range r{refs.size(), 0, stores.size(), 0};
    auto& own_refs = sym.refs.entries;
    auto& own_stores = sym.stores.entries;
    refs.insert(refs.end(), own_refs.begin() + static_cast<std::ptrdiff_t>(base_refs), own_refs.end());
    stores.insert(stores.end(), own_stores.begin() + static_cast<std::ptrdiff_t>(base_stores), own_stores.end());
    own_refs.erase(own_refs.begin() + static_cast<std::ptrdiff_t>(base_refs), own_refs.end());
    own_stores.erase(own_stores.begin() + static_cast<std::ptrdiff_t>(base_stores), own_stores.end());
    r.refs_end = refs.size();
    r.stores_end = stores.size();
    return r;
  }

  void restore_loads(Symbols& sym, std::size_t loads_begin) const {
    for (std::size_t i = 0; i < sym.refs.entries.size(); ++i) sym.refs.entries[i].second = loads[loads_begin + i];
  }
};

// Merges the branches' additions into `sym`, whose own references already hold the loads of
// the last branch (Jinja2's merge assigns every branch's in turn, so the last one's stay).
void merge_branches(Symbols& sym, const BranchLog& log, const BranchLog::Range* ranges, std::size_t n) {
  NameList<Key, store_key> new_stores;
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t i = ranges[b].stores_begin; i < ranges[b].stores_end; ++i) {
      const Key& name = log.stores[i];
      if (sym.stored(name)) continue;
      const PositionIndex::Found found = new_stores.locate(name);
      if (found.missing()) new_stores.push_back(name, found);
    }
  }
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t i = ranges[b].refs_begin; i < ranges[b].refs_end; ++i) {
      sym.set_ref(log.refs[i].first, log.refs[i].second);
    }
    for (std::size_t i = ranges[b].stores_begin; i < ranges[b].stores_end; ++i) sym.add_store(log.stores[i]);
  }
  for (const Key& name : new_stores.entries) {
    sym.set_ref(name, (sym.parent && sym.parent->has_ref(name)) ? Load::Alias : Load::Resolve);
  }
}

void visit_body(const Body& body, Symbols& sym, BranchLog& log);

void visit_if(const IfStmt& s, std::size_t branch, Symbols& sym, BranchLog& log) {
  visit_expr(*s.branches[branch].test, sym);
  const std::size_t base_refs = sym.refs.entries.size();
  const std::size_t base_stores = sym.stores.entries.size();
  const std::size_t refs_mark = log.refs.size();
  const std::size_t stores_mark = log.stores.size();
  const std::size_t loads_begin = log.loads.size();
  for (const auto& r : sym.refs.entries) log.loads.push_back(r.second);
  // This branch, then the elif chain (merged on its own, as one branch), then the else block;
  // an if without else still merges an untouched copy last, which keeps the loads as they were.
  BranchLog::Range ranges[3];
  std::size_t n = 0;
  visit_body(s.branches[branch].body, sym, log);
  ranges[n++] = log.take(sym, base_refs, base_stores);
  log.restore_loads(sym, loads_begin);
  if (branch + 1 < s.branches.size()) {
    visit_if(s, branch + 1, sym, log);
    ranges[n++] = log.take(sym, base_refs, base_stores);
    log.restore_loads(sym, loads_begin);
  }
  if (branch == 0) {
    visit_body(s.else_body, sym, log);
    ranges[n++] = log.take(sym, base_refs, base_stores);
  }
  merge_branches(sym, log, ranges, n);
  log.refs.erase(log.refs.begin() + static_cast<std::ptrdiff_t>(refs_mark), log.refs.end());
  log.stores.erase(log.stores.begin() + static_cast<std::ptrdiff_t>(stores_mark), log.stores.end());
  log.loads.resize(loads_begin);
}

void visit_stmt(const Stmt& s, Symbols& sym, BranchLog& log) {
  switch (s.kind) {
    case StmtKind::Output:
      visit_expr(*s.as<OutputStmt>().expr, sym);
      break;
    case StmtKind::If:
      visit_if(s.as<IfStmt>(), 0, sym, log);
      break;
    case StmtKind::For:
      visit_expr(*s.as<ForStmt>().iter, sym);
      break;
    case StmtKind::Set:
      visit_expr(*s.as<SetStmt>().value, sym);
      sym.store(Key(s.as<SetStmt>().target));
      break;
    case StmtKind::SetAttr:
      visit_expr(*s.as<SetAttrStmt>().value, sym);
      sym.load(Key(s.as<SetAttrStmt>().target));
      break;
    case StmtKind::SetBlock:
      sym.store(Key(s.as<SetBlockStmt>().target));
      break;
    case StmtKind::Macro:
      sym.store(Key(s.as<MacroStmt>().def.name));
      break;
    case StmtKind::Text:
    case StmtKind::Break:
    case StmtKind::Continue:
      break;
  }
}

void visit_body(const Body& body, Symbols& sym, BranchLog& log) {
  for (const auto& s : body) visit_stmt(*s, sym, log);
}

// The state of one analysis: the branch log, and where the results go.
struct Analysis {
  BranchLog log;
  Arena& arena;
  std::vector<UndefinedName> names;  // working room for undefined_names()
};

void analyze_children(const Body& body, const Symbols& sym, Analysis& a);

// Analyses one scope whose statements are `body`, then the scopes nested in it. The scope's
// parameters are a loop's `loop_params` or a macro's `macro` parameters and defaults.
UndefinedNames analyze_scope(const Body& body, const Symbols* parent, Analysis& a,
                             std::initializer_list<std::string_view> loop_params,
                             const MacroDef* macro = nullptr) {
  Symbols sym;
  sym.parent = parent;
  for (std::string_view p : loop_params) sym.param(Key(p));
  if (macro) {
    for (std::string_view p : macro->params) sym.param(Key(p));
    for (const Expr* d : macro->defaults) {
      if (d) visit_expr(*d, sym);
    }
  }
  visit_body(body, sym, a.log);
  analyze_children(body, sym, a);
  return sym.undefined_names(a.arena, a.names);
}

void analyze_children(const Body& body, const Symbols& sym, Analysis& a) {
  for (Stmt* s : body) {
    switch (s->kind) {
      case StmtKind::If: {
        const auto& i = s->as<IfStmt>();
        for (const IfBranch& b : i.branches) analyze_children(b.body, sym, a);
        analyze_children(i.else_body, sym, a);
        break;
      }
      case StmtKind::For: {
        auto& f = s->as<ForStmt>();
        f.undefined_names = analyze_scope(f.body, &sym, a, {f.target, "loop"});
        f.else_undefined_names = analyze_scope(f.else_body, &sym, a, {});
        break;
      }
      case StmtKind::SetBlock: {
        auto& b = s->as<SetBlockStmt>();
        b.undefined_names = analyze_scope(b.body, &sym, a, {});
        break;
      }
      case StmtKind::Macro: {
        MacroDef& def = s->as<MacroStmt>().def;
        def.undefined_names = analyze_scope(def.body, &sym, a, {}, &def);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

void resolve_scopes(Template& tmpl) {
  Analysis a{{}, tmpl.arena, {}};
  tmpl.undefined_names = analyze_scope(tmpl.body, nullptr, a, {});
}

}  // namespace tarvik::jinja
