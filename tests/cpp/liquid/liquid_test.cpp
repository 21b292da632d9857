// Liquid engine tests: a table of templates with their contexts and expected results, then
// nesting limits, render limits, integers and floats only C++ can hand over, and error text.
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarvik/json/value.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/text/budget.h"
#include "tarvik/text/utf8.h"

namespace tarvik::liquid {
namespace {

using Json = tarvik::json::Value;

// Parses and renders; the result is the output, or "ERROR line N: text".
std::string run(std::string_view source, const Json& context = Json::object(),
                const RenderLimits& limits = {}) {
  auto tmpl = parse(source);
  if (!tmpl) return "ERROR line " + std::to_string(tmpl.error().line) + ": " + tmpl.error().message;
  auto out = render(*tmpl, context, limits);
  if (!out) return "ERROR line " + std::to_string(out.error().line) + ": " + out.error().message;
  return *out;
}

TEST(LiquidTable, EveryCaseRendersAsRecorded) {
  std::ifstream file(LIQUID_CASES_PATH);
  ASSERT_TRUE(file) << LIQUID_CASES_PATH;
  const Json cases = Json::parse(file);
  ASSERT_GT(cases.size(), 50u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string source = c.at("template").get<std::string>();
    const Json context = c.value("context", Json::object());
    auto tmpl = parse(source);
    std::optional<Error> error;
    std::string output;
    if (!tmpl) {
      error = tmpl.error();
    } else {
      auto rendered = render(*tmpl, context);
      if (rendered) {
        output = *rendered;
      } else {
        error = rendered.error();
      }
    }
    if (c.contains("error")) {
      ASSERT_TRUE(error.has_value()) << "rendered: " << output;
      EXPECT_EQ(error->line, c["error"].at("line").get<std::size_t>()) << error->message;
      EXPECT_NE(error->message.find(c["error"].at("contains").get<std::string>()), std::string::npos)
          << error->message;
    } else {
      ASSERT_FALSE(error.has_value()) << error->text();
      EXPECT_EQ(output, c.at("output").get<std::string>());
    }
  }
}

TEST(LiquidErrors, TextNamesKindAndLine) {
  auto syntax = parse("\n{% bogus %}");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, Error::Kind::Syntax);
  EXPECT_EQ(syntax.error().text(), "Liquid syntax error (line 2): unknown tag 'bogus'");

  auto tmpl = parse("{% if x == 1 %}{% endif %}");
  ASSERT_TRUE(tmpl);
  auto failed = render(*tmpl, Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::Render);
  EXPECT_EQ(failed.error().text(), "Liquid error (line 1): unknown variable 'x'");

  auto not_object = render(*tmpl, Json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text(), "Liquid error: the context must be a JSON object, got array");
  // A null context is an empty one.
  EXPECT_EQ(run("[{{ x }}]", Json()), "[]");
}

TEST(LiquidErrors, MessagesAreValidUtf8WhateverTheTemplateHolds) {
  for (std::string source : {"{% \xff\xfe %}", "{% 'a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9' %}",
                             "{{ x \xC3 }}", "{% if x == 1 %}{% endif %}"}) {
    SCOPED_TRACE(source);
    auto tmpl = parse(source);
    const std::string message =
        tmpl ? render(*tmpl, Json{{"x\xff", 1}}).error().message : tmpl.error().message;
    EXPECT_TRUE(text::is_valid_utf8(message)) << message;
  }
  EXPECT_EQ(run("{{ x \xC3\xA9 }}"), "ERROR line 1: unexpected character '\xC3\xA9'");
  EXPECT_EQ(run("{{ x \x01 }}"), "ERROR line 1: unexpected character byte \\x01");
}

TEST(LiquidLimits, NestingDeeperThanTheLimitIsASyntaxError) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "x";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_EQ(run(nested(MAX_NESTING, "{% if true %}", "{% endif %}")), "x");
  EXPECT_EQ(run(nested(MAX_NESTING + 1, "{% if true %}", "{% endif %}")),
            "ERROR line 1: tags nested deeper than 100 levels");
  EXPECT_EQ(run(nested(MAX_NESTING + 1, "{% for i in l %}", "{% endfor %}")),
            "ERROR line 1: tags nested deeper than 100 levels");
  // Far beyond the limit (no stack overflow on the way there).
  EXPECT_EQ(run(nested(100000, "{% capture c %}", "{% endcapture %}")),
            "ERROR line 1: tags nested deeper than 100 levels");
  EXPECT_EQ(run("{{ " + nested(MAX_NESTING, "a[", "]") + " }}"), "");
  EXPECT_EQ(run("{{ " + nested(100000, "a[", "]") + " }}"),
            "ERROR line 1: expression nested deeper than 100 levels");
}

