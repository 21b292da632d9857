// Parser: pieces of template source to the node tree, with whitespace control and the
// dropping of whitespace from blocks that hold nothing but tags. Lists are gathered on
// per-kind stacks while their elements are parsed and then copied into the document's arena,
// so a parse makes a handful of allocations however many tokens the template holds.
#include "tarvik/liquid/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/liquid/lexer.h"
#include "tarvik/text/utf8.h"

namespace tarvik::liquid {

namespace {

// Removes trailing whitespace but not NUL bytes. It is used only to shorten the quoted rest in the
// "expected a tag name" message.
std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_trim_space(s[n - 1])) --n;
  return s.substr(0, n);
}

// What a "-" removes next to a delimiter: whitespace and, as in the reference engine (whose
// trimming is Ruby's strip), NUL bytes.
bool is_dash_trimmed(char c) { return is_trim_space(c) || c == '\0'; }

// Like dash_trim_right, this also strips NUL bytes, which trim_right keeps.
std::string_view dash_trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_dash_trimmed(s[i])) ++i;
  return s.substr(i);
}

std::string_view dash_trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_dash_trimmed(s[n - 1])) --n;
  return s.substr(0, n);
}

// Tag names are read with this, so unlike lexer identifiers they stop at '-' and '?'. In
// "{%end-for%}" the name read is "end".
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string in_quotes(std::string_view s) { return std::string("'") + std::string(s) + "'"; }

// Slots by variable name, in an open-addressing table: names are few and short, and looking
// one up is the most frequent thing the parser does after reading tokens.
class NameTable {
 public:
  // The size must stay a power of two, because probe masks the hash with size minus one. grow only
  // doubles the size, which keeps it so.
  NameTable() : entries_(64) {}

  // The slot of `name`, or `fresh` (which the caller then gives to the name) when it is new.
  Slot find_or_add(std::string_view name, Slot fresh) {
    // The table grows before a probe whenever one more entry would fill more than half of it. This
    // check runs even when the name is already present. The half-empty table guarantees probe
    // always finds an unused entry, so its loop ends. For example, with 64 entries and count_ at
    // 32, the table grows to 128.
    if (2 * (count_ + 1) > entries_.size()) grow();
    Entry& entry = probe(name);
    // New names get `fresh`, and existing names keep the slot they were first given. intern relies
    // on this to tell whether to append the name.
    if (!entry.used) {
      entry = Entry{name, fresh, true};
      ++count_;
    }
    return entry.slot;
  }

 private:
  struct Entry {
    std::string_view name;
    Slot slot = 0;
    bool used = false;
  };

  static std::uint64_t hash(std::string_view s) {
    // The first and the last eight bytes and the length, mixed by multiplication.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    // Names shorter than eight bytes leave the top of `head` zero. For names of 9 to 15 bytes,
    // `head` and `tail` overlap, and the length is mixed in so that names sharing both ends still
    // differ.
    std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
    if (s.size() > 8) std::memcpy(&tail, s.data() + s.size() - 8, 8);
    std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ s.size()) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  }

  Entry& probe(std::string_view name) {
    // Linear probing: starting at the hashed index, entries are tried one after another, wrapping
    // at the end. The first unused entry or the first entry with an equal name ends the search.
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      Entry& entry = entries_[i];
      if (!entry.used || entry.name == name) return entry;
    }
  }

  // Entries are never removed, so there are no deleted markers. Rehashing puts every used entry
  // into the doubled table, and count_ stays the same.
  void grow() {
    std::vector<Entry> old(entries_.size() * 2);
    old.swap(entries_);
    for (const Entry& entry : old) {
      if (entry.used) probe(entry.name) = entry;
    }
  }

  std::vector<Entry> entries_;
  std::size_t count_ = 0;
};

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
  // The piece still holds its two-character delimiters at each end. A '-' at index 2 marks a left
  // trim, and a '-' just before the closing pair marks a right trim.
  trim_left = piece.size() >= 3 && piece[2] == '-';
  trim_right = piece.size() >= 5 && piece[piece.size() - 3] == '-';
  std::size_t begin = trim_left ? 3 : 2;
  std::size_t end = piece.size() - 2 - (trim_right ? 1 : 0);
  // "{{-}}" has its single '-' counted for both sides, with begin 3 and end 2. Clamping `end`
  // turns that into empty markup instead of a negative length.
  if (end < begin) end = begin;
  return piece.substr(begin, end - begin);
}

