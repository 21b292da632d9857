// The parsed form of a Liquid template: expressions, conditions and the tree of nodes.
// Only the parser builds it, and it refuses blocks and brackets nested deeper than
// MAX_NESTING; chains (elsif, and/or, filters, paths) are kept flat. So every recursive walk
// over a tree (rendering, printing an expression) is bounded by that depth whatever the
// template holds. Every part lives in the document's arena and is trivially destructible:
// freeing a tree is releasing the arena, with no walk at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvik::liquid {

// A variable name of the template, as an index into Document::names. Loop variables, assigned
// and captured variables and the roots of paths are all resolved to slots while parsing, so
// that rendering finds a variable by index rather than by name.
using Slot = std::uint32_t;
inline constexpr Slot FORLOOP_SLOT = 0;  // "forloop" always has slot 0

struct Expression;

// One step of a variable path: `.name` or `[expression]`.
struct PathStep {
  std::string_view name;               // for `.name`
  const Expression* index = nullptr;   // for `[expression]`; null for `.name`
};

// The value of a literal; a string literal's text is its source without the quotes. The words
// `empty` and `blank` stand for an empty text, except as a whole operand of a comparison, where
// they ask the other operand whether it is empty (see the renderer's compare_with_word).
struct Literal {
  enum class Kind : std::uint8_t { Nil, Bool, Int, UInt, Float, String, Empty, Blank };
  Kind kind = Kind::Nil;
  union {  // the member that `kind` names
    bool boolean;
    std::int64_t int_value = 0;
    std::uint64_t uint_value;
    double float_value;
  };
};

// A literal, or a variable path such as `messages[0].content.size`.
struct Expression {
  std::string_view source;  // the expression as written, for error messages
  std::span<const PathStep> path;
  const Expression* root_index = nullptr;  // `["name"]` form of the root
  Literal literal;
  bool is_literal = false;
  Slot root_slot = 0;  // the variable name, when root_index is null
  std::size_t line = 0;

  std::string_view string_literal() const { return source.substr(1, source.size() - 2); }
};

enum class FilterKind : std::uint8_t { Downcase, Upcase, Default, Replace };

// The most arguments any filter takes.
inline constexpr std::size_t MAX_FILTER_ARGS = 2;

struct Filter {
  FilterKind kind = FilterKind::Downcase;
  std::span<const Expression> args;
};

// An expression followed by filters; the body of `{{ }}` and of `assign`. A missing
// expression (an empty `{{ }}`) yields nil.
struct FilteredExpression {
  const Expression* base = nullptr;
  std::span<const Filter> filters;
  std::size_t line = 0;
};

enum class CompareOp : std::uint8_t { None, Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Contains };

struct Comparison {
  Expression left;
  CompareOp op = CompareOp::None;  // None: a bare truth test of `left`
  bool after_or = false;           // joined to the comparison before it by `or`, not `and`
  Expression right;
};

// The comparisons of a condition in the order written. `and` binds tighter than `or`, so the
// comparisons marked `after_or` start the alternatives, each a run joined by `and`.
struct Condition {
  std::span<const Comparison> comparisons;
};

struct Node;
using Body = std::span<const Node>;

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
  std::span<const Branch> branches;
};

struct ForNode {
  bool blank = false;
  Slot variable = 0;
  const Expression* collection = nullptr;
  Body body;
  std::size_t line = 0;
};

struct AssignNode {
  Slot variable = 0;
  FilteredExpression value;
};

struct CaptureNode {
  Slot variable = 0;
  Body body;
  std::size_t line = 0;
};

struct Node {
  std::variant<TextNode, OutputNode, IfNode, ForNode, AssignNode, CaptureNode> value;
};

static_assert(std::is_trivially_destructible_v<Node>, "a tree is freed with its arena, unwalked");
static_assert(sizeof(Node) <= 48, "nodes are copied while a body is gathered: keep them small");

// The whole template. Every name, literal and text in the tree points into `source`, and every
// node, list and expression lives in `arena`, so a document never moves.
struct Document {
  // The arena starts with room for what a prompt-sized template usually needs (a long text
  // needs little, so the first block stays small; later blocks grow as the arena needs).
  explicit Document(std::string_view text)
      : source(text), arena(std::min<std::size_t>(text.size() * 6, std::size_t{1} << 20) + 1024) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string source;
  std::pmr::monotonic_buffer_resource arena;
  std::vector<std::string_view> names;  // by slot; names[FORLOOP_SLOT] is "forloop"
  Body body;
};

}  // namespace tarvik::liquid
