// The syntax tree of a compiled template: one node type per kind of expression and of statement.
// The nodes live in the template's arena and are never freed one by one; names and texts view
// into the template's source or arena.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/jinja/value.h"

namespace tarvik::jinja {

struct Template;
struct FilterEntry;
struct BuiltinFilter;
struct BuiltinTest;

// Whether a T may live in an Arena, which never runs destructors: trivially destructible types,
// and those that hold a value owning nothing (ConstExpr).
template <typename T>
struct ArenaSafe : std::is_trivially_destructible<T> {};

// Bump allocation for the nodes of one template: a compile allocates once per few kilobytes
// instead of once per node, and the tree is released in one go, without destroying anything.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The common case, a bump within the current block, is small enough to inline everywhere.
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > capacity_) return allocate_in_new_block(bytes);
    used_ = at + bytes;
    return top_ + at;
  }

  template <typename T, typename... Args>
  T* make(Args&&... args) {
    static_assert(ArenaSafe<T>::value, "the arena never runs destructors");
    return new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Copies a list into the arena.
  template <typename T>
  std::span<const T> copy(const std::vector<T>& items) {
    return copy(std::span<const T>(items));
  }

  template <typename T>
  std::span<const T> copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    T* out = static_cast<T*>(allocate(sizeof(T) * items.size(), alignof(T)));
    std::uninitialized_copy(items.begin(), items.end(), out);
    return {out, items.size()};
  }

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* out = static_cast<char*>(allocate(text.size(), 1));
    std::copy(text.begin(), text.end(), out);
    return {out, text.size()};
  }

 private:
  [[gnu::noinline]] void* allocate_in_new_block(std::size_t bytes) {
    std::size_t size = bytes > BLOCK ? bytes : BLOCK;
    // Uninitialised: every node is constructed in place, and zeroing a block costs as much as
    // filling it.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    top_ = blocks_.back().get();
    capacity_ = size;
    used_ = bytes;
    return top_;
  }

  static constexpr std::size_t BLOCK = 16 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* top_ = nullptr;    // the current block
  std::size_t capacity_ = 0;    // its size (0 before the first block)
  std::size_t used_ = 0;
};

enum class ExprKind : uint8_t {
  Const,
  Name,
  GetAttr,
  GetItem,
  Slice,
  List,
  Dict,
  Call,
  Filter,
  Test,
  Not,
  And,
  Or,
  Neg,
  Pos,
  Binary,
  Concat,
  Compare,
  CondExpr,
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  ExprKind kind;
  int line = 0;
  int height = 1;  // depth of the subtree, bounded at parse time

  Expr(ExprKind k, int l) : kind(k), line(l) {}

  // The node as its concrete type; the caller has checked `kind`.
  template <typename T>
  const T& as() const {
    return static_cast<const T&>(*this);
  }
};

using ExprList = std::span<const Expr* const>;

struct ConstExpr : Expr {
  Value value;  // owns nothing: texts view into the template's source or arena
  ConstExpr(int l, Value v) : Expr(ExprKind::Const, l), value(std::move(v)) {}
};

template <>
struct ArenaSafe<ConstExpr> : std::true_type {};

struct NameExpr : Expr {
  std::string_view name;
  std::string_view undefined_message;  // "'name' is undefined"
  NameExpr(int l, std::string_view n, std::string_view m) : Expr(ExprKind::Name, l), name(n), undefined_message(m) {}
};

struct GetAttrExpr : Expr {
  const Expr* object;
  std::string_view attr;
  GetAttrExpr(int l, const Expr* o, std::string_view a) : Expr(ExprKind::GetAttr, l), object(o), attr(a) {}
};

struct GetItemExpr : Expr {
  const Expr* object;
  const Expr* key;
  GetItemExpr(int l, const Expr* o, const Expr* k) : Expr(ExprKind::GetItem, l), object(o), key(k) {}
};

// object[start:stop:step]; absent bounds are null.
struct SliceExpr : Expr {
  const Expr* object;
  const Expr* bounds[3];
  SliceExpr(int l, const Expr* o, const Expr* start, const Expr* stop, const Expr* step)
      : Expr(ExprKind::Slice, l), object(o), bounds{start, stop, step} {}
};

// List items, or a dict's keys and values in turn (key, value, key, value...).
struct ItemsExpr : Expr {
  ExprList items;
  bool distinct_keys;  // a dict whose keys are texts written out, all different
  ItemsExpr(ExprKind k, int l, ExprList i, bool distinct = false) : Expr(k, l), items(i), distinct_keys(distinct) {}
};

// The arguments of a call or filter: positional ones, then keyword ones named by `keywords`.
struct CallArgs {
  ExprList positional;
  ExprList keyword_values;
  std::span<const std::string_view> keywords;
};