// Token cursor over one tag's or output's markup.
class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, std::string_view end_name)
      : tokens_(tokens), end_name_(end_name) {}

  // tokenize_markup always ends the list with an End token, so peek never reads past the vector.
  const Token& peek() const { return tokens_[pos_]; }
  const Token& take() {
    const Token& t = tokens_[pos_];
    // take stays on End, so any number of later peek or take calls keep seeing End.
    if (t.kind != Token::Kind::End) ++pos_;
    return t;
  }
  bool at(Token::Kind kind) const { return peek().kind == kind; }
  bool at_word(std::string_view word) const {
    return peek().kind == Token::Kind::Identifier && peek().text == word;
  }
  // End is described by the name the cursor was given, such as "end of tag '%}'". Strings are
  // shown as written, quotes included, and other tokens appear in single quotes.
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
  // The reference points at the parser's reused token vector. A cursor is good only until the next
  // tokenize call replaces the tokens.
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  std::string_view end_name_;
};

class Parser {
 public:
  explicit Parser(Document& doc)
      : doc_(doc), pieces_(doc.source) {
    // Interned before any template name, "forloop" gets slot 0. That matches FORLOOP_SLOT.
    intern("forloop");  // FORLOOP_SLOT
  }

  Result<void, Error> run() {
    std::optional<TagHead> stop;
    TARVIK_RETURN_IF_ERROR(parse_body(stop));
    // A stop tag can reach the top level only when no block is open. For example, a stray "{%
    // endif %}" fails here with "'endif' closes no open tag".
    if (stop) return fail(stop->line, unexpected_stop_message(*stop, nullptr));
    // Everything left on the node stack from index 0 is the template's top-level body. doc_.body
    // is set only when the whole parse succeeds.
    doc_.body = freeze(nodes_, 0);
    return ok();
  }

 private:
  // A block being parsed, for the messages about its end tag.
  struct OpenBlock {
    std::string_view name;
    std::size_t line;
  };

  static Err<Error> fail(std::size_t line, std::string message) {
    return make_err(Error{Error::Kind::Syntax, std::move(message), line});
  }

  // Moves the elements from `mark` to the end of a gathering stack into the arena.
  template <typename T>
  std::span<const T> freeze(std::vector<T>& stack, std::size_t mark) {
    // Each list is built on its own stack while its elements are parsed, because nested lists push
    // above it and freeze themselves first. The elements from `mark` upward therefore all belong
    // to the list being closed.
    const std::size_t n = stack.size() - mark;
    if (n == 0) return {};
    // The monotonic arena never runs destructors and only frees memory when it is released. The
    // moved elements live as long as the document.
    T* items = static_cast<T*>(doc_.arena.allocate(n * sizeof(T), alignof(T)));
    std::uninitialized_move(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end(), items);
    // Erasing returns the stack to `mark`, so the enclosing list sees its own elements on top
    // again.
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    return {items, n};
  }

  const Expression* keep(Expression&& e) {
    // Expressions that are pointed to (filter bases, loop collections, indices) are placed one by
    // one in the arena, so their addresses stay fixed while the gathering vectors reallocate.
    void* place = doc_.arena.allocate(sizeof(Expression), alignof(Expression));
    return new (place) Expression(std::move(e));
  }

  Slot intern(std::string_view name) {
    // The next free slot is the current number of names. If find_or_add hands it back, the name is
    // new and is appended, which keeps names[slot] equal to the name.
    const auto fresh = static_cast<Slot>(doc_.names.size());
    const Slot slot = slots_.find_or_add(name, fresh);
    if (slot == fresh) doc_.names.push_back(name);
    return slot;
  }

  // Stop tags are not parsed by parse_tag. They end the current body and are handed up to the
  // block that decides whether they fit.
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

