// Parser: pieces of template source to the node tree, with whitespace control and the
// dropping of whitespace from blocks that hold nothing but tags.
#include "liquid/parser.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "liquid/lexer.h"

namespace tarvik::liquid {

namespace {

std::size_t count_newlines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (c == '\n') ? 1 : 0;
  return n;
}

std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_trim_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_trim_space(s[n - 1])) --n;
  return s.substr(0, n);
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string in_quotes(std::string_view s) { return std::string("'") + std::string(s) + "'"; }

// The parts of a `{% name markup %}` piece.
struct TagHead {
  std::string_view name;
  std::string_view markup;
  std::size_t line = 1;         // line of the "{%"
  std::size_t markup_line = 1;  // line where the markup starts
  bool trim_left = false;       // "{%-"
  bool trim_right = false;      // "-%}"
};

// Markup between the delimiters of a tag or output piece, without the "-" marks.
std::string_view inner_markup(std::string_view piece, bool& trim_left, bool& trim_right) {
  trim_left = piece.size() >= 3 && piece[2] == '-';
  trim_right = piece.size() >= 5 && piece[piece.size() - 3] == '-';
  std::size_t begin = trim_left ? 3 : 2;
  std::size_t end = piece.size() - 2 - (trim_right ? 1 : 0);
  if (end < begin) end = begin;
  return piece.substr(begin, end - begin);
}

// Token cursor over one tag's or output's markup.
class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, std::string_view end_name)
      : tokens_(tokens), end_name_(end_name) {}

  const Token& peek() const { return tokens_[pos_]; }
  const Token& take() {
    const Token& t = tokens_[pos_];
    if (t.kind != Token::Kind::End) ++pos_;
    return t;
  }
  bool at(Token::Kind kind) const { return peek().kind == kind; }
  bool at_word(std::string_view word) const {
    return peek().kind == Token::Kind::Identifier && peek().text == word;
  }
  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Token::Kind::End: return std::string(end_name_);
      case Token::Kind::String: return std::string("string ") + std::string(t.written);
      default: return in_quotes(t.written);
    }
  }
  std::string describe_next() const { return describe(peek()); }
  std::string_view end_name() const { return end_name_; }

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  std::string_view end_name_;
};

class Parser {
 public:
  Parser(Document& doc, Error& error) : doc_(doc), error_(error) {}

  bool run() {
    pieces_ = split_pieces(doc_.source);
    std::optional<TagHead> stop;
    if (!parse_body(doc_.body, stop)) return false;
    if (stop) return fail(stop->line, unexpected_stop_message(*stop, nullptr));
    return true;
  }

 private:
  // A block being parsed, for the messages about its end tag.
  struct OpenBlock {
    std::string_view name;
    std::size_t line;
  };

  bool fail(std::size_t line, std::string message) {
    error_.kind = Error::Kind::Syntax;
    error_.line = line;
    error_.message = std::move(message);
    return false;
  }

  static bool is_stop_tag(std::string_view name) {
    return name == "elsif" || name == "else" || name == "endif" || name == "endunless" ||
           name == "endfor" || name == "endcapture" || name == "endcomment" || name == "endraw";
  }

  std::string unexpected_stop_message(const TagHead& stop, const OpenBlock* open) const {
    if (open == nullptr) {
      if (stop.name == "else" || stop.name == "elsif") {
        return in_quotes(stop.name) + " outside of 'if' or 'unless'";
      }
      return in_quotes(stop.name) + " closes no open tag";
    }
    return std::string("expected 'end") + std::string(open->name) + "' to close the '" +
           std::string(open->name) + "' of line " + std::to_string(open->line) + ", got " +
           in_quotes(stop.name);
  }

  bool read_head(const Piece& piece, TagHead& head) {
    if (piece.text.size() < 4 || piece.text.substr(piece.text.size() - 2) != "%}") {
      return fail(piece.line, "tag opened with '{%' is not closed with '%}'");
    }
    std::string_view inner = inner_markup(piece.text, head.trim_left, head.trim_right);
    head.line = piece.line;
    std::size_t i = 0;
    while (i < inner.size() && is_trim_space(inner[i])) ++i;
    std::size_t name_begin = i;
    while (i < inner.size() && is_word(inner[i])) ++i;
    head.name = inner.substr(name_begin, i - name_begin);
    head.markup = inner.substr(i);
    head.markup_line = piece.line + count_newlines(piece.text.substr(0, 2 + (head.trim_left ? 1 : 0) + i));
    if (head.name.empty()) {
      std::string_view rest = trim_right(inner.substr(name_begin));
      if (rest.size() > 20) {
        // Cut at a character boundary so the message stays valid UTF-8.
        std::size_t cut = 20;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        rest = rest.substr(0, cut);
      }
      return fail(piece.line, rest.empty() ? std::string("expected a tag name after '{%'")
                                           : std::string("expected a tag name after '{%', got ") +
                                                 in_quotes(rest));
    }
    return true;
  }

