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
  CONST,      // value
  NAME,       // name
  GETATTR,    // children[0].name
  GETITEM,    // children[0][children[1]]
  SLICE,      // children[0][children[1]:children[2]:children[3]], absent parts null
  LIST,       // children
  DICT,       // children: key, value, key, value...
  CALL,       // children[0](children[1..]); the last kw_names.size() children are keywords
  FILTER,     // children[0] | name(children[1..])
  TEST,       // children[0] is name(children[1..])
  NOT,
  AND,
  OR,
  NEG,
  POS,
  BINARY,     // children[0] op children[1]
  CONCAT,     // children joined with ~
  COMPARE,    // children[0] ops[0] children[1] ops[1] children[2] ...
  CONDEXPR,   // children[1] if children[0] else children[2] (absent: undefined)
};

enum class BinOp : uint8_t { ADD, SUB, MUL, DIV, FLOORDIV, MOD };
enum class CmpOp : uint8_t { EQ, NE, LT, LE, GT, GE, IN, NOT_IN };

enum class BuiltinFilter : uint8_t { NONE, LOWER, UPPER, DEFAULT };
enum class BuiltinTest : uint8_t { DEFINED, UNDEFINED, NONE, STRING, MAPPING, NUMBER, SEQUENCE };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::CONST;
  int line = 0;
  int height = 1;          // depth of the subtree, bounded at parse time
  Value value;             // CONST (text views into `text`)
  std::string text;        // storage of a CONST text; NAME / attribute / filter / test name
  std::vector<ExprPtr> children;
  std::vector<std::string> kw_names;
  std::vector<CmpOp> ops;
  BinOp bin_op = BinOp::ADD;
  BuiltinFilter builtin_filter = BuiltinFilter::NONE;
  const FilterEntry* filter = nullptr;  // a registered filter
  BuiltinTest test = BuiltinTest::DEFINED;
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
  TEXT,      // text
  OUTPUT,    // {{ expr }}
  IF,        // branches, else_body
  FOR,       // target, expr, body
  BREAK,
  CONTINUE,
  SET,       // target = expr
  SET_ATTR,  // target.attr = expr
  SET_BLOCK, // {% set target %}body{% endset %}
  MACRO,
};

struct IfBranch {
  ExprPtr test;
  Body body;
};

struct Stmt {
  StmtKind kind = StmtKind::TEXT;
  int line = 0;
  std::string_view text;
  ExprPtr expr;
  std::string target;
  std::string attr;
  std::vector<IfBranch> branches;
  Body else_body;
  Body body;
  std::unique_ptr<MacroDef> macro;
  // Names that a new frame for `body` (FOR, SET_BLOCK) or `else_body` (FOR) starts with as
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
