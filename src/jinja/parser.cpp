// Recursive-descent parser with Jinja2's grammar and operator precedence.
#include "tarvik/jinja/parser.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

#include "tarvik/jinja/builtins.h"
#include "tarvik/jinja/index.h"
#include "tarvik/jinja/lexer.h"
#include "tarvik/jinja/render.h"
#include "tarvik/jinja/scope.h"
#include "tarvik/text/keyed_hash.h"

namespace tarvik::jinja {
namespace {

// Limits that turn runaway input into syntax errors instead of deep recursion: tree height is
// checked in node(), parser recursion through depth_, nested block statements in parse_statements,
// and the branch count of one if chain in parse_if.
constexpr int MAX_EXPR_HEIGHT = 200;
constexpr int MAX_PARSE_DEPTH = 200;
constexpr int MAX_BLOCK_DEPTH = 100;
constexpr std::size_t MAX_ELIF_BRANCHES = 500;

// A syntax error, which converts to any of the parser's results.
using SyntaxErr = Err<Error>;

// The six constant spellings, lower case and capitalized; parse_assign_name refuses them as
// targets, while parse_primary turns the same words into constants by comparing packed token keys.
bool is_const_name(std::string_view n) {
  return n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None";
}

// One pass over the token list with a single cursor. Statements go through subparse and
// parse_statement; expressions descend condexpr, or, and, not, compare, + and -, ~, * / // %,
// unary, then primary with postfix and filters, so each later level binds tighter. Every node and
// copied text lives in the template's arena, so the tree outlives the token list.
class Parser {
 public:
  Parser(const Environment& env, Template& tmpl, const std::vector<Token>& tokens)
      : env_(env), tmpl_(tmpl), toks_(tokens) {}

  // The top-level body takes no end tags, so subparse returns here only at the end of the template
  // or with an error.
  Result<void, Error> parse() {
    TARVIK_ASSIGN_OR_RETURN(tmpl_.body, subparse({}));
    if (cur().type != Tok::End) {
      return fail("Encountered unknown tag '" + std::string(cur().text) + "'.", cur().line);
    }
    return ok();
  }

 private:
  const Environment& env_;
  Template& tmpl_;
  const std::vector<Token>& toks_;
  // Index of the current token; advance never moves it past the last token, so cur() stays in
  // range once it starts in range.
  std::size_t i_ = 0;
  // Raised by DepthGuard in parse_expression, parse_unary, parse_not and the else branch of
  // parse_condexpr, and compared against MAX_PARSE_DEPTH.
  int depth_ = 0;        // parser recursion
  int block_depth_ = 0;  // nested block statements
  // Raised only around a for body, not its else body; break and continue are accepted only while
  // it is above zero.
  int loop_depth_ = 0;   // enclosing for loops (within the current macro)
  bool in_macro_ = false;
  // Enclosing {% set %} blocks; parse_macro refuses a definition while it is above zero.
  int set_block_depth_ = 0;
  // Shared by every nested body: each subparse remembers the size on entry and take_body cuts the
  // stack back to it, so one vector serves all depths.
  std::vector<Stmt*> scratch_;  // statements of the bodies being parsed, innermost last
  std::vector<IfBranch> branch_scratch_;   // branches of the ifs being parsed
  std::vector<const Expr*> expr_scratch_;  // operands of the comparisons being parsed
  std::vector<CmpOp> op_scratch_;          // and their operators

  const Token& cur() const { return toks_[i_]; }
  // Clamped to the last token, so lookahead near the end keeps returning that token instead of
  // reading past the list.
  const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  void advance() {
    if (i_ + 1 < toks_.size()) ++i_;
  }

  // Every syntax error carries the template's name and the given line; SyntaxErr converts to
  // whichever Result the caller returns.
  SyntaxErr fail(std::string message, int line) {
    return make_err(Error{ErrorKind::Syntax, tmpl_.name, line, std::move(message)});
  }

  // Names for token kinds whose text would say little in a message; names and operators are shown
  // as their own text.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Data:
        return "template data / text";
      case Tok::VarBegin:
        return "begin of print statement";
      case Tok::VarEnd:
        return "end of print statement";
      case Tok::BlockBegin:
        return "begin of statement block";
      case Tok::BlockEnd:
        return "end of statement block";
      case Tok::End:
        return "end of template";
      case Tok::String:
        return "string";
      case Tok::Integer:
        return "integer";
      case Tok::Float:
        return "float";
      default:
        return std::string(t.text);
    }
  }

  SyntaxErr unexpected(const Token& t) { return fail("unexpected '" + describe(t) + "'", t.line); }

  // A keyword or operator of up to 7 bytes, packed when the parser is compiled.
  struct Word {
    // The packed form of the word, compared as one integer against the key the lexer stored in
    // each token.
    uint64_t key;
    // consteval runs this on every literal at compile time; the throw makes a word that token_key
    // cannot pack a compile error rather than a silent mismatch.
    consteval Word(const char* text) : key(token_key(text)) {
      if (key == NO_TOKEN_KEY) throw "longer words are matched by text";
    }
  };
  // A type check plus one integer comparison; both the type and the key must match, so a name
  // token never matches an operator word.
  bool is_op(Word op) const { return cur().type == Tok::Op && cur().key == op.key; }
  bool is_name(Word n) const { return cur().type == Tok::Name && cur().key == n.key; }

  // Compares text rather than packed keys, so it takes operators of any length.
  Result<void, Error> expect_op(std::string_view op) {
    if (!(cur().type == Tok::Op && same_text(cur().text, op))) {
      return fail("expected token '" + std::string(op) + "', got '" + describe(cur()) + "'",
                  cur().line);
    }
    advance();
    return ok();
  }