  bool tokenize(std::string_view markup, std::size_t line, std::vector<Token>& tokens) {
    std::string message;
    std::size_t error_line = line;
    if (!tokenize_markup(markup, line, tokens, message, error_line)) return fail(error_line, message);
    return true;
  }

  // Left "-": the text piece just before loses its trailing whitespace.
  void apply_trim_left(bool trim) {
    if (trim && last_text_ != nullptr) *last_text_ = trim_right(*last_text_);
    last_text_ = nullptr;
  }

  void push_text(Body& body, std::string_view text, bool from_raw) {
    body.push_back(Node{TextNode{text, from_raw}});
    last_text_ = from_raw ? nullptr : &std::get<TextNode>(body.back().value).text;
  }

  // Parses nodes into `body` until an end or else tag (returned in `stop`) or the end of the
  // source (`stop` empty).
  bool parse_body(Body& body, std::optional<TagHead>& stop) {
    stop.reset();
    while (next_ < pieces_.size()) {
      const Piece& piece = pieces_[next_++];
      if (piece.kind == Piece::Kind::Text) {
        std::string_view text = piece.text;
        if (trim_next_) text = trim_left(text);
        trim_next_ = false;
        if (text.empty()) {
          last_text_ = nullptr;
        } else {
          push_text(body, text, false);
        }
        continue;
      }
      if (piece.kind == Piece::Kind::Output) {
        if (!parse_output(body, piece)) return false;
        continue;
      }
      TagHead head;
      if (!read_head(piece, head)) return false;
      apply_trim_left(head.trim_left);
      trim_next_ = head.trim_right;
      if (is_stop_tag(head.name)) {
        stop = head;
        return true;
      }
      if (!parse_tag(body, head)) return false;
    }
    return true;
  }

