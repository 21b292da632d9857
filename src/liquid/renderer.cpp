// The renderer: walks the node tree, resolves variables, evaluates conditions and filters,
// and keeps every rendering within its work and size limits.
#include "tarvik/liquid/renderer.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik/text/keyed_hash.h"
#include "tarvik/json/value.h"
#include "tarvik/json/writer.h"
#include "tarvik/liquid/value.h"
#include "tarvik/text/case.h"
#include "tarvik/text/utf8.h"

namespace tarvik::liquid {

namespace {

std::string in_quotes(std::string_view s) { return std::string("'") + std::string(s) + "'"; }

// Why a variable path found nothing; turned into a message only when a comparison needs it.
struct Missing {
  bool is_missing = false;
  std::string message;
};

// Every method that can fail returns false after recording the error (see fail); the entry
// point hands that error back as a Result.
class Renderer {
 public:
  Renderer(const Document& doc, const Json& context, const RenderLimits& limits, text::PieceWriter& output)
      : doc_(doc),
        context_(context),
        budget_(limits),
        writer_(&output),
        output_(&output.current()),
        globals_(doc.names.size()),
        assigned_(doc.names.size(), false),
        context_values_(doc.names.size(), nullptr),
        context_looked_up_(doc.names.size(), false) {}

  Error& error() { return error_; }

  bool render_body(const Body& body, std::string& out) {
    for (const Node& node : body) {
      if (!spend(1)) return false;
      if (!std::visit([&](const auto& n) { return render_node(n, out); }, node.value)) return false;
    }
    return true;
  }

 private:
  struct Frame {
    Slot variable = 0;
    Value item;
    std::size_t index = 0;
    std::size_t length = 0;
  };

  bool fail(std::size_t line, std::string message) {
    error_.kind = Error::Kind::Render;
    error_.line = line;
    error_.message = std::move(message);
    return false;
  }

  // Each budget check goes through one of these, which turn a passed limit into the error.
  bool spend(std::uint64_t steps) { return budget_.spend(steps) || over_budget(); }
  bool within(bool checked) { return checked || over_budget(); }

  [[gnu::noinline]] bool over_budget() { return fail(line_, budget_.overrun()); }

  // The output is held to its own limit; any other text being built (a capture, a filter's
  // result) to the limit on built texts. Either way its bytes are held before they are written.
  bool append(std::string& out, std::string_view s) {
    if (&out == output_) {
      if (!within(budget_.write(writer_->size(), s.size()))) return false;
      out.append(s);
      writer_->close_if_full();
      return true;
    }
    if (!within(budget_.fits_text(out.size() + s.size()) && budget_.reserve(out, s.size()))) return false;
    out.append(s);
    return true;
  }

  // --- nodes ---------------------------------------------------------------------------

  bool render_node(const TextNode& n, std::string& out) { return append(out, n.text); }

  bool render_node(const OutputNode& n, std::string& out) {
    line_ = n.value.line;
    Value v;
    if (!eval_filtered(n.value, v)) return false;
    return write_value(out, v, 0);
  }

  bool render_node(const IfNode& n, std::string& out) {
    for (std::size_t i = 0; i < n.branches.size(); ++i) {
      const Branch& branch = n.branches[i];
      line_ = branch.line;
      bool taken = true;
      if (!branch.is_else) {
        if (!eval_condition(branch.condition, taken)) return false;
        if (n.is_unless && i == 0) taken = !taken;
      }
      if (taken) return render_body(branch.body, out);
    }
    return true;
  }

