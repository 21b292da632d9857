// The evaluator: walks the syntax tree with Python's semantics and Jinja2's scoping rules.
#include "jinja/render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jinja/unicode.h"
#include "text/case.h"

namespace tarvik::jinja {
namespace {

using VResult = Result<Value, Error>;

enum class Flow { NORMAL, BREAK, CONTINUE };

// Names are views into the syntax tree. A for-loop iteration, a macro call and a block
// assignment each get a frame; `if` does not, so its assignments land in the enclosing one.
struct Frame {
  Frame* parent = nullptr;
  static constexpr int INLINE = 3;
  std::pair<std::string_view, Value> inline_vars[INLINE];
  int n_inline = 0;
  std::vector<std::pair<std::string_view, Value>> more;

  explicit Frame(Frame* p) : parent(p) {}

  Value* find(std::string_view name) {
    for (int i = 0; i < n_inline; ++i) {
      if (inline_vars[i].first == name) return &inline_vars[i].second;
    }
    for (auto& [k, v] : more) {
      if (k == name) return &v;
    }
    return nullptr;
  }

  void set(std::string_view name, Value v) {
    if (Value* slot = find(name)) {
      *slot = std::move(v);
    } else if (n_inline < INLINE) {
      inline_vars[n_inline++] = {name, std::move(v)};
    } else {
      more.emplace_back(name, std::move(v));
    }
  }
};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_python_method(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::STR:
      return one_of(name, {"capitalize", "casefold", "center", "count", "encode", "endswith",
                           "expandtabs", "find", "format", "format_map", "index", "isalnum",
                           "isalpha", "isascii", "isdecimal", "isdigit", "isidentifier", "islower",
                           "isnumeric", "isprintable", "isspace", "istitle", "isupper", "join",
                           "ljust", "lower", "lstrip", "maketrans", "partition", "removeprefix",
                           "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition",
                           "rsplit", "rstrip", "split", "splitlines", "startswith", "strip",
                           "swapcase", "title", "translate", "upper", "zfill"});
    case Kind::LIST:
      return one_of(name, {"append", "clear", "copy", "count", "extend", "index", "insert", "pop",
                           "remove", "reverse", "sort"});
    case Kind::DICT:
      return one_of(name, {"clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem",
                           "setdefault", "update", "values"});
    case Kind::INT:
    case Kind::BOOL:
      return one_of(name, {"as_integer_ratio", "bit_count", "bit_length", "conjugate",
                           "denominator", "from_bytes", "imag", "numerator", "real", "to_bytes"});
    case Kind::FLOAT:
      return one_of(name, {"as_integer_ratio", "conjugate", "fromhex", "hex", "imag",
                           "is_integer", "real"});
    default:
      return false;
  }
}

// Python's class name, for messages such as "'int' object is not iterable".
std::string_view py_type(const Value& v) {
  switch (v.kind()) {
    case Kind::UNDEFINED:
      return "Undefined";
    case Kind::NONE:
      return "NoneType";
    case Kind::BOOL:
      return "bool";
    case Kind::INT:
      return "int";
    case Kind::FLOAT:
      return "float";
    case Kind::STR:
      return "str";
    case Kind::LIST:
      return "list";
    case Kind::DICT:
      return "dict";
    case Kind::NAMESPACE:
      return "Namespace";
    case Kind::LOOP:
      return "LoopContext";
    case Kind::MACRO:
      return "Macro";
    case Kind::BUILTIN:
      return "type";
  }
  return "object";
}

// Byte offsets of the characters of a text, plus its end.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size() + 1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    offsets.push_back(pos);
    decode_char(s, pos);
  }
  offsets.push_back(s.size());
  return offsets;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class Renderer {
 public:
  Renderer(const Environment& env, const Template& tmpl, const Json& ctx)
      : lim_(env.settings().limits), tmpl_(&tmpl), ctx_(ctx) {}

  // Evaluates a constant expression outside any rendering.
  Result<Value, Error> eval_const(const Expr& e) {
    std::string out;
    out_ = &out;
    Frame root(nullptr);
    root_ = &root;
    return eval(e, root);
  }

  Result<std::string, Error> run() {
    auto check = check_context();
    if (!check) return make_err(std::move(check).error());
    std::string out;
    out_ = &out;
    Frame root(nullptr);
    root_ = &root;
    declare_undefined(root, tmpl_->undefined_names);
    auto r = exec_body(tmpl_->body, root);
    if (!r) return make_err(std::move(r).error());
    return out;
  }

 private:
  const Limits& lim_;
  const Template* tmpl_;
  const Json& ctx_;
  std::string* out_ = nullptr;
  Frame* root_ = nullptr;
  std::vector<std::unique_ptr<Namespace>> namespaces_;
  std::vector<std::unique_ptr<LoopState>> loops_;
  uint64_t steps_ = 0;
  std::size_t alloc_ = 0;
  int depth_ = 0;
  int macro_depth_ = 0;

  Err<Error> fail(int line, std::string message) {
    return make_err(Error{ErrorKind::RENDER, tmpl_->name, line, std::move(message)});
  }

  Result<bool, Error> check_context() {
    if (!ctx_.is_object()) return fail(0, "the context must be a JSON object");
    std::vector<std::pair<const Json*, int>> stack{{&ctx_, 0}};
    while (!stack.empty()) {
      auto [j, depth] = stack.back();
      stack.pop_back();
      if (depth > MAX_VALUE_DEPTH) return fail(0, "the context is nested too deeply");
      if (j->is_structured()) {
        for (const auto& e : *j) stack.emplace_back(&e, depth + 1);
      }
    }
    return true;
  }

  Result<bool, Error> step(int line, uint64_t n = 1) {
    steps_ += n;
    if (steps_ > lim_.max_steps) return fail(line, "template rendering exceeds its step limit");
    return true;
  }

  Result<bool, Error> charge(int line, std::size_t bytes) {
    alloc_ += bytes;
    if (alloc_ > lim_.max_alloc_bytes || bytes > lim_.max_alloc_bytes) {
      return fail(line, "template rendering exceeds its memory limit");
    }
    return true;
  }

  // A text the template builds (a concatenation, a repetition, a block assignment, a macro's
  // output, a filter's result): bounded on its own and counted against the allocation budget.
  Result<bool, Error> charge_text(int line, std::size_t bytes) {
    if (bytes > lim_.max_text_bytes) return fail(line, "template rendering builds a text beyond its size limit");
    return charge(line, bytes);
  }

  Result<bool, Error> check_output(int line) {
    if (out_->size() > lim_.max_output_bytes) {
      return fail(line, "template output exceeds its size limit");
    }
    return true;
  }

  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  static void declare_undefined(Frame& frame, const std::vector<std::string>& names) {
    for (const std::string& n : names) frame.set(n, undefined_msg("'" + n + "' is undefined"));
  }

  // ---- statements ----

  Result<Flow, Error> exec_body(const Body& body, Frame& frame) {
    for (const auto& stmt : body) {
      auto r = exec(*stmt, frame);
      if (!r || r.value() != Flow::NORMAL) return r;
    }
    return Flow::NORMAL;
  }

  Result<Flow, Error> exec(const Stmt& s, Frame& frame) {
    DepthGuard guard(depth_);
    if (depth_ > lim_.max_depth) return fail(s.line, "template nesting is too deep");
    if (auto r = step(s.line); !r) return make_err(std::move(r).error());
    switch (s.kind) {
      case StmtKind::TEXT:
        out_->append(s.text);
        if (auto r = check_output(s.line); !r) return make_err(std::move(r).error());
        return Flow::NORMAL;
      case StmtKind::OUTPUT: {
        auto v = eval(*s.expr, frame);
        if (!v) return make_err(std::move(v).error());
        if (auto r = step(s.line, v->size()); !r) return make_err(std::move(r).error());
        auto p = append_str(*out_, v.value());
        if (!p) return fail(s.line, std::move(p).error());
        if (auto r = check_output(s.line); !r) return make_err(std::move(r).error());
        return Flow::NORMAL;
      }
      case StmtKind::IF:
        for (const auto& branch : s.branches) {
          auto test = eval(*branch.test, frame);
          if (!test) return make_err(std::move(test).error());
          if (truthy(test.value())) return exec_body(branch.body, frame);
        }
        return exec_body(s.else_body, frame);
      case StmtKind::FOR:
        return exec_for(s, frame);
      case StmtKind::BREAK:
        return Flow::BREAK;
      case StmtKind::CONTINUE:
        return Flow::CONTINUE;
      case StmtKind::SET: {
        auto v = eval(*s.expr, frame);
        if (!v) return make_err(std::move(v).error());
        frame.set(s.target, std::move(v).value());
        return Flow::NORMAL;
      }
      case StmtKind::SET_ATTR: {
        Value target = lookup_plain(s.target, frame);
        if (target.kind() != Kind::NAMESPACE) {
          return fail(s.line, "cannot assign attribute on non-namespace object");
        }
        auto v = eval(*s.expr, frame);
        if (!v) return make_err(std::move(v).error());
        Namespace* ns = target.ns();
        if (Value* slot = ns->find(s.attr)) {
          *slot = std::move(v).value();
        } else {
          ns->attrs.emplace_back(s.attr, std::move(v).value());
        }
        return Flow::NORMAL;
      }
      case StmtKind::SET_BLOCK: {
        std::string buffer;
        std::string* saved = out_;
        out_ = &buffer;
        Frame inner(&frame);
        declare_undefined(inner, s.undefined_names);
        auto r = exec_body(s.body, inner);
        out_ = saved;
        if (!r || r.value() != Flow::NORMAL) return r;
        if (auto c = charge_text(s.line, buffer.size()); !c) return make_err(std::move(c).error());
        frame.set(s.target, Value::owned_str(std::move(buffer)));
        return Flow::NORMAL;
      }
      case StmtKind::MACRO:
        frame.set(s.macro->name, Value::macro(s.macro.get()));
        return Flow::NORMAL;
    }
    return Flow::NORMAL;
  }

  Result<Flow, Error> exec_for(const Stmt& s, Frame& frame) {
    auto iter = eval(*s.expr, frame);
    if (!iter) return make_err(std::move(iter).error());
    const Value& seq = iter.value();
    std::size_t n = 0;
    std::vector<std::size_t> offsets;
    switch (seq.kind()) {
      case Kind::UNDEFINED:
        break;
      case Kind::LIST:
      case Kind::DICT:
        n = seq.size();
        break;
      case Kind::STR:
        offsets = char_offsets(seq.str());
        n = offsets.size() - 1;
        break;
      default:
        return fail(s.line, "'" + std::string(py_type(seq)) + "' object is not iterable");
    }
    // Jinja2 runs the else block unless some iteration reached the end of the body: an
    // iteration left by break or continue does not count.
    bool completed = false;
    auto run_else = [&]() -> Result<Flow, Error> {
      if (completed || s.else_body.empty()) return Flow::NORMAL;
      Frame inner(&frame);
      declare_undefined(inner, s.else_undefined_names);
      auto r = exec_body(s.else_body, inner);
      if (!r) return r;
      return Flow::NORMAL;
    };
    if (n == 0) return run_else();
    loops_.push_back(std::make_unique<LoopState>());
    LoopState* loop = loops_.back().get();
    loop->length = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = step(s.line); !r) return make_err(std::move(r).error());
      loop->index0 = i;
      Value item;
      if (seq.kind() == Kind::LIST) {
        item = seq.at(i);
      } else if (seq.kind() == Kind::DICT) {
        item = seq.key_at(i);
      } else {
        item = Value::str_part(seq, offsets[i], offsets[i + 1] - offsets[i]);
      }
      Frame inner(&frame);
      declare_undefined(inner, s.undefined_names);
      inner.set(s.target, std::move(item));
      inner.set("loop", Value::loop_ref(loop));
      auto r = exec_body(s.body, inner);
      if (!r) return r;
      if (r.value() == Flow::NORMAL) completed = true;
      if (r.value() == Flow::BREAK) break;
    }
    return run_else();
  }

  // ---- names ----

  Value lookup_plain(std::string_view name, Frame& frame) {
    for (Frame* f = &frame; f; f = f->parent) {
      if (Value* v = f->find(name)) return *v;
    }
    for (const auto& [k, v] : ctx_.get_ref<const Json::object_t&>()) {
      if (k == name) return Value::from_json(v);
    }
    return Value::undefined();
  }

  VResult lookup(const Expr& e, Frame& frame) {
    std::string_view name = e.text;
    for (Frame* f = &frame; f; f = f->parent) {
      if (Value* v = f->find(name)) return *v;
    }
    for (const auto& [k, v] : ctx_.get_ref<const Json::object_t&>()) {
      if (k == name) return Value::from_json(v);
    }
    if (name == "namespace") return Value::builtin(0);
    if (one_of(name, {"range", "dict", "lipsum", "cycler", "joiner"})) {
      return fail(e.line, "the global function '" + std::string(name) + "' is not supported");
    }
    return undefined_msg("'" + std::string(name) + "' is undefined");
  }

  static Value undefined_msg(std::string message) {
    auto owner = std::make_shared<const std::string>(std::move(message));
    std::string_view view = *owner;
    return Value::undefined(view, std::move(owner));
  }

  static Value missing_attr(const Value& obj, std::string_view name) {
    std::string message = "'";
    message += type_name(obj);
    message += "' has no attribute '";
    message += name;
    message += '\'';
    return undefined_msg(std::move(message));
  }

  Err<Error> undefined_error(int line, const Value& v) {
    return fail(line, std::string(v.undefined_hint()));
  }

  VResult getattr(const Value& obj, std::string_view name, int line) {
    if (obj.is_undefined()) return undefined_error(line, obj);
    if (name.size() >= 2 && name.substr(0, 2) == "__") {
      return fail(line, "access to the attribute '" + std::string(name) + "' is not supported");
    }
    if (is_python_method(obj, name)) {
      return fail(line, "the attribute '" + std::string(name) + "' of " +
                            std::string(py_type(obj)) + " values is not supported");
    }
    switch (obj.kind()) {
      case Kind::DICT: {
        Value out;
        if (obj.find(Value::borrowed_str(name), out)) return out;
        return missing_attr(obj, name);
      }
      case Kind::NAMESPACE:
        if (Value* v = obj.ns()->find(name)) return *v;
        return missing_attr(obj, name);
      case Kind::LOOP: {
        const LoopState& l = *obj.loop();
        auto n = static_cast<int64_t>(l.length);
        auto i = static_cast<int64_t>(l.index0);
        if (name == "index0") return Value::integer(i);
        if (name == "index") return Value::integer(i + 1);
        if (name == "revindex") return Value::integer(n - i);
        if (name == "revindex0") return Value::integer(n - i - 1);
        if (name == "first") return Value::boolean(i == 0);
        if (name == "last") return Value::boolean(i == n - 1);
        if (name == "length") return Value::integer(n);
        if (one_of(name, {"cycle", "changed", "depth", "depth0", "previtem", "nextitem"})) {
          return fail(line, "the loop attribute '" + std::string(name) + "' is not supported");
        }
        return missing_attr(obj, name);
      }
      case Kind::MACRO:
      case Kind::BUILTIN:
        return fail(line, "attributes of " + std::string(py_type(obj)) + " values are not supported");
      default:
        return missing_attr(obj, name);
    }
  }

  VResult getitem(const Value& obj, const Value& key, int line) {
    if (obj.is_undefined()) return undefined_error(line, obj);
    auto no_element = [&]() {
      if (key.is_str()) return missing_attr(obj, key.str());
      std::string repr;
      (void)append_repr(repr, key);
      return undefined_msg(std::string(type_name(obj)) + " has no element " + repr);
    };
    switch (obj.kind()) {
      case Kind::LIST:
        if (key.is_intlike()) {
          WideInt i = key.as_int();
          auto n = static_cast<WideInt>(obj.size());
          if (i < 0) i += n;
          if (i < 0 || i >= n) return no_element();
          return obj.at(static_cast<std::size_t>(i));
        }
        break;
      case Kind::STR:
        if (key.is_intlike()) {
          std::string_view s = obj.str();
          WideInt i = key.as_int();
          if (is_ascii(s)) {
            auto n = static_cast<WideInt>(s.size());
            if (i < 0) i += n;
            if (i < 0 || i >= n) return no_element();
            return Value::str_part(obj, static_cast<std::size_t>(i), 1);
          }
          if (auto r = step(line, s.size() / 64); !r) return make_err(std::move(r).error());
          auto offsets = char_offsets(s);
          auto n = static_cast<WideInt>(offsets.size() - 1);
          if (i < 0) i += n;
          if (i < 0 || i >= n) return no_element();
          auto k = static_cast<std::size_t>(i);
          return Value::str_part(obj, offsets[k], offsets[k + 1] - offsets[k]);
        }
        break;
      case Kind::DICT: {
        if (!hashable(key)) return no_element();
        Value out;
        if (obj.find(key, out)) return out;
        break;
      }
      case Kind::MACRO:
      case Kind::BUILTIN:
        return fail(line, "'" + std::string(py_type(obj)) + "' object is not subscriptable");
      default:
        break;
    }
    if (key.is_str()) return getattr(obj, key.str(), line);
    return no_element();
  }

  // Python's slice index normalisation for a sequence of length n.
  struct SliceSpec {
    int64_t start, step, count;
  };

  VResult slice(const Value& obj, const Value& vstart, const Value& vstop, const Value& vstep,
                int line) {
    // Slices are plain Python subscriptions: unlike an index, a failure is an error.
    if (obj.is_undefined()) return undefined_error(line, obj);
    if (obj.kind() == Kind::DICT) return fail(line, "unhashable type: 'slice'");
    if (obj.kind() != Kind::LIST && obj.kind() != Kind::STR) {
      return fail(line, "'" + std::string(py_type(obj)) + "' object is not subscriptable");
    }
    for (const Value* bound : {&vstart, &vstop, &vstep}) {
      if (bound->kind() != Kind::NONE && !bound->is_intlike()) {
        return fail(line, "slice indices must be integers or None or have an __index__ method");
      }
    }
    WideInt stride = vstep.kind() == Kind::NONE ? 1 : vstep.as_int();
    if (stride == 0) return fail(line, "slice step cannot be zero");
    std::vector<std::size_t> offsets;
    bool ascii = obj.kind() == Kind::STR && is_ascii(obj.str());
    std::size_t length = 0;
    if (obj.kind() == Kind::LIST) {
      length = obj.size();
    } else if (ascii) {
      length = obj.str().size();
    } else {
      if (auto r = step(line, obj.str().size() / 64); !r) return make_err(std::move(r).error());
      offsets = char_offsets(obj.str());
      length = offsets.size() - 1;
    }
    auto n = static_cast<__int128>(length);
    auto adjust = [&](const Value& v, bool is_start) -> __int128 {
      if (v.kind() == Kind::NONE) {
        if (stride > 0) return is_start ? 0 : n;
        return is_start ? n - 1 : -1;
      }
      __int128 i = v.as_int();
      if (i < 0) {
        i += n;
        if (i < 0) i = stride < 0 ? -1 : 0;
      } else if (i >= n) {
        i = stride < 0 ? n - 1 : n;
      }
      return i;
    };
    __int128 start = adjust(vstart, true);
    __int128 stop = adjust(vstop, false);
    __int128 st = stride;
    __int128 count = 0;
    if (st > 0 && start < stop) count = (stop - start - 1) / st + 1;
    if (st < 0 && start > stop) count = (start - stop - 1) / (-st) + 1;
    if (auto r = step(line, static_cast<uint64_t>(count)); !r) return make_err(std::move(r).error());
    if (obj.kind() == Kind::LIST) {
      if (auto r = charge(line, static_cast<std::size_t>(count) * sizeof(Value)); !r) {
        return make_err(std::move(r).error());
      }
      ValueList items;
      items.reserve(static_cast<std::size_t>(count));
      for (__int128 k = 0; k < count; ++k) {
        items.push_back(obj.at(static_cast<std::size_t>(start + k * st)));
      }
      return Value::list(std::move(items));
    }
    std::string_view s = obj.str();
    auto piece = [&](__int128 idx) -> std::pair<std::size_t, std::size_t> {
      auto k = static_cast<std::size_t>(idx);
      if (ascii) return {k, 1};
      return {offsets[k], offsets[k + 1] - offsets[k]};
    };
    if (count == 0) return Value::borrowed_str({});
    if (st == 1) {
      auto first = piece(start);
      auto last = piece(start + count - 1);
      return Value::str_part(obj, first.first, last.first + last.second - first.first);
    }
    std::string out;
    for (__int128 k = 0; k < count; ++k) {
      auto [off, len] = piece(start + k * st);
      out.append(s.substr(off, len));
    }
    if (auto r = charge_text(line, out.size()); !r) return make_err(std::move(r).error());
    return Value::owned_str(std::move(out));
  }


  // ---- expressions ----

  VResult eval(const Expr& e, Frame& frame) {
    DepthGuard guard(depth_);
    if (depth_ > lim_.max_depth) return fail(e.line, "template nesting is too deep");
    switch (e.kind) {
      case ExprKind::CONST:
        return e.value;
      case ExprKind::NAME:
        return lookup(e, frame);
      case ExprKind::GETATTR: {
        auto obj = eval(*e.children[0], frame);
        if (!obj) return obj;
        return getattr(obj.value(), e.text, e.line);
      }
      case ExprKind::GETITEM: {
        auto obj = eval(*e.children[0], frame);
        if (!obj) return obj;
        auto key = eval(*e.children[1], frame);
        if (!key) return key;
        return getitem(obj.value(), key.value(), e.line);
      }
      case ExprKind::SLICE: {
        auto obj = eval(*e.children[0], frame);
        if (!obj) return obj;
        Value parts[3] = {Value::none(), Value::none(), Value::none()};
        for (int k = 0; k < 3; ++k) {
          if (!e.children[static_cast<std::size_t>(k + 1)]) continue;
          auto v = eval(*e.children[static_cast<std::size_t>(k + 1)], frame);
          if (!v) return v;
          parts[k] = std::move(v).value();
        }
        return slice(obj.value(), parts[0], parts[1], parts[2], e.line);
      }
      case ExprKind::LIST: {
        ValueList items;
        items.reserve(e.children.size());
        for (const auto& c : e.children) {
          auto v = eval(*c, frame);
          if (!v) return v;
          items.push_back(std::move(v).value());
        }
        return make_list(std::move(items), e.line);
      }
      case ExprKind::DICT:
        return eval_dict(e, frame);
      case ExprKind::CALL:
        return eval_call(e, frame);
      case ExprKind::FILTER:
        return eval_filter(e, frame);
      case ExprKind::TEST:
        return eval_test(e, frame);
      case ExprKind::NOT: {
        auto v = eval(*e.children[0], frame);
        if (!v) return v;
        return Value::boolean(!truthy(v.value()));
      }
      case ExprKind::AND:
      case ExprKind::OR: {
        auto left = eval(*e.children[0], frame);
        if (!left) return left;
        bool t = truthy(left.value());
        if (e.kind == ExprKind::AND ? !t : t) return left;
        return eval(*e.children[1], frame);
      }
      case ExprKind::NEG:
      case ExprKind::POS:
        return eval_unary(e, frame);
      case ExprKind::BINARY: {
        auto a = eval(*e.children[0], frame);
        if (!a) return a;
        auto b = eval(*e.children[1], frame);
        if (!b) return b;
        return binary(e.bin_op, a.value(), b.value(), e.line);
      }
      case ExprKind::CONCAT: {
        std::string out;
        for (const auto& c : e.children) {
          auto v = eval(*c, frame);
          if (!v) return v;
          auto p = append_str(out, v.value());
          if (!p) return fail(e.line, std::move(p).error());
        }
        if (auto r = charge_text(e.line, out.size()); !r) return make_err(std::move(r).error());
        return Value::owned_str(std::move(out));
      }
      case ExprKind::COMPARE: {
        auto left = eval(*e.children[0], frame);
        if (!left) return left;
        Value l = std::move(left).value();
        for (std::size_t k = 0; k < e.ops.size(); ++k) {
          auto right = eval(*e.children[k + 1], frame);
          if (!right) return right;
          auto c = compare(e.ops[k], l, right.value(), e.line);
          if (!c) return make_err(std::move(c).error());
          if (!c.value()) return Value::boolean(false);
          l = std::move(right).value();
        }
        return Value::boolean(true);
      }
      case ExprKind::CONDEXPR: {
        auto cond = eval(*e.children[0], frame);
        if (!cond) return cond;
        if (truthy(cond.value())) return eval(*e.children[1], frame);
        if (e.children[2]) return eval(*e.children[2], frame);
        return undefined_msg("the inline if-expression on line " + std::to_string(e.line) +
                             " evaluated to false and no else section was defined.");
      }
    }
    return Value::undefined();
  }

  VResult make_list(ValueList items, int line) {
    if (auto r = charge(line, items.size() * sizeof(Value)); !r) return make_err(std::move(r).error());
    Value v = Value::list(std::move(items));
    if (v.depth() > MAX_VALUE_DEPTH) return fail(line, "value is nested too deeply");
    return v;
  }

  VResult eval_dict(const Expr& e, Frame& frame) {
    DictItems items;
    for (std::size_t k = 0; k + 1 < e.children.size(); k += 2) {
      auto key = eval(*e.children[k], frame);
      if (!key) return key;
      auto value = eval(*e.children[k + 1], frame);
      if (!value) return value;
      if (!hashable(key.value())) {
        return fail(e.line, "unhashable type: '" + std::string(py_type(key.value())) + "'");
      }
      bool replaced = false;
      for (auto& [ek, ev] : items) {
        if (equal(ek, key.value())) {
          ev = std::move(value).value();
          replaced = true;
          break;
        }
      }
      if (!replaced) items.emplace_back(std::move(key).value(), std::move(value).value());
    }
    if (auto r = charge(e.line, items.size() * 2 * sizeof(Value)); !r) return make_err(std::move(r).error());
    Value v = Value::dict(std::move(items));
    if (v.depth() > MAX_VALUE_DEPTH) return fail(e.line, "value is nested too deeply");
    return v;
  }

  VResult eval_unary(const Expr& e, Frame& frame) {
    auto v = eval(*e.children[0], frame);
    if (!v) return v;
    const Value& x = v.value();
    bool neg = e.kind == ExprKind::NEG;
    if (x.is_intlike()) {
      WideInt i = neg ? -x.as_int() : x.as_int();
      if (!Value::fits_int(i)) return overflow(e.line);
      return Value::integer(i);
    }
    if (x.kind() == Kind::FLOAT) return Value::floating(neg ? -x.as_float() : x.as_float());
    if (x.is_undefined()) return undefined_error(e.line, x);
    return fail(e.line, std::string("bad operand type for unary ") + (neg ? "-" : "+") + ": '" +
                            std::string(py_type(x)) + "'");
  }

  Err<Error> overflow(int line) {
    return fail(line, "integer overflow: integers beyond 64 bits are not supported");
  }

  VResult int_result(WideInt i, int line) {
    if (!Value::fits_int(i)) return overflow(line);
    return Value::integer(i);
  }

  Err<Error> unsupported_operands(const char* op, const Value& a, const Value& b, int line) {
    if (a.is_undefined()) return undefined_error(line, a);
    if (b.is_undefined()) return undefined_error(line, b);
    return fail(line, std::string("unsupported operand type(s) for ") + op + ": '" +
                          std::string(py_type(a)) + "' and '" + std::string(py_type(b)) + "'");
  }

  VResult repeat(const Value& seq, WideInt times, int line) {
    if (times < 0) times = 0;
    if (times > std::numeric_limits<int64_t>::max()) return fail(line, "template rendering exceeds its memory limit");
    auto n = static_cast<uint64_t>(times);
    if (seq.kind() == Kind::STR) {
      std::string_view s = seq.str();
      if (s.empty() || n == 0) return Value::borrowed_str({});
      if (n > lim_.max_alloc_bytes / s.size()) return fail(line, "template rendering exceeds its memory limit");
      if (n > lim_.max_text_bytes / s.size()) return fail(line, "template rendering builds a text beyond its size limit");
      if (auto r = charge_text(line, s.size() * n); !r) return make_err(std::move(r).error());
      std::string out;
      out.reserve(s.size() * n);
      for (uint64_t k = 0; k < n; ++k) out.append(s);
      return Value::owned_str(std::move(out));
    }
    std::size_t len = seq.size();
    if (len == 0 || n == 0) return make_list({}, line);
    if (n > lim_.max_alloc_bytes / (len * sizeof(Value))) {
      return fail(line, "template rendering exceeds its memory limit");
    }
    if (auto r = step(line, len * n); !r) return make_err(std::move(r).error());
    ValueList items;
    items.reserve(len * n);
    for (uint64_t k = 0; k < n; ++k) {
      for (std::size_t i = 0; i < len; ++i) items.push_back(seq.at(i));
    }
    return make_list(std::move(items), line);
  }

  VResult binary(BinOp op, const Value& a, const Value& b, int line) {
    bool ints = a.is_intlike() && b.is_intlike();
    bool nums = a.is_number() && b.is_number();
    switch (op) {
      case BinOp::ADD: {
        if (ints) return int_result(a.as_int() + b.as_int(), line);
        if (nums) return Value::floating(a.as_float() + b.as_float());
        if (a.is_str() && b.is_str()) {
          if (auto r = charge_text(line, a.str().size() + b.str().size()); !r) return make_err(std::move(r).error());
          std::string s;
          s.reserve(a.str().size() + b.str().size());
          s.append(a.str());
          s.append(b.str());
          return Value::owned_str(std::move(s));
        }
        if (a.kind() == Kind::LIST && b.kind() == Kind::LIST) {
          ValueList items;
          std::size_t na = a.size(), nb = b.size();
          if (auto r = step(line, na + nb); !r) return make_err(std::move(r).error());
          items.reserve(na + nb);
          for (std::size_t i = 0; i < na; ++i) items.push_back(a.at(i));
          for (std::size_t i = 0; i < nb; ++i) items.push_back(b.at(i));
          return make_list(std::move(items), line);
        }
        return unsupported_operands("+", a, b, line);
      }
      case BinOp::SUB: {
        if (ints) return int_result(a.as_int() - b.as_int(), line);
        if (nums) return Value::floating(a.as_float() - b.as_float());
        return unsupported_operands("-", a, b, line);
      }
      case BinOp::MUL: {
        if (ints) {
          WideInt r;
          if (__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return overflow(line);
          return int_result(r, line);
        }
        if (nums) return Value::floating(a.as_float() * b.as_float());
        if ((a.is_str() || a.kind() == Kind::LIST) && b.is_intlike()) return repeat(a, b.as_int(), line);
        if ((b.is_str() || b.kind() == Kind::LIST) && a.is_intlike()) return repeat(b, a.as_int(), line);
        return unsupported_operands("*", a, b, line);
      }
      case BinOp::DIV: {
        if (nums) {
          if (b.as_float() == 0.0 && (!b.is_intlike() || b.as_int() == 0)) {
            return fail(line, ints ? "division by zero" : "float division by zero");
          }
          if (ints) return Value::floating(int_true_div(a.as_int(), b.as_int()));
          return Value::floating(a.as_float() / b.as_float());
        }
        return unsupported_operands("/", a, b, line);
      }
      case BinOp::FLOORDIV:
      case BinOp::MOD: {
        bool is_mod = op == BinOp::MOD;
        if (ints) {
          WideInt x = a.as_int(), y = b.as_int();
          if (y == 0) return fail(line, "integer division or modulo by zero");
          WideInt q = x / y, r = x % y;
          if (r != 0 && ((r < 0) != (y < 0))) {
            q -= 1;
            r += y;
          }
          return int_result(is_mod ? r : q, line);
        }
        if (nums) {
          double x = a.as_float(), y = b.as_float();
          if (y == 0.0) return fail(line, is_mod ? "float modulo" : "float floor division by zero");
          double mod = std::fmod(x, y);
          double div = (x - mod) / y;
          if (mod != 0.0) {
            if ((y < 0) != (mod < 0)) {
              mod += y;
              div -= 1.0;
            }
          } else {
            mod = std::copysign(0.0, y);
          }
          if (is_mod) return Value::floating(mod);
          double floordiv;
          if (div != 0.0) {
            floordiv = std::floor(div);
            if (div - floordiv > 0.5) floordiv += 1.0;
          } else {
            floordiv = std::copysign(0.0, x / y);
          }
          return Value::floating(floordiv);
        }
        if (is_mod && a.is_str()) return fail(line, "string formatting with '%' is not supported");
        return unsupported_operands(is_mod ? "%" : "//", a, b, line);
      }
    }
    return Value::undefined();
  }

  // Python's ordering for <, <=, >, >=: -1, 0, 1; 2 when unordered (NaN).
  Result<int, Error> order(const Value& a, const Value& b, const char* op, int line) {
    if (a.is_number() && b.is_number()) return compare_numbers(a, b);
    if (a.is_str() && b.is_str()) {
      int c = a.str().compare(b.str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.kind() == Kind::LIST && b.kind() == Kind::LIST) {
      std::size_t na = a.size(), nb = b.size();
      if (auto r = step(line, std::min(na, nb)); !r) return make_err(std::move(r).error());
      uint64_t visits = 0;
      for (std::size_t i = 0; i < na && i < nb; ++i) {
        Value x = a.at(i), y = b.at(i);
        bool same = equal(x, y, &visits);
        if (auto r = step(line, visits); !r) return make_err(std::move(r).error());
        visits = 0;
        if (!same) return order(x, y, op, line);
      }
      return na < nb ? -1 : (na > nb ? 1 : 0);
    }
    if (a.is_undefined()) return undefined_error(line, a);
    if (b.is_undefined()) return undefined_error(line, b);
    return fail(line, std::string("'") + op + "' not supported between instances of '" +
                          std::string(py_type(a)) + "' and '" + std::string(py_type(b)) + "'");
  }

  Result<bool, Error> contains(const Value& container, const Value& item, int line) {
    switch (container.kind()) {
      case Kind::UNDEFINED:
        return false;
      case Kind::STR:
        if (!item.is_str()) {
          if (item.is_undefined()) return undefined_error(line, item);
          return fail(line, "'in <string>' requires string as left operand, not " +
                                std::string(py_type(item)));
        }
        if (auto r = step(line, container.str().size() / 64); !r) return make_err(std::move(r).error());
        return container.str().find(item.str()) != std::string_view::npos;
      case Kind::LIST: {
        std::size_t n = container.size();
        uint64_t visits = 0;
        bool found = false;
        for (std::size_t i = 0; i < n && !found; ++i) found = equal(container.at(i), item, &visits);
        if (auto r = step(line, visits); !r) return make_err(std::move(r).error());
        return found;
      }
      case Kind::DICT: {
        if (!hashable(item)) return fail(line, "unhashable type: '" + std::string(py_type(item)) + "'");
        if (auto r = step(line, container.size()); !r) return make_err(std::move(r).error());
        Value out;
        return container.find(item, out);
      }
      default:
        return fail(line, "argument of type '" + std::string(py_type(container)) + "' is not iterable");
    }
  }

  Result<bool, Error> compare(CmpOp op, const Value& a, const Value& b, int line) {
    switch (op) {
      case CmpOp::EQ:
      case CmpOp::NE: {
        uint64_t visits = 0;
        bool eq = equal(a, b, &visits);
        if (auto r = step(line, visits); !r) return make_err(std::move(r).error());
        return op == CmpOp::EQ ? eq : !eq;
      }
      case CmpOp::IN:
        return contains(b, a, line);
      case CmpOp::NOT_IN: {
        auto r = contains(b, a, line);
        if (!r) return r;
        return !r.value();
      }
      default:
        break;
    }
    const char* name = op == CmpOp::LT ? "<" : op == CmpOp::LE ? "<=" : op == CmpOp::GT ? ">" : ">=";
    auto c = order(a, b, name, line);
    if (!c) return make_err(std::move(c).error());
    int v = c.value();
    if (v == 2) return false;
    switch (op) {
      case CmpOp::LT:
        return v < 0;
      case CmpOp::LE:
        return v <= 0;
      case CmpOp::GT:
        return v > 0;
      default:
        return v >= 0;
    }
  }

  struct Args {
    std::vector<Value> positional;
    KwArgs keywords;
  };

  // Evaluates children[first..] as arguments; the last kw_names.size() are keywords.
  Result<Args, Error> eval_args(const Expr& e, std::size_t first, Frame& frame) {
    Args args;
    std::size_t n_kw = e.kw_names.size();
    std::size_t n_pos = e.children.size() - first - n_kw;
    for (std::size_t k = 0; k < e.children.size() - first; ++k) {
      auto v = eval(*e.children[first + k], frame);
      if (!v) return make_err(std::move(v).error());
      if (k < n_pos) {
        args.positional.push_back(std::move(v).value());
      } else {
        const std::string& name = e.kw_names[k - n_pos];
        for (const auto& [existing, unused] : args.keywords) {
          if (existing == name) return fail(e.line, "keyword argument repeated: " + name);
        }
        args.keywords.emplace_back(name, std::move(v).value());
      }
    }
    return args;
  }

  VResult eval_call(const Expr& e, Frame& frame) {
    auto callee = eval(*e.children[0], frame);
    if (!callee) return callee;
    const Value& f = callee.value();
    if (f.is_undefined()) return undefined_error(e.line, f);
    if (f.kind() != Kind::MACRO && f.kind() != Kind::BUILTIN) {
      return fail(e.line, "'" + std::string(py_type(f)) + "' object is not callable");
    }
    auto args = eval_args(e, 1, frame);
    if (!args) return make_err(std::move(args).error());
    if (f.kind() == Kind::BUILTIN) return make_namespace(std::move(args).value(), e.line);
    return call_macro(*f.macro_def(), std::move(args).value(), e.line);
  }

  VResult make_namespace(Args args, int line) {
    if (args.positional.size() > 1) {
      return fail(line, "dict expected at most 1 argument, got " + std::to_string(args.positional.size()));
    }
    auto ns = std::make_unique<Namespace>();
    auto put = [&](std::string key, Value v) {
      if (Value* slot = ns->find(key)) {
        *slot = std::move(v);
      } else {
        ns->attrs.emplace_back(std::move(key), std::move(v));
      }
    };
    if (!args.positional.empty()) {
      const Value& init = args.positional[0];
      if (init.kind() != Kind::DICT) {
        return fail(line, "namespace() takes a mapping as its positional argument");
      }
      for (std::size_t i = 0; i < init.size(); ++i) {
        Value k = init.key_at(i);
        if (!k.is_str()) return fail(line, "namespace() keys must be strings");
        put(std::string(k.str()), init.value_at(i));
      }
    }
    for (auto& [k, v] : args.keywords) put(k, std::move(v));
    namespaces_.push_back(std::move(ns));
    return Value::namespace_ref(namespaces_.back().get());
  }

  VResult call_macro(const MacroDef& def, Args args, int line) {
    if (macro_depth_ >= lim_.max_macro_depth) return fail(line, "macro calls are nested too deeply");
    if (auto r = step(line); !r) return make_err(std::move(r).error());
    std::size_t n = def.params.size();
    if (args.positional.size() > n) {
      return fail(line, "macro '" + def.name + "' takes not more than " + std::to_string(n) +
                            " argument(s)");
    }
    Frame mf(root_);
    declare_undefined(mf, def.undefined_names);
    std::vector<bool> used(args.keywords.size(), false);
    std::vector<bool> given(n, false);
    const Template* saved_tmpl = tmpl_;
    // All arguments are bound first; a default can then read any parameter, and one that was
    // not given reads as undefined until its own default is applied, in parameter order.
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& p = def.params[i];
      if (i < args.positional.size()) {
        mf.set(p, args.positional[i]);
        given[i] = true;
        continue;
      }
      for (std::size_t k = 0; k < args.keywords.size(); ++k) {
        if (!used[k] && args.keywords[k].first == p) {
          used[k] = true;
          mf.set(p, args.keywords[k].second);
          given[i] = true;
          break;
        }
      }
      if (!given[i]) mf.set(p, undefined_msg("'" + p + "' is undefined"));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (given[i]) continue;
      const std::string& p = def.params[i];
      if (def.defaults[i]) {
        tmpl_ = def.tmpl;
        auto v = eval(*def.defaults[i], mf);
        tmpl_ = saved_tmpl;
        if (!v) return v;
        mf.set(p, std::move(v).value());
      } else {
        mf.set(p, undefined_msg("parameter '" + p + "' was not provided"));
      }
    }
    for (std::size_t k = 0; k < args.keywords.size(); ++k) {
      if (!used[k]) {
        return fail(line, "macro '" + def.name + "' takes no keyword argument '" +
                              args.keywords[k].first + "'");
      }
    }
    std::string buffer;
    std::string* saved_out = out_;
    out_ = &buffer;
    tmpl_ = def.tmpl;
    ++macro_depth_;
    auto r = exec_body(def.body, mf);
    --macro_depth_;
    tmpl_ = saved_tmpl;
    out_ = saved_out;
    if (!r) return make_err(std::move(r).error());
    if (auto c = charge_text(line, buffer.size()); !c) return make_err(std::move(c).error());
    return Value::owned_str(std::move(buffer));
  }

  VResult eval_filter(const Expr& e, Frame& frame) {
    auto piped = eval(*e.children[0], frame);
    if (!piped) return piped;
    auto args = eval_args(e, 1, frame);
    if (!args) return make_err(std::move(args).error());
    Args& a = args.value();
    if (e.filter) {
      auto r = e.filter->fn(piped.value(), a.positional, a.keywords);
      if (!r) return fail(e.line, std::move(r).error());
      Value v = std::move(r).value();
      if (v.kind() == Kind::STR) {
        if (auto c = charge_text(e.line, v.str().size()); !c) return make_err(std::move(c).error());
      }
      return v;
    }
    switch (e.builtin_filter) {
      case BuiltinFilter::LOWER:
      case BuiltinFilter::UPPER: {
        if (!a.positional.empty() || !a.keywords.empty()) {
          return fail(e.line, "the filter '" + e.text + "' takes no arguments");
        }
        std::string s;
        auto p = append_str(s, piped.value());
        if (!p) return fail(e.line, std::move(p).error());
        std::string mapped = e.builtin_filter == BuiltinFilter::LOWER ? text::to_lower(s, true)
                                                                  : text::to_upper(s);
        if (auto c = charge_text(e.line, mapped.size()); !c) return make_err(std::move(c).error());
        return Value::owned_str(std::move(mapped));
      }
      case BuiltinFilter::DEFAULT: {
        Value fallback = Value::borrowed_str({});
        Value boolean = Value::boolean(false);
        bool set[2] = {false, false};
        if (a.positional.size() > 2) {
          return fail(e.line, "the filter 'default' takes at most 2 arguments");
        }
        for (std::size_t k = 0; k < a.positional.size(); ++k) {
          (k == 0 ? fallback : boolean) = a.positional[k];
          set[k] = true;
        }
        for (auto& [name, v] : a.keywords) {
          int slot = name == "default_value" ? 0 : (name == "boolean" ? 1 : -1);
          if (slot < 0) return fail(e.line, "the filter 'default' got an unexpected keyword argument '" + name + "'");
          if (set[slot]) return fail(e.line, "the filter 'default' got multiple values for argument '" + name + "'");
          (slot == 0 ? fallback : boolean) = v;
          set[slot] = true;
        }
        const Value& v = piped.value();
        if (v.is_undefined() || (truthy(boolean) && !truthy(v))) return fallback;
        return v;
      }
      case BuiltinFilter::NONE:
        break;
    }
    return fail(e.line, "No filter named '" + e.text + "'.");
  }

  VResult eval_test(const Expr& e, Frame& frame) {
    auto v = eval(*e.children[0], frame);
    if (!v) return v;
    const Value& x = v.value();
    switch (e.test) {
      case BuiltinTest::DEFINED:
        return Value::boolean(!x.is_undefined());
      case BuiltinTest::UNDEFINED:
        return Value::boolean(x.is_undefined());
      case BuiltinTest::NONE:
        return Value::boolean(x.kind() == Kind::NONE);
      case BuiltinTest::STRING:
        return Value::boolean(x.is_str());
      case BuiltinTest::MAPPING:
        return Value::boolean(x.kind() == Kind::DICT);
      case BuiltinTest::NUMBER:
        return Value::boolean(x.is_number());
      case BuiltinTest::SEQUENCE:
        return Value::boolean(x.is_str() || x.kind() == Kind::LIST || x.kind() == Kind::DICT ||
                              x.is_undefined());
    }
    return Value::boolean(false);
  }
};

bool is_const_tree(const Expr& e) {
  if (e.kind == ExprKind::NAME || e.kind == ExprKind::CALL || e.filter) return false;
  for (const auto& c : e.children) {
    if (c && !is_const_tree(*c)) return false;
  }
  return true;
}

}  // namespace

bool const_kind(const Environment& env, const Expr& e, Kind& kind) {
  if (!is_const_tree(e)) return false;
  static const Json empty = Json::object();
  Template scratch;
  Settings settings = env.settings();
  Environment probe(settings);
  Renderer r(probe, scratch, empty);
  auto v = r.eval_const(e);
  if (!v) return false;
  kind = v->kind();
  return true;
}

Result<std::string, Error> render_template(const Environment& env, const Template& tmpl,
                                           const Json& context) {
  Renderer r(env, tmpl, context);
  return r.run();
}

}  // namespace tarvik::jinja