  bool parse_output(Body& body, const Piece& piece) {
    if (piece.text.size() < 4 || piece.text.substr(piece.text.size() - 2) != "}}") {
      return fail(piece.line, "output opened with '{{' is not closed with '}}'");
    }
    bool left = false;
    bool right = false;
    std::string_view markup = inner_markup(piece.text, left, right);
    apply_trim_left(left);
    trim_next_ = right;
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(markup, piece.line, tokens)) return false;
    Cursor cursor(tokens, "end of output '}}'");
    OutputNode node;
    node.value.line = piece.line;
    if (!cursor.at(Token::Kind::End)) {
      if (!parse_filtered(cursor, node.value)) return false;
    }
    body.push_back(Node{std::move(node)});
    return true;
  }

  bool parse_tag(Body& body, const TagHead& head) {
    const std::string_view name = head.name;
    if (name == "if" || name == "unless") return parse_if(body, head);
    if (name == "for") return parse_for(body, head);
    if (name == "assign") return parse_assign(body, head);
    if (name == "capture") return parse_capture(body, head);
    if (name == "comment") return skip_comment(head);
    if (name == "raw") return parse_raw(body, head);
    return fail(head.line, std::string("unknown tag ") + in_quotes(name));
  }

  bool enter_block(const TagHead& head) {
    if (++depth_ > MAX_NESTING) {
      return fail(head.line, std::string("tags nested deeper than ") + std::to_string(MAX_NESTING) + " levels");
    }
    return true;
  }

  // Parses a block body that must end with `end<name>`.
  bool parse_block_body(const TagHead& head, Body& body) {
    if (!enter_block(head)) return false;
    std::optional<TagHead> stop;
    if (!parse_body(body, stop)) return false;
    --depth_;
    OpenBlock open{head.name, head.line};
    if (!stop) return never_closed(open);
    if (stop->name != std::string("end") + std::string(head.name)) {
      if (stop->name == "else" || stop->name == "elsif") {
        return fail(stop->line, in_quotes(stop->name) + " is not allowed inside " + in_quotes(head.name));
      }
      return fail(stop->line, unexpected_stop_message(*stop, &open));
    }
    return expect_no_markup(*stop);
  }

  bool never_closed(const OpenBlock& open) {
    return fail(open.line, in_quotes(open.name) + " tag is never closed; expected 'end" +
                               std::string(open.name) + "'");
  }

  bool expect_no_markup(const TagHead& head) {
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(head.markup, head.markup_line, tokens)) return false;
    if (tokens.front().kind != Token::Kind::End) {
      return fail(tokens.front().line, std::string("expected end of tag '%}' after ") + in_quotes(head.name) +
                                           std::string(", got ") + Cursor(tokens, "").describe(tokens.front()));
    }
    return true;
  }

  bool parse_if(Body& body, const TagHead& head) {
    IfNode node;
    node.is_unless = head.name == "unless";
    if (!enter_block(head)) return false;
    TagHead branch_head = head;
    while (true) {
      Branch branch;
      branch.line = branch_head.line;
      branch.is_else = branch_head.name == "else";
      if (branch.is_else) {
        if (!expect_no_markup(branch_head)) return false;
      } else if (!parse_condition_markup(branch_head, branch.condition)) {
        return false;
      }
      std::optional<TagHead> stop;
      if (!parse_body(branch.body, stop)) return false;
      node.branches.push_back(std::move(branch));
      OpenBlock open{head.name, head.line};
      if (!stop) return never_closed(open);
      if (stop->name == "elsif" || stop->name == "else") {
        if (node.branches.back().is_else) {
          return fail(stop->line, in_quotes(stop->name) + " after 'else' in " + in_quotes(head.name) +
                                      std::string(" of line ") + std::to_string(head.line));
        }
        branch_head = *stop;
        continue;
      }
      if (stop->name != std::string("end") + std::string(head.name)) {
        return fail(stop->line, unexpected_stop_message(*stop, &open));
      }
      if (!expect_no_markup(*stop)) return false;
      break;
    }
    --depth_;
    node.blank = true;
    for (const Branch& b : node.branches) node.blank = node.blank && body_is_blank(b.body);
    if (node.blank) {
      for (Branch& b : node.branches) drop_text(b.body);
    }
    last_text_ = nullptr;
    body.push_back(Node{std::move(node)});
    return true;
  }

  // Takes the name a tag's markup starts with (the loop variable of 'for', the variable that
  // 'assign' and 'capture' set); `what` names it in the error.
  bool take_variable_name(Cursor& cursor, const TagHead& head, const char* what,
                          std::string_view& name) {
    if (!cursor.at(Token::Kind::Identifier)) {
      return fail(cursor.peek().line, std::string("expected a ") + what + " name after " +
                                          in_quotes(head.name) + ", got " + cursor.describe_next());
    }
    name = cursor.take().text;
    return true;
  }

  bool parse_for(Body& body, const TagHead& head) {
    ForNode node;
    node.line = head.line;
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(head.markup, head.markup_line, tokens)) return false;
    Cursor cursor(tokens, "end of tag '%}'");
    if (!take_variable_name(cursor, head, "loop variable", node.variable)) return false;
    if (!cursor.at_word("in")) {
      return fail(cursor.peek().line, std::string("expected 'in' after the loop variable, got ") + cursor.describe_next());
    }
    cursor.take();
    if (!parse_expression(cursor, node.collection, 0)) return false;
    if (!expect_end(cursor)) return false;
    if (!parse_block_body(head, node.body)) return false;
    node.blank = body_is_blank(node.body);
    if (node.blank) drop_text(node.body);
    last_text_ = nullptr;
    body.push_back(Node{std::move(node)});
    return true;
  }

  bool parse_assign(Body& body, const TagHead& head) {
    AssignNode node;
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(head.markup, head.markup_line, tokens)) return false;
    Cursor cursor(tokens, "end of tag '%}'");
    if (!take_variable_name(cursor, head, "variable", node.variable)) return false;
    if (!cursor.at(Token::Kind::Equals)) {
      return fail(cursor.peek().line,
                  std::string("expected '=' after the variable name, got ") + cursor.describe_next());
    }
    cursor.take();
    node.value.line = head.line;
    if (!parse_filtered(cursor, node.value)) return false;
    body.push_back(Node{std::move(node)});
    return true;
  }

  bool parse_capture(Body& body, const TagHead& head) {
    CaptureNode node;
    node.line = head.line;
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(head.markup, head.markup_line, tokens)) return false;
    Cursor cursor(tokens, "end of tag '%}'");
    if (!take_variable_name(cursor, head, "variable", node.variable)) return false;
    if (!expect_end(cursor)) return false;
    if (!parse_block_body(head, node.body)) return false;
    body.push_back(Node{std::move(node)});
    return true;
  }

  // Comments may nest; what lies inside is not parsed.
  bool skip_comment(const TagHead& head) {
    if (!expect_no_markup(head)) return false;
    std::size_t nesting = 1;
    while (next_ < pieces_.size()) {
      const Piece& piece = pieces_[next_++];
      if (piece.kind != Piece::Kind::Tag || piece.text.size() < 4 ||
          piece.text.substr(piece.text.size() - 2) != "%}") {
        continue;
      }
      TagHead inner;
      std::string_view inner_text = inner_markup(piece.text, inner.trim_left, inner.trim_right);
      std::size_t i = 0;
      while (i < inner_text.size() && is_trim_space(inner_text[i])) ++i;
      std::size_t begin = i;
      while (i < inner_text.size() && is_word(inner_text[i])) ++i;
      std::string_view name = inner_text.substr(begin, i - begin);
      if (name == "comment") ++nesting;
      if (name == "endcomment" && --nesting == 0) {
        trim_next_ = inner.trim_right;
        last_text_ = nullptr;
        return true;
      }
    }
    return never_closed(OpenBlock{head.name, head.line});
  }

  // The end of a raw block: a tag piece whose last "{%" starts an `endraw` tag (a raw body
  // may hold an unclosed "{{" that swallows the "{%").
  static bool ends_raw(const Piece& piece, std::size_t& tag_start, bool& trim_left, bool& trim_right) {
    std::string_view t = piece.text;
    if (t.size() < 4 || t.substr(t.size() - 2) != "%}") return false;
    std::size_t open = t.rfind("{%", t.size() - 2);
    if (open == std::string_view::npos) return false;
    std::string_view tag = t.substr(open);
    std::string_view inner = inner_markup(tag, trim_left, trim_right);
    std::size_t i = 0;
    while (i < inner.size() && is_trim_space(inner[i])) ++i;
    std::size_t begin = i;
    while (i < inner.size() && is_word(inner[i])) ++i;
    if (inner.substr(begin, i - begin) != "endraw") return false;
    tag_start = open;
    return true;
  }

  bool parse_raw(Body& body, const TagHead& head) {
    if (!expect_no_markup(head)) return false;
    trim_next_ = false;
    const char* begin = nullptr;
    while (next_ < pieces_.size()) {
      const Piece& piece = pieces_[next_++];
      if (begin == nullptr) begin = piece.text.data();
      std::size_t tag_start = 0;
      bool left = false;
      bool right = false;
      if (piece.kind != Piece::Kind::Text && ends_raw(piece, tag_start, left, right)) {
        const char* end = piece.text.data() + tag_start;
        std::string_view text(begin, static_cast<std::size_t>(end - begin));
        if (head.trim_right) text = trim_left(text);
        if (left) text = trim_right(text);
        if (!text.empty()) push_text(body, text, true);
        last_text_ = nullptr;
        trim_next_ = right;
        return true;
      }
    }
    return never_closed(OpenBlock{head.name, head.line});
  }

  bool expect_end(Cursor& cursor) {
    if (!cursor.at(Token::Kind::End)) {
      return fail(cursor.peek().line, std::string("expected ") + std::string(cursor.end_name()) + ", got " +
                                          cursor.describe_next());
    }
    return true;
  }

  bool parse_condition_markup(const TagHead& head, Condition& condition) {
    std::vector<Token>& tokens = tokens_;
    if (!tokenize(head.markup, head.markup_line, tokens)) return false;
    Cursor cursor(tokens, "end of tag '%}'");
    if (cursor.at(Token::Kind::End)) {
      return fail(head.line, std::string("expected a condition after ") + in_quotes(head.name));
    }
    condition.alternatives.emplace_back();
    while (true) {
      Comparison comparison;
      if (!parse_comparison(cursor, comparison)) return false;
      condition.alternatives.back().push_back(std::move(comparison));
      if (cursor.at_word("and")) {
        cursor.take();
      } else if (cursor.at_word("or")) {
        cursor.take();
        condition.alternatives.emplace_back();
      } else if (cursor.at(Token::Kind::End)) {
        return true;
      } else {
        return fail(cursor.peek().line, "expected a comparison operator, 'and', 'or' or end of tag "
                                        "'%}', got " + cursor.describe_next());
      }
    }
  }

  bool parse_comparison(Cursor& cursor, Comparison& out) {
    if (!parse_expression(cursor, out.left, 0)) return false;
    if (!cursor.at(Token::Kind::Compare)) return true;
    const Token& op = cursor.take();
    if (op.text == "==") out.op = CompareOp::Equal;
    else if (op.text == "!=") out.op = CompareOp::NotEqual;
    else if (op.text == "<") out.op = CompareOp::Less;
    else if (op.text == "<=") out.op = CompareOp::LessEqual;
    else if (op.text == ">") out.op = CompareOp::Greater;
    else if (op.text == ">=") out.op = CompareOp::GreaterEqual;
    else if (op.text == "contains") out.op = CompareOp::Contains;
    else return fail(op.line, std::string("unknown operator ") + in_quotes(op.text) + " (use '!=')");
    return parse_expression(cursor, out.right, 0);
  }

  bool parse_filtered(Cursor& cursor, FilteredExpression& out) {
    out.base = std::make_unique<Expression>();
    if (!parse_expression(cursor, *out.base, 0)) return false;
    while (cursor.at(Token::Kind::Pipe)) {
      cursor.take();
      if (!cursor.at(Token::Kind::Identifier)) {
        return fail(cursor.peek().line, std::string("expected a filter name after '|', got ") + cursor.describe_next());
      }
      const Token& name = cursor.take();
      Filter filter;
      std::size_t min_args = 0;
      std::size_t max_args = 0;
      if (name.text == "downcase") {
        filter.kind = FilterKind::Downcase;
      } else if (name.text == "upcase") {
        filter.kind = FilterKind::Upcase;
      } else if (name.text == "default") {
        filter.kind = FilterKind::Default;
        max_args = 1;
      } else if (name.text == "replace") {
        filter.kind = FilterKind::Replace;
        min_args = 1;
        max_args = 2;
      } else {
        return fail(name.line, std::string("unknown filter ") + in_quotes(name.text));
      }
      if (cursor.at(Token::Kind::Colon)) {
        cursor.take();
        while (true) {
          filter.args.emplace_back();
          if (!parse_expression(cursor, filter.args.back(), 0)) return false;
          if (!cursor.at(Token::Kind::Comma)) break;
          cursor.take();
        }
      }
      if (filter.args.size() < min_args || filter.args.size() > max_args) {
        std::string expected = min_args == max_args ? std::to_string(min_args)
                                                    : std::to_string(min_args) + " or " + std::to_string(max_args);
        if (max_args == 0) expected = "no";
        return fail(name.line, std::string("filter ") + in_quotes(name.text) + " takes " + expected +
                                   (max_args == 1 && min_args == max_args ? " argument" : " arguments") +
                                   std::string(", got ") + std::to_string(filter.args.size()));
      }
      out.filters.push_back(std::move(filter));
    }
    if (!cursor.at(Token::Kind::End)) {
      return fail(cursor.peek().line,
                  std::string("expected '|' or ") + std::string(cursor.end_name()) + ", got " + cursor.describe_next());
    }
    return true;
  }

  bool parse_literal_number(const Token& t, Literal& lit) {
    const char* first = t.text.data();
    const char* last = first + t.text.size();
    if (t.kind == Token::Kind::Float) {
      lit.kind = Literal::Kind::Float;
      auto r = std::from_chars(first, last, lit.float_value);
      if (r.ec != std::errc() || r.ptr != last) return fail(t.line, std::string("number ") + std::string(t.text) + " is out of range");
      return true;
    }
    lit.kind = Literal::Kind::Int;
    auto r = std::from_chars(first, last, lit.int_value);
    if (r.ec == std::errc() && r.ptr == last) return true;
    if (t.text[0] != '-') {
      lit.kind = Literal::Kind::UInt;
      auto u = std::from_chars(first, last, lit.uint_value);
      if (u.ec == std::errc() && u.ptr == last) return true;
    }
    return fail(t.line, std::string("integer ") + std::string(t.text) + " is out of range");
  }

  bool parse_expression(Cursor& cursor, Expression& out, std::size_t depth) {
    if (depth > MAX_NESTING) {
      return fail(cursor.peek().line,
                  std::string("expression nested deeper than ") + std::to_string(MAX_NESTING) + " levels");
    }
    const Token& first = cursor.peek();
    out.line = first.line;
    const char* begin = first.written.data();
    const Token* last = &first;
    switch (first.kind) {
      case Token::Kind::String:
        cursor.take();
        out.is_literal = true;
        out.literal.kind = Literal::Kind::String;
        out.literal.text = first.text;
        break;
      case Token::Kind::Integer:
      case Token::Kind::Float:
        cursor.take();
        out.is_literal = true;
        if (!parse_literal_number(first, out.literal)) return false;
        break;
      case Token::Kind::Identifier: {
        cursor.take();
        const bool has_path = cursor.at(Token::Kind::Dot) || cursor.at(Token::Kind::OpenSquare);
        const std::string_view name = first.text;
        if (!has_path && (name == "true" || name == "false")) {
          out.is_literal = true;
          out.literal.kind = Literal::Kind::Bool;
          out.literal.boolean = name == "true";
        } else if (!has_path && (name == "nil" || name == "null")) {
          out.is_literal = true;
        } else {
          out.root = name;
          if (!parse_path(cursor, out, depth, last)) return false;
        }
        break;
      }
      case Token::Kind::OpenSquare: {
        cursor.take();
        out.root_index = std::make_unique<Expression>();
        if (!parse_expression(cursor, *out.root_index, depth + 1)) return false;
        if (!cursor.at(Token::Kind::CloseSquare)) {
          return fail(cursor.peek().line, std::string("expected ']', got ") + cursor.describe_next());
        }
        last = &cursor.take();
        if (!parse_path(cursor, out, depth, last)) return false;
        break;
      }
      default:
        return fail(first.line, std::string("expected a value, got ") + cursor.describe(first));
    }
    const char* end = last->written.data() + last->written.size();
    out.source = std::string_view(begin, static_cast<std::size_t>(end - begin));
    return true;
  }

  bool parse_path(Cursor& cursor, Expression& out, std::size_t depth, const Token*& last) {
    while (true) {
      if (cursor.at(Token::Kind::Dot)) {
        cursor.take();
        if (!cursor.at(Token::Kind::Identifier)) {
          return fail(cursor.peek().line, std::string("expected a name after '.', got ") + cursor.describe_next());
        }
        last = &cursor.take();
        PathStep step;
        step.name = last->text;
        out.path.push_back(std::move(step));
      } else if (cursor.at(Token::Kind::OpenSquare)) {
        cursor.take();
        PathStep step;
        step.index = std::make_unique<Expression>();
        if (!parse_expression(cursor, *step.index, depth + 1)) return false;
        if (!cursor.at(Token::Kind::CloseSquare)) {
          return fail(cursor.peek().line, std::string("expected ']', got ") + cursor.describe_next());
        }
        last = &cursor.take();
        out.path.push_back(std::move(step));
      } else {
        return true;
      }
    }
  }

  static bool text_is_blank(std::string_view s) {
    for (char c : s) {
      if (!is_trim_space(c)) return false;
    }
    return true;
  }

  static bool body_is_blank(const Body& body) {
    for (const Node& node : body) {
      const bool blank = std::visit(
          [](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, TextNode>) {
              return n.from_raw ? n.text.empty() : text_is_blank(n.text);
            } else if constexpr (std::is_same_v<T, OutputNode>) {
              return false;
            } else if constexpr (std::is_same_v<T, IfNode> || std::is_same_v<T, ForNode>) {
              return n.blank;
            } else {
              return true;  // assign, capture
            }
          },
          node.value);
      if (!blank) return false;
    }
    return true;
  }

  // A block of nothing but tags and whitespace prints no whitespace.
  static void drop_text(Body& body) {
    Body kept;
    kept.reserve(body.size());
    for (Node& node : body) {
      const auto* text = std::get_if<TextNode>(&node.value);
      if (text != nullptr && !text->from_raw) continue;
      kept.push_back(std::move(node));
    }
    body = std::move(kept);
  }

  Document& doc_;
  Error& error_;
  std::vector<Piece> pieces_;
  std::vector<Token> tokens_;  // reused by every tag; a tag's tokens are done with before its body
  std::size_t next_ = 0;
  std::size_t depth_ = 0;
  bool trim_next_ = false;
  std::string_view* last_text_ = nullptr;
};

}  // namespace

bool parse_document(Document& doc, Error& error) { return Parser(doc, error).run(); }

}  // namespace tarvik::liquid