  bool render_node(const ForNode& n, std::string& out) {
    line_ = n.line;
    Value collection;
    if (!eval(*n.collection, collection, nullptr)) return false;
    std::size_t count = 0;
    if (collection.kind == ValueKind::Array) {
      count = array_size(collection);
    } else if (collection.kind == ValueKind::Object) {
      count = collection.node->size();
    } else if (collection.kind == ValueKind::String && !collection.text.empty()) {
      count = 1;
    }
    if (count == 0) return true;
    frames_.push_back(Frame{n.variable, Value{}, 0, count});
    const std::size_t frame = frames_.size() - 1;
    std::size_t index = 0;
    auto round = [&](Value item) {
      line_ = n.line;
      if (!spend(text::Budget::ROUND)) return false;
      frames_[frame].item = std::move(item);
      frames_[frame].index = index++;
      return render_body(n.body, out);
    };
    bool ok = true;
    if (collection.kind == ValueKind::Array) {
      for (std::size_t i = 0; ok && i < count; ++i) ok = round(array_at(collection, i));
    } else if (collection.kind == ValueKind::Object) {
      for (auto it = collection.node->begin(); ok && it != collection.node->end(); ++it) {
        Value item = Value::pair(it.key(), it.value());
        item.owner = collection.owner;
        ok = round(std::move(item));
      }
    } else {
      ok = round(collection);
    }
    frames_.pop_back();
    return ok;
  }

  bool render_node(const AssignNode& n, std::string&) {
    line_ = n.value.line;
    Value v;
    if (!eval_filtered(n.value, v)) return false;
    assign(n.variable, std::move(v));
    return true;
  }

  bool render_node(const CaptureNode& n, std::string&) {
    std::string captured;
    if (!render_body(n.body, captured)) return false;
    assign(n.variable, Value::owned_text(std::move(captured), budget_));
    return true;
  }

  // --- variables -----------------------------------------------------------------------

  // The value a variable held before goes; a text the rendering made gives its room back to
  // the budget when its last holder goes (see Owner), so a text rebuilt in a loop is counted
  // once, not once per round.
  void assign(Slot slot, Value v) {
    globals_[slot] = std::move(v);
    assigned_[slot] = true;
  }

  // The context's value of a variable the template names, looked up once per rendering.
  bool context_value(Slot slot, const Json*& value) {
    if (!context_looked_up_[slot]) {
      context_looked_up_[slot] = true;
      if (context_.is_object() && !find_key(context_, doc_.names[slot], context_values_[slot])) return false;
    }
    value = context_values_[slot];
    return true;
  }

  // The slot of a name computed while rendering (`["name"]`), if the template names it anywhere.
  bool slot_of(std::string_view name, std::optional<Slot>& slot) {
    if (slot_by_name_.empty()) {
      std::size_t bytes = 0;
      for (const std::string_view known : doc_.names) bytes += known.size();
      if (!within(budget_.spend(doc_.names.size()) && budget_.touch(bytes))) return false;
      slot_by_name_.reserve(doc_.names.size());
      for (Slot known = 0; known < doc_.names.size(); ++known) slot_by_name_.emplace(doc_.names[known], known);
    }
    if (!within(budget_.look_up(name.size()))) return false;
    const auto found = slot_by_name_.find(name);
    slot = found == slot_by_name_.end() ? std::nullopt : std::optional<Slot>(found->second);
    return true;
  }

  // A key looked up in an object, charged for the bytes it hashes and compares. JSON objects
  // keep their own keyed index of keys once they hold more than a few, so a lookup is O(1)
  // however many keys an object has; a repeated key finds its first entry.
  bool find_key(const Json& object, std::string_view key, const Json*& found) {
    if (!within(budget_.look_up(key.size()))) return false;
    const auto& entries = object.get_ref<const Json::object_t&>();
    const auto at = entries.find(key);
    found = at == entries.end() ? nullptr : &at->second;
    return true;
  }


  std::string path_text(const Expression& e, std::size_t steps) const {
    std::string s;
    if (e.root_index != nullptr) {
      s.append("[").append(e.root_index->source).append("]");
    } else {
      s.append(doc_.names[e.root_slot]);
    }
    for (std::size_t i = 0; i < steps; ++i) {
      const PathStep& step = e.path[i];
      if (step.index != nullptr) {
        s.append("[").append(step.index->source).append("]");
      } else {
        s.append(".").append(step.name);
      }
    }
    return s;
  }

