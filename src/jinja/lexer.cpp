// Tokeniser: data between tags, and the tokens inside {{ }}, {% %}; comments and raw blocks.
#include "tarvik/jinja/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>

#include "tarvik/jinja/unicode.h"
#include "tarvik/jinja/value.h"
#include "tarvik/text/utf8.h"

namespace tarvik::jinja {

// Turns each \r\n and each lone \r into \n, then drops one final line break: "a\r\nb\rc\n" becomes
// "a\nb\nc", and "x\n\n" keeps one \n.
std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t cr = source.find('\r', pos);
    if (cr == std::string_view::npos) {
      out.append(source.substr(pos));
      break;
    }
    out.append(source.substr(pos, cr - pos));
    out += '\n';
    pos = cr + 1;
    // A \r followed by \n counts as one break, so the \n is skipped after a single \n has been
    // written.
    if (pos < source.size() && source[pos] == '\n') ++pos;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Classes of ASCII bytes inside tags, looked up once per byte.
enum CharClass : uint8_t { NAME_CHAR = 1, ASCII_SPACE = 2 };
// Built at compile time. A byte gets NAME_CHAR, ASCII_SPACE or neither, so each test below is one
// table load and one mask.
constexpr std::array<uint8_t, 256> CHAR_CLASSES = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') t[c] |= NAME_CHAR;
    // ASCII white space for Python: \t \n \v \f \r, the separators \x1c-\x1f and space.
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) t[c] |= ASCII_SPACE;
  }
  return t;
}();

bool is_name_char(char c) { return CHAR_CLASSES[static_cast<unsigned char>(c)] & NAME_CHAR; }

// The characters that are operators on their own: + - / * % ~ [ ] ( ) { } > < = . : | , ;
bool is_operator_char(char c) {
  static constexpr auto TABLE = [] {
    std::array<bool, 256> t{};
    for (char o : std::string_view("+-/*%~[](){}><=.:|,;")) t[static_cast<unsigned char>(o)] = true;
    return t;
  }();
  return TABLE[static_cast<unsigned char>(c)];
}

// Whether the text at `pos` starts with `prefix`; the prefixes here are a few bytes long.
bool starts_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  // Checking pos first keeps s.size() - pos from wrapping below zero when pos is past the end.
  if (pos > s.size() || s.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (s[pos + i] != prefix[i]) return false;
  }
  return true;
}

// Length of the white space (Python's str.isspace) starting at pos.
std::size_t space_run(std::string_view s, std::size_t pos) {
  // The result is a length in bytes. ASCII bytes go through the table; other bytes are decoded as
  // UTF-8 and tested with py_isspace. An invalid byte ends the run, like any non-space.
  std::size_t p = pos;
  while (p < s.size()) {
    auto b = static_cast<unsigned char>(s[p]);
    if (b < 0x80) {
      if (CHAR_CLASSES[b] & ASCII_SPACE) {
        ++p;
        continue;
      }
      break;
    }
    std::size_t q = p;
    char32_t c = decode_char(s, q);
    if (c == INVALID_BYTE || !py_isspace(c)) break;
    p = q;
  }
  return p - pos;
}

// Python's str.rstrip().
std::string_view rstrip(std::string_view s) {
  // Steps back one whole character at a time. It stops when the last bytes do not decode as
  // exactly one valid character ending at the end (q != s.size()), so a stray trailing byte ends
  // the stripping.
  while (!s.empty()) {
    std::size_t start = text::char_boundary_at_or_before(s, s.size() - 1);
    std::size_t q = start;
    char32_t c = decode_char(s, q);
    if (c == INVALID_BYTE || q != s.size() || !py_isspace(c)) break;
    s = s.substr(0, start);
  }
  return s;
}