  // `what` is the token name shown in the message, e.g. "end of print statement".
  Result<void, Error> expect_type(Tok type, const char* what) {
    if (cur().type != type) {
      return fail(std::string("expected token '") + what + "', got '" + describe(cur()) + "'",
                  cur().line);
    }
    advance();
    return ok();
  }

  // ---- statements ----

  using BodyResult = Result<Body, Error>;
  using StmtResult = Result<Stmt*, Error>;

  // A new statement node in the template's arena.
  template <typename T, typename... Args>
  T* stmt(Args&&... args) {
    // Statement nodes share the arena's lifetime with the template; nothing here frees them.
    return tmpl_.arena.make<T>(std::forward<Args>(args)...);
  }

  // The statements pushed on the scratch stack since `base`, moved into the arena.
  Body take_body(std::size_t base) {
    // Copies the pointers pushed since `base` into the arena, then truncates the shared stack so
    // the enclosing body sees only its own statements again.
    Body body = tmpl_.arena.copy(std::span<Stmt* const>(scratch_).subspan(base));
    scratch_.resize(base);
    return body;
  }

  // Collects text, output and statement nodes until the end of the template or a block tag whose
  // name is one of `end_tags`.
  BodyResult subparse(std::initializer_list<std::string_view> end_tags) {
    // Nested bodies push above this one's statements and take theirs off before returning.
    const std::size_t base = scratch_.size();
    while (true) {
      const Token& t = cur();
      // Reaching the end is not an error here; parse_statements reports it as an unclosed tag, and
      // the top level treats it as normal.
      if (t.type == Tok::End) return take_body(base);
      if (t.type == Tok::Data) {
        scratch_.push_back(stmt<TextStmt>(t.line, t.text));
        advance();
        continue;
      }
      if (t.type == Tok::VarBegin) {
        advance();
        // The line of the expression's first token, not of the opening delimiter.
        const int line = cur().line;
        TARVIK_ASSIGN_OR_RETURN(const Expr* e, parse_tuple(true));
        TARVIK_RETURN_IF_ERROR(expect_type(Tok::VarEnd, "end of print statement"));
        scratch_.push_back(stmt<OutputStmt>(line, e));
        continue;
      }
      if (t.type == Tok::BlockBegin) {
        advance();
        // Only the opening delimiter has been consumed, so the cursor is left on the end tag's
        // name for the caller to read and consume.
        if (cur().type == Tok::Name &&
            std::any_of(end_tags.begin(), end_tags.end(), [&](std::string_view tag) { return same_text(tag, cur().text); })) {
          return take_body(base);
        }
        TARVIK_ASSIGN_OR_RETURN(Stmt* s, parse_statement());
        scratch_.push_back(s);
        // For statements with bodies, the statement has already consumed its end tag's name, so
        // this consumes the closing delimiter of that end tag.
        TARVIK_RETURN_IF_ERROR(expect_type(Tok::BlockEnd, "end of statement block"));
        continue;
      }
      // Any other token at statement level, such as a stray closing delimiter, is refused.
      return unexpected(t);
    }
  }

  // Parses a body up to one of the end tags; leaves the cursor on the end tag's name.
  BodyResult parse_statements(std::initializer_list<std::string_view> end_tags, bool drop_needle) {
    // An optional colon after a tag header, as Jinja2 allows.
    if (is_op(":")) advance();
    TARVIK_RETURN_IF_ERROR(expect_type(Tok::BlockEnd, "end of statement block"));
    // The counter is lowered again before the result of subparse is examined, so an error path
    // leaves it balanced too.
    if (++block_depth_ > MAX_BLOCK_DEPTH) return fail("blocks are nested too deeply", cur().line);
    auto parsed = subparse(end_tags);
    --block_depth_;
    TARVIK_ASSIGN_OR_RETURN(Body body, std::move(parsed));
    // subparse stopped at the end of the template, so no end tag came. With {"endfor", "else"} the
    // message lists 'endfor' or 'else'.
    if (cur().type == Tok::End) {
      std::string wanted;
      for (auto tag : end_tags) {
        if (!wanted.empty()) wanted += " or ";
        wanted += '\'';
        wanted += tag;
        wanted += '\'';
      }
      return fail("Unexpected end of template. Jinja was looking for the following tags: " + wanted + ".",
                  cur().line);
    }
    // Callers pass false when they must read which tag ended the body (if and for), and consume it
    // themselves.
    if (drop_needle) advance();
    return body;
  }

  // Entered with the cursor on the tag name; each branch consumes the whole tag up to, but not
  // including, its closing delimiter.
  StmtResult parse_statement() {
    const Token& t = cur();
    if (t.type != Tok::Name) return fail("tag name expected", t.line);
    std::string_view tag = t.text;
    if (same_text(tag, "if")) return parse_if();
    if (same_text(tag, "for")) return parse_for();
    if (same_text(tag, "set")) return parse_set();
    if (same_text(tag, "macro")) return parse_macro();
    // Refused outside a loop of the current scope; macros cannot sit inside loops, so loop_depth_
    // is zero at the start of every macro body.
    if (same_text(tag, "break") || same_text(tag, "continue")) {
      if (loop_depth_ == 0) return fail(std::string("'") + std::string(tag) + "' outside loop", t.line);
      Stmt* s = stmt<Stmt>(same_text(tag, "break") ? StmtKind::Break : StmtKind::Continue, t.line);
      advance();
      return s;
    }
    // Jinja2 tags this engine refuses: they get their own message instead of the one for an
    // unknown tag.
    static constexpr std::string_view KNOWN[] = {
        "block", "extends", "include", "import", "from", "with", "autoescape", "filter",
        "call",  "print",   "raw",     "do",     "trans", "pluralize"};
    for (auto k : KNOWN) {
      if (tag == k) return fail("the tag '" + std::string(tag) + "' is not supported", t.line);
    }
    return fail("Encountered unknown tag '" + std::string(tag) + "'.", t.line);
  }