  // Evaluates an expression. A path that finds nothing yields nil; when `missing` is given,
  // it also says why. Returns false only on a failure that ends the rendering.
  bool eval(const Expression& e, Value& out, Missing* missing) {
    out.reset();
    if (e.is_literal) {
      const Literal& lit = e.literal;
      switch (lit.kind) {
        case Literal::Kind::Nil: break;
        case Literal::Kind::Bool: out = Value::of_bool(lit.boolean); break;
        case Literal::Kind::Int: out = Value::of_int(lit.int_value); break;
        case Literal::Kind::UInt: out = Value::of_uint(lit.uint_value); break;
        case Literal::Kind::Float: out = Value::of_float(lit.float_value); break;
        case Literal::Kind::String: out = Value::borrowed_text(e.string_literal()); break;
        case Literal::Kind::Empty:
        case Literal::Kind::Blank: out = Value::borrowed_text(""); break;
      }
      return true;
    }
    // The root is charged here; each step of the path where its work is done.
    if (!spend(1)) return false;
    // A miss yields nil; its message (which may quote a long key) is made only when asked for.
    auto miss = [&](auto&& message) {
      out.reset();
      if (missing != nullptr && !missing->is_missing) {
        missing->is_missing = true;
        missing->message = message();
      }
      return true;
    };

    std::string_view name = doc_.names[e.root_slot];
    std::optional<Slot> slot = e.root_slot;
    Value root_key;
    if (e.root_index != nullptr) {
      Missing inner;
      if (!eval(*e.root_index, root_key, missing != nullptr ? &inner : nullptr)) return false;
      if (inner.is_missing) return miss([&] { return std::move(inner.message); });
      if (root_key.kind != ValueKind::String) {
        return miss([&] {
          return std::string("a variable name must be a string, got ") + std::string(kind_name(root_key)) +
                 std::string(" in ") + in_quotes(path_text(e, 0));
        });
      }
      name = root_key.text;
      if (!slot_of(name, slot)) return false;  // a name the template never writes can only be the context's
    }

    // Loop variables shadow assigned ones, which shadow the context.
    std::size_t step = 0;
    bool found = false;
    for (auto frame = frames_.rbegin(); slot && frame != frames_.rend() && !found; ++frame) {
      if (frame->variable == *slot) {
        out = frame->item;
        found = true;
      } else if (*slot == FORLOOP_SLOT) {
        found = true;
        if (e.path.empty()) {
          // Filled key by key in an OwnedValue: an allocation that fails half-way frees what
          // was built (an initializer list would leave the half-built object behind).
          json::OwnedValue loop = Json::object();
          loop["first"] = frame->index == 0;
          loop["index0"] = frame->index;
          loop["last"] = frame->index + 1 == frame->length;
          out = Value::owned_json(std::move(loop));
          break;
        }
        Value key;
        Missing inner;
        if (!step_key(e, 0, key, missing != nullptr ? &inner : nullptr)) return false;
        if (inner.is_missing) return miss([&] { return std::move(inner.message); });
        if (key.kind == ValueKind::String && key.text == "first") {
          out = Value::of_bool(frame->index == 0);
        } else if (key.kind == ValueKind::String && key.text == "last") {
          out = Value::of_bool(frame->index + 1 == frame->length);
        } else if (key.kind == ValueKind::String && key.text == "index0") {
          out = Value::of_uint(frame->index);
        } else {
          return miss([&] {
            return std::string("'forloop' has no key ") + describe_key(key) + " (it has 'first', 'index0' and 'last')";
          });
        }
        step = 1;
      }
    }
    if (!found && slot && assigned_[*slot]) {
      out = globals_[*slot];
      found = true;
    }
    if (!found) {
      const Json* value = nullptr;
      if (slot ? !context_value(*slot, value) : context_.is_object() && !find_key(context_, name, value)) {
        return false;
      }
      if (value != nullptr) {
        out.set_json(*value);
      } else {
        return miss([&] { return std::string("unknown variable ") + in_quotes(name); });
      }
    }

    for (; step < e.path.size(); ++step) {
      // The usual steps, a name found in an object or a literal index inside an array, go
      // straight to the child, which lives as long as its parent (so the owner stays).
      const PathStep& path_step = e.path[step];
      if (path_step.index == nullptr && out.kind == ValueKind::Object) {
        const Json* child = nullptr;
        if (!find_key(*out.node, path_step.name, child)) return false;
        if (child != nullptr) {
          out.set_json(*child);
          continue;
        }
      } else if (path_step.index != nullptr && path_step.index->is_literal &&
                 path_step.index->literal.kind == Literal::Kind::Int && out.kind == ValueKind::Array &&
                 !out.is_pair) {
        if (!spend(1)) return false;
        const std::int64_t index = path_step.index->literal.int_value;
        if (index >= 0 && static_cast<std::uint64_t>(index) < out.node->size()) {
          out.set_json((*out.node)[static_cast<std::size_t>(index)]);
          continue;
        }
      }
      Value key;
      Missing inner;
      if (!step_key(e, step, key, missing != nullptr ? &inner : nullptr)) return false;
      if (inner.is_missing) return miss([&] { return std::move(inner.message); });
      const bool by_dot = e.path[step].index == nullptr;
      Value next;
      bool hit = true;
      std::string why;
      if (!lookup(out, key, by_dot, next, hit, missing != nullptr ? &why : nullptr)) return false;
      if (!hit) return miss([&] { return in_quotes(path_text(e, step)) + why; });
      next.owner = out.owner;
      out = std::move(next);
    }
    return true;
  }