// Python's "unicode-escape" decoding of a literal's body, as Jinja2 applies it.
Result<std::string, std::string> decode_string(std::string_view body) {
  // Escapes that Python's unicode-escape knows become their characters. Any other backslash pair
  // is kept as both characters, so "\q" stays "\q". Named escapes and code points outside the
  // range are errors.
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto append_cp = [&](uint32_t cp) -> Result<void, std::string> {
    if (cp > 0x10FFFF) return make_err(std::string("illegal Unicode character"));
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      return make_err(std::string("surrogate code points are not supported in strings"));
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
    return ok();
  };
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    ++i;  // the literal's grammar guarantees a character after a backslash
    unsigned char e = static_cast<unsigned char>(body[i]);
    if (e >= 0x80) {
      // Jinja2 first writes non-ASCII text as \xNN / \uNNNN escapes, so a backslash before such
      // a character escapes the backslash of that spelling.
      std::size_t p = i;
      char32_t cp = decode_char(body, p);
      // A byte that is not valid UTF-8 is kept as it stands, after its backslash.
      if (cp == INVALID_BYTE) {
        out += '\\';
        out += body[i];
        ++i;
        continue;
      }
      append_py_escape(out, cp);
      i = p;
      continue;
    }
    ++i;
    switch (e) {
      case '\n':
        // A backslash before a line break joins the two lines, and both characters are dropped.
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Takes up to three octal digits in all: "\101" gives 65, 'A'. The largest, "\777", is
        // 511, so this case stays within the Unicode range.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++k, ++i) {
          v = v * 8 + static_cast<uint32_t>(body[i] - '0');
        }
        auto r = append_cp(v);
        if (!r) return make_err(std::move(r).error());
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = i < body.size() ? hex_value(body[i]) : -1;
          if (h < 0) {
            return make_err(std::string(e == 'x'   ? "truncated \\xXX escape"
                                        : e == 'u' ? "truncated \\uXXXX escape"
                                                   : "truncated \\UXXXXXXXX escape"));
          }
          v = v * 16 + static_cast<uint32_t>(h);
          ++i;
        }
        // append_cp rejects values above 0x10FFFF, such as \U00110000, and the surrogates 0xD800
        // to 0xDFFF.
        auto r = append_cp(v);
        if (!r) return make_err(std::move(r).error());
        break;
      }
      case 'N':
        return make_err(std::string("named Unicode escapes (\\N{...}) are not supported"));
      default:
        out += '\\';
        out += static_cast<char>(e);
        break;
    }
  }
  return out;
}

// Lexing state for one source: run() drives it and fills `tokens`, which ends with one End token
// when it succeeds. `decoded` owns the text of string literals that had escapes; a deque keeps
// each stored string at the same address as more are added.
struct Lexer {
  std::string_view src;
  const LexSettings& settings;
  const std::string& name;
  std::vector<Token> tokens;
  std::deque<std::string> decoded;
  std::vector<char> balance;  // the closing brackets a tag still expects; kept across tags
  std::size_t pos = 0;
  int line = 1;
  std::size_t line_pos = 0;  // position up to which `line` has been counted