  // Parses the test and body of each branch, then an optional else body, into one node.
  StmtResult parse_if() {
    const int line = cur().line;
    advance();
    // The branches gather on the parser's stack (the ifs inside a branch body push and take
    // theirs off before this one's is pushed) and are copied into the arena at the end. A
    // failure ends the parse, so what an error leaves there is never read.
    const std::size_t base = branch_scratch_.size();
    while (true) {
      // The body stops at elif, else or endif with the cursor on that name, which is read and
      // consumed just below.
      IfBranch branch;
      TARVIK_ASSIGN_OR_RETURN(branch.test, parse_tuple(false));
      TARVIK_ASSIGN_OR_RETURN(branch.body, parse_statements({"elif", "else", "endif"}, false));
      branch_scratch_.push_back(branch);
      std::string_view tag = cur().text;
      advance();
      if (same_text(tag, "elif")) {
        // Each branch nests one level deeper in the scope analysis.
        if (branch_scratch_.size() - base >= MAX_ELIF_BRANCHES) return fail("too many elif branches", cur().line);
        continue;
      }
      // Copied and truncated before the else body is parsed, so ifs inside the else body start
      // their branches from this if's base.
      const auto branches = tmpl_.arena.copy(std::span<const IfBranch>(branch_scratch_).subspan(base));
      branch_scratch_.resize(base);
      Body else_body;
      if (same_text(tag, "else")) {
        // The else body consumes endif itself; in the endif case the tag was consumed above.
        TARVIK_ASSIGN_OR_RETURN(else_body, parse_statements({"endif"}, true));
      }
      return stmt<IfStmt>(line, branches, else_body);
    }
  }

  // A name to assign to: a view into the source.
  Result<std::string_view, Error> parse_assign_name() {
    // The returned view is the token's own text; callers keep it in the tree.
    if (cur().type != Tok::Name) return fail("expected name, got '" + describe(cur()) + "'", cur().line);
    std::string_view name = cur().text;
    if (is_const_name(name)) return fail("can't assign to '" + std::string(name) + "'", cur().line);
    advance();
    return name;
  }

  // Accepts only `for name in expr`; unpacking, loop filters and recursive loops are refused.
  StmtResult parse_for() {
    const int line = cur().line;
    advance();
    TARVIK_ASSIGN_OR_RETURN(std::string_view target, parse_assign_name());
    if (is_op(",")) return fail("unpacking in for loops is not supported", cur().line);
    // Compared against `line`, the line of the for tag, since the target name has already been
    // consumed.
    if (target == "loop") return fail("Can't assign to special loop variable in for-loop target", line);
    if (!is_name("in")) return fail("expected token 'in', got '" + describe(cur()) + "'", cur().line);
    advance();
    TARVIK_ASSIGN_OR_RETURN(const Expr* iter, parse_tuple(false));
    if (is_name("if")) return fail("loop filters (for ... if) are not supported", cur().line);
    // Compared by text because the word is longer than the seven bytes a Word can pack.
    if (cur().type == Tok::Name && same_text(cur().text, "recursive")) {
      return fail("recursive loops are not supported", cur().line);
    }
    // Raised only for the loop body; in the else body break and continue belong to an outer loop
    // or are refused.
    ++loop_depth_;
    auto parsed = parse_statements({"endfor", "else"}, false);
    --loop_depth_;
    TARVIK_ASSIGN_OR_RETURN(Body body, std::move(parsed));
    std::string_view tag = cur().text;
    advance();
    Body else_body;
    if (same_text(tag, "else")) {
      TARVIK_ASSIGN_OR_RETURN(else_body, parse_statements({"endfor"}, true));
    }
    return stmt<ForStmt>(line, target, iter, body, else_body);
  }