  bool step_key(const Expression& e, std::size_t step, Value& key, Missing* missing) {
    const PathStep& s = e.path[step];
    if (s.index == nullptr) {
      key = Value::borrowed_text(s.name);
      return true;
    }
    return eval(*s.index, key, missing);
  }

  static std::string describe_key(const Value& key) {
    if (key.kind == ValueKind::String) return in_quotes(key.text);
    std::string s;
    if (key.is_number()) {
      append_number(s, key);
      return s;
    }
    return kind_name(key);
  }

  // One step of a path. On a miss, `hit` is false and `why` (when given) completes a sentence
  // that starts with the path so far.
  bool lookup(const Value& base, const Value& key, bool by_dot, Value& out, bool& hit, std::string* why) {
    const bool size_key = by_dot && key.kind == ValueKind::String && key.text == "size";
    auto missed = [&](auto&& message) {
      hit = false;
      if (why != nullptr) *why = message();
      return true;
    };
    // A key found in an object is charged by find_key; any other step is a step.
    if ((base.kind != ValueKind::Object || key.kind != ValueKind::String) && !spend(1)) return false;
    switch (base.kind) {
      case ValueKind::Object: {
        if (key.kind == ValueKind::String) {
          const Json* child = nullptr;
          if (!find_key(*base.node, key.text, child)) return false;
          if (child != nullptr) {
            out = Value::of_json(*child);
            return true;
          }
        }
        if (size_key) {
          out = Value::of_uint(base.node->size());
          return true;
        }
        return missed([&] { return std::string(" has no key ") + describe_key(key); });
      }
      case ValueKind::Array: {
        const std::size_t size = array_size(base);
        if (size_key) {
          out = Value::of_uint(size);
          return true;
        }
        if (key.kind == ValueKind::Int || key.kind == ValueKind::UInt) {
          bool in_range = false;
          std::size_t index = 0;
          if (key.kind == ValueKind::Int && key.int_value >= 0) {
            in_range = static_cast<std::uint64_t>(key.int_value) < size;
            index = static_cast<std::size_t>(key.int_value);
          } else if (key.kind == ValueKind::Int) {
            // Negative indices count from the end.
            const std::uint64_t back = 0 - static_cast<std::uint64_t>(key.int_value);
            in_range = back <= size;
            index = size - static_cast<std::size_t>(back);
          }
          if (in_range) {
            out = array_at(base, index);
            return true;
          }
          return missed([&] {
            return std::string(" has no index ") + describe_key(key) + " (size " + std::to_string(size) + ")";
          });
        }
        return missed([&] { return std::string(" is an array; it cannot be read with ") + describe_key(key); });
      }
      case ValueKind::String:
        if (size_key) {
          if (!within(budget_.decode(base.text.size()))) return false;
          out = Value::of_uint(text::count_chars(base.text));
          return true;
        }
        [[fallthrough]];
      default:
        return missed([&] { return std::string(" is ") + std::string(kind_name(base)) + "; it has no " + describe_key(key); });
    }
  }

