// Jinja engine tests: golden cases rendered by Python's Jinja2, plus the engine's own errors,
// limits and filter registration.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/jinja/environment.h"
#include "tarvik/json/value.h"
#include "prompt_env.h"

namespace tarvik::jinja {
namespace {

using prompt_env::make_env;

// Compiles and renders; "!compile: msg" or "!render: msg" on failure.
std::string run(const std::string& source, const Json& context = Json::object(),
                Limits limits = {}) {
  // Each call gets a new environment built by make_env with the given limits, so nothing is left
  // over from earlier calls. Failures come back as prefixed strings, so a test compares one text
  // whatever the outcome.
  Environment env = make_env(limits);
  auto added = env.add_template("t.jinja", source);
  // Compiling failed; "!compile: " marks errors found before rendering.
  if (!added) return "!compile: " + added.error().to_string();
  auto out = env.render("t.jinja", context);
  // Rendering failed; "!render: " marks errors found while running the template.
  if (!out) return "!render: " + out.error().to_string();
  return out.value();
}

TEST(JinjaGolden, MatchesPythonJinja2) {
  std::ifstream in(TARVIK_JINJA_GOLDEN);
  ASSERT_TRUE(in) << "cannot open " << TARVIK_JINJA_GOLDEN;
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json golden = Json::parse(buffer.str());
  // Requiring more than 100 cases catches an empty or cut-off golden file, which would otherwise
  // pass without checking anything.
  ASSERT_GT(golden["cases"].size(), 100u);
  for (const Json& c : golden["cases"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    Environment env = make_env();
    auto added = env.add_template("case.jinja", c["template"].get<std::string>());
    // "ours": "error" marks cases this engine must reject whatever Jinja2 did. "error" says
    // whether Jinja2 failed at compile or at render time.
    bool ours_error = c.value("ours", "") == "error";
    std::string expected_error = c.value("error", "");
    // A compile failure is accepted only where Jinja2 also failed to compile or where this engine
    // is expected to reject the case.
    if (!added) {
      EXPECT_TRUE(expected_error == "compile" || ours_error)
          << "unexpected compile error: " << added.error().to_string();
      continue;
    }
    auto out = env.render("case.jinja", c["context"]);
    if (ours_error) {
      EXPECT_FALSE(out.ok()) << "expected our engine to reject this case, got " << out.value();
      continue;
    }
    if (!expected_error.empty()) {
      // Jinja2 reports some errors (unknown tests, loop targets) while compiling; ours may find
      // them a step later, but it must fail.
      EXPECT_FALSE(out.ok()) << "expected an error (" << c["message"].get<std::string>()
                             << "), got " << out.value();
      // When Jinja2 failed while rendering, this engine's failure must also be of the Render kind,
      // not only some failure.
      if (expected_error == "render" && !out.ok()) {
        EXPECT_EQ(out.error().kind, ErrorKind::Render) << out.error().to_string();
      }
      continue;
    }
    // ASSERT stops this case before value() is read from a failed result.
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out.value(), c["output"].get<std::string>());
  }
}

TEST(JinjaErrors, CarryTemplateNameAndLine) {
  struct Case {
    const char* what;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"syntax error line", "a\nb\n{{ 1 + }}", "!compile: template 't.jinja', line 3: unexpected 'end of print statement'"},
      {"unclosed block", "{% for x in y %}\n", "!compile: template 't.jinja', line 1: Unexpected end of template. Jinja was looking for the following tags: 'endfor' or 'else'."},
      {"unknown filter", "\n{{ x|nope }}", "!compile: template 't.jinja', line 2: No filter named 'nope'."},
      {"undefined attribute", "x\n\n{{ a.b }}", "!render: template 't.jinja', line 3: 'a' is undefined"},
      {"missing key attribute", "{% set d = {} %}\n{{ d.k.z }}", "!render: template 't.jinja', line 2: 'dict object' has no attribute 'k'"},
      {"error inside macro", "{% macro m() %}\n\n{{ 1 // 0 }}{% endmacro %}{{ m() }}", "!render: template 't.jinja', line 3: integer division or modulo by zero"},
      {"unsupported global", "{{ range(3) }}", "!render: template 't.jinja', line 1: the global function 'range' is not supported"},
      {"unsupported method", "{{ 'a'.strip() }}", "!render: template 't.jinja', line 1: the attribute 'strip' of str values is not supported"},
      {"integer overflow", "{{ 18446744073709551615 + 1 }}", "!render: template 't.jinja', line 1: integer overflow: integers beyond 64 bits are not supported"},
      {"big literal", "{{ 18446744073709551616 }}", "!compile: template 't.jinja', line 1: integer literal beyond 64 bits is not supported"},
      {"tuple", "{{ 1, 2 }}", "!compile: template 't.jinja', line 1: tuples are not supported"},
      {"nested macro", "{% for x in [1] %}{% macro m() %}{% endmacro %}{% endfor %}", "!compile: template 't.jinja', line 1: macros can only be defined outside loops, macros and block assignments"},
      {"filter error", "{{ x|tojson }}", "!render: template 't.jinja', line 1: Object of type Undefined is not JSON serializable"},
      {"filter error on a namespace", "{{ namespace()|tojson }}", "!render: template 't.jinja', line 1: Object of type Namespace is not JSON serializable"},
      {"filter error on a loop", "{% for x in [1] %}{{ loop|tojson }}{% endfor %}", "!render: template 't.jinja', line 1: Object of type LoopContext is not JSON serializable"},
  };
  for (const Case& c : cases) {
    // run() compiles under the name 't.jinja', the name each expected error gives.
    EXPECT_EQ(run(c.source), c.expected) << c.what;
  }
}

TEST(JinjaErrors, ContextMustBeAnObject) {
  // The context must be a JSON object. An array fails at render time, and the message has no line
  // number.
  EXPECT_EQ(run("{{ 1 }}", Json::array()), "!render: template 't.jinja': the context must be a JSON object");
}

// Reserves piece.size() * n bytes up front, so building a 100,000-piece source does not reallocate
// repeatedly.
std::string times(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Every construct that nests, built 100,000 deep: each must end in a clean error (or, for the
// chains that the engine keeps flat, in the right output), never in a stack overflow.
TEST(JinjaLimits, DeepNestingIsAnErrorNotACrash) {
  // N is chosen so that any parser or renderer recursing once per level would be far past a usual
  // stack.
  constexpr int N = 100'000;
  const std::string expr_too_deep = "expression is nested too deeply";
  const std::string blocks_too_deep = "blocks are nested too deeply";
  struct Case {
    const char* what;
    std::string source;
    std::string expected;  // a part of the error text, or the whole output
    bool is_error = true;
  };
  // Concat and comparison chains are expected to render. 'a' followed by N times " ~ 'a'" gives N
  // + 1 letters. Each "< 2 > 1" adds two true comparisons (1 < 2, 2 > 1), so the whole chain is
  // True. The elif chain and nested macros fail with their own messages, not the depth one.
  const Case cases[] = {
      {"conditional chain", "{{ " + times("1 if false else ", N) + "2 }}", expr_too_deep},
      {"conditional in condition", "{{ " + times("1 if ", N) + "true" + times(" else 2", N) + " }}", expr_too_deep},
      {"parentheses", "{{ " + times("(", N) + "1" + times(")", N) + " }}", expr_too_deep},
      {"not chain", "{{ " + times("not ", N) + "1 }}", expr_too_deep},
      {"minus chain", "{{ " + times("- ", N) + "1 }}", expr_too_deep},
      {"plus chain", "{{ " + times("+", N) + "1 }}", expr_too_deep},
      {"nested lists", "{{ " + times("[", N) + times("]", N) + " }}", expr_too_deep},
      {"nested dicts", "{{ " + times("{1: ", N) + "1" + times("}", N) + " }}", expr_too_deep},
      {"dict keys", "{{ " + times("{", N) + "1" + times(": 1}", N) + " }}", expr_too_deep},
      {"filter chain", "{{ 'a'" + times("|lower", N) + " }}", expr_too_deep},
      {"filter arguments", "{{ " + times("1|default(", N) + "1" + times(")", N) + " }}", expr_too_deep},
      {"attribute chain", "{{ a" + times(".b", N) + " }}", expr_too_deep},
      {"subscript chain", "{{ a" + times("[0]", N) + " }}", expr_too_deep},
      {"nested subscripts", "{{ " + times("a[", N) + "0" + times("]", N) + " }}", expr_too_deep},
      {"call chain", "{{ f" + times("()", N) + " }}", expr_too_deep},
      {"nested call arguments", "{{ " + times("f(", N) + times(")", N) + " }}", expr_too_deep},
      {"test chain", "{{ " + times("(", N) + "1" + times(" is defined)", N) + " }}", expr_too_deep},
      {"tests with arguments", "{{ x" + times(" is none 1", N) + " }}", expr_too_deep},
      {"nested test arguments", "{{ x" + times(" is none [x", N) + times("]", N) + " }}", expr_too_deep},
      {"nested test calls", "{{ x" + times(" is none(x", N) + times(")", N) + " }}", expr_too_deep},
      {"sum chain", "{{ 1" + times(" + 1", N) + " }}", expr_too_deep},
      {"product chain", "{{ 1" + times(" * 1", N) + " }}", expr_too_deep},
      {"and chain", "{{ 1" + times(" and 1", N) + " }}", expr_too_deep},
      {"or chain", "{{ 0" + times(" or 0", N) + " }}", expr_too_deep},
      {"concat chain", "{{ 'a'" + times(" ~ 'a'", N) + " }}", std::string(N + 1, 'a'), false},
      {"comparison chain", "{{ 1" + times(" < 2 > 1", N / 2) + " }}", "True", false},
      {"nested ifs", times("{% if true %}", N) + times("{% endif %}", N), blocks_too_deep},
      {"elif chain", "{% if false %}" + times("{% elif false %}", N) + "{% endif %}", "too many elif branches"},
      {"nested fors", times("{% for x in [1] %}", N) + times("{% endfor %}", N), blocks_too_deep},
      {"nested set blocks", times("{% set x %}", N) + times("{% endset %}", N), blocks_too_deep},
      {"nested macros", times("{% macro m() %}", N) + times("{% endmacro %}", N), "macros can only be defined outside"},
      {"recursive macro", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "macro calls are nested too deeply"},
      {"macro call in default", "{% macro f(n=f()) %}{% endmacro %}{{ f() }}", "macro calls are nested too deeply"},
      {"value nested through a namespace",
       "{% set ns = namespace(v=[]) %}{% for i in 'x' * 400 %}{% set ns.v = [ns.v] %}{% endfor %}{{ ns.v }}",
       "value is nested too deeply"},
  };
  // Errors are matched by part of their text; output cases must match exactly.
  for (const Case& c : cases) {
    std::string got = run(c.source);
    if (c.is_error) {
      // rfind('!', 0) == 0 means the result starts with '!', that is, an error from run(). Only
      // the first 200 characters are printed, so a failure does not dump a 100,000-level source.
      EXPECT_EQ(got.rfind('!', 0), 0u) << c.what << ": " << got.substr(0, 200);
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

TEST(JinjaLimits, WorkIsBounded) {
  Limits small;
  small.max_steps = 100000;
  // 1 << 20 is 1,048,576 bytes and 1 << 16 is 65,536.
  small.max_alloc_bytes = 1 << 20;
  small.max_output_bytes = 1 << 16;
  // 'x' * 100,000,000,000 would need about 100 GB. The memory limit fails the repeat instead of
  // letting it allocate.
  EXPECT_EQ(run("{{ 'x' * 100000000000 }}", Json::object(), small),
            "!render: template 't.jinja', line 1: template rendering exceeds its memory limit");
  // 1,000 × 1,000 = 1,000,000 inner iterations, ten times the 100,000 steps allowed.
  EXPECT_EQ(run("{% set l = [1] * 1000 %}{% for a in l %}{% for b in l %}{% endfor %}{% endfor %}",
                Json::object(), small),
            "!render: template 't.jinja', line 1: template rendering exceeds its step limit");
  // The text doubles each round and would reach 2^64 bytes. It passes the 1 MiB memory limit after
  // about 20 rounds.
  EXPECT_EQ(run("{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
                Json::object(), small),
            "!render: template 't.jinja', line 1: template rendering exceeds its memory limit");
  // Comparing large values counts every element compared.
  EXPECT_EQ(run("{% set l = [[1, 2, 3]] * 5000 %}{% for i in 'x' * 50 %}{{ l == l }}{% endfor %}",
                Json::object(), small),
            "!render: template 't.jinja', line 1: template rendering exceeds its step limit");
  // 1,000 × 1,000 = 1,000,000 bytes of output against a limit of 65,536.
  EXPECT_EQ(run("{% for i in 'x' * 1000 %}{{ 'y' * 1000 }}{% endfor %}", Json::object(), small),
            "!render: template 't.jinja', line 1: template output exceeds its size limit");
  // A macro's text counts on its own inside the macro, and with the whole output where it is
  // printed: the error names the line where the limit is passed.
  EXPECT_EQ(run("{% macro m() %}\n{{ 'y' * 40000 }}\n{% endmacro %}{{ m() }}\n{{ m() }}", Json::object(), small),
            "!render: template 't.jinja', line 4: template output exceeds its size limit");
  EXPECT_EQ(run("{% macro m() %}\n{{ 'y' * 70000 }}\n{% endmacro %}\n{{ 'x' }}{{ m() }}", Json::object(), small),
            "!render: template 't.jinja', line 2: template output exceeds its size limit");
  EXPECT_EQ(run("{% macro i() %}{{ 'y' * 30000 }}{% endmacro %}{% macro o() %}\n{{ i() }}\n{{ i() }}\n{{ i() }}{% endmacro %}{{ o() }}",
                Json::object(), small),
            "!render: template 't.jinja', line 4: template output exceeds its size limit");
  // One text longer than the text limit fails however it is built, within the budget.
  Limits text = small;
  // The other limits stay as in small, so each text below is refused by the text limit before the
  // memory or step limits are reached.
  text.max_text_bytes = 1000;
  const std::string too_long = "!render: template 't.jinja', line 1: template rendering builds a text beyond its size limit";
  // Each source builds one text of at least 1,001 bytes, in a different way: a repeat, ~, +, a
  // block assignment, a macro result, and a filter result.
  for (const char* source : {"{{ 'y' * 1001 }}", "{{ ('y' * 600) ~ ('y' * 600) }}", "{{ ('y' * 600) + ('y' * 600) }}",
                             "{% set s %}{{ 'y' * 600 }}{{ 'y' * 600 }}{% endset %}",
                             "{% macro m() %}{{ 'y' * 600 }}{{ 'y' * 600 }}{% endmacro %}{{ m() }}",
                             "{{ ('y' * 600 ~ 'Y' * 600)|lower }}"}) {
    EXPECT_EQ(run(source, Json::object(), text), too_long) << source;
  }
  Limits defaults;
  // 256 << 20 is 268,435,456 bytes (256 MiB) for both the output and the text limit.
  EXPECT_EQ(defaults.max_output_bytes, std::size_t{256} << 20);
  EXPECT_EQ(defaults.max_text_bytes, std::size_t{256} << 20);
}

// Templates that ask for far more than a rendering may spend, each ending with the budget's
// error under small limits. The costs follow the bytes a step touches, and what is held counts
// the output and every text and list built.
TEST(JinjaLimits, RunawayTemplatesEndWithTheBudgetError) {
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(i);
  std::string greek;
  // Each "\xCE\x90" is one two-byte UTF-8 character: 5,000 of them make a 10,000-byte text for
  // upper to map.
  for (int i = 0; i < 5000; ++i) greek += "\xCE\x90";
  Json object = Json::object();
  for (int i = 0; i < 20; ++i) object[std::to_string(i)] = i;
  // t and u are equal 10,000-byte texts, so comparing them reads every byte. c holds 200,000
  // control bytes, each of which tojson writes as an escape.
  const Json context{{"l", list},
                     {"greek", greek},
                     {"t", std::string(10000, 'x')},
                     {"u", std::string(10000, 'x')},
                     {"o", object},
                     {"c", std::string(200000, '\x01')}};
  // Two lists that each round doubles by sharing their items: 2^30 leaves after 30 rounds.
  const std::string shared =
      "{% set ns = namespace(a=[1], b=[1]) %}{% for i in 'x' * 30 %}"
      "{% set ns.a = [ns.a, ns.a] %}{% set ns.b = [ns.b, ns.b] %}{% endfor %}";
  std::string defaults = "{% macro m(";
  // Builds a macro with 300 parameters, each defaulting to 0. The 100 × 100 loop makes 10,000
  // calls, each binding 300 defaults, so 3,000,000 bindings against 500,000 steps.
  for (int i = 0; i < 300; ++i) defaults += (i ? ", p" : "p") + std::to_string(i) + "=0";
  defaults += ") %}{% endmacro %}{% for a in l %}{% for b in l %}{{ m() }}{% endfor %}{% endfor %}";
  Limits small;
  small.max_steps = 500'000;
  // All three byte limits are 1 MiB, so only the step or memory limit is expected to end each
  // case.
  small.max_output_bytes = small.max_text_bytes = small.max_alloc_bytes = 1 << 20;
  const std::string steps = "line 1: template rendering exceeds its step limit";
  const std::string memory = "line 1: template rendering exceeds its memory limit";
  struct Case {
    const char* what;
    const char* source;
    const std::string& expected;
  };
  // Examples: f(30) would make 2^31 - 1 calls. t == u runs 10,000 times at about 157 steps each
  // (10,000 bytes / 64), roughly 1.56 million steps. 'x' * 600,000 held while printed twice is
  // 1,200,000 bytes, past 1,048,576, because output counts as held.
  const Case cases[] = {
      {"a macro calling itself twice",
       "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(30) }}", steps},
      {"a loop over a long text", "{% for c in 'x' * 200000 %}{% endfor %}", steps},
      {"every byte upper maps", "{% for a in l %}{% set x = greek | upper %}{% endfor %}", steps},
      {"every byte of long texts compared",
       "{% for a in l %}{% for b in l %}{% if t == u %}{% endif %}{% endfor %}{% endfor %}", steps},
      {"a block assignment that doubles",
       "{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set s %}{{ ns.s }}{{ ns.s }}{% endset %}"
       "{% set ns.s = s %}{% endfor %}",
       memory},
      {"a list that doubles",
       "{% set ns = namespace(l=[1]) %}{% for i in 'x' * 64 %}{% set ns.l = ns.l + ns.l %}{% endfor %}", memory},
      {"a text built and printed twice", "{% set s = 'x' * 600000 %}{{ s }}{{ s }}", memory},
      {"a long key looked up", "{% for a in l %}{% for b in l %}{% if o[t] %}{% endif %}{% endfor %}{% endfor %}",
       steps},
      {"escapes written by tojson", "{{ c | tojson }}", steps},
      {"parameters bound by macro calls", defaults.c_str(), steps},
  };
  for (const Case& c : cases) {
    const std::string got = run(c.source, context, small);
    // Every case must fail while rendering, never at compile time or by running to the end.
    EXPECT_EQ(got.rfind("!render: ", 0), 0u) << c.what << ": " << got.substr(0, 100);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got.substr(0, 100);
  }
  // Every walk over shared lists is charged for what it visits before it runs away.
  for (const char* use : {"{{ ns.a == ns.b }}", "{{ ns.a < ns.b }}", "{{ ns.a in [ns.b] }}", "{{ ns.a }}",
                          "{{ ns.a ~ '' }}", "{{ ns.a | lower }}", "{{ ns.a | tojson }}",
                          "{% set s %}{{ ns.a }}{% endset %}"}) {
    // shared leaves two lists of 2^30 leaves each, built by sharing. Each use would walk them in
    // full, so the step limit must stop it.
    const std::string got = run(shared + use, context, small);
    EXPECT_NE(got.find(steps), std::string::npos) << use << ": " << got.substr(0, 100);
  }
  // Lists wrapped in fresh namespaces each round. Either limit may end it, so only the common
  // start of the message is checked.
  const std::string through_namespaces = run(
      "{% set ns = namespace(x=[1]) %}{% for i in 'x' * 30 %}{% set n = namespace(x=ns.x) %}"
      "{% set ns.x = [n, n] %}{% endfor %}{{ ns.x }}",
      context, small);
  EXPECT_NE(through_namespaces.find("line 1: template rendering exceeds its"), std::string::npos)
      << through_namespaces.substr(0, 100);
}

// The steps charged for a few known templates, exactly: a step per statement and value
// compared, and a step per 64 bytes copied or compared (per 2 bytes printed character by
// character). Each renders with that many steps and fails with one fewer.
TEST(JinjaLimits, StepsChargedFollowTheBytesTouched) {
  // 64,000 bytes is exactly 1,000 chunks of 64. q has 6,400 quote characters, each of which needs
  // an escape in JSON.
  const Json context{{"t", std::string(64000, 'x')}, {"u", std::string(64000, 'x')}, {"q", std::string(6400, '"')}};
  struct Case {
    const char* source;
    std::uint64_t steps;
  };
  // For q | tojson, 6,400 quotes become 12,800 bytes of escapes, which is 200 chunks of 64 both
  // when the text is built and when it is written.
  const Case cases[] = {
      {"{{ t }}", 1 + 1000},                         // the statement, the bytes written
      {"{{ t == u }}", 1 + 1 + 1000 + 2},            // a value compared, its bytes, "True" printed
      {"{{ t | upper }}", 1 + 1000 + 1000 + 1000},   // the bytes read, mapped, written
      {"{{ t | tojson }}", 1 + 1000 + 1000},         // the JSON text built, then written
      {"{{ q | tojson }}", 1 + 6400 + 200 + 200},    // escapes printed, the text built and written
      {"{% set s %}{{ t }}{% endset %}", 1 + 1 + 1000},
  };
  // Passing with exactly c.steps and failing with c.steps - 1 pins the count itself, not just an
  // upper bound.
  for (const Case& c : cases) {
    Limits limits;
    limits.max_steps = c.steps;
    // The output must not start with "!render", that is, the rendering succeeded.
    EXPECT_EQ(run(c.source, context, limits).rfind("!render", 0), std::string::npos) << c.source;
    limits.max_steps = c.steps - 1;
    EXPECT_NE(run(c.source, context, limits).find("exceeds its step limit"), std::string::npos) << c.source;
  }
}

// A block assignment inside a macro printed straight into the output: the macro's own text
// counts from where the macro started, also after the block has written elsewhere.
TEST(JinjaLimits, BlockAssignmentKeepsTheMacroTextStart) {
  Limits limits;
  // The text limit is 100 bytes, while the whole output here is 140. The macro's own text is 50
  // bytes, so rendering succeeds only if its count starts where the macro began. Counting from the
  // start of the output would give 90 + 50 = 140.
  limits.max_text_bytes = 100;
  EXPECT_EQ(run("{{ 'x' * 90 }}{% macro m() %}{% set s %}a{% endset %}{{ 'y' * 50 }}{% endmacro %}{{ m() }}",
                Json::object(), limits),
            std::string(90, 'x') + std::string(50, 'y'));
}

// The memory limit bounds what is held at once: texts, lists and dicts built and dropped give
// their memory back. Each template builds far more than the limit in total, holds less than it
// at any time, and renders (as Python's Jinja2 does, in well under a second at full size).
TEST(JinjaLimits, DroppedValuesGiveTheirMemoryBack) {
  Limits limits;
  // All three limits are 1 MiB, while each case below builds many megabytes in total.
  limits.max_alloc_bytes = limits.max_output_bytes = limits.max_text_bytes = 1 << 20;
  Json docs = Json::array();
  // Each document plus '\n' adds 2,048 bytes, so the final text is 409,600 bytes. Every step
  // builds a new, longer text: 2,048 × (1 + 2 + … + 200) = 41,164,800 bytes built in all.
  for (int i = 0; i < 200; ++i) docs.push_back(Json{{"data", std::string(2047, 'd')}});
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(i);
  Json many = Json::array();
  for (int i = 0; i < 700; ++i) many.push_back(i);
  // Every 100 × 100 loop below builds 10,000 values of about 1 KiB each, about 10 MB in all.
  const std::string x(1024, 'x');
  const Json context{{"docs", docs}, {"l", hundred}, {"k", many}, {"x", x}};
  // A local lambda taking a std::string, which hides the file's times function inside this test.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    const char* source;
    std::string expected;
  };
  // The printed cases give 700 × 1,025 = 717,500, 700 × 1,026 = 718,200 and 700 × 1,024 = 716,800
  // bytes: under the limit, while the texts built for them are dropped each round.
  const Case cases[] = {
      {"a text that grows by each document",
       "{% set ns = namespace(s='') %}{% for c in docs %}{% set ns.s = ns.s ~ c.data ~ '\n' %}{% endfor %}"
       "{{ ns.s[-3:] }}",
       "dd\n"},
      {"concatenations dropped",
       "{% set ns = namespace() %}{% for a in l %}{% for b in l %}{% set ns.t = x ~ '!' %}{% endfor %}{% endfor %}"
       "{{ ns.t[-1] }}",
       "!"},
      {"upper-cased texts dropped",
       "{% set ns = namespace() %}{% for a in l %}{% for b in l %}{% set ns.t = x | upper %}{% endfor %}{% endfor %}"
       "{{ ns.t[0] }}",
       "X"},
      {"macro results dropped",
       "{% macro m() %}{{ x }}!{% endmacro %}{% set ns = namespace() %}"
       "{% for a in l %}{% for b in l %}{% set ns.t = m() %}{% endfor %}{% endfor %}{{ ns.t[-1] }}",
       "!"},
      {"block assignments dropped",
       "{% set ns = namespace() %}{% for a in l %}{% for b in l %}{% set t %}{{ x }}!{% endset %}{% set ns.t = t %}"
       "{% endfor %}{% endfor %}{{ ns.t[-1] }}",
       "!"},
      {"lists dropped",
       "{% set ns = namespace() %}{% for a in l %}{% for b in l %}{% set ns.t = [x ~ b] * 100 %}{% endfor %}{% endfor %}"
       "{{ ns.t[99] == x ~ 99 }}",
       "True"},
      {"built text printed", "{% for a in k %}{{ x ~ '!' }}{% endfor %}", times(x + "!", 700)},
      {"tojson printed", "{% for a in k %}{{ x | tojson }}{% endfor %}", times("\"" + x + "\"", 700)},
      {"upper-cased text printed", "{% for a in k %}{{ x | upper }}{% endfor %}", times(std::string(1024, 'X'), 700)},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.source, context, limits), c.expected) << c.what;
}

// Frames, namespaces, dict literals, keyword arguments and scopes scan a few entries and index
// more: past that size, names set again, repeated and looked up still behave as with a few.
TEST(JinjaNames, ManyEntriesBehaveAsAFew) {
  // 40 names per kind, enough that the lookups must go past the few entries that are scanned.
  constexpr int N = 40;
  auto each = [](auto piece) {
    std::string out;
    for (int i = 0; i < N; ++i) out += piece(std::to_string(i), i);
    return out;
  };
  // Every name set, the even ones set again; each is printed.
  const std::string reset = each([](const std::string& i, int n) { return n % 2 ? i + "," : std::to_string(n + 100) + ","; });
  const std::string in_order = each([](const std::string& i, int) { return i + ","; });
  // A macro m(p0, …, p39) printing every parameter in order, followed by a comma.
  const std::string macro = "{% macro m(" + each([](const std::string& i, int n) { return (n ? ", p" : "p") + i; }) +
                            ") %}" + each([](const std::string& i, int) { return "{{ p" + i + " }},"; }) + "{% endmacro %}";
  // "p0=0, p1=1, …, p39=39": every parameter given by name.
  const std::string keywords = each([](const std::string& i, int n) { return (n ? ", p" : "p") + i + "=" + i; });
  struct Case {
    const char* what;
    std::string source;
    std::string expected;
  };
  // In the dict case, a repeated key takes the later value but keeps the place of its first entry,
  // so the keys print in_order and the values print reset. In the branch case, the second
  // iteration sets only even names, so odd names print empty: names from the first iteration do
  // not carry over.
  const Case cases[] = {
      {"frame",
       each([](const std::string& i, int) { return "{% set v" + i + " = " + i + " %}"; }) +
           each([](const std::string& i, int n) { return n % 2 ? "" : "{% set v" + i + " = " + i + " + 100 %}"; }) +
           each([](const std::string& i, int) { return "{{ v" + i + " }},"; }) + "{{ v" + std::to_string(N) + " is defined }}",
       reset + "False"},
      {"namespace",
       "{% set ns = namespace() %}" + each([](const std::string& i, int) { return "{% set ns.a" + i + " = " + i + " %}"; }) +
           each([](const std::string& i, int n) { return n % 2 ? "" : "{% set ns.a" + i + " = ns.a" + i + " + 100 %}"; }) +
           each([](const std::string& i, int) { return "{{ ns.a" + i + " }},"; }),
       reset},
      {"dict literal with repeated keys",
       "{% set d = {" + each([](const std::string& i, int) { return "'k" + i + "': " + i + ", "; }) +
           each([](const std::string& i, int n) { return n % 2 ? "" : "'k" + i + "': " + std::to_string(n + 100) + ", "; }) +
           "} %}{% for k in d %}{{ k[1:] }},{% endfor %}" + each([](const std::string& i, int) { return "{{ d['k" + i + "'] }},"; }),
       in_order + reset},
      {"keyword arguments in any order",
       macro + "{{ m(" + each([](const std::string&, int n) { return (n ? ", p" : "p") + std::to_string(N - 1 - n) + "=" + std::to_string(N - 1 - n); }) + ") }}",
       in_order},
      {"a keyword argument repeated", macro + "{{ m(" + keywords + ", p35=0) }}",
       "!render: template 't.jinja', line 1: keyword argument repeated: p35"},
      {"a keyword argument unknown", macro + "{{ m(" + keywords + ", q=0) }}",
       "!render: template 't.jinja', line 1: macro 'm' takes no keyword argument 'q'"},
      {"names set in branches, fresh each iteration",
       "{% for x in [1, 0] %}{% if x %}" + each([](const std::string& i, int) { return "{% set s" + i + " = " + i + " %}"; }) +
           "{% else %}" + each([](const std::string& i, int n) { return n % 2 ? "" : "{% set s" + i + " = " + i + " + 100 %}"; }) +
           "{% endif %}" + each([](const std::string& i, int) { return "{{ s" + i + " }},"; }) + "{% endfor %}",
       in_order + each([](const std::string&, int n) { return n % 2 ? std::string(",") : std::to_string(n + 100) + ","; })},
  };
  // Every case must match in full, errors included.
  for (const Case& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.what;
}

TEST(JinjaEnvironment, TemplatesAndFilters) {
  Environment env = make_env();
  // Compiling fails because the filter is not registered yet, so filters are resolved when a
  // template is added.
  ASSERT_TRUE(env.add_template("a", "A{{ x|shout }}").ok() == false);  // filter not yet known
  // The filter joins the value, each positional argument and each keyword as k=value, then appends
  // "!". Rendering with x = "hi" gives "Ahi1k=2!".
  env.add_filter("shout", [](const Value& v, const std::vector<Value>& args, const KwArgs& kw, text::Budget&) -> Result<Value, std::string> {
    std::string s(v.str());
    for (const Value& a : args) s += a.str();
    for (const auto& [k, a] : kw) s += k + "=" + std::string(a.str());
    return Value::owned_str(s + "!");
  });
  ASSERT_TRUE(env.add_template("a", "A{{ x|shout('1', k='2') }}").ok());
  EXPECT_TRUE(env.has_template("a"));
  EXPECT_EQ(env.render("a", Json{{"x", "hi"}}).value(), "Ahi1k=2!");
  auto missing = env.render("b", Json::object());
  ASSERT_FALSE(missing.ok());
  // A template name never added fails with the Missing kind, not a render error.
  EXPECT_EQ(missing.error().kind, ErrorKind::Missing);
  // A filter that fails makes the rendering fail with its message.
  env.add_filter("shout", [](const Value&, const std::vector<Value>&, const KwArgs&, text::Budget&) -> Result<Value, std::string> {
    return make_err(std::string("cannot serialize to JSON"));
  });
  auto failed = env.render("a", Json{{"x", "hi"}});
  ASSERT_FALSE(failed.ok());
  // The filter's plain message gets the template name and line prefix.
  EXPECT_EQ(failed.error().to_string(), "template 'a', line 1: cannot serialize to JSON");
  // Replacing a template keeps the environment usable.
  ASSERT_TRUE(env.add_template("a", "B").ok());
  EXPECT_EQ(env.render("a", Json::object()).value(), "B");
  // Rendering keeps the context's key order when printing maps.
  ASSERT_TRUE(env.add_template("m", "{{ d }}").ok());
  // Maps print as Python reprs, in the context's order: true becomes True, null becomes None, and
  // a string holding an apostrophe is quoted with double quotes.
  EXPECT_EQ(env.render("m", Json::parse(R"({"d": {"z": 1, "a": [true, null, 1.5, "q'"]}})")).value(),
            R"({'z': 1, 'a': [True, None, 1.5, "q'"]})");
}

// write_json writes borrowed JSON in place and owned values directly; it must give the text
// of the JSON value to_json builds, errors included, for every kind of value.
TEST(JinjaValues, WriteJsonMatchesToJson) {
  Environment env = make_env();
  // The reference path: to_json builds a JSON value, which is then written with spaced separators.
  // Errors from to_json pass through unchanged.
  env.add_filter("via_value", [](const Value& v, const std::vector<Value>&, const KwArgs&, text::Budget&) -> Result<Value, std::string> {
    auto j = to_json(v);
    if (!j) return make_err(std::move(j).error());
    return Value::owned_str(json::to_json_text(*j, json::Separators::Spaced));
  });
  // Includes the largest 64-bit unsigned integer, a double near the top of its range, and a string
  // needing escapes.
  const Json context = Json::parse(R"({"d": {"a": [1, -2, 18446744073709551615, 1.5e300, "x\"y\n"], "b": {}},
                                       "l": [[], {"k": null}, true, 0.1]})");
  // Includes number and boolean keys beside their text forms, a repeated key, an undefined x and a
  // namespace, so failing expressions are compared too.
  const char* expressions[] = {
      "d", "l", "d.a", "[d, l, 1, 2.5, 1e400, -0.0, none, true, 'q,\"']", "{'x': d.b, 'y': [l]}",
      "{1: 'int', '1': 'text'}", "{true: 1, 'true': 2, none: 3, 'null': 4}", "{1.5: 'f', '1.5': 'g'}",
      "{'a': 1, 'a': 2}", "[]", "{}", "18446744073709551615", "-9223372036854775808", "x", "[1, x]",
      "{'k': namespace()}", "{(1): [x]}",
  };
  for (const char* e : expressions) {
    SCOPED_TRACE(e);
    const std::string source = std::string("{{ ") + e + "|tojson }}";
    const std::string reference = std::string("{{ ") + e + "|via_value }}";
    ASSERT_TRUE(env.add_template("direct", source).ok());
    ASSERT_TRUE(env.add_template("reference", reference).ok());
    auto direct = env.render("direct", context);
    auto via_value = env.render("reference", context);
    // Both paths must succeed or fail together. When they fail, their messages must match.
    ASSERT_EQ(direct.ok(), via_value.ok());
    if (direct.ok()) {
      EXPECT_EQ(direct.value(), via_value.value());
    } else {
      EXPECT_EQ(direct.error().message, via_value.error().message);
    }
  }
}

TEST(JinjaUnicode, CaseMappingAndInvalidBytes) {
  // Python's str.lower() gives a word-final capital sigma its final form.
  EXPECT_EQ(run("{{ s|upper }} {{ g|lower }}", Json{{"s", "\xc3\x9f"}, {"g", "\xce\x91\xce\xa3"}}),
            "SS \xce\xb1\xcf\x82");
  // upper maps 'a' to 'A' and leaves the invalid byte as it is. The list's repr shows that byte as
  // the escape \xff inside quotes.
  EXPECT_EQ(run("{{ s|upper }}|{{ [s] }}", Json{{"s", std::string("a\xff")}}), "A\xff|['a\\xff']");
}

}  // namespace
}  // namespace tarvik::jinja
