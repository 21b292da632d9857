// The evaluator: walks the syntax tree with Jinja2's scoping rules; Python's operators and the
// built-in filters and tests live in operators.cpp and builtins.cpp.
#include "tarvik/jinja/render.h"

#include <algorithm>
#include <deque>

#include "tarvik/jinja/budget.h"
#include "tarvik/jinja/builtins.h"
#include "tarvik/jinja/index.h"
#include "tarvik/jinja/operators.h"
#include "tarvik/jinja/unicode.h"
#include "tarvik/text/keyed_hash.h"
#include "tarvik/json/value.h"
#include "tarvik/text/pieces.h"
#include "tarvik/text/utf8.h"

namespace tarvik::jinja {
namespace {

using ExprResult = Result<Value, Error>;

enum class Flow { Normal, Break, Continue };

// Names are views into the syntax tree. A for-loop iteration, a macro call and a block
// assignment each get a frame; `if` does not, so its assignments land in the enclosing one.
struct Frame {
  Frame* parent = nullptr;
  static constexpr int INLINE = 3;
  std::pair<std::string_view, Value> inline_vars[INLINE];
  int n_inline = 0;
  std::vector<std::pair<std::string_view, Value>> more;
  PositionIndex index;  // of `more`, once it holds more than INDEXED_SIZE names

  explicit Frame(Frame* p) : parent(p) {}

  Value* find(std::string_view name) {
    for (int i = 0; i < n_inline; ++i) {
      if (same_text(inline_vars[i].first, name)) return &inline_vars[i].second;
    }
    if (index.built()) return find_indexed(name);
    for (auto& [k, v] : more) {
      if (same_text(k, name)) return &v;
    }
    return nullptr;
  }

  template <typename V>
  void set(std::string_view name, V&& v) {
    for (int i = 0; i < n_inline; ++i) {
      if (same_text(inline_vars[i].first, name)) {
        inline_vars[i].second = std::forward<V>(v);
        return;
      }
    }
    const PositionIndex::Found found = locate(name);
    if (!found.missing()) {
      more[found.position].second = std::forward<V>(v);
    } else if (n_inline < INLINE) {
      inline_vars[n_inline].first = name;
      inline_vars[n_inline].second = std::forward<V>(v);
      ++n_inline;
    } else {
      more.emplace_back(name, std::forward<V>(v));
      index.appended(more.size(), found, [&](std::size_t i) { return text::keyed_hash(more[i].first); });
    }
  }

 private:
  PositionIndex::Found locate(std::string_view name) const {
    return index.locate(
        more.size(), [&] { return text::keyed_hash(name); }, [&](std::size_t i) { return same_text(more[i].first, name); });
  }

  // find() scans the usual few names itself: a name lookup runs it for every frame it passes,
  // and inlined there the scan costs less than locate() with its index branch.
  [[gnu::noinline]] Value* find_indexed(std::string_view name) {
    const std::size_t at = locate(name).position;
    return at == PositionIndex::NONE ? nullptr : &more[at].second;
  }
};

// A buffer that a macro call or block assignment writes into: what reserve() held for it is
// given back with it, when it is dropped or once the text it becomes goes.
struct Buffer {
  std::string text;
  Budget& budget;
  bool taken = false;

  explicit Buffer(Budget& b) : budget(b) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (!taken) budget.release(Budget::heap_bytes(text));
  }

  Value take() {
    taken = true;
    const std::size_t held = Budget::heap_bytes(text);
    return Value::owned_str(std::move(text), &budget, held);
  }
};

// Yes/no per argument or parameter, without allocating for the usual few.
class Flags {
 public:
  explicit Flags(std::size_t n) {
    if (n > INLINE) more_.assign(n, false);
  }
  bool operator[](std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1 : more_[i]; }
  void set(std::size_t i) {
    if (more_.empty()) {
      bits_ |= uint64_t{1} << i;
    } else {
      more_[i] = true;
    }
  }

 private:
  static constexpr std::size_t INLINE = 64;
  uint64_t bits_ = 0;
  std::vector<bool> more_;
};

class Renderer {
 public:
  Renderer(const Limits& limits, const Template& tmpl, const Json& ctx)
      : budget_(limits), limits_(limits), tmpl_(&tmpl), ctx_(ctx) {}

  // Evaluates a constant expression outside any rendering.
  ExprResult eval_const(const Expr& e) {
    std::string out;
    out_ = &out;
    Frame root(nullptr);
    root_ = &root;
    return eval(e, root);
  }