  // --- filters -------------------------------------------------------------------------

  bool eval_filtered(const FilteredExpression& f, Value& out) {
    out.reset();
    if (f.base == nullptr) return true;
    if (!eval(*f.base, out, nullptr)) return false;
    for (const Filter& filter : f.filters) {
      if (!spend(1)) return false;
      Value args[MAX_FILTER_ARGS];
      for (std::size_t i = 0; i < filter.args.size(); ++i) {
        if (!eval(filter.args[i], args[i], nullptr)) return false;
      }
      if (!apply_filter(filter.kind, out, std::span<const Value>(args, filter.args.size()))) return false;
    }
    return true;
  }

  // A text built for one filter or test (a value printed, a result being made): its room is
  // held while it is built and given back when it goes, unless it was moved into a value.
  struct Scratch {
    explicit Scratch(text::Budget& held_in) : budget(held_in) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { budget.release(text::Budget::heap_bytes(text)); }
    text::Budget& budget;
    std::string text;
  };

  // The text of a value: a string's own text, or the printed value written into `scratch`.
  bool text_view(const Value& v, std::string& scratch, std::string_view& text) {
    if (v.kind == ValueKind::String) {
      text = v.text;
      return true;
    }
    if (!write_value(scratch, v, 0)) return false;
    text = scratch;
    return true;
  }

  static bool is_empty(const Value& v) {
    switch (v.kind) {
      case ValueKind::String: return v.text.empty();
      case ValueKind::Array: return array_size(v) == 0;
      case ValueKind::Object: return v.node->empty();
      default: return false;
    }
  }

  bool apply_filter(FilterKind kind, Value& value, std::span<const Value> args) {
    switch (kind) {
      case FilterKind::Downcase:
      case FilterKind::Upcase: {
        Scratch printed(budget_);
        std::string_view input;
        if (!text_view(value, printed.text, input)) return false;
        // ASCII maps byte for byte, as fast as a copy, and is charged as one. Elsewhere a
        // mapping may lengthen the text ("ß" becomes "SS"): room for the longest result is
        // held while it runs, and the result is then held to the limit.
        const bool ascii = text::is_ascii(input);
        const std::size_t most = ascii ? input.size() : input.size() * text::Budget::MAX_CASE_GROWTH;
        if (!within(ascii ? budget_.build(input.size()) : budget_.hold(most) && budget_.map_case(input.size()))) {
          return false;
        }
        // Ruby's case mapping: full Unicode mappings, but no final-sigma rule.
        std::string mapped = kind == FilterKind::Downcase ? text::to_lower(input, false) : text::to_upper(input);
        budget_.release(most);
        if (!within(budget_.fits_text(mapped.size()) && budget_.hold(text::Budget::heap_bytes(mapped)))) return false;
        value = Value::owned_text(std::move(mapped), budget_);
        return true;
      }
      case FilterKind::Default:
        if (!value.truthy() || is_empty(value)) {
          value = args.empty() ? Value::borrowed_text("") : args[0];
        }
        return true;
      case FilterKind::Replace: {
        Scratch input_text(budget_);
        Scratch search_text(budget_);
        Scratch replacement_text(budget_);
        std::string_view input;
        std::string_view search;
        std::string_view replacement;
        if (!text_view(value, input_text.text, input) || !text_view(args[0], search_text.text, search)) return false;
        if (args.size() > 1 && !text_view(args[1], replacement_text.text, replacement)) return false;
        Scratch result(budget_);
        bool replaced = false;
        if (!replace_all(input, search, replacement, result.text, replaced)) return false;
        if (replaced) {
          value = Value::owned_text(std::move(result.text), budget_);
        } else if (value.kind != ValueKind::String) {
          value = Value::owned_text(std::move(input_text.text), budget_);
        }  // else a text without the pattern stays the value it was
        return true;
      }
    }
    return true;
  }