  int line_at(std::size_t p) {
    if (p > line_pos) {
      // Called for every token, mostly a few bytes past the last call: a plain count beats a
      // call to memchr there, while memchr skips through the long texts between tags.
      if (p - line_pos < 32) {
        int breaks = 0;
        for (std::size_t i = line_pos; i < p; ++i) breaks += src[i] == '\n';
        line += breaks;
      } else {
        const char* at = src.data() + line_pos;
        const char* end = src.data() + p;
        while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))))) {
          ++line;
          ++at;
        }
      }
      line_pos = p;
    }
    return line;
  }

  // Syntax errors carry the line of `at`, as counted by line_at().
  Err<Error> fail(std::string message, std::size_t at) {
    return make_err(Error{ErrorKind::Syntax, name, line_at(at), std::move(message)});
  }

  void push(Tok type, std::size_t at, std::string_view text) {
    Token t;
    t.type = type;
    t.line = line_at(at);
    t.text = text;
    // Only names and operators get a token_key of their text.
    if (type == Tok::Name || type == Tok::Op) t.key = token_key(text);
    tokens.push_back(std::move(t));
  }

  // Matches "{%[-+]?\s*raw\s*(-%}\s*|%})" at p; returns the end or npos.
  std::size_t match_raw_begin(std::size_t p) {
    std::size_t q = p + 2;
    if (q < src.size() && (src[q] == '-' || src[q] == '+')) ++q;
    q += space_run(src, q);
    if (!starts_at(src, q, "raw")) return std::string_view::npos;
    q += 3;
    q += space_run(src, q);
    if (starts_at(src, q, "-%}")) return q + 3 + space_run(src, q + 3);
    if (starts_at(src, q, "%}")) return q + 2;
    return std::string_view::npos;
  }

  // The text before a tag, with the tag's whitespace control applied.
  std::string_view strip_before(std::string_view text, char sign, bool is_variable,
                                std::size_t text_start) {
    // A '-' sign strips all trailing white space, line breaks included, whatever the settings.
    if (sign == '-') return rstrip(text);
    // lstrip_blocks applies to block tags, raw blocks and comments but not to {{ }}, and a '+'
    // sign turns it off for this tag.
    if (sign != '+' && settings.lstrip_blocks && !is_variable) {
      // Most texts end in something other than white space: looking back over the ASCII
      // white space at the end settles those without searching the whole text for its last
      // line break.
      std::size_t back = text.size();
      while (back > 0 && text[back - 1] != '\n' &&
             (CHAR_CLASSES[static_cast<unsigned char>(text[back - 1])] & ASCII_SPACE)) {
        --back;
      }
      // Stopping on an ASCII byte other than a line break means the line holds text before the
      // tag, so nothing is stripped. A non-ASCII byte may be Unicode white space, so it goes on to
      // the full check.
      if (back > 0 && text[back - 1] != '\n' && static_cast<unsigned char>(text[back - 1]) < 0x80) return text;
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      // A text with no line break of its own is stripped only if it starts a line: at the start of
      // the source, or right after a \n that a previous tag consumed, such as one taken by
      // trim_blocks.
      bool line_starting = text_start == 0 || src[text_start - 1] == '\n';
      if (l_pos > 0 || line_starting) {
        std::string_view tail = text.substr(l_pos);
        // Only a non-empty tail made entirely of white space is cut: "ab\n  " before a tag becomes
        // "ab\n".
        if (!tail.empty() && space_run(tail, 0) == tail.size()) return text.substr(0, l_pos);
      }
    }
    return text;
  }

  Result<void, Error> run() {
    while (pos < src.size()) {
      // Find the next tag opener.
      std::size_t open = pos;
      char kind = 0;
      while (true) {
        open = src.find('{', open);
        // A '{' in the last byte cannot open a tag, so the rest of the source is data.
        if (open == std::string_view::npos || open + 1 >= src.size()) {
          open = std::string_view::npos;
          break;
        }
        char c = src[open + 1];
        if (c == '{' || c == '%' || c == '#') {
          kind = c;
          break;
        }
        // A lone '{' is data, and the search resumes at the next byte.
        ++open;
      }
      if (open == std::string_view::npos) {
        push(Tok::Data, pos, src.substr(pos));
        pos = src.size();
        break;
      }
      char sign = 0;
      if (open + 2 < src.size() && (src[open + 2] == '-' || src[open + 2] == '+')) {
        sign = src[open + 2];
      }
      // The text before the opener gets the opener's whitespace control. is_variable is true only
      // for {{, so comments are lstripped like block tags.
      std::string_view text = strip_before(src.substr(pos, open - pos), sign, kind == '{', pos);
      if (!text.empty()) push(Tok::Data, pos, text);
      std::size_t after = open + 2 + (sign ? 1 : 0);
      if (kind == '%') {
        // Raw blocks are matched before the tag is split into tokens, so their body is never
        // lexed.
        std::size_t raw_end = match_raw_begin(open);
        if (raw_end != std::string_view::npos) {
          auto r = lex_raw(raw_end, open);
          if (!r) return r;
          continue;
        }
      }
      if (kind == '#') {
        auto r = lex_comment(after, open);
        if (!r) return r;
        continue;
      }
      // The opener token includes its sign, as in "{%-".
      push(kind == '{' ? Tok::VarBegin : Tok::BlockBegin, open, src.substr(open, after - open));
      pos = after;
      auto r = lex_tag(kind == '{');
      if (!r) return r;
    }
    // A successful run always ends with one End token, carrying the last line.
    Token end;
    end.type = Tok::End;
    end.line = line_at(src.size());
    tokens.push_back(std::move(end));
    return ok();
  }

  // The end of a block-like tag ("%}" or "#}") at p: "+X}", "-X}" plus white space, or "X}"
  // plus one line break under trim_blocks. Returns the end or npos.
  std::size_t match_block_end(std::size_t p, char mark) {
    // Examples at p: "+%}" ends right after itself with nothing trimmed; "-%}  \nx" ends at x;
    // "%}\n" ends after the \n only under trim_blocks.
    auto is_close = [&](std::size_t q) {
      return q + 1 < src.size() && src[q] == mark && src[q + 1] == '}';
    };
    if (p < src.size() && src[p] == '+' && is_close(p + 1)) return p + 3;
    if (p < src.size() && src[p] == '-' && is_close(p + 1)) return p + 3 + space_run(src, p + 3);
    if (is_close(p)) {
      std::size_t q = p + 2;
      if (settings.trim_blocks && q < src.size() && src[q] == '\n') ++q;
      return q;
    }
    return std::string_view::npos;
  }

  Result<void, Error> lex_comment(std::size_t body, std::size_t open) {
    std::size_t p = body;
    while (true) {
      std::size_t close = src.find("#}", p);
      if (close == std::string_view::npos) {
        // Jinja2 only reports this when something follows the opener.
        if (body >= src.size()) {
          pos = src.size();
          return ok();
        }
        return fail("Missing end of comment tag", open);
      }
      std::size_t start = close;
      // A sign right before "#}" belongs to the closer only when it lies after the body start, so
      // in "{#-#}" the opener's '-' is not read a second time as the closer's.
      if (close > body && (src[close - 1] == '-' || src[close - 1] == '+')) start = close - 1;
      std::size_t end = match_block_end(start, '#');
      if (end != std::string_view::npos) {
        line_at(end);
        pos = end;
        return ok();
      }
      p = close + 1;
    }
  }

  Result<void, Error> lex_raw(std::size_t body, std::size_t open) {
    std::size_t p = body;
    while (true) {
      std::size_t tag = src.find("{%", p);
      if (tag == std::string_view::npos) {
        if (body >= src.size()) {
          pos = src.size();
          return ok();
        }
        return fail("Missing end of raw directive", open);
      }
      std::size_t q = tag + 2;
      char sign = 0;
      if (q < src.size() && (src[q] == '-' || src[q] == '+')) sign = src[q++];
      q += space_run(src, q);
      // The end tag may carry a sign and white space around "endraw". A near miss such as "{%
      // endraws %}" fails match_block_end, and the search goes on from the next byte.
      if (starts_at(src, q, "endraw")) {
        q += 6;
        q += space_run(src, q);
        std::size_t end = match_block_end(q, '%');
        if (end != std::string_view::npos) {
          // The raw text takes the end tag's whitespace control, just as the text before any block
          // tag does.
          std::string_view text = strip_before(src.substr(body, tag - body), sign, false, body);
          if (!text.empty()) push(Tok::Data, body, text);
          line_at(end);
          pos = end;
          return ok();
        }
      }
      p = tag + 1;
    }
  }

  Result<void, Error> lex_tag(bool is_variable) {
    // The bracket stack starts empty for each tag. A tag closer counts only while no bracket is
    // open, so in "{{ {'a': 1}}}" the first '}' closes the dict and the next two end the tag.
    balance.clear();
    while (true) {
      if (pos >= src.size()) return ok();  // the parser reports the missing end
      if (balance.empty()) {
        if (is_variable) {
          // "-}}" also consumes the white space after it, line breaks included.
          if (starts_at(src, pos, "-}}")) {
            push(Tok::VarEnd, pos, src.substr(pos, 3));
            pos += 3;
            pos += space_run(src, pos);
            return ok();
          }
          if (starts_at(src, pos, "}}")) {
            push(Tok::VarEnd, pos, src.substr(pos, 2));
            pos += 2;
            return ok();
          }
        } else {
          std::size_t end = match_block_end(pos, '%');
          if (end != std::string_view::npos) {
            push(Tok::BlockEnd, pos, src.substr(pos, end - pos));
            pos = end;
            return ok();
          }
        }
      }
      char c = src[pos];
      const auto b = static_cast<unsigned char>(c);
      // A non-ASCII byte may start Unicode white space. If it does not, it falls through to the
      // checks below and ends as an unexpected char.
      if ((CHAR_CLASSES[b] & ASCII_SPACE) || b >= 0x80) {
        std::size_t ws = space_run(src, pos);
        if (ws) {
          pos += ws;
          continue;
        }
      }
      if (is_digit(c)) {
        auto r = lex_number();
        if (!r) return r;
        continue;
      }
      if (is_name_char(c)) {
        const std::size_t start = pos;
        std::size_t end = pos + 1;
        while (end < src.size() && is_name_char(src[end])) ++end;
        pos = end;
        push(Tok::Name, start, src.substr(start, end - start));
        line_pos = end;  // a name holds no line break: the next count starts after it
        continue;
      }
      if (c == '\'' || c == '"') {
        auto r = lex_string(c);
        if (!r) return r;
        continue;
      }
      std::size_t len = 0;
      if (pos + 1 < src.size()) {
        char n = src[pos + 1];
        // The two-byte operators are ==, !=, >=, <=, // and **. '!' alone is not an operator
        // character, so a bare '!' is an error.
        if ((n == '=' && (c == '=' || c == '!' || c == '>' || c == '<')) ||
            (n == c && (c == '/' || c == '*'))) {
          len = 2;
        }
      }
      if (!len && is_operator_char(c)) len = 1;
      if (!len) {
        std::size_t q = pos;
        char32_t cp = decode_char(src, q);
        std::string shown;
        // The message shows the character's repr; an invalid UTF-8 byte is shown on its own.
        Value ch = cp == INVALID_BYTE ? Value::borrowed_str(src.substr(pos, 1))
                                      : Value::borrowed_str(src.substr(pos, q - pos));
        (void)append_repr(shown, ch);
        return fail("unexpected char " + shown + " at " + std::to_string(pos), pos);
      }
      if (c == '{' || c == '(' || c == '[') {
        // Each opening bracket pushes the closer it needs, and a closer must match the top of the
        // stack, so "(]" fails with expected ')'.
        balance.push_back(c == '{' ? '}' : (c == '(' ? ')' : ']'));
      } else if (c == '}' || c == ')' || c == ']') {
        if (balance.empty()) return fail(std::string("unexpected '") + c + "'", pos);
        char expected = balance.back();
        balance.pop_back();
        if (expected != c) {
          return fail(std::string("unexpected '") + c + "', expected '" + expected + "'", pos);
        }
      }
      push(Tok::Op, pos, src.substr(pos, len));
      pos += len;
      // An operator holds no line break, so line counting can start after it.
      line_pos = pos;
    }
  }

  // Digits with single underscores between them ("(\d+_)*\d+"); returns the end or npos.
  std::size_t digit_run(std::size_t p) {
    // "1_000" runs to its end. In "1__0" and "1_" the run stops before the first '_', since an
    // underscore must sit between two digits.
    if (p >= src.size() || !is_digit(src[p])) return std::string_view::npos;
    while (true) {
      while (p < src.size() && is_digit(src[p])) ++p;
      if (p + 1 < src.size() && src[p] == '_' && is_digit(src[p + 1])) {
        ++p;
        continue;
      }
      return p;
    }
  }

  Result<void, Error> lex_number() {
    std::size_t start = pos;
    auto npos = std::string_view::npos;
    // Floats first, as Jinja2 tries them first; not right after a dot ("a.1.2").
    if (start == 0 || src[start - 1] != '.') {
      // A float needs a fraction or an exponent: "1.5" and "1e5" qualify, and "1.5e" lexes as 1.5
      // followed by the name e. "1." does not qualify and lexes as the integer 1 and a dot.
      std::size_t p = digit_run(start);
      std::size_t end = npos;
      std::size_t frac_end = npos;
      if (p < src.size() && src[p] == '.') frac_end = digit_run(p + 1);
      std::size_t e_at = frac_end != npos ? frac_end : p;
      if (e_at < src.size() && (src[e_at] == 'e' || src[e_at] == 'E')) {
        std::size_t q = e_at + 1;
        if (q < src.size() && (src[q] == '+' || src[q] == '-')) ++q;
        std::size_t exp_end = digit_run(q);
        if (exp_end != npos) end = exp_end;
      }
      if (end == npos && frac_end != npos) end = frac_end;
      if (end != npos) {
        std::string digits;
        // Underscores are dropped before from_chars parses the text.
        for (char ch : src.substr(start, end - start)) {
          if (ch != '_') digits += ch;
        }
        double v = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Examples: "1e400" has magnitude 1 and exponent 400, a sum of 401, so it becomes
        // infinity. "0.001e-400" has magnitude -2 (two zeros after the dot) and exponent -400, so
        // it becomes zero.
        if (res.ec == std::errc::result_out_of_range) {
          // from_chars leaves the value alone; Python rounds to infinity or zero, depending on
          // the decimal magnitude: position of the first significant digit plus the exponent.
          std::size_t e = digits.find_first_of("eE");
          std::string_view mantissa = std::string_view(digits).substr(0, e);
          long exponent = 0;
          if (e != std::string::npos) {
            std::string_view exp_text = std::string_view(digits).substr(e + 1);
            bool negative = !exp_text.empty() && exp_text[0] == '-';
            if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
            // The exponent saturates at 100000, which keeps the arithmetic in range for any number
            // of digits.
            for (char ch : exp_text) exponent = std::min(exponent * 10 + (ch - '0'), 100000L);
            if (negative) exponent = -exponent;
          }
          std::size_t dot = mantissa.find('.');
          std::string_view int_part = mantissa.substr(0, dot);
          std::size_t first = int_part.find_first_not_of('0');
          long magnitude = 0;
          if (first != std::string_view::npos) {
            magnitude = static_cast<long>(int_part.size() - first);
          } else if (dot != std::string_view::npos) {
            std::string_view frac = mantissa.substr(dot + 1);
            std::size_t nz = frac.find_first_not_of('0');
            // A mantissa of only zeros gets -100000, so it always rounds to zero.
            magnitude = nz == std::string_view::npos ? -100000L : -static_cast<long>(nz);
          }
          v = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
        }
        Token t;
        t.type = Tok::Float;
        t.line = line_at(start);
        t.text = src.substr(start, end - start);
        t.float_value = v;
        tokens.push_back(std::move(t));
        pos = end;
        return ok();
      }
    }
    // Integers: 0b / 0o / 0x prefixes, decimals without leading zeros, or zeros.
    int base = 10;
    std::size_t p = start;
    // ch | 0x20 lowercases letters and leaves digits unchanged, because their codes already have
    // that bit set.
    auto lower = [](char ch) { return static_cast<char>(ch | 0x20); };
    // A digit that is not valid in the current base gives -1, so "0b2" has no binary digit.
    auto digit_of = [&](char ch) -> int {
      ch = lower(ch);
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : ((ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : 99);
      return d < base ? d : -1;
    };
    std::string_view body;
    if (src[p] == '0' && p + 1 < src.size() &&
        (lower(src[p + 1]) == 'b' || lower(src[p + 1]) == 'o' || lower(src[p + 1]) == 'x')) {
      base = lower(src[p + 1]) == 'b' ? 2 : (lower(src[p + 1]) == 'o' ? 8 : 16);
      std::size_t q = p + 2;
      std::size_t last = q;
      while (true) {
        std::size_t r = q;
        // A single '_' may come before each digit, even right after the prefix: "0x_ff" is 255.
        if (r < src.size() && src[r] == '_') ++r;
        if (r < src.size() && digit_of(src[r]) >= 0) {
          q = r + 1;
          last = q;
        } else {
          break;
        }
      }
      if (last > p + 2) {
        body = src.substr(p + 2, last - p - 2);
        pos = last;
      } else {
        // A prefix with no digit after it, such as "0x" or "0b2", falls back to decimal, so only
        // the "0" is lexed here.
        base = 10;
      }
    }
    if (body.empty()) {
      std::size_t q = p + 1;
      char first = src[p];
      while (true) {
        std::size_t r = q;
        if (r < src.size() && src[r] == '_') ++r;
        // After a leading 0, only more zeros join: "00" is one literal, and "007" lexes as 00
        // followed by 7.
        if (r < src.size() && is_digit(src[r]) && (first != '0' || src[r] == '0')) {
          q = r + 1;
        } else {
          break;
        }
      }
      body = src.substr(p, q - p);
      pos = q;
    }
    uint64_t v = 0;
    for (char ch : body) {
      if (ch == '_') continue;
      int d = digit_of(ch);
      // Each step multiplies by the base and adds the digit, with overflow checks:
      // 18446744073709551615 (2^64-1) is accepted, and one more is an error.
      if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
          __builtin_add_overflow(v, static_cast<uint64_t>(d), &v)) {
        return fail("integer literal beyond 64 bits is not supported", start);
      }
    }
    Token t;
    t.type = Tok::Integer;
    t.line = line_at(start);
    t.text = src.substr(start, pos - start);
    t.int_value = v;
    tokens.push_back(std::move(t));
    return ok();
  }

  Result<void, Error> lex_string(char quote) {
    std::size_t start = pos;
    std::size_t p = pos + 1;
    while (p < src.size() && src[p] != quote) {
      // A backslash skips the byte after it, so an escaped quote does not end the literal. A
      // backslash in the last byte steps past the end, which leaves the literal unterminated.
      p += src[p] == '\\' ? 2 : 1;
    }
    if (p >= src.size()) {
      return fail(std::string("unexpected char ") + (quote == '\'' ? "\"'\"" : "'\"'") + " at " +
                      std::to_string(start),
                  start);
    }
    std::string_view body = src.substr(start + 1, p - start - 1);
    Token t;
    t.type = Tok::String;
    t.line = line_at(start);
    // A body with no backslash is taken straight from the source; otherwise the decoded text is
    // stored in `decoded` and the token's text is set from there.
    if (body.find('\\') == std::string_view::npos) {
      t.text = body;
    } else {
      auto text = decode_string(body);
      if (!text) return fail(std::move(text).error(), start);
      decoded.push_back(std::move(text).value());
      t.text = decoded.back();
    }
    tokens.push_back(t);
    pos = p + 1;
    return ok();
  }
};

}  // namespace

// Returns the tokens together with the decoded strings they were set from, both moved into the
// TokenList.
Result<TokenList, Error> tokenize(std::string_view source, const LexSettings& settings,
                                  const std::string& template_name) {
  Lexer lexer{source, settings, template_name, {}, {}, {}};
  // About one token per eight bytes of a prompt template; a tag-heavier one grows the list.
  lexer.tokens.reserve(source.size() / 8 + 16);
  auto r = lexer.run();
  if (!r) return make_err(std::move(r).error());
  return TokenList{std::move(lexer.tokens), std::move(lexer.decoded)};
}

}  // namespace tarvik::jinja