// Every construct that nests or chains, built 100,000 deep: nesting is a clean syntax error,
// chains (which the engine keeps flat) render. Nothing may overflow the stack, while parsing,
// rendering or freeing the tree.
TEST(LiquidLimits, EveryConstructBuiltVeryDeepFailsCleanlyOrRenders) {
  constexpr std::size_t DEEP = 100'000;
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto nested = [&](std::string_view open, std::string_view middle, std::string_view close) {
    return repeat(open, DEEP) + std::string(middle) + repeat(close, DEEP);
  };
  const std::string tags_too_deep = "ERROR line 1: tags nested deeper than 100 levels";
  const std::string expression_too_deep = "ERROR line 1: expression nested deeper than 100 levels";
  struct Case {
    const char* shows;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"nested if", nested("{% if true %}", "x", "{% endif %}"), tags_too_deep},
      {"nested unless", nested("{% unless false %}", "x", "{% endunless %}"), tags_too_deep},
      {"nested for", nested("{% for i in l %}", "x", "{% endfor %}"), tags_too_deep},
      {"nested capture", nested("{% capture c %}", "x", "{% endcapture %}"), tags_too_deep},
      {"nested if without end tags", repeat("{% if true %}", DEEP), tags_too_deep},
      {"if and else nested in turn", nested("{% if false %}{% else %}", "x", "{% endif %}"), tags_too_deep},
      {"nested brackets", "{{ " + nested("a[", "0", "]") + " }}", expression_too_deep},
      {"nested brackets as the root", "{{ " + nested("[", "'a'", "]") + " }}", expression_too_deep},
      {"nested brackets in a condition", "{% if " + nested("a[", "0", "]") + " %}{% endif %}",
       expression_too_deep},
      {"nested brackets as a filter argument", "{{ 1 | default: " + nested("a[", "0", "]") + " }}",
       expression_too_deep},
      {"nested output delimiters", nested("{{", "x", "}}"), "ERROR line 1: unexpected character '{'"},
      {"nested comments", nested("{% comment %}", "x", "{% endcomment %}") + "y", "y"},
      {"elsif chain", "{% if false %}" + repeat("{% elsif false %}", DEEP) + "{% else %}x{% endif %}", "x"},
      {"and chain", "{% if true" + repeat(" and true", DEEP) + " %}x{% endif %}", "x"},
      {"or chain", "{% if false" + repeat(" or false", DEEP) + " or true %}x{% endif %}", "x"},
      {"filter chain", "{{ 'a'" + repeat(" | upcase", DEEP) + " }}", "A"},
      {"filter chain in an assign", "{% assign s = 'a'" + repeat(" | default: 'b'", DEEP) + " %}{{ s }}", "a"},
      {"property chain", "{{ o" + repeat(".k", DEEP) + " }}", ""},
      {"index chain", "{{ l" + repeat("[0]", DEEP) + " }}", ""},
      {"filters arguments", "{{ 'a' | replace: 'a'" + repeat(", 'b'", DEEP) + " }}",
       "ERROR line 1: filter 'replace' takes 1 or 2 arguments, got 100001"},
  };
  const Json context{{"l", {1, 2}}, {"o", {{"k", {{"k", "v"}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(run(c.source, context), c.expected);
  }
}

TEST(LiquidLimits, DeepValuesFailInsteadOfRecursingWithoutEnd) {
  Json deep = 1;
  for (int i = 0; i < 1000; ++i) deep = Json::array({std::move(deep)});
  Json context{{"d", deep}, {"e", deep}, {"o", Json{{"k", deep}}}};
  EXPECT_EQ(run("{{ d }}", context), "ERROR line 1: value nested deeper than 256 levels");
  EXPECT_EQ(run("{{ o }}", context), "ERROR line 1: value nested deeper than 256 levels");
  EXPECT_EQ(run("{% if d == e %}{% endif %}", context),
            "ERROR line 1: value nested deeper than 256 levels");
  EXPECT_EQ(run("{{ d[0][0][0] | default: 'x' | size }}", context).substr(0, 5), "ERROR");
}

TEST(LiquidLimits, WorkAndTextAreBounded) {
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(i);
  const Json context{{"l", list}};
  // 100^4 loop rounds with no output: stopped by the work budget, not by the clock.
  const std::string loops =
      "{% for a in l %}{% for b in l %}{% for c in l %}{% for d in l %}{% endfor %}{% endfor %}"
      "{% endfor %}{% endfor %}";
  RenderLimits small;
  small.max_steps = 1'000'000;
  EXPECT_EQ(run(loops, context, small), "ERROR line 1: template rendering exceeds its step limit");

  // A capture that doubles itself in a loop grows past the text limit.
  RenderLimits text;
  text.max_text_bytes = 1 << 20;
  const std::string doubling =
      "{% assign s = 'x' %}{% for a in l %}{% capture s %}{{ s }}{{ s }}{% endcapture %}{% endfor %}";
  EXPECT_EQ(run(doubling, context, text), "ERROR line 1: template rendering builds a text beyond its size limit");
  // Doubling through an empty-pattern replace is caught the same way.
  const std::string replacing =
      "{% assign s = 'xy' %}{% for a in l %}{% assign s = s | replace: '', s %}{% endfor %}";
  EXPECT_EQ(run(replacing, context, text), "ERROR line 1: template rendering builds a text beyond its size limit");
  // Upper-casing may triple the text (U+0390 becomes three characters), and is caught too.
  std::string dialytika;
  for (int i = 0; i < 400'000; ++i) dialytika += "\xCE\x90";
  const Json greek{{"s", dialytika}};
  EXPECT_EQ(run("{% assign u = s | upcase %}", greek, text), "ERROR line 1: template rendering builds a text beyond its size limit");
  // The output has its own limit: a long capture that is never printed stays within it, a
  // loop that prints does not.
  RenderLimits output;
  output.max_output_bytes = 1000;
  const std::string long_capture = "{% capture c %}{% for a in l %}{{ l }}{% endfor %}{% endcapture %}.";
  EXPECT_EQ(run(long_capture, context, output), ".");
  EXPECT_EQ(run("{% for a in l %}{{ l }}{% endfor %}", context, output),
            "ERROR line 1: template output exceeds its size limit");
  // Well inside the limits, the same templates render.
  EXPECT_EQ(run("{% for a in l %}{% for b in l %}{% endfor %}{% endfor %}.", context, small), ".");
}

// Templates that ask for far more than a rendering may spend, each ending with the budget's
// error under small limits. A step on a long text costs in proportion to its bytes, and what is
// held counts the output and every text built.
TEST(LiquidLimits, RunawayTemplatesEndWithTheBudgetError) {
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(i);
  std::string greek;
  for (int i = 0; i < 5000; ++i) greek += "\xCE\x90";
  Json object = Json::object();
  for (int i = 0; i < 100; ++i) object["key" + std::to_string(i)] = "value";
  const Json context{{"l", list},           {"a1k", std::string(1000, 'a')}, {"greek", greek},
                     {"x4k", std::string(4000, 'x')}, {"x50k", std::string(50000, 'x')}, {"o", object}};
  RenderLimits small;
  small.max_steps = 500'000;
  small.max_output_bytes = small.max_text_bytes = small.max_alloc_bytes = 1 << 20;
  const std::string steps = "ERROR line 1: template rendering exceeds its step limit";
  const std::string memory = "ERROR line 1: template rendering exceeds its memory limit";
  struct Case {
    const char* what;
    const char* source;
    std::string expected;
  };
  const Case cases[] = {
      {"loop rounds", "{% for a in l %}{% for b in l %}{% for c in l %}{% endfor %}{% endfor %}{% endfor %}", steps},
      {"every match a replace copies around",
       "{% for a in l %}{% for b in l %}{% assign x = a1k | replace: 'a', 'b' %}{% endfor %}{% endfor %}", steps},
      {"every byte upcase maps", "{% for a in l %}{% assign x = greek | upcase %}{% endfor %}", steps},
      {"every byte downcase maps", "{% for a in l %}{% assign x = greek | downcase %}{% endfor %}", steps},
      {"every byte of a printed object",
       "{% for a in l %}{% for b in l %}{% capture c %}{{ o }}{% endcapture %}{% endfor %}{% endfor %}", steps},
      {"a capture that doubles",
       "{% assign s = 'x' %}{% for a in l %}{% capture s %}{{ s }}{{ s }}{% endcapture %}{% endfor %}", memory},
      {"output and captures held together",
       "{% capture c %}{% for a in l %}{{ x4k }}{% endfor %}{% endcapture %}{{ c }}{{ c }}", memory},
      // A text rebuilt in a loop is held once: the variable gives the old one back.
      {"a capture rebuilt in a loop",
       "{% for a in l %}{% capture c %}{{ x50k }}{% endcapture %}{% endfor %}{{ c.size }}", "50000"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.source, context, small), c.expected) << c.what;
}

// The steps a rendering is charged: the smallest step limit it renders within. A cost
// charged at a fraction of what it should be (bytes at 1/64 of their rate) shows here
// exactly, where a runaway template would only take longer to stop.
std::uint64_t steps_charged(std::string_view source, const Json& context) {
  auto tmpl = parse(source);
  if (!tmpl) return 0;
  RenderLimits limits;
  std::uint64_t low = 0;
  std::uint64_t high = limits.max_steps;
  while (low < high) {
    limits.max_steps = low + (high - low) / 2;
    if (render(*tmpl, context, limits)) {
      high = limits.max_steps;
    } else {
      low = limits.max_steps + 1;
    }
  }
  return low;
}

TEST(LiquidLimits, StepsChargedForKnownTemplates) {
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";
  Json object = Json::object();
  for (int i = 0; i < 20; ++i) object["key" + std::to_string(i)] = i;
  const Json context{{"big", std::string(64'000, 'x')}, {"accented", accented}, {"o", object},
                     {"l", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  // Every template starts with a node (1), a variable (1) and its lookup in the context.
  constexpr std::uint64_t lookup = text::Budget::LOOKUP;
  constexpr std::uint64_t start = 2 + lookup;
  struct Case {
    const char* what;
    const char* source;
    std::uint64_t steps;
  };
  const Case cases[] = {
      {"a text printed: a step per 64 bytes", "{{ big }}", start + 1000},
      {"a text captured, then printed: copied twice", "{% capture c %}{{ big }}{% endcapture %}{{ c }}",
       1 + start + 1000 + 1 + 1 + 1000},
      {"ASCII case mapping, charged as a copy, then printed", "{{ big | upcase }}", start + 1 + 1000 + 1000},
      {"other case mapping at two steps a byte", "{{ accented | downcase }}", start + 1 + 4000 + 31},
      {"a missing key looked up: a probe and a step per 16 bytes", "{{ o[big] }}",
       start + 1 + lookup + lookup + 4000},
      {"a search, for every byte it may read, 8 to a step", "{% if big contains 'zz' %}{% endif %}",
       1 + 1 + 1 + lookup + 8000},
      {"an array printed: two steps an element, a step and the digits of each number", "{{ l }}",
       start + 20 + 9 + 2},
      {"an object compared with itself: a step and a lookup per key (the context is searched once per name)",
       "{% if o == o %}{% endif %}", 1 + 1 + 1 + lookup + 1 + 20 * (1 + lookup)},
  };
  for (const Case& c : cases) EXPECT_EQ(steps_charged(c.source, context), c.steps) << c.what;
}

// Templates that build, drop and rebuild texts render as long as what they hold at once fits:
// a text that is replaced gives back all of its room, spare capacity included. (The
// reference engine renders each in well under a second.)
TEST(LiquidLimits, OrdinaryWorkHoldsOnlyWhatItKeeps) {
  auto messages = [](int count, std::size_t size) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(Json{{"role", "user"}, {"content", {{{"type", "text"}, {"data", std::string(size, 'x')}}}}});
    }
    return Json{{"messages", list}};
  };
  // 13,000 documents of about 2 KB, and what lower- and upper-casing all of them prints.
  Json documents = Json::array();
  std::string lower;
  std::string upper;
  for (int i = 0; i < 13'000; ++i) {
    documents.push_back("Document " + std::to_string(i) + std::string(2000, 'b'));
    lower += "document " + std::to_string(i) + std::string(2000, 'b');
    upper += "DOCUMENT " + std::to_string(i) + std::string(2000, 'B');
  }
  const Json docs{{"docs", documents}};
  const Json many_long = messages(600, 2048);
  const Json very_many_short = messages(5'000, 55);
  const std::string concatenate =
      "{% for m in messages %}{% capture s %}{{ s }}{{ m.content[0].data }}{% endcapture %}{% endfor %}{{ s.size }}";
  struct Case {
    const char* what;
    std::string source;
    const Json& context;
    const std::string& expected;
  };
  const std::string long_size = std::to_string(600 * 2048);
  const std::string short_size = std::to_string(5'000 * 55);
  const Case cases[] = {
      {"600 messages of 2 KB captured into one text", concatenate, many_long, long_size},
      {"5,000 messages of 55 bytes captured into one text", concatenate, very_many_short, short_size},
      {"every document lower-cased", "{% for d in docs %}{{ d | downcase }}{% endfor %}", docs, lower},
      {"every document upper-cased", "{% for d in docs %}{{ d | upcase }}{% endfor %}", docs, upper},
  };
  for (const Case& c : cases) EXPECT_TRUE(run(c.source, c.context) == c.expected) << c.what;
}

TEST(LiquidValues, LongPatternsAndLargeObjects) {
  // Needles longer than 64 bytes take the linear-time search; check it finds what it should.
  const std::string needle = std::string(70, 'a') + "b";
  const std::string hay = std::string(200, 'a') + "b" + std::string(75, 'a') + "ab" + needle;
  const Json context{{"h", hay}, {"n", needle}};
  EXPECT_EQ(run("{{ h | replace: n, '|' }}", context), std::string(130, 'a') + "|" + std::string(6, 'a') + "||");
  EXPECT_EQ(run("{% if h contains n %}yes{% endif %}", context), "yes");
  EXPECT_EQ(run("{% if n contains h %}yes{% else %}no{% endif %}", context), "no");

  Json object = Json::object();
  for (int i = 0; i < 300; ++i) object["k" + std::to_string(i)] = i;
  Json big_context{{"o", object}, {"key", "k250"}};
  EXPECT_EQ(run("{{ o.k0 }} {{ o.k299 }} {{ o[key] }} {{ o.size }} [{{ o.k300 }}]", big_context),
            "0 299 250 300 []");
}

// A root written as `[expression]` finds loop, assigned and captured variables, forloop, and
// context names the template never writes, with the same shadowing as a plain name.
TEST(LiquidValues, ComputedRootNamesResolveLikeWrittenOnes) {
  const Json context{{"x", "context"}, {"only_here", "ctx"}, {"l", {"a", "b"}}, {"name", "only_here"}};
  EXPECT_EQ(run("{{ ['x'] }} {% assign x = 'assigned' %}{{ ['x'] }} {% for x in l %}{{ ['x'] }}"
                "{{ ['forloop'].index0 }}{% endfor %} {{ [name] }} {% capture c %}cap{% endcapture %}{{ ['c'] }}",
                context),
            "context assigned a0b1 ctx cap");
}

// A replace that finds nothing leaves a text as it was and prints any other value as text.
TEST(LiquidValues, ReplaceWithoutAMatch) {
  const Json context{{"s", "abc"}, {"n", 1212}, {"l", {1, "b"}}, {"nothing", nullptr}};
  EXPECT_EQ(run("{{ s | replace: 'x', 'y' }}|{{ n | replace: 5, 3 }}|{{ l | replace: 'x', 'y' }}|"
                "{{ nothing | replace: 'x', 'y' }}|{{ s | replace: 'x', 'y' | upcase }}",
                context),
            "abc|1212|1b||ABC");
}

TEST(LiquidValues, NumbersOnlyCxxCanHandOver) {
  Json context{{"nan", std::numeric_limits<double>::quiet_NaN()},
               {"inf", -std::numeric_limits<double>::infinity()},
               {"u", std::numeric_limits<std::uint64_t>::max()},
               {"small_u", std::uint64_t{7}}};
  EXPECT_EQ(run("{{ nan }} {{ inf }} {{ u }} {{ small_u }}", context), "NaN -Infinity 18446744073709551615 7");
  EXPECT_EQ(run("{% if nan == nan or nan < 1 or nan > 1 %}x{% endif %}.", context), ".");
  EXPECT_EQ(run("{% if small_u == 7 and u > small_u and inf < u %}x{% endif %}", context), "x");
  // Inside a printed object (JSON text) floats keep the spelling Liquid prints them with.
  const Json object{{"o", {{"big", 1e16}, {"half", 0.5}, {"nan", std::numeric_limits<double>::quiet_NaN()},
                           {"u", std::numeric_limits<std::uint64_t>::max()}}}};
  EXPECT_EQ(run("{{ o }} {{ o.big }}", object), R"({"big":1.0e+16,"half":0.5,"nan":NaN,"u":18446744073709551615} 1.0e+16)");
}

TEST(LiquidTemplate, CopiesShareTheParsedFormAcrossThreads) {
  auto parsed = parse("{% for x in l %}{{ x | upcase }}{% endfor %}");
  ASSERT_TRUE(parsed);
  const Template copy = *parsed;
  const Json context{{"l", {"a", "b"}}};
  std::string from_thread;
  std::thread worker([&] { from_thread = render(copy, context).value(); });
  EXPECT_EQ(render(*parsed, context).value(), "AB");
  worker.join();
  EXPECT_EQ(from_thread, "AB");
}

}  // namespace
}  // namespace tarvik::liquid