  bool replace_all(std::string_view input, std::string_view search, std::string_view replacement,
                   std::string& result, bool& replaced) {
    if (!within(budget_.search(input.size(), search.size()))) return false;
    replaced = true;
    if (search.empty()) {
      // An empty pattern matches before every character and at the end.
      if (!append(result, replacement)) return false;
      for (std::size_t i = 0; i < input.size();) {
        std::size_t len = 1;
        while (i + len < input.size() && text::is_continuation_byte(input[i + len])) ++len;
        if (!spend(text::Budget::MATCH) || !append(result, input.substr(i, len)) || !append(result, replacement)) {
          return false;
        }
        i += len;
      }
      return true;
    }
    const text::TextSearcher searcher(search);
    std::size_t pos = 0;
    replaced = false;
    while (true) {
      const std::size_t hit = searcher.find(input, pos);
      if (hit == std::string_view::npos) break;
      replaced = true;
      if (!spend(text::Budget::MATCH) || !append(result, input.substr(pos, hit - pos)) || !append(result, replacement)) {
        return false;
      }
      pos = hit + search.size();
    }
    if (!replaced) return true;
    return append(result, input.substr(pos));
  }

  // --- printing ------------------------------------------------------------------------

  bool too_deep(std::size_t depth) {
    if (depth <= MAX_VALUE_DEPTH) return false;
    fail(line_, std::string("value nested deeper than ") + std::to_string(MAX_VALUE_DEPTH) + " levels");
    return true;
  }

  // Text of a value: nil is empty, arrays print their elements one after another, objects
  // print as compact JSON.
  bool write_value(std::string& out, const Value& v, std::size_t depth) {
    if (too_deep(depth)) return false;
    switch (v.kind) {
      case ValueKind::Nil: return true;
      case ValueKind::Bool: return append(out, v.boolean ? "true" : "false");
      case ValueKind::Int:
      case ValueKind::UInt:
      case ValueKind::Float: {
        std::string number;
        append_number(number, v);
        // A number is spelled digit by digit: a step, and its digits.
        return spend(text::Budget::STEP + number.size() / text::Budget::DECODED_BYTES_PER_STEP) && append(out, number);
      }
      case ValueKind::String: return v.text.empty() || append(out, v.text);
      case ValueKind::Array: {
        const std::size_t n = array_size(v);
        Value item;
        for (std::size_t i = 0; i < n; ++i) {
          view_element(v, i, item);
          // An element printed: a step to visit it, one to write it.
          if (!spend(2 * text::Budget::STEP) || !write_value(out, item, depth + 1)) return false;
        }
        return true;
      }
      case ValueKind::Object: return write_json(out, *v.node, depth);
    }
    return true;
  }

  // An object prints as compact JSON text, written by the library's JSON writer straight
  // into `out` (its floats spelled as Liquid prints a float) and then held to the same limits
  // as any other appended text.
  bool write_json(std::string& out, const Json& object, std::size_t depth) {
    if (json::nesting_depth(object, MAX_VALUE_DEPTH - depth) > MAX_VALUE_DEPTH - depth) {
      too_deep(MAX_VALUE_DEPTH + 1);
      return false;
    }
    const bool is_output = &out == output_;
    const std::size_t before = is_output ? writer_->size() : out.size();
    const std::size_t start = out.size();
    const std::size_t room = text::Budget::heap_bytes(out);
    json::write_json(object, out, json::Separators::Compact,
                     [](double d, std::string& text) { append_number(text, Value::of_float(d)); });
    const std::size_t written = out.size() - start;
    // A text other than the output holds its room, which may have grown past what was written.
    const bool fits = is_output ? budget_.write(before, written)
                                : budget_.fits_text(before + written) && budget_.hold(text::Budget::heap_bytes(out) - room);
    // Printing goes character by character (escapes, numbers), slower than a copy.
    if (!within(fits && budget_.decode(written))) return false;
    if (is_output) writer_->close_if_full();
    return spend(text::Budget::STEP);
  }