  Result<text::TextPieces, Error> run() {
    if (!ctx_.is_object()) return fail(0, "the context must be a JSON object");
    TARVIK_RETURN_IF_ERROR(check_context_depth());
    text::PieceWriter output;
    output_ = &output;
    out_ = &output.current();
    Frame root(nullptr);
    root_ = &root;
    declare_undefined(root, tmpl_->undefined_names);
    TARVIK_RETURN_IF_ERROR(exec_body(tmpl_->body, root));
    return std::move(output).finish();
  }

 private:
  Budget budget_;
  const Limits& limits_;
  const Template* tmpl_;
  const Json& ctx_;
  // Where text goes: the output's current piece, or the buffer of a macro call or block
  // assignment being rendered.
  std::string* out_ = nullptr;
  text::PieceWriter* output_ = nullptr;
  // Where the text being built starts: a macro called straight from an output statement
  // writes into the enclosing text, and its limits count from here as they would in a buffer
  // of its own.
  std::size_t out_base_ = 0;
  Frame* root_ = nullptr;
  // Namespaces and loop states live until the call ends; a deque keeps their addresses and
  // allocates them by the block.
  std::deque<Namespace> namespaces_;
  std::deque<LoopState> loops_;
  int depth_ = 0;
  int macro_depth_ = 0;

  Err<Error> fail(int line, std::string message) {
    return make_err(Error{ErrorKind::Render, tmpl_->name, line, std::move(message)});
  }

  // An operator's or a budget's failure, reported at a line of this template.
  template <typename T>
  [[gnu::always_inline]] Result<T, Error> at(int line, Result<T, std::string> r) {
    if (!r) return fail(line, std::move(r).error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return std::move(r).value();
    }
  }

  // Values borrowed from the context are walked without a depth check, so the context is
  // bounded once up front.
  Result<void, Error> check_context_depth() {
    // Only containers go on the stack: a scalar is one level below its container and never
    // deeper than a container would be at its place.
    std::vector<std::pair<const Json*, int>> stack{{&ctx_, 0}};
    while (!stack.empty()) {
      auto [j, depth] = stack.back();
      stack.pop_back();
      if (depth > MAX_VALUE_DEPTH) return fail(0, "the context is nested too deeply");
      bool has_scalar = false;
      for (const auto& e : *j) {
        if (e.is_structured()) {
          stack.emplace_back(&e, depth + 1);
        } else {
          has_scalar = true;
        }
      }
      if (has_scalar && depth + 1 > MAX_VALUE_DEPTH) return fail(0, "the context is nested too deeply");
    }
    return ok();
  }

  // Bytes in the text being written: the whole output, or the buffer being filled.
  std::size_t written_size() const {
    return output_ != nullptr && out_ == &output_->current() ? output_->size() : out_->size();
  }

  // Appends to the text being written, once the budget allows it: the text written since
  // out_base_ keeps to the output limit, and its bytes are held before they are allocated.
  // On the output itself (not a buffer) a full piece is closed.
  bool write(std::string_view text) {
    if (output_ != nullptr && out_ == &output_->current()) {
      if (!budget_.write(output_->size() - out_base_, text.size())) return false;
      out_->append(text);
      output_->close_if_full();
      return true;
    }
    if (!budget_.fits_output(out_->size() - out_base_, text.size()) || !budget_.reserve(*out_, text.size())) {
      return false;
    }
    out_->append(text);
    return true;
  }

  Result<void, Error> write_value(int line, const Value& v) {
    if (v.kind() == Kind::Str) {
      if (!write(v.str())) [[unlikely]] return fail(line, budget_.overrun());
      return ok();
    }
    // The printed text is charged as it is made, and given back once it is written.
    Buffer printed(budget_);
    TARVIK_RETURN_IF_ERROR(at(line, append_str(printed.text, v, &budget_)));
    if (!write(printed.text)) [[unlikely]] return fail(line, budget_.overrun());
    return ok();
  }

  // str(v) as a text value, charged as it is printed.
  ExprResult printed_value(int line, const Value& v) {
    Buffer printed(budget_);
    TARVIK_RETURN_IF_ERROR(at(line, append_str(printed.text, v, &budget_)));
    return printed.take();
  }

  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  static void declare_undefined(Frame& frame, const UndefinedNames& names) {
    for (const UndefinedName& n : names) frame.set(n.name, Value::undefined(n.message));
  }


  // ---- statements ----

