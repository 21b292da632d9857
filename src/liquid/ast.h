// The parsed form of a Liquid template: expressions, conditions and the tree of nodes.
// Only the parser builds it, and it refuses blocks and brackets nested deeper than
// MAX_NESTING; chains (elsif, and/or, filters, paths) are kept flat. So every recursive walk
// over a tree (rendering, freeing) is bounded by that depth whatever the template holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik::liquid {

struct Expression;

// One step of a variable path: `.name` or `[expression]`.
struct PathStep {
  std::string_view name;              // for `.name`
  std::unique_ptr<Expression> index;  // for `[expression]`; null for `.name`
};

struct Literal {
  enum class Kind { Nil, Bool, Int, UInt, Float, String };
  Kind kind = Kind::Nil;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string_view text;
};

// A literal, or a variable path such as `messages[0].content.size`.
struct Expression {
  bool is_literal = false;
  Literal literal;
  std::string_view root;                  // the variable name, when root_index is null
  std::unique_ptr<Expression> root_index;  // `["name"]` form of the root
  std::vector<PathStep> path;
  std::string_view source;  // the expression as written, for error messages
  std::size_t line = 0;
};

enum class FilterKind { Downcase, Upcase, Default, Replace };

struct Filter {
  FilterKind kind = FilterKind::Downcase;
  std::vector<Expression> args;
};

// An expression followed by filters; the body of `{{ }}` and of `assign`. A missing
// expression (an empty `{{ }}`) yields nil.
struct FilteredExpression {
  std::unique_ptr<Expression> base;
  std::vector<Filter> filters;
  std::size_t line = 0;
};

enum class CompareOp { None, Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Contains };

struct Comparison {
  Expression left;
  CompareOp op = CompareOp::None;  // None: a bare truth test of `left`
  Expression right;
};

// Disjunctive form: `and` binds tighter than `or`, so a condition is a list of `or`
// alternatives, each a list of comparisons joined by `and`.
struct Condition {
  std::vector<std::vector<Comparison>> alternatives;
};

struct Node;
using Body = std::vector<Node>;

struct TextNode {
  std::string_view text;  // a slice of the document's source
  bool from_raw = false;  // the body of a `raw` tag: never dropped as blank text
};

struct OutputNode {
  FilteredExpression value;
};

struct Branch {
  bool is_else = false;
  Condition condition;
  Body body;
  std::size_t line = 0;
};

// `if` and `unless`: the first branch whose condition holds is rendered; for `unless`
// the first branch's condition is negated.
struct IfNode {
  bool is_unless = false;
  bool blank = false;  // only tags and whitespace inside (whitespace is then dropped)
  std::vector<Branch> branches;
};

struct ForNode {
  bool blank = false;
  std::string_view variable;
  Expression collection;
  Body body;
  std::size_t line = 0;
};

struct AssignNode {
  std::string_view variable;
  FilteredExpression value;
};

struct CaptureNode {
  std::string_view variable;
  Body body;
  std::size_t line = 0;
};

struct Node {
  std::variant<TextNode, OutputNode, IfNode, ForNode, AssignNode, CaptureNode> value;
};

// The whole template. Every name, literal and text in the tree points into `source`, so a
// document never moves it.
struct Document {
  std::string source;
  Body body;
};

}  // namespace tarvik::liquid