  // --- conditions ----------------------------------------------------------------------

  // Alternatives are tried in order; within one, comparisons stop at the first false one.
  bool eval_condition(const Condition& c, bool& result) {
    result = true;
    for (const Comparison& comparison : c.comparisons) {
      if (comparison.after_or) {
        if (result) return true;
        result = true;
      }
      if (result && !eval_comparison(comparison, result)) return false;
    }
    return true;
  }

  // Reads an operand of a comparison, where a path that finds nothing is an error.
  bool eval_operand(const Expression& e, Value& out) {
    Missing missing;
    if (!eval(e, out, &missing)) return false;
    if (missing.is_missing) return fail(e.line, missing.message);
    return true;
  }

  bool eval_comparison(const Comparison& c, bool& result) {
    if (!spend(1)) return false;
    if (c.op == CompareOp::None) {
      Value v;
      if (!eval(c.left, v, nullptr)) return false;
      result = v.truthy();
      return true;
    }
    if (is_word(c.left) || is_word(c.right)) return compare_with_word(c, result);
    Value left;
    Value right;
    if (!eval_operand(c.left, left) || !eval_operand(c.right, right)) return false;
    switch (c.op) {
      case CompareOp::Equal:
      case CompareOp::NotEqual: {
        bool equal = false;
        if (!values_equal(left, right, 0, equal)) return false;
        result = (c.op == CompareOp::Equal) == equal;
        return true;
      }
      case CompareOp::Contains: return contains(left, right, result);
      default: return order(c, left, right, result);
    }
  }

  static bool is_word(const Expression& e) {
    return e.is_literal &&
           (e.literal.kind == Literal::Kind::Empty || e.literal.kind == Literal::Kind::Blank);
  }

  // A comparison with `empty` or `blank` as a whole operand, which asks the other operand a
  // question as the reference engine does: `== empty` holds for an empty text, array or object
  // (and not for the other word). The reference asks `blank` through a method that its plain
  // values lack, so `== blank` never holds. Ordering against either word is false; a text
  // contains either word (both read as the empty text there), an array or object neither.
  bool compare_with_word(const Comparison& c, bool& result) {
    const bool word_on_left = is_word(c.left);
    const Expression& word = word_on_left ? c.left : c.right;
    const Expression& other_side = word_on_left ? c.right : c.left;
    Value other;
    if (!is_word(other_side) && !eval_operand(other_side, other)) return false;
    switch (c.op) {
      case CompareOp::Equal:
      case CompareOp::NotEqual: {
        const bool holds =
            word.literal.kind == Literal::Kind::Empty && !is_word(other_side) && is_empty(other);
        result = (c.op == CompareOp::Equal) == holds;
        return true;
      }
      case CompareOp::Contains: result = !word_on_left && other.kind == ValueKind::String; return true;
      default: result = false; return true;
    }
  }

  bool order(const Comparison& c, const Value& left, const Value& right, bool& result) {
    int cmp = 2;
    if (left.is_number() && right.is_number()) {
      cmp = compare_numbers(left, right);
    } else if (left.kind == ValueKind::String && right.kind == ValueKind::String) {
      if (!within(budget_.touch(std::min(left.text.size(), right.text.size())))) return false;
      const int raw = left.text.compare(right.text);
      cmp = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    } else if ((left.is_number() && right.kind == ValueKind::String) ||
               (left.kind == ValueKind::String && right.is_number())) {
      return fail(c.left.line, std::string("cannot compare ") + kind_name(left) + " with " +
                                   kind_name(right) + " ('" + std::string(c.left.source) + "' and '" +
                                   std::string(c.right.source) + "')");
    }
    // Other pairs (nil, booleans, arrays, objects) are not ordered: the test is false.
    switch (c.op) {
      case CompareOp::Less: result = cmp == -1; break;
      case CompareOp::LessEqual: result = cmp == -1 || cmp == 0; break;
      case CompareOp::Greater: result = cmp == 1; break;
      case CompareOp::GreaterEqual: result = cmp == 1 || cmp == 0; break;
      default: result = false;
    }
    return true;
  }

