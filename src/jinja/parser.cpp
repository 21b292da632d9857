// Recursive-descent parser with Jinja2's grammar and operator precedence.
#include "jinja/parser.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "jinja/lexer.h"
#include "jinja/render.h"
#include "jinja/scope.h"

namespace tarvik::jinja {
namespace {

constexpr int MAX_EXPR_HEIGHT = 200;
constexpr int MAX_PARSE_DEPTH = 200;
constexpr int MAX_BLOCK_DEPTH = 100;
constexpr std::size_t MAX_ELIF_BRANCHES = 500;

using PErr = Err<Error>;

bool is_const_name(std::string_view n) {
  return n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None";
}

class Parser {
 public:
  Parser(const Environment& env, Template& tmpl, std::vector<Token> tokens)
      : env_(env), tmpl_(tmpl), toks_(std::move(tokens)) {}

  Result<bool, Error> parse() {
    auto body = subparse({});
    if (!body) return make_err(std::move(body).error());
    if (cur().type != Tok::END) {
      return fail("Encountered unknown tag '" + std::string(cur().text) + "'.", cur().line);
    }
    tmpl_.body = std::move(body).value();
    return true;
  }

 private:
  const Environment& env_;
  Template& tmpl_;
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int depth_ = 0;        // parser recursion
  int block_depth_ = 0;  // nested block statements
  int loop_depth_ = 0;   // enclosing for loops (within the current macro)
  bool in_macro_ = false;
  int set_block_depth_ = 0;

  const Token& cur() const { return toks_[i_]; }
  const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  void advance() {
    if (i_ + 1 < toks_.size()) ++i_;
  }

  PErr fail(std::string message, int line) {
    return make_err(Error{ErrorKind::SYNTAX, tmpl_.name, line, std::move(message)});
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::DATA:
        return "template data / text";
      case Tok::VAR_BEGIN:
        return "begin of print statement";
      case Tok::VAR_END:
        return "end of print statement";
      case Tok::BLOCK_BEGIN:
        return "begin of statement block";
      case Tok::BLOCK_END:
        return "end of statement block";
      case Tok::END:
        return "end of template";
      case Tok::STRING:
        return "string";
      case Tok::INTEGER:
        return "integer";
      case Tok::FLOAT:
        return "float";
      default:
        return std::string(t.text);
    }
  }

  PErr unexpected(const Token& t) { return fail("unexpected '" + describe(t) + "'", t.line); }

  bool is_op(std::string_view op) const { return cur().type == Tok::OP && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::NAME && cur().text == n; }

  Result<bool, Error> expect_op(std::string_view op) {
    if (!is_op(op)) {
      return fail("expected token '" + std::string(op) + "', got '" + describe(cur()) + "'",
                  cur().line);
    }
    advance();
    return true;
  }

  Result<bool, Error> expect_type(Tok type, const char* what) {
    if (cur().type != type) {
      return fail(std::string("expected token '") + what + "', got '" + describe(cur()) + "'",
                  cur().line);
    }
    advance();
    return true;
  }

  Result<bool, Error> finish(ExprPtr& e) {
    int h = 0;
    for (const auto& c : e->children) {
      if (c) h = std::max(h, c->height);
    }
    e->height = h + 1;
    if (e->height > MAX_EXPR_HEIGHT) return fail("expression is nested too deeply", e->line);
    return true;
  }