  Result<Flow, Error> exec_body(const Body& body, Frame& frame) {
    for (const auto& stmt : body) {
      auto r = exec(*stmt, frame);
      if (!r || r.value() != Flow::Normal) return r;
    }
    return Flow::Normal;
  }

  Result<Flow, Error> exec(const Stmt& s, Frame& frame) {
    DepthGuard guard(depth_);
    if (depth_ > limits_.max_depth) return fail(s.line, "template nesting is too deep");
    if (!budget_.spend(Budget::STEP)) [[unlikely]] return fail(s.line, budget_.overrun());
    switch (s.kind) {
      case StmtKind::Text:
        if (!write(s.as<TextStmt>().text)) [[unlikely]] return fail(s.line, budget_.overrun());
        return Flow::Normal;
      case StmtKind::Output:
        return exec_output(s.as<OutputStmt>(), frame);
      case StmtKind::If:
        for (const auto& branch : s.as<IfStmt>().branches) {
          if (const Value* local = local_value(*branch.test, frame)) {
            if (truthy(*local)) return exec_body(branch.body, frame);
            continue;
          }
          auto test = eval(*branch.test, frame);
          if (!test) return make_err(std::move(test).error());
          if (truthy(test.value())) return exec_body(branch.body, frame);
        }
        return exec_body(s.as<IfStmt>().else_body, frame);
      case StmtKind::For:
        return exec_for(s.as<ForStmt>(), frame);
      case StmtKind::Break:
        return Flow::Break;
      case StmtKind::Continue:
        return Flow::Continue;
      case StmtKind::Set: {
        const auto& set = s.as<SetStmt>();
        auto v = eval(*set.value, frame);
        if (!v) return make_err(std::move(v).error());
        frame.set(set.target, std::move(v).value());
        return Flow::Normal;
      }
      case StmtKind::SetAttr:
        return exec_set_attr(s.as<SetAttrStmt>(), frame);
      case StmtKind::SetBlock:
        return exec_set_block(s.as<SetBlockStmt>(), frame);
      case StmtKind::Macro: {
        const MacroDef& def = s.as<MacroStmt>().def;
        frame.set(def.name, Value::macro(&def));
        return Flow::Normal;
      }
    }
    return Flow::Normal;
  }

  Result<Flow, Error> exec_output(const OutputStmt& s, Frame& frame) {
    if (s.expr->kind == ExprKind::Call) {
      // A macro's text goes straight into the output instead of through a value.
      bool written = false;
      auto v = eval_direct_call(s.expr->as<CallExpr>(), frame, &written);
      if (!v) return make_err(std::move(v).error());
      if (written) {
        // The macro kept its own text to the limit; here the whole text is held to it.
        if (!budget_.fits_output(written_size() - out_base_, 0)) [[unlikely]] return fail(s.line, budget_.overrun());
        return Flow::Normal;
      }
      TARVIK_RETURN_IF_ERROR(write_value(s.line, v.value()));
      return Flow::Normal;
    }
    auto v = eval(*s.expr, frame);
    if (!v) return make_err(std::move(v).error());
    TARVIK_RETURN_IF_ERROR(write_value(s.line, v.value()));
    return Flow::Normal;
  }

  Result<Flow, Error> exec_set_attr(const SetAttrStmt& s, Frame& frame) {
    Value target = lookup_plain(s.target, frame);
    if (target.kind() != Kind::Namespace) return fail(s.line, "cannot assign attribute on non-namespace object");
    auto v = eval(*s.value, frame);
    if (!v) return make_err(std::move(v).error());
    budget_.touch(s.attr.size());
    target.ns()->set(s.attr, std::move(v).value());
    return Flow::Normal;
  }

  Result<Flow, Error> exec_set_block(const SetBlockStmt& s, Frame& frame) {
    Buffer buffer(budget_);
    std::string* saved = out_;
    const std::size_t saved_base = out_base_;
    out_ = &buffer.text;
    out_base_ = 0;
    Frame inner(&frame);
    declare_undefined(inner, s.undefined_names);
    auto r = exec_body(s.body, inner);
    out_ = saved;
    out_base_ = saved_base;
    if (!r || r.value() != Flow::Normal) return r;
    // The buffer's bytes were held as they were written.
    if (!budget_.fits_text(buffer.text.size())) return fail(s.line, budget_.overrun());
    frame.set(s.target, buffer.take());
    return Flow::Normal;
  }