  bool values_equal(const Value& a, const Value& b, std::size_t depth, bool& equal) {
    if (too_deep(depth)) return false;
    equal = false;
    if (a.is_number() && b.is_number()) {
      equal = compare_numbers(a, b) == 0;
      return true;
    }
    if (a.kind != b.kind) return true;
    switch (a.kind) {
      case ValueKind::Nil: equal = true; return true;
      case ValueKind::Bool: equal = a.boolean == b.boolean; return true;
      case ValueKind::String:
        equal = a.text == b.text;
        return within(budget_.touch(a.text.size()));
      case ValueKind::Array: {
        const std::size_t n = array_size(a);
        if (n != array_size(b)) return true;
        Value a_item;
        Value b_item;
        for (std::size_t i = 0; i < n; ++i) {
          view_element(a, i, a_item);
          view_element(b, i, b_item);
          if (!spend(1) || !values_equal(a_item, b_item, depth + 1, equal)) return false;
          if (!equal) return true;
        }
        equal = true;
        return true;
      }
      case ValueKind::Object: {
        if (a.node->size() != b.node->size()) return true;
        // Key order does not matter, as with the reference engine's hashes.
        Value a_item;
        Value b_item;
        for (auto it = a.node->begin(); it != a.node->end(); ++it) {
          const Json* other = nullptr;
          if (!spend(1) || !find_key(*b.node, it.key(), other)) return false;
          if (other == nullptr) return true;
          a_item.set_json(it.value());
          b_item.set_json(*other);
          if (!values_equal(a_item, b_item, depth + 1, equal)) return false;
          if (!equal) return true;
        }
        equal = true;
        return true;
      }
      default: return true;
    }
  }

  bool contains(const Value& left, const Value& right, bool& result) {
    result = false;
    if (!right.truthy()) return true;
    switch (left.kind) {
      case ValueKind::String: {
        Scratch printed(budget_);
        std::string_view needle;
        if (!text_view(right, printed.text, needle)) return false;
        if (!within(budget_.search(left.text.size(), needle.size()))) return false;
        result = text::find_text(left.text, needle) != std::string_view::npos;
        return true;
      }
      case ValueKind::Array: {
        const std::size_t n = array_size(left);
        Value item;
        for (std::size_t i = 0; i < n && !result; ++i) {
          view_element(left, i, item);
          if (!spend(1) || !values_equal(item, right, 0, result)) return false;
        }
        return true;
      }
      case ValueKind::Object:
        if (right.kind == ValueKind::String) {
          const Json* found = nullptr;
          if (!find_key(*left.node, right.text, found)) return false;
          result = found != nullptr;
          return true;
        }
        return true;
      default: return true;
    }
  }

  const Document& doc_;
  const Json& context_;
  text::Budget budget_;
  // The output's writer, and its current piece: what `out` is when a node writes the output
  // rather than a capture.
  text::PieceWriter* writer_;
  const std::string* output_;
  Error error_;
  std::size_t line_ = 0;
  std::vector<Frame> frames_;
  // By slot: assigned and captured variables, and the context's values of the names.
  std::vector<Value> globals_;
  std::vector<bool> assigned_;
  std::vector<const Json*> context_values_;
  std::vector<bool> context_looked_up_;
  // Made on the first `["name"]`; the names come from the caller's template.
  std::unordered_map<std::string_view, Slot, text::KeyedHash> slot_by_name_;
};

}  // namespace

Result<void, Error> render_document(const Document& doc, const Json& context, const RenderLimits& limits,
                                    text::PieceWriter& out) {
  Renderer renderer(doc, context, limits, out);
  if (!renderer.render_body(doc.body, out.current())) return make_err(std::move(renderer.error()));
  return ok();
}

}  // namespace tarvik::liquid