  Result<TagHead, Error> read_head(const Piece& piece) {
    // An unclosed "{%" piece is only the two characters, so the size check catches it together
    // with a piece that ends in anything other than "%}".
    if (piece.text.size() < 4 || piece.text.substr(piece.text.size() - 2) != "%}") {
      return fail(piece.line, "tag opened with '{%' is not closed with '%}'");
    }
    TagHead head;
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
      // The message quotes at most 20 bytes of what follows, cut on a character boundary, for
      // example "expected a tag name after '{%', got '= x'".
      const std::string_view rest = text::cut_at_char_boundary(trim_right(inner.substr(name_begin)), 20);
      return fail(piece.line, rest.empty() ? std::string("expected a tag name after '{%'")
                                           : std::string("expected a tag name after '{%', got ") +
                                                 in_quotes(rest));
    }
    return head;
  }

  Result<void, Error> tokenize(std::string_view markup, std::size_t line) {
    return tokenize_markup(markup, line, tokens_);
  }

  // Left "-": the text piece just before loses its trailing whitespace.
  void apply_trim_left(bool trim) {
    // Only the text node pushed just before the delimiter can be trimmed. last_text_ is cleared on
    // every tag and output, so a "-" never reaches text that lies behind another tag.
    if (trim && last_text_ != NO_TEXT) {
      std::string_view& text = std::get<TextNode>(nodes_[last_text_].value).text;
      text = dash_trim_right(text);
    }
    last_text_ = NO_TEXT;
  }

  void push_text(std::string_view text, bool from_raw) {
    nodes_.push_back(Node{TextNode{text, from_raw}});
    // Text from a raw body is never made the target of a later left dash.
    last_text_ = from_raw ? NO_TEXT : nodes_.size() - 1;
  }

  // Parses nodes onto the node stack until an end or else tag (returned in `stop`) or the end
  // of the source (`stop` empty).
  Result<void, Error> parse_body(std::optional<TagHead>& stop) {
    stop.reset();
    Piece piece;
    while (pieces_.next(piece)) {
      if (piece.kind == Piece::Kind::Text) {
        std::string_view text = piece.text;
        // A right dash on the previous tag or output strips the leading whitespace of this text
        // piece. The flag is then cleared, so it applies to one text piece at most.
        if (trim_next_) text = dash_trim_left(text);
        trim_next_ = false;
        // When trimming empties the text, no node is pushed and nothing is left for a following
        // left dash to trim.
        if (text.empty()) {
          last_text_ = NO_TEXT;
        } else {
          push_text(text, false);
        }
        continue;
      }
      if (piece.kind == Piece::Kind::Output) {
        TARVIK_RETURN_IF_ERROR(parse_output(piece));
        continue;
      }
      TARVIK_ASSIGN_OR_RETURN(TagHead head, read_head(piece));
      // The left dash is applied before the stop-tag check. This way "{%- endif %}" trims the last
      // text of the body while that text is still on the node stack, before the caller freezes the
      // body and the index goes stale.
      apply_trim_left(head.trim_left);
      trim_next_ = head.trim_right;
      // Stop tags return with both trim flags already applied, so the caller only has to check the
      // name and markup.
      if (is_stop_tag(head.name)) {
        stop = head;
        return ok();
      }
      TARVIK_RETURN_IF_ERROR(parse_tag(head));
    }
    return ok();
  }

  // Parses a body into the arena; `stop` as for parse_body.
  Result<Body, Error> parse_body_into_arena(std::optional<TagHead>& stop) {
    const std::size_t mark = nodes_.size();
    TARVIK_RETURN_IF_ERROR(parse_body(stop));
    return freeze(nodes_, mark);
  }

  Result<void, Error> parse_output(const Piece& piece) {
    // As with tags, an unclosed "{{" piece is only two characters long, and an output cut short at
    // a single '}' fails here too.
    if (piece.text.size() < 4 || piece.text.substr(piece.text.size() - 2) != "}}") {
      return fail(piece.line, "output opened with '{{' is not closed with '}}'");
    }
    bool left = false;
    bool right = false;
    std::string_view markup = inner_markup(piece.text, left, right);
    apply_trim_left(left);
    trim_next_ = right;
    TARVIK_RETURN_IF_ERROR(tokenize(markup, piece.line));
    Cursor cursor(tokens_, "end of output '}}'");
    OutputNode node;
    node.value.line = piece.line;
    // An empty "{{ }}" leaves the base pointer null.
    if (!cursor.at(Token::Kind::End)) TARVIK_RETURN_IF_ERROR(parse_filtered(cursor, node.value));
    nodes_.push_back(Node{node});
    return ok();
  }

  Result<void, Error> parse_tag(const TagHead& head) {
    const std::string_view name = head.name;
    if (name == "if" || name == "unless") return parse_if(head);
    if (name == "for") return parse_for(head);
    if (name == "assign") return parse_assign(head);
    if (name == "capture") return parse_capture(head);
    if (name == "comment") return skip_comment(head);
    if (name == "raw") return parse_raw(head);
    return fail(head.line, std::string("unknown tag ") + in_quotes(name));
  }

  Result<void, Error> enter_block(const TagHead& head) {
    // depth_ counts open block tags. The 101st nested block fails, since MAX_NESTING is 100. On
    // success the caller decrements depth_; on failure the whole parse stops, so depth_ is not
    // restored.
    if (++depth_ > MAX_NESTING) {
      return fail(head.line, std::string("tags nested deeper than ") + std::to_string(MAX_NESTING) + " levels");
    }
    return ok();
  }

  static bool is_end_of(std::string_view stop, std::string_view block) {
    // Matches "end" followed by the block's name exactly. For example, "endunless" closes
    // "unless", and "endif" does not.
    return stop.size() == block.size() + 3 && stop.substr(0, 3) == "end" && stop.substr(3) == block;
  }

  // Parses a block body that must end with `end<name>`.
  Result<Body, Error> parse_block_body(const TagHead& head) {
    // Used for `for` and `capture`. Their bodies are parsed at one level deeper, and an else or
    // elsif inside them is an error.
    TARVIK_RETURN_IF_ERROR(enter_block(head));
    std::optional<TagHead> stop;
    TARVIK_ASSIGN_OR_RETURN(Body body, parse_body_into_arena(stop));
    --depth_;
    OpenBlock open{head.name, head.line};
    if (!stop) return never_closed(open);
    if (!is_end_of(stop->name, head.name)) {
      if (stop->name == "else" || stop->name == "elsif") {
        return fail(stop->line, in_quotes(stop->name) + " is not allowed inside " + in_quotes(head.name));
      }
      return fail(stop->line, unexpected_stop_message(*stop, &open));
    }
    // Even a correct end tag must have empty markup, so "{% endfor x %}" fails.
    TARVIK_RETURN_IF_ERROR(expect_no_markup(*stop));
    return body;
  }

  static Err<Error> never_closed(const OpenBlock& open) {
    return fail(open.line, in_quotes(open.name) + " tag is never closed; expected 'end" +
                               std::string(open.name) + "'");
  }

  Result<void, Error> expect_no_markup(const TagHead& head) {
    // The markup is tokenized, so an unterminated quote in it is reported as that tokenizing
    // error.
    TARVIK_RETURN_IF_ERROR(tokenize(head.markup, head.markup_line));
    if (tokens_.front().kind != Token::Kind::End) {
      return fail(tokens_.front().line, std::string("expected end of tag '%}' after ") + in_quotes(head.name) +
                                            std::string(", got ") + Cursor(tokens_, "").describe(tokens_.front()));
    }
    return ok();
  }

  Result<void, Error> parse_if(const TagHead& head) {
    IfNode node;
    node.is_unless = head.name == "unless";
    // A whole if or unless chain takes one nesting level, however many elsif branches it has.
    TARVIK_RETURN_IF_ERROR(enter_block(head));
    // Nested ifs inside a branch body push and freeze their own branches first. Everything on the
    // branch stack from `mark` upward is therefore this node's branches.
    const std::size_t mark = branches_.size();
    TagHead branch_head = head;
    while (true) {
      Branch branch;
      branch.line = branch_head.line;
      branch.is_else = branch_head.name == "else";
      if (branch.is_else) {
        TARVIK_RETURN_IF_ERROR(expect_no_markup(branch_head));
      } else {
        // An elsif condition is parsed exactly like the condition of the opening tag.
        TARVIK_RETURN_IF_ERROR(parse_condition_markup(branch_head, branch.condition));
      }
      std::optional<TagHead> stop;
      TARVIK_ASSIGN_OR_RETURN(branch.body, parse_body_into_arena(stop));
      branches_.push_back(branch);
      OpenBlock open{head.name, head.line};
      if (!stop) return never_closed(open);
      if (stop->name == "elsif" || stop->name == "else") {
        // The check for a branch after else is made against the branch just pushed, so both "else,
        // else" and "else, elsif" fail.
        if (branches_.back().is_else) {
          return fail(stop->line, in_quotes(stop->name) + " after 'else' in " + in_quotes(head.name) +
                                      std::string(" of line ") + std::to_string(head.line));
        }
        // The stop tag becomes the head of the next branch, with its markup and line.
        branch_head = *stop;
        continue;
      }
      if (!is_end_of(stop->name, head.name)) return fail(stop->line, unexpected_stop_message(*stop, &open));
      TARVIK_RETURN_IF_ERROR(expect_no_markup(*stop));
      break;
    }
    --depth_;
    // The if is blank only when every branch body is blank. In that case the non-raw text is
    // removed from each branch, so that a chain of tags and line breaks prints nothing.
    node.blank = true;
    for (std::size_t i = mark; i < branches_.size(); ++i) node.blank = node.blank && body_is_blank(branches_[i].body);
    if (node.blank) {
      // without_text builds a new span in the arena. The earlier body stays allocated but unused
      // until the arena is released.
      for (std::size_t i = mark; i < branches_.size(); ++i) branches_[i].body = without_text(branches_[i].body);
    }
    node.branches = freeze(branches_, mark);
    // Any text after the block is separated from earlier text by this node, so a left dash must
    // not reach back over it.
    last_text_ = NO_TEXT;
    nodes_.push_back(Node{node});
    return ok();
  }

  // Takes the name a tag's markup starts with (the loop variable of 'for', the variable that
  // 'assign' and 'capture' set); `what` names it in the error.
  Result<Slot, Error> take_variable_name(Cursor& cursor, const TagHead& head, const char* what) {
    if (!cursor.at(Token::Kind::Identifier)) {
      return fail(cursor.peek().line, std::string("expected a ") + what + " name after " +
                                          in_quotes(head.name) + ", got " + cursor.describe_next());
    }
    // Loop variables and assigned or captured names are interned like any path root. A read of the
    // same name elsewhere finds the same slot.
    return intern(cursor.take().text);
  }

  Result<void, Error> parse_for(const TagHead& head) {
    ForNode node;
    node.line = head.line;
    TARVIK_RETURN_IF_ERROR(tokenize(head.markup, head.markup_line));
    Cursor cursor(tokens_, "end of tag '%}'");
    TARVIK_ASSIGN_OR_RETURN(node.variable, take_variable_name(cursor, head, "loop variable"));
    // Only "for x in collection" is accepted. Anything after the collection fails at expect_end.
    if (!cursor.at_word("in")) {
      return fail(cursor.peek().line, std::string("expected 'in' after the loop variable, got ") + cursor.describe_next());
    }
    cursor.take();
    Expression collection;
    TARVIK_RETURN_IF_ERROR(parse_expression(cursor, collection, 0));
    node.collection = keep(std::move(collection));
    // The header is fully read before the body is parsed, because the body's tags overwrite the
    // shared token vector.
    TARVIK_RETURN_IF_ERROR(expect_end(cursor));
    TARVIK_ASSIGN_OR_RETURN(node.body, parse_block_body(head));
    node.blank = body_is_blank(node.body);
    if (node.blank) node.body = without_text(node.body);
    last_text_ = NO_TEXT;
    nodes_.push_back(Node{node});
    return ok();
  }

  Result<void, Error> parse_assign(const TagHead& head) {
    AssignNode node;
    TARVIK_RETURN_IF_ERROR(tokenize(head.markup, head.markup_line));
    Cursor cursor(tokens_, "end of tag '%}'");
    TARVIK_ASSIGN_OR_RETURN(node.variable, take_variable_name(cursor, head, "variable"));
    // Equals is the token for a single '=', so "assign x == 1" fails here with "got '=='".
    if (!cursor.at(Token::Kind::Equals)) {
      return fail(cursor.peek().line,
                  std::string("expected '=' after the variable name, got ") + cursor.describe_next());
    }
    cursor.take();
    // The value carries the line of the tag, because assign has no line of its own.
    node.value.line = head.line;
    TARVIK_RETURN_IF_ERROR(parse_filtered(cursor, node.value));
    nodes_.push_back(Node{node});
    return ok();
  }

  Result<void, Error> parse_capture(const TagHead& head) {
    CaptureNode node;
    node.line = head.line;
    TARVIK_RETURN_IF_ERROR(tokenize(head.markup, head.markup_line));
    Cursor cursor(tokens_, "end of tag '%}'");
    TARVIK_ASSIGN_OR_RETURN(node.variable, take_variable_name(cursor, head, "variable"));
    TARVIK_RETURN_IF_ERROR(expect_end(cursor));
    TARVIK_ASSIGN_OR_RETURN(node.body, parse_block_body(head));
    // Capture bodies are not made blank, so their whitespace is kept in the captured text.
    nodes_.push_back(Node{node});
    return ok();
  }

  // Comments may nest; what lies inside is not parsed.
  Result<void, Error> skip_comment(const TagHead& head) {
    TARVIK_RETURN_IF_ERROR(expect_no_markup(head));
    std::size_t nesting = 1;
    Piece piece;
    while (pieces_.next(piece)) {
      // Only well-formed tag pieces can count as a nested comment or an end. Outputs, text and
      // unclosed "{%" pieces are passed over unread.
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
      // Nested comment and endcomment pairs are counted, so "{% comment %}{% comment %}{%
      // endcomment %}" is still open.
      if (name == "comment") ++nesting;
      if (name == "endcomment" && --nesting == 0) {
        // The right dash of endcomment replaces the one on the opening comment tag, which
        // parse_body had set. The opening tag's right dash therefore has no effect.
        trim_next_ = inner.trim_right;
        last_text_ = NO_TEXT;
        return ok();
      }
    }
    return never_closed(OpenBlock{head.name, head.line});
  }

  // The end of a raw block, as the reference engine finds it: a tag piece whose last "{%"
  // that is followed by a name (after optional whitespace, so "{%-" does not count) starts
  // `endraw` (a raw body may hold an unclosed "{{" that swallows several "{%").
  static bool ends_raw(const Piece& piece, std::size_t& tag_start) {
    std::string_view t = piece.text;
    if (t.size() < 4 || t.substr(t.size() - 2) != "%}") return false;
    // Starting from the last "{%", the first opener that is followed by a name decides the answer:
    // endraw or not. Openers with no name after them, "{%-" among them, are skipped.
    for (std::size_t open = t.rfind("{%", t.size() - 2); open != std::string_view::npos;
         open = open == 0 ? std::string_view::npos : t.rfind("{%", open - 1)) {
      std::size_t i = open + 2;
      while (i < t.size() - 2 && is_trim_space(t[i])) ++i;
      const std::size_t begin = i;
      while (i < t.size() - 2 && is_word(t[i])) ++i;
      // A "{%" with no name after it is skipped, and the search moves on to an earlier opener.
      if (i == begin) continue;
      // For the output piece "{{ x {% endraw %}", the last opener is at 5. So tag_start is 5, and
      // "{{ x " stays in the raw body.
      tag_start = open;
      return t.substr(begin, i - begin) == "endraw";
    }
    return false;
  }

  // The body is kept as written. The dashes of `endraw` do nothing, and the right dash of
  // `raw` trims the text that follows `endraw` (as in the reference engine, where it stays in
  // force until the next piece).
  Result<void, Error> parse_raw(const TagHead& head) {
    TARVIK_RETURN_IF_ERROR(expect_no_markup(head));
    const char* begin = nullptr;
    Piece piece;
    while (pieces_.next(piece)) {
      // Pieces are consecutive slices of one source, so the body can run from the start of the
      // first piece to the "{%" of endraw, whatever piece kinds lie between.
      if (begin == nullptr) begin = piece.text.data();
      std::size_t tag_start = 0;
      if (piece.kind != Piece::Kind::Text && ends_raw(piece, tag_start)) {
        const char* end = piece.text.data() + tag_start;
        std::string_view text(begin, static_cast<std::size_t>(end - begin));
        // An empty raw body adds no node. A non-empty one is kept even when it is all whitespace.
        if (!text.empty()) push_text(text, true);
        last_text_ = NO_TEXT;
        // parse_body had already set trim_next_ from the raw tag. The pieces read here bypass
        // parse_body, so the flag is set again in case the endraw piece is ever read there.
        trim_next_ = head.trim_right;
        return ok();
      }
    }
    return never_closed(OpenBlock{head.name, head.line});
  }

  Result<void, Error> expect_end(Cursor& cursor) {
    if (!cursor.at(Token::Kind::End)) {
      return fail(cursor.peek().line, std::string("expected ") + std::string(cursor.end_name()) + ", got " +
                                          cursor.describe_next());
    }
    return ok();
  }

  Result<void, Error> parse_condition_markup(const TagHead& head, Condition& condition) {
    TARVIK_RETURN_IF_ERROR(tokenize(head.markup, head.markup_line));
    Cursor cursor(tokens_, "end of tag '%}'");
    if (cursor.at(Token::Kind::End)) {
      return fail(head.line, std::string("expected a condition after ") + in_quotes(head.name));
    }
    // Comparisons are kept flat, in the order written. "a and b or c" becomes a, b and c, with
    // after_or set only on c, which forms the alternatives (a and b) or (c).
    const std::size_t mark = comparisons_.size();
    bool after_or = false;
    while (true) {
      Comparison comparison;
      comparison.after_or = after_or;
      TARVIK_RETURN_IF_ERROR(parse_comparison(cursor, comparison));
      comparisons_.push_back(comparison);
      // After "and" or "or" a comparison must follow. So "a and" fails in parse_expression with
      // "expected a value, got end of tag '%}'".
      if (cursor.at_word("and") || cursor.at_word("or")) {
        after_or = cursor.take().text == "or";
      } else if (cursor.at(Token::Kind::End)) {
        condition.comparisons = freeze(comparisons_, mark);
        return ok();
      } else {
        return fail(cursor.peek().line, "expected a comparison operator, 'and', 'or' or end of tag "
                                        "'%}', got " + cursor.describe_next());
      }
    }
  }

  Result<void, Error> parse_comparison(Cursor& cursor, Comparison& out) {
    TARVIK_RETURN_IF_ERROR(parse_expression(cursor, out.left, 0));
    // With no operator, the comparison is a bare truth test, and `right` stays default.
    if (!cursor.at(Token::Kind::Compare)) return ok();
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

  Result<void, Error> parse_filtered(Cursor& cursor, FilteredExpression& out) {
    Expression base;
    TARVIK_RETURN_IF_ERROR(parse_expression(cursor, base, 0));
    // The base goes to the arena before the filters, so filters cannot change where it lives.
    out.base = keep(std::move(base));
    const std::size_t filters_mark = filters_.size();
    while (cursor.at(Token::Kind::Pipe)) {
      cursor.take();
      if (!cursor.at(Token::Kind::Identifier)) {
        return fail(cursor.peek().line, std::string("expected a filter name after '|', got ") + cursor.describe_next());
      }
      const Token& name = cursor.take();
      Filter filter;
      // Filter arities: downcase and upcase take none, default takes 0 or 1, and replace takes 1
      // or 2.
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
        max_args = MAX_FILTER_ARGS;
      } else {
        return fail(name.line, std::string("unknown filter ") + in_quotes(name.text));
      }
      const std::size_t args_mark = args_.size();
      if (cursor.at(Token::Kind::Colon)) {
        cursor.take();
        while (true) {
          Expression arg;
          TARVIK_RETURN_IF_ERROR(parse_expression(cursor, arg, 0));
          // Argument expressions never parse filters of their own. Everything on the args stack
          // from args_mark upward is therefore this filter's arguments.
          args_.push_back(arg);
          if (!cursor.at(Token::Kind::Comma)) break;
          cursor.take();
        }
      }
      const std::size_t arg_count = args_.size() - args_mark;
      if (arg_count < min_args || arg_count > max_args) {
        std::string expected = min_args == max_args ? std::to_string(min_args)
                                                    : std::to_string(min_args) + " or " + std::to_string(max_args);
        // Error messages come out as, for example, "filter 'downcase' takes no arguments, got 1"
        // and "filter 'replace' takes 1 or 2 arguments, got 3".
        if (max_args == 0) expected = "no";
        return fail(name.line, std::string("filter ") + in_quotes(name.text) + " takes " + expected +
                                   (max_args == 1 && min_args == max_args ? " argument" : " arguments") +
                                   std::string(", got ") + std::to_string(arg_count));
      }
      filter.args = freeze(args_, args_mark);
      filters_.push_back(filter);
    }
    // Only End may follow the last filter, so "{{ a b }}" fails here with "got 'b'".
    if (!cursor.at(Token::Kind::End)) {
      return fail(cursor.peek().line,
                  std::string("expected '|' or ") + std::string(cursor.end_name()) + ", got " + cursor.describe_next());
    }
    out.filters = freeze(filters_, filters_mark);
    return ok();
  }

  static Result<void, Error> parse_literal_number(const Token& t, Literal& lit) {
    const char* first = t.text.data();
    const char* last = first + t.text.size();
    if (t.kind == Token::Kind::Float) {
      lit.kind = Literal::Kind::Float;
      // from_chars reports an error for a value too large for a double, such as a 400-digit
      // number, and that error becomes the range message.
      auto r = std::from_chars(first, last, lit.float_value);
      if (r.ec != std::errc() || r.ptr != last) return fail(t.line, std::string("number ") + std::string(t.text) + " is out of range");
      return ok();
    }
    lit.kind = Literal::Kind::Int;
    // Integers are tried as int64 first. A non-negative value that does not fit becomes a UInt:
    // "9223372036854775808" is a UInt, while "18446744073709551616" and "-9223372036854775809"
    // fail.
    auto r = std::from_chars(first, last, lit.int_value);
    if (r.ec == std::errc() && r.ptr == last) return ok();
    if (t.text[0] != '-') {
      lit.kind = Literal::Kind::UInt;
      auto u = std::from_chars(first, last, lit.uint_value);
      if (u.ec == std::errc() && u.ptr == last) return ok();
    }
    return fail(t.line, std::string("integer ") + std::string(t.text) + " is out of range");
  }

  Result<void, Error> parse_expression(Cursor& cursor, Expression& out, std::size_t depth) {
    // Only square brackets add depth. In a[b[c]], b is at depth 1 and c at depth 2, and an index
    // at depth 101 fails.
    if (depth > MAX_NESTING) {
      return fail(cursor.peek().line,
                  std::string("expression nested deeper than ") + std::to_string(MAX_NESTING) + " levels");
    }
    const Token& first = cursor.peek();
    out.line = first.line;
    // The source runs from the first token's written start to the last token's written end, spaces
    // between included. A string literal therefore keeps its quotes, which string_literal strips.
    const char* begin = first.written.data();
    const Token* last = &first;
    switch (first.kind) {
      case Token::Kind::String:
        cursor.take();
        out.is_literal = true;
        out.literal.kind = Literal::Kind::String;
        break;
      case Token::Kind::Integer:
      case Token::Kind::Float:
        cursor.take();
        out.is_literal = true;
        TARVIK_RETURN_IF_ERROR(parse_literal_number(first, out.literal));
        break;
      case Token::Kind::Identifier: {
        cursor.take();
        const bool has_path = cursor.at(Token::Kind::Dot) || cursor.at(Token::Kind::OpenSquare);
        const std::string_view name = first.text;
        // true, false, nil, null, empty and blank are words only when no path follows.
        // "empty.size" is read as a variable named empty.
        if (!has_path && (name == "true" || name == "false")) {
          out.is_literal = true;
          out.literal.kind = Literal::Kind::Bool;
          out.literal.boolean = name == "true";
        } else if (!has_path && (name == "nil" || name == "null")) {
          // A nil literal needs no assignment, because Literal defaults to Kind::Nil.
          out.is_literal = true;
        } else if (!has_path && (name == "empty" || name == "blank")) {
          // Words rather than variables, whatever the context or an assignment holds.
          out.is_literal = true;
          out.literal.kind = name == "empty" ? Literal::Kind::Empty : Literal::Kind::Blank;
        } else {
          out.root_slot = intern(name);
          TARVIK_RETURN_IF_ERROR(parse_path(cursor, out, depth, last));
        }
        break;
      }
      // The `["name"]` form gives the root as an expression and leaves root_slot at 0. Any path
      // steps follow it as usual.
      case Token::Kind::OpenSquare: {
        cursor.take();
        Expression root_index;
        TARVIK_RETURN_IF_ERROR(parse_expression(cursor, root_index, depth + 1));
        out.root_index = keep(std::move(root_index));
        if (!cursor.at(Token::Kind::CloseSquare)) {
          return fail(cursor.peek().line, std::string("expected ']', got ") + cursor.describe_next());
        }
        last = &cursor.take();
        TARVIK_RETURN_IF_ERROR(parse_path(cursor, out, depth, last));
        break;
      }
      default:
        return fail(first.line, std::string("expected a value, got ") + cursor.describe(first));
    }
    const char* end = last->written.data() + last->written.size();
    out.source = std::string_view(begin, static_cast<std::size_t>(end - begin));
    return ok();
  }

  Result<void, Error> parse_path(Cursor& cursor, Expression& out, std::size_t depth, const Token*& last) {
    // Index expressions push and freeze their own steps before returning, so the steps from `mark`
    // upward belong to this path alone.
    const std::size_t mark = steps_.size();
    while (true) {
      if (cursor.at(Token::Kind::Dot)) {
        cursor.take();
        if (!cursor.at(Token::Kind::Identifier)) {
          return fail(cursor.peek().line, std::string("expected a name after '.', got ") + cursor.describe_next());
        }
        // `last` follows the final token of the path, so the expression's source ends after the
        // last name or ']'.
        last = &cursor.take();
        steps_.push_back(PathStep{last->text, nullptr});
      } else if (cursor.at(Token::Kind::OpenSquare)) {
        cursor.take();
        Expression index;
        TARVIK_RETURN_IF_ERROR(parse_expression(cursor, index, depth + 1));
        if (!cursor.at(Token::Kind::CloseSquare)) {
          return fail(cursor.peek().line, std::string("expected ']', got ") + cursor.describe_next());
        }
        last = &cursor.take();
        steps_.push_back(PathStep{{}, keep(std::move(index))});
      } else {
        out.path = freeze(steps_, mark);
        return ok();
      }
    }
  }

  // An empty text counts as blank.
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
              // Whitespace from a raw body is content. A raw text node is blank only when it is
              // empty, which parse_raw never pushes.
              return n.from_raw ? n.text.empty() : text_is_blank(n.text);
            } else if constexpr (std::is_same_v<T, OutputNode>) {
              return false;
            } else if constexpr (std::is_same_v<T, IfNode> || std::is_same_v<T, ForNode>) {
              // A nested if or for was already given its own flag when it was parsed. A blank one
              // keeps its parent blank.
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
  Body without_text(Body body) {
    // The kept nodes are copied onto the node stack above the current top and frozen as a new
    // span. Nested blank blocks already lost their text when they were parsed.
    const std::size_t mark = nodes_.size();
    for (const Node& node : body) {
      const auto* text = std::get_if<TextNode>(&node.value);
      if (text == nullptr || text->from_raw) nodes_.push_back(node);
    }
    return freeze(nodes_, mark);
  }

  // The largest size_t marks that there is no text a left dash could trim.
  static constexpr std::size_t NO_TEXT = static_cast<std::size_t>(-1);

  Document& doc_;
  PieceReader pieces_;
  NameTable slots_;
  std::vector<Token> tokens_;  // reused by every tag; a tag's tokens are done with before its body
  // Stacks on which the lists being parsed gather (see freeze).
  std::vector<Node> nodes_;
  std::vector<Branch> branches_;
  std::vector<Comparison> comparisons_;
  std::vector<Filter> filters_;
  std::vector<Expression> args_;
  std::vector<PathStep> steps_;
  // depth_ counts the block tags open at the current point. It is separate from the bracket depth
  // inside expressions.
  std::size_t depth_ = 0;
  // Set from the right dash of each tag or output, and cleared once the next text piece has been
  // handled.
  bool trim_next_ = false;
  std::size_t last_text_ = NO_TEXT;  // index on the node stack of the text a "-" may trim
};

}  // namespace

// A fresh Parser is made for each document. It fills doc.names as it goes and sets doc.body only
// when the parse succeeds.
Result<void, Error> parse_document(Document& doc) { return Parser(doc).run(); }

}  // namespace tarvik::liquid