  ExprPtr make(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // ---- statements ----

  using BodyResult = Result<Body, Error>;

  BodyResult subparse(std::initializer_list<std::string_view> end_tags) {
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::END) return body;
      if (t.type == Tok::DATA) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::TEXT;
        s->line = t.line;
        s->text = t.text;
        body.push_back(std::move(s));
        advance();
        continue;
      }
      if (t.type == Tok::VAR_BEGIN) {
        advance();
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::OUTPUT;
        s->line = cur().line;
        auto e = parse_tuple(true);
        if (!e) return make_err(std::move(e).error());
        s->expr = std::move(e).value();
        auto r = expect_type(Tok::VAR_END, "end of print statement");
        if (!r) return make_err(std::move(r).error());
        body.push_back(std::move(s));
        continue;
      }
      if (t.type == Tok::BLOCK_BEGIN) {
        advance();
        if (cur().type == Tok::NAME &&
            std::find(end_tags.begin(), end_tags.end(), cur().text) != end_tags.end()) {
          return body;
        }
        auto s = parse_statement();
        if (!s) return make_err(std::move(s).error());
        body.push_back(std::move(s).value());
        auto r = expect_type(Tok::BLOCK_END, "end of statement block");
        if (!r) return make_err(std::move(r).error());
        continue;
      }
      return make_err(unexpected(t).error);
    }
  }

  // Parses a body up to one of the end tags; leaves the cursor on the end tag's name.
  BodyResult parse_statements(std::initializer_list<std::string_view> end_tags, bool drop_needle) {
    if (is_op(":")) advance();
    auto r = expect_type(Tok::BLOCK_END, "end of statement block");
    if (!r) return make_err(std::move(r).error());
    if (++block_depth_ > MAX_BLOCK_DEPTH) return make_err(fail("blocks are nested too deeply", cur().line).error);
    auto body = subparse(end_tags);
    --block_depth_;
    if (!body) return body;
    if (cur().type == Tok::END) {
      std::string wanted;
      for (auto tag : end_tags) {
        if (!wanted.empty()) wanted += " or ";
        wanted += "'" + std::string(tag) + "'";
      }
      return make_err(
          fail("Unexpected end of template. Jinja was looking for the following tags: " + wanted + ".",
               cur().line)
              .error);
    }
    if (drop_needle) advance();
    return body;
  }

  Result<std::unique_ptr<Stmt>, Error> parse_statement() {
    const Token& t = cur();
    if (t.type != Tok::NAME) return make_err(fail("tag name expected", t.line).error);
    std::string_view tag = t.text;
    if (tag == "if") return parse_if();
    if (tag == "for") return parse_for();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "break" || tag == "continue") {
      auto s = std::make_unique<Stmt>();
      s->kind = tag == "break" ? StmtKind::BREAK : StmtKind::CONTINUE;
      s->line = t.line;
      if (loop_depth_ == 0) {
        return make_err(fail("'" + std::string(tag) + "' outside loop", t.line).error);
      }
      advance();
      return s;
    }
    static constexpr std::string_view KNOWN[] = {
        "block", "extends", "include", "import", "from", "with", "autoescape", "filter",
        "call",  "print",   "raw",     "do",     "trans", "pluralize"};
    for (auto k : KNOWN) {
      if (tag == k) {
        return make_err(fail("the tag '" + std::string(tag) + "' is not supported", t.line).error);
      }
    }
    return make_err(fail("Encountered unknown tag '" + std::string(tag) + "'.", t.line).error);
  }

  Result<std::unique_ptr<Stmt>, Error> parse_if() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::IF;
    s->line = cur().line;
    advance();
    while (true) {
      IfBranch branch;
      auto test = parse_tuple(false);
      if (!test) return make_err(std::move(test).error());
      branch.test = std::move(test).value();
      auto body = parse_statements({"elif", "else", "endif"}, false);
      if (!body) return make_err(std::move(body).error());
      branch.body = std::move(body).value();
      s->branches.push_back(std::move(branch));
      std::string_view tag = cur().text;
      advance();
      if (tag == "elif") {
        // Each branch nests one level deeper in the scope analysis.
        if (s->branches.size() >= MAX_ELIF_BRANCHES) {
          return make_err(fail("too many elif branches", cur().line).error);
        }
        continue;
      }
      if (tag == "else") {
        auto else_body = parse_statements({"endif"}, true);
        if (!else_body) return make_err(std::move(else_body).error());
        s->else_body = std::move(else_body).value();
      }
      return s;
    }
  }

  Result<std::string, Error> parse_assign_name() {
    if (cur().type != Tok::NAME) return make_err(fail("expected name, got '" + describe(cur()) + "'", cur().line).error);
    std::string name(cur().text);
    if (is_const_name(name)) return make_err(fail("can't assign to '" + name + "'", cur().line).error);
    advance();
    return name;
  }

  Result<std::unique_ptr<Stmt>, Error> parse_for() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::FOR;
    s->line = cur().line;
    advance();
    auto target = parse_assign_name();
    if (!target) return make_err(std::move(target).error());
    if (is_op(",")) return make_err(fail("unpacking in for loops is not supported", cur().line).error);
    s->target = std::move(target).value();
    if (s->target == "loop") {
      return make_err(
          fail("Can't assign to special loop variable in for-loop target", s->line).error);
    }
    if (!is_name("in")) {
      return make_err(fail("expected token 'in', got '" + describe(cur()) + "'", cur().line).error);
    }
    advance();
    auto iter = parse_tuple(false);
    if (!iter) return make_err(std::move(iter).error());
    s->expr = std::move(iter).value();
    if (is_name("if")) return make_err(fail("loop filters (for ... if) are not supported", cur().line).error);
    if (is_name("recursive")) return make_err(fail("recursive loops are not supported", cur().line).error);
    ++loop_depth_;
    auto body = parse_statements({"endfor", "else"}, false);
    --loop_depth_;
    if (!body) return make_err(std::move(body).error());
    s->body = std::move(body).value();
    std::string_view tag = cur().text;
    advance();
    if (tag == "else") {
      auto else_body = parse_statements({"endfor"}, true);
      if (!else_body) return make_err(std::move(else_body).error());
      s->else_body = std::move(else_body).value();
    }
    return s;
  }

  Result<std::unique_ptr<Stmt>, Error> parse_set() {
    auto s = std::make_unique<Stmt>();
    s->line = cur().line;
    advance();
    auto target = parse_assign_name();
    if (!target) return make_err(std::move(target).error());
    s->target = std::move(target).value();
    s->kind = StmtKind::SET;
    if (is_op(".")) {
      advance();
      if (cur().type != Tok::NAME) return make_err(fail("expected name, got '" + describe(cur()) + "'", cur().line).error);
      s->attr = std::string(cur().text);
      s->kind = StmtKind::SET_ATTR;
      advance();
    }
    if (is_op(",")) return make_err(fail("unpacking assignments are not supported", cur().line).error);
    if (is_op("=")) {
      advance();
      auto e = parse_tuple(true);
      if (!e) return make_err(std::move(e).error());
      s->expr = std::move(e).value();
      return s;
    }
    if (s->kind == StmtKind::SET_ATTR) {
      return make_err(fail("block assignments to namespace attributes are not supported", s->line).error);
    }
    if (is_op("|")) return make_err(fail("filters on block assignments are not supported", cur().line).error);
    s->kind = StmtKind::SET_BLOCK;
    ++set_block_depth_;
    auto body = parse_statements({"endset"}, true);
    --set_block_depth_;
    if (!body) return make_err(std::move(body).error());
    s->body = std::move(body).value();
    return s;
  }

  Result<std::unique_ptr<Stmt>, Error> parse_macro() {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::MACRO;
    s->line = cur().line;
    if (in_macro_ || loop_depth_ > 0 || set_block_depth_ > 0) {
      return make_err(
          fail("macros can only be defined outside loops, macros and block assignments", s->line).error);
    }
    advance();
    auto def = std::make_unique<MacroDef>();
    def->tmpl = &tmpl_;
    def->line = s->line;
    auto name = parse_assign_name();
    if (!name) return make_err(std::move(name).error());
    def->name = std::move(name).value();
    auto r = expect_op("(");
    if (!r) return make_err(std::move(r).error());
    bool any_default = false;
    while (!is_op(")")) {
      if (!def->params.empty()) {
        auto c = expect_op(",");
        if (!c) return make_err(std::move(c).error());
      }
      auto param = parse_assign_name();
      if (!param) return make_err(std::move(param).error());
      def->params.push_back(std::move(param).value());
      if (is_op("=")) {
        advance();
        auto e = parse_expression(true);
        if (!e) return make_err(std::move(e).error());
        def->defaults.push_back(std::move(e).value());
        any_default = true;
      } else if (any_default) {
        return make_err(fail("non-default argument follows default argument", cur().line).error);
      } else {
        def->defaults.push_back(nullptr);
      }
    }
    advance();
    in_macro_ = true;
    int saved_loops = loop_depth_;
    loop_depth_ = 0;
    auto body = parse_statements({"endmacro"}, true);
    in_macro_ = false;
    loop_depth_ = saved_loops;
    if (!body) return make_err(std::move(body).error());
    def->body = std::move(body).value();
    s->macro = std::move(def);
    return s;
  }

  // ---- expressions ----

  using ExprResult = Result<ExprPtr, Error>;

  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  ExprResult too_deep() { return make_err(fail("expression is nested too deeply", cur().line).error); }

  // A tuple is not a value this engine has: a comma where Jinja2 would build one is an error.
  ExprResult parse_tuple(bool with_condexpr) {
    auto e = parse_expression(with_condexpr);
    if (e && is_op(",")) return make_err(fail("tuples are not supported", cur().line).error);
    return e;
  }

  ExprResult parse_expression(bool with_condexpr) {
    DepthGuard guard(depth_);
    if (depth_ > MAX_PARSE_DEPTH) return too_deep();
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  ExprResult parse_condexpr() {
    int line = cur().line;
    auto left = parse_or();
    if (!left) return left;
    ExprPtr expr1 = std::move(left).value();
    while (is_name("if")) {
      advance();
      auto cond = parse_or();
      if (!cond) return cond;
      ExprPtr expr3;
      if (is_name("else")) {
        advance();
        // `a if b else c if d else ...` nests to the right: one level per `else`.
        DepthGuard guard(depth_);
        if (depth_ > MAX_PARSE_DEPTH) return too_deep();
        auto other = parse_condexpr();
        if (!other) return other;
        expr3 = std::move(other).value();
      }
      auto e = make(ExprKind::CONDEXPR, line);
      e->children.push_back(std::move(cond).value());
      e->children.push_back(std::move(expr1));
      e->children.push_back(std::move(expr3));
      auto r = finish(e);
      if (!r) return make_err(std::move(r).error());
      expr1 = std::move(e);
      line = cur().line;
    }
    return expr1;
  }

  // Parses `next (operator next)*` into left-nested nodes. `node_for(line)` makes the node for
  // the operator the cursor is on, or returns null when it is on none of the chain's operators.
  template <typename NodeFor>
  ExprResult parse_binary_chain(ExprResult (Parser::*next)(), NodeFor node_for) {
    int line = cur().line;
    auto left = (this->*next)();
    if (!left) return left;
    ExprPtr expr = std::move(left).value();
    while (ExprPtr e = node_for(line)) {
      advance();
      auto right = (this->*next)();
      if (!right) return right;
      e->children.push_back(std::move(expr));
      e->children.push_back(std::move(right).value());
      auto r = finish(e);
      if (!r) return make_err(std::move(r).error());
      expr = std::move(e);
      line = cur().line;
    }
    return expr;
  }

  // The BINARY node for the operator at the cursor when it is one of `ops`, else null.
  ExprPtr arithmetic_node(int line, std::initializer_list<std::pair<std::string_view, BinOp>> ops) {
    for (const auto& [token, op] : ops) {
      if (!is_op(token)) continue;
      auto e = make(ExprKind::BINARY, line);
      e->bin_op = op;
      return e;
    }
    return nullptr;
  }

  ExprResult parse_or() {
    return parse_binary_chain(&Parser::parse_and, [this](int line) {
      return is_name("or") ? make(ExprKind::OR, line) : nullptr;
    });
  }

  ExprResult parse_and() {
    return parse_binary_chain(&Parser::parse_not, [this](int line) {
      return is_name("and") ? make(ExprKind::AND, line) : nullptr;
    });
  }

  ExprResult parse_not() {
    if (is_name("not")) {
      int line = cur().line;
      advance();
      DepthGuard guard(depth_);
      if (depth_ > MAX_PARSE_DEPTH) return too_deep();
      auto inner = parse_not();
      if (!inner) return inner;
      auto e = make(ExprKind::NOT, line);
      e->children.push_back(std::move(inner).value());
      auto r = finish(e);
      if (!r) return make_err(std::move(r).error());
      return e;
    }
    return parse_compare();
  }

  ExprResult parse_compare() {
    int line = cur().line;
    auto left = parse_math1();
    if (!left) return left;
    ExprPtr first = std::move(left).value();
    ExprPtr cmp;
    while (true) {
      CmpOp op;
      const Token& t = cur();
      if (t.type == Tok::OP && t.text == "==") {
        op = CmpOp::EQ;
      } else if (t.type == Tok::OP && t.text == "!=") {
        op = CmpOp::NE;
      } else if (t.type == Tok::OP && t.text == "<") {
        op = CmpOp::LT;
      } else if (t.type == Tok::OP && t.text == "<=") {
        op = CmpOp::LE;
      } else if (t.type == Tok::OP && t.text == ">") {
        op = CmpOp::GT;
      } else if (t.type == Tok::OP && t.text == ">=") {
        op = CmpOp::GE;
      } else if (is_name("in")) {
        op = CmpOp::IN;
      } else if (is_name("not") && peek().type == Tok::NAME && peek().text == "in") {
        op = CmpOp::NOT_IN;
        advance();
      } else {
        break;
      }
      advance();
      auto right = parse_math1();
      if (!right) return right;
      if (!cmp) {
        cmp = make(ExprKind::COMPARE, line);
        cmp->children.push_back(std::move(first));
      }
      cmp->ops.push_back(op);
      cmp->children.push_back(std::move(right).value());
      line = cur().line;
    }
    if (!cmp) return first;
    auto r = finish(cmp);
    if (!r) return make_err(std::move(r).error());
    return cmp;
  }

  ExprResult parse_math1() {
    return parse_binary_chain(&Parser::parse_concat, [this](int line) {
      return arithmetic_node(line, {{"+", BinOp::ADD}, {"-", BinOp::SUB}});
    });
  }

  ExprResult parse_concat() {
    int line = cur().line;
    auto first = parse_math2();
    if (!first) return first;
    if (!is_op("~")) return first;
    auto e = make(ExprKind::CONCAT, line);
    e->children.push_back(std::move(first).value());
    while (is_op("~")) {
      advance();
      auto next = parse_math2();
      if (!next) return next;
      e->children.push_back(std::move(next).value());
    }
    auto r = finish(e);
    if (!r) return make_err(std::move(r).error());
    return e;
  }

  ExprResult parse_math2() {
    return parse_binary_chain(&Parser::parse_pow, [this](int line) {
      return arithmetic_node(line, {{"*", BinOp::MUL}, {"/", BinOp::DIV}, {"//", BinOp::FLOORDIV},
                                    {"%", BinOp::MOD}});
    });
  }

  ExprResult parse_pow() {
    auto left = parse_unary(true);
    if (!left) return left;
    if (is_op("**")) return make_err(fail("the operator '**' is not supported", cur().line).error);
    return left;
  }

  ExprResult parse_unary(bool with_filter) {
    DepthGuard guard(depth_);
    if (depth_ > MAX_PARSE_DEPTH) return too_deep();
    int line = cur().line;
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      ExprKind kind = is_op("-") ? ExprKind::NEG : ExprKind::POS;
      advance();
      auto inner = parse_unary(false);
      if (!inner) return inner;
      node = make(kind, line);
      node->children.push_back(std::move(inner).value());
      auto r = finish(node);
      if (!r) return make_err(std::move(r).error());
    } else {
      auto primary = parse_primary();
      if (!primary) return primary;
      node = std::move(primary).value();
    }
    auto post = parse_postfix(std::move(node));
    if (!post) return post;
    node = std::move(post).value();
    if (with_filter) return parse_filter_expr(std::move(node));
    return node;
  }

  ExprResult parse_primary() {
    const Token& t = cur();
    int line = t.line;
    if (t.type == Tok::NAME) {
      std::string_view n = t.text;
      advance();
      auto e = make(ExprKind::CONST, line);
      if (n == "true" || n == "True" || n == "false" || n == "False") {
        e->value = Value::boolean(n == "true" || n == "True");
      } else if (n == "none" || n == "None") {
        e->value = Value::none();
      } else {
        if (in_macro_ && (n == "varargs" || n == "kwargs" || n == "caller")) {
          return make_err(fail("the special macro variable '" + std::string(n) + "' is not supported", line).error);
        }
        e->kind = ExprKind::NAME;
        e->text = std::string(n);
      }
      return e;
    }
    if (t.type == Tok::STRING) {
      auto e = make(ExprKind::CONST, line);
      while (cur().type == Tok::STRING) {
        e->text += cur().str;
        advance();
      }
      e->value = Value::borrowed_str(e->text);
      return e;
    }
    if (t.type == Tok::INTEGER || t.type == Tok::FLOAT) {
      auto e = make(ExprKind::CONST, line);
      e->value = t.type == Tok::INTEGER ? Value::integer(static_cast<WideInt>(t.int_value)) : Value::floating(t.float_value);
      advance();
      return e;
    }
    if (is_op("(")) {
      advance();
      if (is_op(")")) return make_err(fail("tuples are not supported", line).error);
      auto inner = parse_expression(true);
      if (!inner) return inner;
      if (is_op(",")) return make_err(fail("tuples are not supported", cur().line).error);
      auto r = expect_op(")");
      if (!r) return make_err(std::move(r).error());
      return inner;
    }
    if (is_op("[") || is_op("{")) {
      bool is_list = is_op("[");
      std::string_view close = is_list ? "]" : "}";
      auto e = make(is_list ? ExprKind::LIST : ExprKind::DICT, line);
      advance();
      while (!is_op(close)) {
        if (!e->children.empty()) {
          auto c = expect_op(",");
          if (!c) return make_err(std::move(c).error());
          if (is_op(close)) break;
        }
        auto item = parse_expression(true);
        if (!item) return item;
        Kind key_kind;
        if (!is_list && const_kind(env_, *item.value(), key_kind) &&
            (key_kind == Kind::LIST || key_kind == Kind::DICT)) {
          // Jinja2 may fold such a literal while compiling and fail there, so it is an error
          // here whether or not the expression is ever evaluated.
          return make_err(fail(std::string("unhashable type: '") +
                                   (key_kind == Kind::LIST ? "list" : "dict") + "'",
                               item.value()->line)
                              .error);
        }
        e->children.push_back(std::move(item).value());
        if (!is_list) {
          auto c = expect_op(":");
          if (!c) return make_err(std::move(c).error());
          auto value = parse_expression(true);
          if (!value) return value;
          e->children.push_back(std::move(value).value());
        }
      }
      advance();
      auto r = finish(e);
      if (!r) return make_err(std::move(r).error());
      return e;
    }
    return make_err(unexpected(t).error);
  }

  ExprResult parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        auto sub = parse_subscript(std::move(node));
        if (!sub) return sub;
        node = std::move(sub).value();
      } else if (is_op("(")) {
        auto call = parse_call(std::move(node));
        if (!call) return call;
        node = std::move(call).value();
      } else {
        return node;
      }
    }
  }

  ExprResult parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        auto f = parse_filter(std::move(node));
        if (!f) return f;
        node = std::move(f).value();
      } else if (is_name("is")) {
        auto t = parse_test(std::move(node));
        if (!t) return t;
        node = std::move(t).value();
      } else if (is_op("(")) {
        auto call = parse_call(std::move(node));
        if (!call) return call;
        node = std::move(call).value();
      } else {
        return node;
      }
    }
  }

  ExprResult parse_subscript(ExprPtr node) {
    int line = cur().line;
    if (is_op(".")) {
      advance();
      const Token& attr = cur();
      if (attr.type == Tok::NAME) {
        auto e = make(ExprKind::GETATTR, line);
        e->text = std::string(attr.text);
        e->children.push_back(std::move(node));
        advance();
        auto r = finish(e);
        if (!r) return make_err(std::move(r).error());
        return e;
      }
      if (attr.type != Tok::INTEGER) return make_err(fail("expected name or number", attr.line).error);
      auto key = make(ExprKind::CONST, attr.line);
      key->value = Value::integer(static_cast<WideInt>(attr.int_value));
      advance();
      auto e = make(ExprKind::GETITEM, line);
      e->children.push_back(std::move(node));
      e->children.push_back(std::move(key));
      auto r = finish(e);
      if (!r) return make_err(std::move(r).error());
      return e;
    }
    advance();  // '['
    if (is_op("]")) return make_err(fail("tuples are not supported", line).error);
    ExprPtr parts[3];
    bool is_slice = false;
    if (!is_op(":")) {
      auto first = parse_expression(true);
      if (!first) return first;
      parts[0] = std::move(first).value();
    }
    if (is_op(":")) {
      is_slice = true;
      advance();
      if (!is_op(":") && !is_op("]") && !is_op(",")) {
        auto stop = parse_expression(true);
        if (!stop) return stop;
        parts[1] = std::move(stop).value();
      }
      if (is_op(":")) {
        advance();
        if (!is_op("]") && !is_op(",")) {
          auto step = parse_expression(true);
          if (!step) return step;
          parts[2] = std::move(step).value();
        }
      }
    }
    if (is_op(",")) return make_err(fail("tuples are not supported", cur().line).error);
    auto r = expect_op("]");
    if (!r) return make_err(std::move(r).error());
    auto e = make(is_slice ? ExprKind::SLICE : ExprKind::GETITEM, line);
    e->children.push_back(std::move(node));
    if (is_slice) {
      for (auto& p : parts) e->children.push_back(std::move(p));
    } else {
      e->children.push_back(std::move(parts[0]));
    }
    auto f = finish(e);
    if (!f) return make_err(std::move(f).error());
    return e;
  }

  // Arguments "(a, b, k=v)" appended to e->children and e->kw_names.
  Result<bool, Error> parse_call_args(Expr& e) {
    int line = cur().line;
    auto r = expect_op("(");
    if (!r) return r;
    bool require_comma = false;
    while (!is_op(")")) {
      if (require_comma) {
        auto c = expect_op(",");
        if (!c) return c;
        if (is_op(")")) break;
      }
      if (is_op("*") || is_op("**")) {
        return make_err(fail("argument unpacking (* and **) is not supported", cur().line).error);
      }
      if (cur().type == Tok::NAME && peek().type == Tok::OP && peek().text == "=") {
        std::string key(cur().text);
        advance();
        advance();
        auto value = parse_expression(true);
        if (!value) return make_err(std::move(value).error());
        e.kw_names.push_back(std::move(key));
        e.children.push_back(std::move(value).value());
      } else {
        if (!e.kw_names.empty()) return fail("invalid syntax for function call expression", line);
        auto value = parse_expression(true);
        if (!value) return make_err(std::move(value).error());
        e.children.push_back(std::move(value).value());
      }
      require_comma = true;
    }
    advance();
    return true;
  }

  ExprResult parse_call(ExprPtr node) {
    auto e = make(ExprKind::CALL, cur().line);
    e->children.push_back(std::move(node));
    auto r = parse_call_args(*e);
    if (!r) return make_err(std::move(r).error());
    auto f = finish(e);
    if (!f) return make_err(std::move(f).error());
    return e;
  }

  Result<std::string, Error> parse_dotted_name() {
    if (cur().type != Tok::NAME) return make_err(fail("expected token 'name', got '" + describe(cur()) + "'", cur().line).error);
    std::string name(cur().text);
    advance();
    while (is_op(".")) {
      advance();
      if (cur().type != Tok::NAME) return make_err(fail("expected token 'name', got '" + describe(cur()) + "'", cur().line).error);
      name += '.';
      name += cur().text;
      advance();
    }
    return name;
  }

  ExprResult parse_filter(ExprPtr node) {
    advance();  // '|'
    int line = cur().line;
    auto name = parse_dotted_name();
    if (!name) return make_err(std::move(name).error());
    auto e = make(ExprKind::FILTER, line);
    e->text = std::move(name).value();
    e->children.push_back(std::move(node));
    if (is_op("(")) {
      auto r = parse_call_args(*e);
      if (!r) return make_err(std::move(r).error());
    }
    if (const FilterEntry* f = env_.find_filter(e->text)) {
      e->filter = f;
    } else if (e->text == "lower") {
      e->builtin_filter = BuiltinFilter::LOWER;
    } else if (e->text == "upper") {
      e->builtin_filter = BuiltinFilter::UPPER;
    } else if (e->text == "default" || e->text == "d") {
      e->builtin_filter = BuiltinFilter::DEFAULT;
    } else {
      return make_err(fail("No filter named '" + e->text + "'.", line).error);
    }
    auto f = finish(e);
    if (!f) return make_err(std::move(f).error());
    return e;
  }

  ExprResult parse_test(ExprPtr node) {
    int line = cur().line;
    advance();  // 'is'
    bool negated = false;
    if (is_name("not")) {
      negated = true;
      advance();
    }
    auto name = parse_dotted_name();
    if (!name) return make_err(std::move(name).error());
    auto e = make(ExprKind::TEST, line);
    e->text = std::move(name).value();
    e->children.push_back(std::move(node));
    static constexpr std::pair<std::string_view, BuiltinTest> TESTS[] = {
        {"defined", BuiltinTest::DEFINED}, {"undefined", BuiltinTest::UNDEFINED},
        {"none", BuiltinTest::NONE},       {"string", BuiltinTest::STRING},
        {"mapping", BuiltinTest::MAPPING}, {"number", BuiltinTest::NUMBER},
        {"sequence", BuiltinTest::SEQUENCE}};
    bool found = false;
    for (const auto& [n, id] : TESTS) {
      if (e->text == n) {
        e->test = id;
        found = true;
      }
    }
    if (!found) return make_err(fail("No test named '" + e->text + "'.", line).error);
    const Token& t = cur();
    bool bare_arg = (t.type == Tok::NAME || t.type == Tok::STRING || t.type == Tok::INTEGER ||
                     t.type == Tok::FLOAT ||
                     (t.type == Tok::OP && (t.text == "(" || t.text == "[" || t.text == "{"))) &&
                    !is_name("else") && !is_name("or") && !is_name("and");
    if (bare_arg) {
      if (is_name("is")) return make_err(fail("You cannot chain multiple tests with is", t.line).error);
      return make_err(fail("the test '" + e->text + "' takes no arguments", t.line).error);
    }
    auto f = finish(e);
    if (!f) return make_err(std::move(f).error());
    if (!negated) return e;
    auto n = make(ExprKind::NOT, line);
    n->children.push_back(std::move(e));
    auto g = finish(n);
    if (!g) return make_err(std::move(g).error());
    return n;
  }
};

}  // namespace

Result<std::unique_ptr<Template>, Error> parse_template(const Environment& env, std::string name,
                                                        std::string_view source) {
  auto tmpl = std::make_unique<Template>();
  tmpl->name = std::move(name);
  tmpl->source = normalize_source(source);
  LexSettings lex{env.settings().trim_blocks, env.settings().lstrip_blocks};
  auto tokens = tokenize(tmpl->source, lex, tmpl->name);
  if (!tokens) return make_err(std::move(tokens).error());
  Parser parser(env, *tmpl, std::move(tokens).value());
  auto r = parser.parse();
  if (!r) return make_err(std::move(r).error());
  resolve_scopes(*tmpl);
  return tmpl;
}

}  // namespace tarvik::jinja