struct CallExpr : Expr {
  const Expr* callee;
  CallArgs args;
  CallExpr(int l, const Expr* c, CallArgs a) : Expr(ExprKind::Call, l), callee(c), args(a) {}
};

struct FilterExpr : Expr {
  const Expr* value;
  std::string_view name;
  CallArgs args;
  const FilterEntry* filter;     // a registered filter, else null
  const BuiltinFilter* builtin;  // else the built-in one
  FilterExpr(int l, const Expr* v, std::string_view n, CallArgs a, const FilterEntry* f, const BuiltinFilter* b)
      : Expr(ExprKind::Filter, l), value(v), name(n), args(a), filter(f), builtin(b) {}
};

// `value is test`; arguments, which no built-in test takes, make the evaluation fail.
struct TestExpr : Expr {
  const Expr* value;
  const BuiltinTest* test;
  CallArgs args;
  TestExpr(int l, const Expr* v, const BuiltinTest* t, CallArgs a)
      : Expr(ExprKind::Test, l), value(v), test(t), args(a) {}
};

// not, unary minus and plus.
struct UnaryExpr : Expr {
  const Expr* operand;
  UnaryExpr(ExprKind k, int l, const Expr* o) : Expr(k, l), operand(o) {}
};

// and, or, and the arithmetic operators (kind Binary, with `op`).
struct BinaryExpr : Expr {
  const Expr* left;
  const Expr* right;
  BinOp op = BinOp::Add;
  BinaryExpr(ExprKind k, int l, const Expr* a, const Expr* b, BinOp o = BinOp::Add)
      : Expr(k, l), left(a), right(b), op(o) {}
};

// Operands joined with ~, kept flat however long the chain.
struct ConcatExpr : Expr {
  ExprList parts;
  ConcatExpr(int l, ExprList p) : Expr(ExprKind::Concat, l), parts(p) {}
};

// operands[0] ops[0] operands[1] ops[1] operands[2] ..., kept flat.
struct CompareExpr : Expr {
  ExprList operands;
  std::span<const CmpOp> ops;
  CompareExpr(int l, ExprList a, std::span<const CmpOp> o) : Expr(ExprKind::Compare, l), operands(a), ops(o) {}
};

// `then if test else otherwise`; without an else part, `otherwise` is null.
struct CondExpr : Expr {
  const Expr* test;
  const Expr* then;
  const Expr* otherwise;
  CondExpr(int l, const Expr* t, const Expr* a, const Expr* b)
      : Expr(ExprKind::CondExpr, l), test(t), then(a), otherwise(b) {}
};

// Calls `fn` with each direct subexpression of `e` (never null), in evaluation order.
template <typename F>
void for_each_child(const Expr& e, F&& fn) {
  auto each = [&](ExprList list) {
    for (const Expr* c : list) fn(*c);
  };
  auto args = [&](const CallArgs& a) {
    each(a.positional);
    each(a.keyword_values);
  };
  switch (e.kind) {
    case ExprKind::Const:
    case ExprKind::Name:
      return;
    case ExprKind::GetAttr:
      fn(*e.as<GetAttrExpr>().object);
      return;
    case ExprKind::GetItem:
      fn(*e.as<GetItemExpr>().object);
      fn(*e.as<GetItemExpr>().key);
      return;
    case ExprKind::Slice: {
      const auto& s = e.as<SliceExpr>();
      fn(*s.object);
      for (const Expr* b : s.bounds) {
        if (b) fn(*b);
      }
      return;
    }
    case ExprKind::List:
    case ExprKind::Dict:
      each(e.as<ItemsExpr>().items);
      return;
    case ExprKind::Call:
      fn(*e.as<CallExpr>().callee);
      args(e.as<CallExpr>().args);
      return;
    case ExprKind::Filter:
      fn(*e.as<FilterExpr>().value);
      args(e.as<FilterExpr>().args);
      return;
    case ExprKind::Test:
      fn(*e.as<TestExpr>().value);
      args(e.as<TestExpr>().args);
      return;
    case ExprKind::Not:
    case ExprKind::Neg:
    case ExprKind::Pos:
      fn(*e.as<UnaryExpr>().operand);
      return;
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Binary:
      fn(*e.as<BinaryExpr>().left);
      fn(*e.as<BinaryExpr>().right);
      return;
    case ExprKind::Concat:
      each(e.as<ConcatExpr>().parts);
      return;
    case ExprKind::Compare:
      each(e.as<CompareExpr>().operands);
      return;
    case ExprKind::CondExpr: {
      const auto& c = e.as<CondExpr>();
      fn(*c.test);
      fn(*c.then);
      if (c.otherwise) fn(*c.otherwise);
      return;
    }
  }
}