  Result<Flow, Error> exec_for(const ForStmt& s, Frame& frame) {
    auto iter = eval(*s.iter, frame);
    if (!iter) return make_err(std::move(iter).error());
    const Value& seq = iter.value();
    std::size_t n = 0;
    switch (seq.kind()) {
      case Kind::Undefined:
        break;
      case Kind::List:
      case Kind::Dict:
        n = seq.size();
        break;
      case Kind::Str:
        if (!budget_.decode(seq.str().size())) return fail(s.line, budget_.overrun());
        n = text::count_chars(seq.str());
        break;
      default:
        return fail(s.line, std::string("'") + std::string(py_type(seq)) + "' object is not iterable");
    }
    // Jinja2 runs the else block unless some iteration reached the end of the body: an
    // iteration left by break or continue does not count.
    bool completed = false;
    auto run_else = [&]() -> Result<Flow, Error> {
      if (completed || s.else_body.empty()) return Flow::Normal;
      Frame inner(&frame);
      declare_undefined(inner, s.else_undefined_names);
      auto r = exec_body(s.else_body, inner);
      if (!r) return r;
      return Flow::Normal;
    };
    if (n == 0) return run_else();
    LoopState* loop = &loops_.emplace_back();
    loop->length = n;
    std::size_t byte = 0;  // where the next character of a text starts
    for (std::size_t i = 0; i < n; ++i) {
      if (!budget_.spend(Budget::ROUND)) [[unlikely]] return fail(s.line, budget_.overrun());
      loop->index0 = i;
      Value item;
      if (seq.kind() == Kind::List) {
        item = seq.at(i);
      } else if (seq.kind() == Kind::Dict) {
        item = seq.key_at(i);
      } else {
        const std::size_t start = byte;
        decode_char(seq.str(), byte);
        item = Value::str_part(seq, start, byte - start);
      }
      Frame inner(&frame);
      declare_undefined(inner, s.undefined_names);
      inner.set(s.target, std::move(item));
      inner.set("loop", Value::loop_ref(loop));
      auto r = exec_body(s.body, inner);
      if (!r) return r;
      if (r.value() == Flow::Normal) completed = true;
      if (r.value() == Flow::Break) break;
    }
    return run_else();
  }

  // ---- names ----

  // A variable of the context, or null.
  const Json* context_var(std::string_view name) const {
    const auto& vars = ctx_.get_ref<const Json::object_t&>();
    if (vars.size() <= INDEXED_SIZE) {
      for (const auto& [k, v] : vars) {
        if (same_text(k, name)) return &v;
      }
      return nullptr;
    }
    const auto found = vars.find(name);
    return found == vars.end() ? nullptr : &found->second;
  }

  Value lookup_plain(std::string_view name, Frame& frame) {
    for (Frame* f = &frame; f; f = f->parent) {
      if (Value* v = f->find(name)) return *v;
    }
    if (const Json* v = context_var(name)) return Value::from_json(*v);
    return Value::undefined();
  }

  ExprResult lookup(const NameExpr& e, Frame& frame) {
    std::string_view name = e.name;
    for (Frame* f = &frame; f; f = f->parent) {
      if (Value* v = f->find(name)) return *v;
    }
    if (const Json* v = context_var(name)) return Value::from_json(*v);
    if (name == "namespace") return Value::builtin(BuiltinFunction::Namespace);
    if (name == "range" || name == "dict" || name == "lipsum" || name == "cycler" || name == "joiner") {
      return fail(e.line, "the global function '" + std::string(name) + "' is not supported");
    }
    return Value::undefined(e.undefined_message);
  }

  // ---- expressions ----

  // The value of a name expression that a frame holds, read in place instead of copied out
  // by eval(); null for other expressions and for names the frames do not hold. The depth
  // check is eval()'s, which would otherwise fail here.
  const Value* local_value(const Expr& e, Frame& frame) {
    if (e.kind != ExprKind::Name || depth_ + 1 > limits_.max_depth) return nullptr;
    std::string_view name = e.as<NameExpr>().name;
    for (Frame* f = &frame; f; f = f->parent) {
      if (Value* v = f->find(name)) return v;
    }
    return nullptr;
  }

