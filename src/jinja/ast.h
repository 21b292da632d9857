// The syntax tree of a compiled template: expressions, statements and macro definitions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jinja/value.h"

namespace tarvik::jinja {

struct Template;
struct FilterEntry;

enum class ExprKind : uint8_t {
  Const,      // value
  Name,       // name
  GetAttr,    // children[0].name
  GetItem,    // children[0][children[1]]
  Slice,      // children[0][children[1]:children[2]:children[3]], absent parts null
  List,       // children
  Dict,       // children: key, value, key, value...
  Call,       // children[0](children[1..]); the last kw_names.size() children are keywords
  Filter,     // children[0] | name(children[1..])
  Test,       // children[0] is name(children[1..])
  Not,
  And,
  Or,
  Neg,
  Pos,
  Binary,     // children[0] op children[1]
  Concat,     // children joined with ~
  Compare,    // children[0] ops[0] children[1] ops[1] children[2] ...
  CondExpr,   // children[1] if children[0] else children[2] (absent: undefined)
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

enum class BuiltinFilter : uint8_t { None, Lower, Upper, Default };
enum class BuiltinTest : uint8_t { Defined, Undefined, None, String, Mapping, Number, Sequence };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::Const;
  int line = 0;
  int height = 1;          // depth of the subtree, bounded at parse time
  Value value;             // Const (text views into `text`)
  std::string text;        // storage of a Const text; Name / attribute / filter / test name
  std::vector<ExprPtr> children;
  std::vector<std::string> kw_names;
  std::vector<CmpOp> ops;
  BinOp bin_op = BinOp::Add;
  BuiltinFilter builtin_filter = BuiltinFilter::None;
  const FilterEntry* filter = nullptr;  // a registered filter
  BuiltinTest test = BuiltinTest::Defined;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // one per parameter, null without a default
  Body body;
  std::vector<std::string> undefined_names;  // see Stmt::undefined_names
  const Template* tmpl = nullptr;
  int line = 0;
};

enum class StmtKind : uint8_t {
  Text,      // text
  Output,    // {{ expr }}
  If,        // branches, else_body
  For,       // target, expr, body
  Break,
  Continue,
  Set,       // target = expr
  SetAttr,  // target.attr = expr
  SetBlock, // {% set target %}body{% endset %}
  Macro,
};

struct IfBranch {
  ExprPtr test;
  Body body;
};

struct Stmt {
  StmtKind kind = StmtKind::Text;
  int line = 0;
  std::string_view text;
  ExprPtr expr;
  std::string target;
  std::string attr;
  std::vector<IfBranch> branches;
  Body else_body;
  Body body;
  std::unique_ptr<MacroDef> macro;
  // Names that a new frame for `body` (For, SetBlock) or `else_body` (For) starts with as
  // undefined: assigned in that scope before any read and unknown to the enclosing scopes, so
  // that a read before the assignment does not fall through to the context.
  std::vector<std::string> undefined_names;
  std::vector<std::string> else_undefined_names;
};

struct Template {
  std::string name;
  std::string source;  // normalised; TEXT statements view into it
  Body body;
  std::vector<std::string> undefined_names;  // of the top-level frame
};

}  // namespace tarvik::jinja