struct Stmt;
// The statements of a block, in the template's arena. The scope analysis fills in the names
// each new frame starts with after parsing, so the statements themselves are not const.
using Body = std::span<Stmt* const>;

// A name a new frame starts with as undefined, with the message its use fails with: one
// assigned in that scope before any read and unknown to the enclosing scopes, so that a read
// before the assignment does not fall through to the context. The scope analysis finds them.
struct UndefinedName {
  std::string_view name;     // a view into the syntax tree
  std::string_view message;  // "'name' is undefined", in the template's arena
};
using UndefinedNames = std::span<const UndefinedName>;  // in the template's arena

enum class StmtKind : uint8_t {
  Text,
  Output,
  If,
  For,
  Break,
  Continue,
  Set,
  SetAttr,
  SetBlock,
  Macro,
};

// A statement; `kind` says which of the types below it is (break and continue are plain
// statements). Like expressions, statements live in the template's arena and own nothing.
struct Stmt {
  StmtKind kind;
  int line = 0;

  Stmt(StmtKind k, int l) : kind(k), line(l) {}

  // The node as its concrete type; the caller has checked `kind`.
  template <typename T>
  const T& as() const {
    return static_cast<const T&>(*this);
  }
  template <typename T>
  T& as() {
    return static_cast<T&>(*this);
  }
};

// Template text between tags.
struct TextStmt : Stmt {
  std::string_view text;  // a view into the source
  TextStmt(int l, std::string_view t) : Stmt(StmtKind::Text, l), text(t) {}
};

// {{ expr }}
struct OutputStmt : Stmt {
  const Expr* expr;
  OutputStmt(int l, const Expr* e) : Stmt(StmtKind::Output, l), expr(e) {}
};

struct IfBranch {
  const Expr* test = nullptr;
  Body body;
};

// if / elif branches in order, then the else block (empty without one).
struct IfStmt : Stmt {
  std::span<const IfBranch> branches;
  Body else_body;
  IfStmt(int l, std::span<const IfBranch> b, Body e) : Stmt(StmtKind::If, l), branches(b), else_body(e) {}
};

// {% for target in iter %}body{% else %}else_body{% endfor %}
struct ForStmt : Stmt {
  std::string_view target;
  const Expr* iter;
  Body body;
  Body else_body;
  UndefinedNames undefined_names;       // of the frame of each iteration
  UndefinedNames else_undefined_names;  // of the else block's frame
  ForStmt(int l, std::string_view t, const Expr* i, Body b, Body e)
      : Stmt(StmtKind::For, l), target(t), iter(i), body(b), else_body(e) {}
};

// {% set target = value %}
struct SetStmt : Stmt {
  std::string_view target;
  const Expr* value;
  SetStmt(int l, std::string_view t, const Expr* v) : Stmt(StmtKind::Set, l), target(t), value(v) {}
};

// {% set target.attr = value %}
struct SetAttrStmt : Stmt {
  std::string_view target;
  std::string_view attr;
  const Expr* value;
  SetAttrStmt(int l, std::string_view t, std::string_view a, const Expr* v)
      : Stmt(StmtKind::SetAttr, l), target(t), attr(a), value(v) {}
};

// {% set target %}body{% endset %}
struct SetBlockStmt : Stmt {
  std::string_view target;
  Body body;
  UndefinedNames undefined_names;  // of the body's frame
  SetBlockStmt(int l, std::string_view t, Body b) : Stmt(StmtKind::SetBlock, l), target(t), body(b) {}
};

// A macro's definition; a macro value points at it.
struct MacroDef {
  std::string_view name;
  std::span<const std::string_view> params;
  ExprList defaults;  // one per parameter, null without a default
  // Per parameter, in the template's arena: the message of its use while the call binds the
  // defaults before its own ("'p' is undefined"), and of its use when a call gives it no value
  // and it has no default ("parameter 'p' was not provided").
  std::span<const std::string_view> unbound_messages;
  std::span<const std::string_view> missing_messages;
  Body body;
  UndefinedNames undefined_names;  // of the frame of each call
  const Template* tmpl = nullptr;
  int line = 0;
};

// {% macro name(params) %}body{% endmacro %}
struct MacroStmt : Stmt {
  MacroDef def;
  MacroStmt(int l, const MacroDef& d) : Stmt(StmtKind::Macro, l), def(d) {}
};

struct Template {
  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  std::string name;
  std::string source;  // normalised; Text statements and names view into it
  Arena arena;         // the expression and statement nodes and the texts they own
  Body body;
  UndefinedNames undefined_names;  // of the top-level frame
};

}  // namespace tarvik::jinja