  ExprResult eval(const Expr& e, Frame& frame) {
    DepthGuard guard(depth_);
    if (depth_ > limits_.max_depth) return fail(e.line, "template nesting is too deep");
    switch (e.kind) {
      case ExprKind::Const:
        return e.as<ConstExpr>().value;
      case ExprKind::Name:
        return lookup(e.as<NameExpr>(), frame);
      case ExprKind::GetAttr: {
        const auto& g = e.as<GetAttrExpr>();
        if (const Value* local = local_value(*g.object, frame)) return at(e.line, getattr(*local, g.attr, budget_));
        TARVIK_ASSIGN_OR_RETURN(Value obj, eval(*g.object, frame));
        return at(e.line, getattr(obj, g.attr, budget_));
      }
      case ExprKind::GetItem: {
        const auto& g = e.as<GetItemExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value obj, eval(*g.object, frame));
        TARVIK_ASSIGN_OR_RETURN(Value key, eval(*g.key, frame));
        return at(e.line, getitem(obj, key, budget_));
      }
      case ExprKind::Slice:
      case ExprKind::List:
        return eval_rare(e, frame);
      case ExprKind::Dict:
        return eval_dict(e.as<ItemsExpr>(), frame);
      case ExprKind::Call:
        return eval_call(e.as<CallExpr>(), frame);
      case ExprKind::Filter:
        return eval_filter(e.as<FilterExpr>(), frame);
      case ExprKind::Test: {
        const auto& t = e.as<TestExpr>();
        if (!t.args.positional.empty() || !t.args.keywords.empty()) [[unlikely]] {
          return fail(e.line, "the test '" + std::string(t.test->name) + "' takes no arguments");
        }
        if (const Value* local = local_value(*t.value, frame)) return Value::boolean(t.test->apply(*local));
        TARVIK_ASSIGN_OR_RETURN(Value v, eval(*t.value, frame));
        return Value::boolean(t.test->apply(v));
      }
      case ExprKind::Not: {
        TARVIK_ASSIGN_OR_RETURN(Value v, eval(*e.as<UnaryExpr>().operand, frame));
        return Value::boolean(!truthy(v));
      }
      case ExprKind::And:
      case ExprKind::Or: {
        const auto& b = e.as<BinaryExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value left, eval(*b.left, frame));
        bool t = truthy(left);
        if (e.kind == ExprKind::And ? !t : t) return left;
        return eval(*b.right, frame);
      }
      case ExprKind::Neg:
      case ExprKind::Pos:
      case ExprKind::Binary:
      case ExprKind::Concat:
        return eval_rare(e, frame);
      case ExprKind::Compare: {
        const auto& c = e.as<CompareExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value left, eval(*c.operands[0], frame));
        for (std::size_t k = 0; k < c.ops.size(); ++k) {
          TARVIK_ASSIGN_OR_RETURN(Value right, eval(*c.operands[k + 1], frame));
          TARVIK_ASSIGN_OR_RETURN(bool holds, at(e.line, compare(c.ops[k], left, right, budget_)));
          if (!holds) return Value::boolean(false);
          left = std::move(right);
        }
        return Value::boolean(true);
      }
      case ExprKind::CondExpr: {
        const auto& c = e.as<CondExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value test, eval(*c.test, frame));
        if (truthy(test)) return eval(*c.then, frame);
        if (c.otherwise) return eval(*c.otherwise, frame);
        return undefined_with("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
      }
    }
    return Value::undefined();
  }

  // eval() of a call expression, with its depth check, writing a macro's text as it goes.
  ExprResult eval_direct_call(const CallExpr& e, Frame& frame, bool* written) {
    DepthGuard guard(depth_);
    if (depth_ > limits_.max_depth) return fail(e.line, "template nesting is too deep");
    return eval_call(e, frame, written);
  }

  // The kinds of expression that prompt templates seldom evaluate, kept out of eval() so that
  // its frame stays small for the common ones.
  [[gnu::noinline]] ExprResult eval_rare(const Expr& e, Frame& frame) {
    switch (e.kind) {
      case ExprKind::Slice: {
        const auto& s = e.as<SliceExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value obj, eval(*s.object, frame));
        Value bounds[3] = {Value::none(), Value::none(), Value::none()};
        for (int k = 0; k < 3; ++k) {
          if (!s.bounds[k]) continue;
          TARVIK_ASSIGN_OR_RETURN(bounds[k], eval(*s.bounds[k], frame));
        }
        return at(e.line, slice(obj, bounds[0], bounds[1], bounds[2], budget_));
      }
      case ExprKind::List: {
        ExprList items = e.as<ItemsExpr>().items;
        ValueList values;
        values.reserve(items.size());
        for (const Expr* c : items) {
          TARVIK_ASSIGN_OR_RETURN(Value v, eval(*c, frame));
          values.push_back(std::move(v));
        }
        return at(e.line, make_list(std::move(values), budget_));
      }
      case ExprKind::Neg:
      case ExprKind::Pos: {
        TARVIK_ASSIGN_OR_RETURN(Value v, eval(*e.as<UnaryExpr>().operand, frame));
        return at(e.line, unary(e.kind == ExprKind::Neg, v));
      }
      case ExprKind::Binary: {
        const auto& b = e.as<BinaryExpr>();
        TARVIK_ASSIGN_OR_RETURN(Value x, eval(*b.left, frame));
        TARVIK_ASSIGN_OR_RETURN(Value y, eval(*b.right, frame));
        return at(e.line, binary(b.op, x, y, budget_));
      }
      case ExprKind::Concat: {
        // The parts' texts first, so that the whole is checked before it is built.
        const ExprList& parts = e.as<ConcatExpr>().parts;
        std::vector<Value> texts;
        texts.reserve(parts.size());
        std::size_t total = 0;
        for (const Expr* c : parts) {
          TARVIK_ASSIGN_OR_RETURN(Value v, eval(*c, frame));
          if (v.kind() != Kind::Str) {
            TARVIK_ASSIGN_OR_RETURN(v, printed_value(e.line, v));
          }
          total += v.str().size();
          texts.push_back(std::move(v));
        }
        if (!budget_.build(total)) return fail(e.line, budget_.overrun());
        std::string out;
        out.reserve(total);
        for (const Value& v : texts) out.append(v.str());
        return Value::owned_str(std::move(out), &budget_, total);
      }
      default:
        return Value::undefined();
    }
  }

  [[gnu::noinline]] ExprResult eval_dict(const ItemsExpr& e, Frame& frame) {
    DictItems items;
    items.reserve(e.items.size() / 2);
    PositionIndex index;  // once there are more than INDEXED_SIZE keys
    for (std::size_t k = 0; k + 1 < e.items.size(); k += 2) {
      TARVIK_ASSIGN_OR_RETURN(Value key, eval(*e.items[k], frame));
      TARVIK_ASSIGN_OR_RETURN(Value value, eval(*e.items[k + 1], frame));
      if (!hashable(key)) return fail(e.line, "unhashable type: '" + std::string(py_type(key)) + "'");
      // An entry is a step, and its key's bytes are hashed and compared.
      if (!budget_.spend(Budget::STEP) || (key.is_str() && !budget_.touch(2 * key.str().size()))) [[unlikely]] {
        return fail(e.line, budget_.overrun());
      }
      if (e.distinct_keys) {
        items.emplace_back(std::move(key), std::move(value));
        continue;
      }
      const PositionIndex::Found found = index.locate(
          items.size(), [&] { return key_hash(key); }, [&](std::size_t i) { return equal_keys(items[i].first, key); });
      if (!found.missing()) {
        items[found.position].second = std::move(value);  // the first key stays, as in Python
        continue;
      }
      items.emplace_back(std::move(key), std::move(value));
      index.appended(items.size(), found, [&](std::size_t i) { return key_hash(items[i].first); });
    }
    const std::size_t held = items.size() * 2 * sizeof(Value);
    TARVIK_RETURN_IF_ERROR(at(e.line, budget_.charge(held)));
    Value v = Value::dict(std::move(items), std::move(index), &budget_, held);
    if (v.depth() > MAX_VALUE_DEPTH) return fail(e.line, "value is nested too deeply");
    return v;
  }

  // Where keyword argument `name` is; `names` indexes the keywords once there are more than
  // INDEXED_SIZE.
  static PositionIndex::Found find_keyword(const KwArgs& keywords, const PositionIndex& names, std::string_view name) {
    return names.locate(
        keywords.size(), [&] { return text::keyed_hash(name); }, [&](std::size_t k) { return same_text(keywords[k].first, name); });
  }

  // What an index of keyword arguments files each one under.
  static auto keyword_hash(const KwArgs& keywords) {
    return [&keywords](std::size_t k) { return text::keyed_hash(keywords[k].first); };
  }

  struct Args {
    std::vector<Value> positional;
    KwArgs keywords;
  };

  Result<Args, Error> eval_args(const CallArgs& call, int line, Frame& frame) {
    Args args;
    if (!spare_lists_.empty()) {
      args.positional = std::move(spare_lists_.back());
      spare_lists_.pop_back();
    } else {
      // Room for every list there is, so that giving one back never allocates.
      spare_lists_.reserve(++lists_made_);
    }
    args.positional.reserve(call.positional.size());
    for (const Expr* c : call.positional) {
      TARVIK_ASSIGN_OR_RETURN(Value v, eval(*c, frame));
      args.positional.push_back(std::move(v));
    }
    PositionIndex names;  // of the keywords, once there are more than INDEXED_SIZE
    for (std::size_t k = 0; k < call.keywords.size(); ++k) {
      TARVIK_ASSIGN_OR_RETURN(Value v, eval(*call.keyword_values[k], frame));
      std::string_view name = call.keywords[k];
      const PositionIndex::Found found = find_keyword(args.keywords, names, name);
      if (!found.missing()) return fail(line, "keyword argument repeated: " + std::string(name));
      args.keywords.emplace_back(std::string(name), std::move(v));
      names.appended(args.keywords.size(), found, keyword_hash(args.keywords));
    }
    return args;
  }

  // With `written`, a macro's text is appended to the output being built, and *written says
  // so; the value returned is then empty.
  [[gnu::noinline]] ExprResult eval_call(const CallExpr& e, Frame& frame, bool* written = nullptr) {
    TARVIK_ASSIGN_OR_RETURN(Value f, eval(*e.callee, frame));
    if (f.is_undefined()) return fail(e.line, std::string(f.undefined_hint()));
    if (f.kind() != Kind::Macro && f.kind() != Kind::Builtin) {
      return fail(e.line, std::string("'") + std::string(py_type(f)) + "' object is not callable");
    }
    TARVIK_ASSIGN_OR_RETURN(Args args, eval_args(e.args, e.line, frame));
    if (f.kind() == Kind::Builtin) return call_builtin(f.builtin_function(), std::move(args), e.line);
    if (written) *written = true;
    return call_macro(*f.macro_def(), std::move(args), e.line, written != nullptr);
  }

  ExprResult call_builtin(BuiltinFunction function, Args args, int line) {
    switch (function) {
      case BuiltinFunction::Namespace:
        return make_namespace(std::move(args), line);
    }
    return Value::undefined();
  }

  ExprResult make_namespace(Args args, int line) {
    if (args.positional.size() > 1) {
      return fail(line, "dict expected at most 1 argument, got " + std::to_string(args.positional.size()));
    }
    Namespace ns;
    if (!args.positional.empty()) {
      const Value& init = args.positional[0];
      if (init.kind() != Kind::Dict) {
        return fail(line, "namespace() takes a mapping as its positional argument");
      }
      if (!budget_.spend(init.size())) return fail(line, budget_.overrun());
      for (std::size_t i = 0; i < init.size(); ++i) {
        Value k = init.key_at(i);
        if (!k.is_str()) return fail(line, "namespace() keys must be strings");
        ns.set(k.str(), init.value_at(i));
      }
    }
    if (!budget_.spend(args.keywords.size())) return fail(line, budget_.overrun());
    for (auto& [k, v] : args.keywords) ns.set(k, std::move(v));
    return Value::namespace_ref(&namespaces_.emplace_back(std::move(ns)));
  }

  // Argument lists of finished macro calls, emptied, for the next calls to fill: a template
  // calls its macros once per message, and the lists need not be allocated each time.
  std::vector<std::vector<Value>> spare_lists_;
  std::size_t lists_made_ = 0;

  // Gives a call's argument list back; the spares have room for it (see eval_args).
  struct ListReturn {
    std::vector<std::vector<Value>>& spares;
    std::vector<Value>& list;
    ~ListReturn() {
      list.clear();
      if (spares.size() < spares.capacity()) spares.push_back(std::move(list));
    }
  };

  ExprResult call_macro(const MacroDef& def, Args args, int line, bool into_output = false) {
    ListReturn give_back{spare_lists_, args.positional};
    // A call nests from here on: its defaults may call macros too.
    DepthGuard nesting(macro_depth_);
    if (macro_depth_ > limits_.max_macro_depth) return fail(line, "macro calls are nested too deeply");
    std::size_t n = def.params.size();
    // Each parameter is bound in the call's frame, and bound again when its default applies.
    if (!budget_.spend(Budget::CALL + 2 * n)) [[unlikely]] return fail(line, budget_.overrun());
    if (args.positional.size() > n) {
      return fail(line, "macro '" + std::string(def.name) + "' takes not more than " + std::to_string(n) +
                            " argument(s)");
    }
    Frame mf(root_);
    if (n > Frame::INLINE) mf.more.reserve(n - Frame::INLINE);
    declare_undefined(mf, def.undefined_names);
    Flags used(args.keywords.size());
    Flags given(n);
    PositionIndex keyword_names;  // once there are more than INDEXED_SIZE keyword arguments
    keyword_names.cover(args.keywords.size(), keyword_hash(args.keywords));
    const Template* saved_tmpl = tmpl_;
    // All arguments are bound first; a default can then read any parameter, and one that was
    // not given reads as undefined until its own default is applied, in parameter order.
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view p = def.params[i];
      if (i < args.positional.size()) {
        mf.set(p, std::move(args.positional[i]));
        given.set(i);
        continue;
      }
      // Keyword arguments are distinct names (see eval_args).
      const std::size_t k = find_keyword(args.keywords, keyword_names, p).position;
      if (k != PositionIndex::NONE && !used[k]) {
        used.set(k);
        mf.set(p, std::move(args.keywords[k].second));
        given.set(i);
      }
      if (!given[i]) mf.set(p, Value::undefined(def.unbound_messages[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (given[i]) continue;
      const std::string_view p = def.params[i];
      if (def.defaults[i]) {
        tmpl_ = def.tmpl;
        auto v = eval(*def.defaults[i], mf);
        tmpl_ = saved_tmpl;
        if (!v) return make_err(std::move(v).error());
        mf.set(p, std::move(v).value());
      } else {
        mf.set(p, Value::undefined(def.missing_messages[i]));
      }
    }
    for (std::size_t k = 0; k < args.keywords.size(); ++k) {
      if (!used[k]) {
        return fail(line, "macro '" + std::string(def.name) + "' takes no keyword argument '" +
                              args.keywords[k].first + "'");
      }
    }
    Buffer buffer(budget_);
    std::string* saved_out = out_;
    const std::size_t saved_base = out_base_;
    if (!into_output) out_ = &buffer.text;
    out_base_ = written_size();
    tmpl_ = def.tmpl;
    auto r = exec_body(def.body, mf);
    tmpl_ = saved_tmpl;
    const std::size_t produced = written_size() - out_base_;
    out_ = saved_out;
    out_base_ = saved_base;
    if (!r) return make_err(std::move(r).error());
    // The text's bytes were held as they were written.
    if (!budget_.fits_text(produced)) return fail(line, budget_.overrun());
    if (into_output) return Value::none();
    return buffer.take();
  }

  [[gnu::noinline]] ExprResult eval_filter(const FilterExpr& e, Frame& frame) {
    TARVIK_ASSIGN_OR_RETURN(Value piped, eval(*e.value, frame));
    if (e.args.positional.empty() && e.args.keywords.empty()) {
      // Most filters are applied without arguments: no argument lists to build.
      static const std::vector<Value> NO_ARGS;
      static const KwArgs NO_KEYWORDS;
      return apply_filter(e, piped, NO_ARGS, NO_KEYWORDS);
    }
    TARVIK_ASSIGN_OR_RETURN(Args a, eval_args(e.args, e.line, frame));
    return apply_filter(e, piped, a.positional, a.keywords);
  }

  ExprResult apply_filter(const FilterExpr& e, const Value& piped, const std::vector<Value>& args,
                          const KwArgs& keywords) {
    // A registered filter charges what it builds itself.
    if (e.filter) return at(e.line, e.filter->fn(piped, args, keywords, budget_));
    return at(e.line, e.builtin->apply(piped, args, keywords, budget_));
  }
};

bool is_const_tree(const Expr& e) {
  if (e.kind == ExprKind::Name || e.kind == ExprKind::Call) return false;
  if (e.kind == ExprKind::Filter && e.as<FilterExpr>().filter) return false;
  bool constant = true;
  for_each_child(e, [&](const Expr& c) { constant = constant && is_const_tree(c); });
  return constant;
}

}  // namespace

bool const_kind(const Environment& env, const Expr& e, Kind& kind) {
  if (e.kind == ExprKind::Const) {
    kind = e.as<ConstExpr>().value.kind();
    return true;
  }
  if (!is_const_tree(e)) return false;
  static const Json empty = Json::object();
  Template scratch;
  Renderer r(env.settings().limits, scratch, empty);
  auto v = r.eval_const(e);
  if (!v) return false;
  kind = v->kind();
  return true;
}

Result<text::TextPieces, Error> render_template(const Environment& env, const Template& tmpl,
                                                const Json& context) {
  Renderer r(env.settings().limits, tmpl, context);
  return r.run();
}

}  // namespace tarvik::jinja