  // Three forms: `set x = expr`, `set ns.attr = expr` and the block form `set x %}...{% endset
  // %}`.
  StmtResult parse_set() {
    const int line = cur().line;
    advance();
    TARVIK_ASSIGN_OR_RETURN(std::string_view target, parse_assign_name());
    std::string_view attr;
    // A single dot after the target selects an attribute assignment; deeper paths end at the next
    // check.
    const bool has_attr = is_op(".");
    if (has_attr) {
      advance();
      if (cur().type != Tok::Name) return fail("expected name, got '" + describe(cur()) + "'", cur().line);
      attr = cur().text;
      advance();
    }
    if (is_op(",")) return fail("unpacking assignments are not supported", cur().line);
    if (is_op("=")) {
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* value, parse_tuple(true));
      if (has_attr) return stmt<SetAttrStmt>(line, target, attr, value);
      return stmt<SetStmt>(line, target, value);
    }
    // The attribute form only takes `=`; any other continuation of it is refused here.
    if (has_attr) return fail("block assignments to namespace attributes are not supported", line);
    if (is_op("|")) return fail("filters on block assignments are not supported", cur().line);
    // Counted so that parse_macro can refuse a definition inside the block.
    ++set_block_depth_;
    auto parsed = parse_statements({"endset"}, true);
    --set_block_depth_;
    TARVIK_ASSIGN_OR_RETURN(Body body, std::move(parsed));
    return stmt<SetBlockStmt>(line, target, body);
  }

  // Builds a MacroDef with parameters, their defaults, ready-made error messages and the body.
  StmtResult parse_macro() {
    const int line = cur().line;
    // Refused inside macros, loops and block assignments, which is what lets loop_depth_ start at
    // zero and in_macro_ act as a plain flag.
    if (in_macro_ || loop_depth_ > 0 || set_block_depth_ > 0) {
      return fail("macros can only be defined outside loops, macros and block assignments", line);
    }
    advance();
    MacroDef def;
    def.tmpl = &tmpl_;
    def.line = line;
    TARVIK_ASSIGN_OR_RETURN(def.name, parse_assign_name());
    TARVIK_RETURN_IF_ERROR(expect_op("("));
    // Macros are never nested, so the parameters gather in plain lists.
    std::vector<std::string_view> params;
    std::vector<const Expr*> defaults;
    bool any_default = false;
    while (!is_op(")")) {
      // A comma only between parameters: after a trailing comma the name check fails on ')'.
      if (!params.empty()) TARVIK_RETURN_IF_ERROR(expect_op(","));
      TARVIK_ASSIGN_OR_RETURN(std::string_view param, parse_assign_name());
      params.push_back(param);
      if (is_op("=")) {
        advance();
        // parse_expression, not parse_tuple, so a comma after the default ends it and introduces
        // the next parameter.
        TARVIK_ASSIGN_OR_RETURN(const Expr* value, parse_expression(true));
        defaults.push_back(value);
        any_default = true;
      } else if (any_default) {
        return fail("non-default argument follows default argument", cur().line);
      } else {
        // A null default keeps `defaults` parallel to `params`.
        defaults.push_back(nullptr);
      }
    }
    advance();
    def.params = tmpl_.arena.copy(params);
    def.defaults = list(defaults);
    std::vector<std::string_view> unbound;
    std::vector<std::string_view> missing;
    // Messages are built once per macro. For (a, b=1): unbound holds "'a' is undefined" and "'b'
    // is undefined"; missing holds "parameter 'a' was not provided" and an empty view for b, which
    // has a default.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string name(params[i]);
      unbound.push_back(tmpl_.arena.copy("'" + name + "' is undefined"));
      missing.push_back(defaults[i] ? std::string_view() : tmpl_.arena.copy("parameter '" + name + "' was not provided"));
    }
    def.unbound_messages = tmpl_.arena.copy(unbound);
    def.missing_messages = tmpl_.arena.copy(missing);
    // No loop encloses a macro (see above), so break and continue inside it stay refused.
    in_macro_ = true;
    auto parsed = parse_statements({"endmacro"}, true);
    in_macro_ = false;
    TARVIK_ASSIGN_OR_RETURN(def.body, std::move(parsed));
    return stmt<MacroStmt>(line, def);
  }

  // ---- expressions ----

  using ExprResult = Result<const Expr*, Error>;

  // Raises the counter for its scope and lowers it on every exit, including the early returns of
  // the error macros.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  ExprResult too_deep() { return fail("expression is nested too deeply", cur().line); }

  // Builds a node in the template's arena and bounds the height of the tree it tops, which
  // bounds every later walk over it (scope analysis, folding, evaluation).
  template <typename T, typename... Args>
  ExprResult node(Args&&... args) {
    // A leaf gets height 1 and each parent one more than its tallest child: in `a + b` both names
    // are 1 and the sum is 2.
    T* e = tmpl_.arena.make<T>(std::forward<Args>(args)...);
    int h = 0;
    for_each_child(*e, [&](const Expr& c) { h = std::max(h, c.height); });
    e->height = h + 1;
    if (e->height > MAX_EXPR_HEIGHT) return fail("expression is nested too deeply", e->line);
    return static_cast<const Expr*>(e);
  }

  ExprList list(const std::vector<const Expr*>& items) { return tmpl_.arena.copy(items); }

  // A token's text for the tree: views into the source stay as they are, decoded literals (which
  // die with the token list) are copied into the arena.
  std::string_view keep(std::string_view text) {
    // std::less gives a total order even over unrelated pointers, where comparing them with the
    // built-in < is unspecified.
    std::less<const char*> before;
    const char* begin = tmpl_.source.data();
    const char* end = begin + tmpl_.source.size();
    // Text lying wholly within the template's source is reused; anything else is copied.
    if (!before(text.data(), begin) && !before(end, text.data() + text.size())) return text;
    return tmpl_.arena.copy(text);
  }

  // A tuple is not a value this engine has: a comma where Jinja2 would build one is an error.
  ExprResult parse_tuple(bool with_condexpr) {
    // Used where Jinja2 would accept a tuple; the comma is refused rather than left for the caller
    // to misread.
    TARVIK_ASSIGN_OR_RETURN(const Expr* e, parse_expression(with_condexpr));
    if (is_op(",")) return fail("tuples are not supported", cur().line);
    return e;
  }

  ExprResult parse_expression(bool with_condexpr) {
    DepthGuard guard(depth_);
    if (depth_ > MAX_PARSE_DEPTH) return too_deep();
    // The most common expression is one name or literal before the end of the tag, a comma
    // or a closing bracket: no operator level below would match, so it goes straight to the
    // primary (parse_unary's own depth check included).
    if (is_lone_operand()) {
      // The shortcut skips parse_unary, so its depth check is repeated here. For `{{ x }}`, x is
      // followed by the closing delimiter and becomes a primary at once.
      if (depth_ + 1 > MAX_PARSE_DEPTH) return too_deep();
      return parse_primary();
    }
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // Tests a name, string or number followed by the end of a tag or by , ) ] } or :. `not` is
  // excluded because it starts a prefix operator.
  bool is_lone_operand() const {
    const Token& t = cur();
    const bool operand = (t.type == Tok::Name && t.key != Word("not").key) || t.type == Tok::String ||
                         t.type == Tok::Integer || t.type == Tok::Float;
    if (!operand) return false;
    const Token& next = peek();
    if (next.type == Tok::VarEnd || next.type == Tok::BlockEnd) return true;
    return next.type == Tok::Op && (next.key == Word(",").key || next.key == Word(")").key ||
                                    next.key == Word("]").key || next.key == Word("}").key ||
                                    next.key == Word(":").key);
  }

  // `a if b else c`; without else the third part stays null.
  ExprResult parse_condexpr() {
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(const Expr* expr1, parse_or());
    // Without an else, a further `if` wraps the result so far: `a if b if c` becomes a test of c
    // around the test of b.
    while (is_name("if")) {
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* cond, parse_or());
      const Expr* expr3 = nullptr;
      if (is_name("else")) {
        advance();
        // `a if b else c if d else ...` nests to the right: one level per `else`.
        DepthGuard guard(depth_);
        if (depth_ > MAX_PARSE_DEPTH) return too_deep();
        TARVIK_ASSIGN_OR_RETURN(expr3, parse_condexpr());
      }
      TARVIK_ASSIGN_OR_RETURN(expr1, node<CondExpr>(line, cond, expr1, expr3));
      line = cur().line;
    }
    return expr1;
  }

  // Parses `next (operator next)*` into left-nested nodes. `op_at()` tells whether the cursor
  // is on one of the chain's operators, and which.
  template <typename OpAt>
  ExprResult parse_binary_chain(ExprResult (Parser::*next)(), ExprKind kind, OpAt op_at) {
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(const Expr* expr, (this->*next)());
    // For and/or the callback never sets it, so the placeholder value is what those nodes carry.
    BinOp op = BinOp::Add;
    while (op_at(op)) {
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* right, (this->*next)());
      TARVIK_ASSIGN_OR_RETURN(expr, node<BinaryExpr>(kind, line, expr, right, op));
      line = cur().line;
    }
    return expr;
  }

  // Whether the cursor is on one of `ops`; sets `op` to it.
  struct OpCase {
    Word token;
    BinOp op;
  };
  // Tries the cases in order and reports the first match; the exact key comparison keeps "/" from
  // matching "//".
  bool arithmetic_op(std::initializer_list<OpCase> ops, BinOp& op) const {
    for (const auto& c : ops) {
      if (is_op(c.token)) {
        op = c.op;
        return true;
      }
    }
    return false;
  }

  ExprResult parse_or() {
    return parse_binary_chain(&Parser::parse_and, ExprKind::Or, [this](BinOp&) { return is_name("or"); });
  }

  ExprResult parse_and() {
    return parse_binary_chain(&Parser::parse_not, ExprKind::And, [this](BinOp&) { return is_name("and"); });
  }

  // Each extra `not` passes its own depth check, so a long run of them fails as too deep instead
  // of exhausting the stack.
  ExprResult parse_not() {
    if (is_name("not")) {
      int line = cur().line;
      advance();
      DepthGuard guard(depth_);
      if (depth_ > MAX_PARSE_DEPTH) return too_deep();
      TARVIK_ASSIGN_OR_RETURN(const Expr* inner, parse_not());
      return node<UnaryExpr>(ExprKind::Not, line, inner);
    }
    return parse_compare();
  }

  // A chain such as `a < b <= c` becomes one node with operands [a, b, c] and operators [Lt, Le].
  ExprResult parse_compare() {
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(const Expr* first, parse_math1());
    // Operands and operators gather on the parser's stacks (an operand may hold comparisons of
    // its own, which push above these and take theirs off) and are copied into the arena. A
    // failure ends the parse, so what an error leaves there is never read.
    const std::size_t operands_base = expr_scratch_.size();
    const std::size_t ops_base = op_scratch_.size();
    while (true) {
      CmpOp op;
      const Token& t = cur();
      if (t.type == Tok::Op && t.key == Word("==").key) {
        op = CmpOp::Eq;
      } else if (t.type == Tok::Op && t.key == Word("!=").key) {
        op = CmpOp::Ne;
      } else if (t.type == Tok::Op && t.key == Word("<").key) {
        op = CmpOp::Lt;
      } else if (t.type == Tok::Op && t.key == Word("<=").key) {
        op = CmpOp::Le;
      } else if (t.type == Tok::Op && t.key == Word(">").key) {
        op = CmpOp::Gt;
      } else if (t.type == Tok::Op && t.key == Word(">=").key) {
        op = CmpOp::Ge;
      } else if (is_name("in")) {
        op = CmpOp::In;
      } else if (is_name("not") && peek().type == Tok::Name && peek().key == Word("in").key) {
        op = CmpOp::NotIn;
        advance();
      } else {
        break;
      }
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* right, parse_math1());
      // The first operand is pushed only once a right operand has been parsed, so comparisons
      // nested in that operand have already taken their entries off.
      if (expr_scratch_.size() == operands_base) expr_scratch_.push_back(first);
      op_scratch_.push_back(op);
      expr_scratch_.push_back(right);
    }
    // Without any operator the operand is returned itself and no node is made.
    if (expr_scratch_.size() == operands_base) return first;
    const auto operands = tmpl_.arena.copy(std::span<const Expr* const>(expr_scratch_).subspan(operands_base));
    const auto ops = tmpl_.arena.copy(std::span<const CmpOp>(op_scratch_).subspan(ops_base));
    expr_scratch_.resize(operands_base);
    op_scratch_.resize(ops_base);
    return node<CompareExpr>(line, operands, ops);
  }

  ExprResult parse_math1() {
    return parse_binary_chain(&Parser::parse_concat, ExprKind::Binary, [this](BinOp& op) {
      return arithmetic_op({{"+", BinOp::Add}, {"-", BinOp::Sub}}, op);
    });
  }

  // A flat node: `a ~ b ~ c` gives parts [a, b, c]. It binds tighter than + and - and looser than
  // *, /, // and %.
  ExprResult parse_concat() {
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(const Expr* first, parse_math2());
    if (!is_op("~")) return first;
    std::vector<const Expr*> parts{first};
    while (is_op("~")) {
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* next, parse_math2());
      parts.push_back(next);
    }
    return node<ConcatExpr>(line, list(parts));
  }

  ExprResult parse_math2() {
    return parse_binary_chain(&Parser::parse_pow, ExprKind::Binary, [this](BinOp& op) {
      return arithmetic_op({{"*", BinOp::Mul}, {"/", BinOp::Div}, {"//", BinOp::FloorDiv}, {"%", BinOp::Mod}}, op);
    });
  }

  // `**` is refused only after a complete unary operand, filters included.
  ExprResult parse_pow() {
    TARVIK_ASSIGN_OR_RETURN(const Expr* left, parse_unary(true));
    if (is_op("**")) return fail("the operator '**' is not supported", cur().line);
    return left;
  }

  // The operand of - or + is parsed without filters, so filters attach to the signed value:
  // `-x|abs` filters -x.
  ExprResult parse_unary(bool with_filter) {
    DepthGuard guard(depth_);
    if (depth_ > MAX_PARSE_DEPTH) return too_deep();
    int line = cur().line;
    const Expr* e = nullptr;
    if (is_op("-") || is_op("+")) {
      ExprKind kind = is_op("-") ? ExprKind::Neg : ExprKind::Pos;
      advance();
      TARVIK_ASSIGN_OR_RETURN(const Expr* inner, parse_unary(false));
      TARVIK_ASSIGN_OR_RETURN(e, node<UnaryExpr>(kind, line, inner));
    } else {
      TARVIK_ASSIGN_OR_RETURN(e, parse_primary());
    }
    TARVIK_ASSIGN_OR_RETURN(e, parse_postfix(e));
    if (with_filter) return parse_filter_expr(e);
    return e;
  }

  // Names, literals, parenthesized expressions and list or dict literals; anything else is
  // unexpected.
  ExprResult parse_primary() {
    const Token& t = cur();
    int line = t.line;
    if (t.type == Tok::Name) {
      std::string_view n = t.text;
      const uint64_t key = t.key;
      advance();
      const bool is_true = key == Word("true").key || key == Word("True").key;
      if (is_true || key == Word("false").key || key == Word("False").key) {
        return node<ConstExpr>(line, Value::boolean(is_true));
      }
      if (key == Word("none").key || key == Word("None").key) return node<ConstExpr>(line, Value::none());
      // Refused only inside macros; elsewhere these are ordinary names.
      if (in_macro_ && (n == "varargs" || n == "kwargs" || n == "caller")) {
        return fail("the special macro variable '" + std::string(n) + "' is not supported", line);
      }
      // "'name' is undefined", written straight into the arena.
      constexpr std::string_view SUFFIX = "' is undefined";
      // For `user`: 4 name bytes, the opening quote and the 14 bytes of the suffix make 19,
      // "'user' is undefined".
      const std::size_t size = n.size() + 1 + SUFFIX.size();
      char* out = static_cast<char*>(tmpl_.arena.allocate(size, 1));
      out[0] = '\'';
      std::copy(n.begin(), n.end(), out + 1);
      std::copy(SUFFIX.begin(), SUFFIX.end(), out + 1 + n.size());
      return node<NameExpr>(line, n, std::string_view(out, size));
    }
    if (t.type == Tok::String) {
      std::string_view text = t.text;
      advance();
      // A lone literal is kept via keep(); adjacent literals join as in Python, so "a" "b" becomes
      // one constant "ab".
      if (cur().type != Tok::String) return node<ConstExpr>(line, Value::borrowed_str(keep(text)));
      std::string joined(text);
      while (cur().type == Tok::String) {
        joined += cur().text;
        advance();
      }
      return node<ConstExpr>(line, Value::borrowed_str(tmpl_.arena.copy(joined)));
    }
    if (t.type == Tok::Integer || t.type == Tok::Float) {
      Value v = t.type == Tok::Integer ? Value::integer(static_cast<WideInt>(t.int_value))
                                       : Value::floating(t.float_value);
      advance();
      return node<ConstExpr>(line, v);
    }
    if (is_op("(")) {
      advance();
      // Empty parentheses would be an empty tuple in Jinja2.
      if (is_op(")")) return fail("tuples are not supported", line);
      TARVIK_ASSIGN_OR_RETURN(const Expr* inner, parse_expression(true));
      if (is_op(",")) return fail("tuples are not supported", cur().line);
      TARVIK_RETURN_IF_ERROR(expect_op(")"));
      // Returned without a node of its own, so parentheses add no height.
      return inner;
    }
    if (is_op("[") || is_op("{")) {
      bool is_list = is_op("[");
      Word close = is_list ? Word("]") : Word("}");
      std::vector<const Expr*> items;
      advance();
      while (!is_op(close)) {
        if (!items.empty()) {
          TARVIK_RETURN_IF_ERROR(expect_op(","));
          // A trailing comma before the closing bracket is allowed.
          if (is_op(close)) break;
        }
        TARVIK_ASSIGN_OR_RETURN(const Expr* item, parse_expression(true));
        Kind key_kind;
        // Only dict keys are checked, with const_kind deciding from the key's expression; dict
        // items alternate key, value.
        if (!is_list && const_kind(env_, *item, key_kind) &&
            (key_kind == Kind::List || key_kind == Kind::Dict)) {
          // Jinja2 may fold such a literal while compiling and fail there, so it is an error
          // here whether or not the expression is ever evaluated.
          return fail(std::string("unhashable type: '") + (key_kind == Kind::List ? "list" : "dict") + "'",
                      item->line);
        }
        items.push_back(item);
        if (!is_list) {
          TARVIK_RETURN_IF_ERROR(expect_op(":"));
          TARVIK_ASSIGN_OR_RETURN(const Expr* value, parse_expression(true));
          items.push_back(value);
        }
      }
      // Consumes the closing bracket.
      advance();
      return node<ItemsExpr>(is_list ? ExprKind::List : ExprKind::Dict, line, list(items),
                             !is_list && distinct_text_keys(items));
    }
    return unexpected(t);
  }

  // Whether the keys of a dict literal (every other item) are text constants, all different:
  // then the renderer need not look for repeated keys each time it builds the dict.
  static bool distinct_text_keys(const std::vector<const Expr*>& items) {
    PositionIndex seen;
    for (std::size_t k = 0; k < items.size(); k += 2) {
      const Expr* key = items[k];
      if (key->kind != ExprKind::Const || !key->as<ConstExpr>().value.is_str()) return false;
      const std::string_view text = key->as<ConstExpr>().value.str();
      auto key_at = [&](std::size_t i) { return items[2 * i]->as<ConstExpr>().value.str(); };
      const PositionIndex::Found found = seen.locate(
          k / 2, [&] { return text::keyed_hash(text); }, [&](std::size_t i) { return same_text(key_at(i), text); });
      // A key already located among the earlier ones is a repeat.
      if (!found.missing()) return false;
      seen.appended(k / 2 + 1, found, [&](std::size_t i) { return text::keyed_hash(key_at(i)); });
    }
    return true;
  }

  // Attribute access, items, slices and calls apply left to right in any order, as in `a.b[0](x)`.
  ExprResult parse_postfix(const Expr* e) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        TARVIK_ASSIGN_OR_RETURN(e, parse_subscript(e));
      } else if (is_op("(")) {
        TARVIK_ASSIGN_OR_RETURN(e, parse_call(e));
      } else {
        return e;
      }
    }
  }

  // Filters and tests chain left to right; a call after them applies to their result.
  ExprResult parse_filter_expr(const Expr* e) {
    while (true) {
      if (is_op("|")) {
        TARVIK_ASSIGN_OR_RETURN(e, parse_filter(e));
      } else if (is_name("is")) {
        TARVIK_ASSIGN_OR_RETURN(e, parse_test(e));
      } else if (is_op("(")) {
        TARVIK_ASSIGN_OR_RETURN(e, parse_call(e));
      } else {
        return e;
      }
    }
  }

  // `.name` is an attribute and `.0` an integer item; brackets take [k], [a:b], [a:b:c] with any
  // bound left out.
  ExprResult parse_subscript(const Expr* object) {
    int line = cur().line;
    if (is_op(".")) {
      advance();
      const Token& attr = cur();
      if (attr.type == Tok::Name) {
        advance();
        return node<GetAttrExpr>(line, object, attr.text);
      }
      if (attr.type != Tok::Integer) return fail("expected name or number", attr.line);
      TARVIK_ASSIGN_OR_RETURN(const Expr* key,
                              node<ConstExpr>(attr.line, Value::integer(static_cast<WideInt>(attr.int_value))));
      advance();
      return node<GetItemExpr>(line, object, key);
    }
    advance();  // '['
    // Empty brackets would hold an empty tuple in Jinja2.
    if (is_op("]")) return fail("tuples are not supported", line);
    const Expr* parts[3] = {nullptr, nullptr, nullptr};
    bool is_slice = false;
    if (!is_op(":")) {
      TARVIK_ASSIGN_OR_RETURN(parts[0], parse_expression(true));
    }
    if (is_op(":")) {
      is_slice = true;
      advance();
      // The stop bound is absent when the next token is :, ] or a comma; the comma is then refused
      // below.
      if (!is_op(":") && !is_op("]") && !is_op(",")) {
        TARVIK_ASSIGN_OR_RETURN(parts[1], parse_expression(true));
      }
      if (is_op(":")) {
        advance();
        if (!is_op("]") && !is_op(",")) {
          TARVIK_ASSIGN_OR_RETURN(parts[2], parse_expression(true));
        }
      }
    }
    if (is_op(",")) return fail("tuples are not supported", cur().line);
    TARVIK_RETURN_IF_ERROR(expect_op("]"));
    if (is_slice) return node<SliceExpr>(line, object, parts[0], parts[1], parts[2]);
    return node<GetItemExpr>(line, object, parts[0]);
  }

  // Arguments "(a, b, k=v)".
  Result<CallArgs, Error> parse_call_args() {
    int line = cur().line;
    TARVIK_RETURN_IF_ERROR(expect_op("("));
    std::vector<const Expr*> positional;
    std::vector<const Expr*> keyword_values;
    std::vector<std::string_view> keywords;
    bool require_comma = false;
    while (!is_op(")")) {
      if (require_comma) {
        TARVIK_RETURN_IF_ERROR(expect_op(","));
        if (is_op(")")) break;
      }
      if (is_op("*") || is_op("**")) {
        return fail("argument unpacking (* and **) is not supported", cur().line);
      }
      // A keyword argument is recognized by a name followed by an `=` operator token.
      if (cur().type == Tok::Name && peek().type == Tok::Op && same_text(peek().text, "=")) {
        std::string_view key = cur().text;
        advance();
        advance();
        TARVIK_ASSIGN_OR_RETURN(const Expr* value, parse_expression(true));
        keywords.push_back(key);
        keyword_values.push_back(value);
      } else {
        // The error carries the line of the opening parenthesis.
        if (!keywords.empty()) return fail("invalid syntax for function call expression", line);
        TARVIK_ASSIGN_OR_RETURN(const Expr* value, parse_expression(true));
        positional.push_back(value);
      }
      require_comma = true;
    }
    advance();
    return CallArgs{list(positional), list(keyword_values), tmpl_.arena.copy(keywords)};
  }

  ExprResult parse_call(const Expr* callee) {
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(CallArgs args, parse_call_args());
    return node<CallExpr>(line, callee, args);
  }

  // `a.b.c` is joined into one arena string; a single name stays a view.
  Result<std::string_view, Error> parse_dotted_name() {
    if (cur().type != Tok::Name) return fail("expected token 'name', got '" + describe(cur()) + "'", cur().line);
    std::string_view first = cur().text;
    advance();
    if (!is_op(".")) return first;
    std::string name(first);
    while (is_op(".")) {
      advance();
      if (cur().type != Tok::Name) return fail("expected token 'name', got '" + describe(cur()) + "'", cur().line);
      name += '.';
      name += cur().text;
      advance();
    }
    return tmpl_.arena.copy(name);
  }

  // The name is resolved now, so an unknown filter fails at parse time even where it would never
  // run.
  ExprResult parse_filter(const Expr* value) {
    advance();  // '|'
    int line = cur().line;
    TARVIK_ASSIGN_OR_RETURN(std::string_view name, parse_dotted_name());
    CallArgs args;
    if (is_op("(")) {
      TARVIK_ASSIGN_OR_RETURN(args, parse_call_args());
    }
    const FilterEntry* registered = env_.find_filter(name);
    // Filters registered in the environment are looked up first and win over a built-in of the
    // same name.
    const BuiltinFilter* builtin = registered ? nullptr : find_builtin_filter(name);
    if (!registered && !builtin) return fail("No filter named '" + std::string(name) + "'.", line);
    return node<FilterExpr>(line, value, name, args, registered, builtin);
  }

  // `x is not name` becomes a Not node around the test.
  ExprResult parse_test(const Expr* value) {
    int line = cur().line;
    advance();  // 'is'
    bool negated = false;
    if (is_name("not")) {
      negated = true;
      advance();
    }
    TARVIK_ASSIGN_OR_RETURN(std::string_view name, parse_dotted_name());
    const BuiltinTest* test = find_builtin_test(name);
    if (!test) return fail("No test named '" + std::string(name) + "'.", line);
    // Arguments parse as in Jinja2, in parentheses or as one bare operand, so that their names
    // count in the scope analysis; the built-in tests take none, so a test given any fails
    // when it is evaluated.
    CallArgs args;
    const Token& t = cur();
    if (is_op("(")) {
      TARVIK_ASSIGN_OR_RETURN(args, parse_call_args());
    } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Integer || t.type == Tok::Float ||
                is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      // `is` is a name token, so it passes the check above and is refused here.
      if (is_name("is")) return fail("You cannot chain multiple tests with is", t.line);
      // Parsed as primary plus postfix, without filters or operators.
      TARVIK_ASSIGN_OR_RETURN(const Expr* arg, parse_primary());
      TARVIK_ASSIGN_OR_RETURN(arg, parse_postfix(arg));
      args.positional = list({arg});
    }
    TARVIK_ASSIGN_OR_RETURN(const Expr* e, node<TestExpr>(line, value, test, args));
    if (!negated) return e;
    return node<UnaryExpr>(ExprKind::Not, line, e);
  }
};

}  // namespace

// Normalizes the source, tokenizes it, parses the tokens and runs the scope analysis on the
// finished tree.
Result<std::unique_ptr<Template>, Error> parse_template(const Environment& env, std::string name,
                                                        std::string_view source) {
  auto tmpl = std::make_unique<Template>();
  tmpl->name = std::move(name);
  // Stored in the template before tokenizing, so token views point into text the template owns,
  // which keep() relies on.
  tmpl->source = normalize_source(source);
  LexSettings lex{env.settings().trim_blocks, env.settings().lstrip_blocks};
  // The token list lives only in this function, which is why decoded literals are copied into the
  // arena.
  TARVIK_ASSIGN_OR_RETURN(const TokenList tokens, tokenize(tmpl->source, lex, tmpl->name));
  // The template is heap-allocated, so its address stays fixed while the parser holds a reference.
  Parser parser(env, *tmpl, tokens.tokens);
  TARVIK_RETURN_IF_ERROR(parser.parse());
  resolve_scopes(*tmpl);
  return tmpl;
}

}  // namespace tarvik::jinja
