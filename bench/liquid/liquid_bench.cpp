// Parse and render time of the built-in prompt templates over a realistic conversation (30
// messages, 4 tools, 3 documents), and of a generated 20 KB template and the same template four
// times over, to show that both grow linearly; and of a context with many more keys than the
// template reads, at 1x and 4x. Times are per parse or per render, in microseconds.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tarvik/json/value.h"
#include "tarvik/liquid/liquid.h"

namespace {

using Json = tarvik::json::Value;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}

// The built-in templates, and the context the library builds for them from a 30-message
// conversation (written out once by the library; see the comment in CMakeLists.txt).
struct Builtin {
  const char* template_file;
  const char* context_file;
};
const Builtin BUILTINS[] = {
    {"qnr4.liquid", "qnr4_context.json"},
    {"qnr3.liquid", "qnr3_context.json"},
};

std::string builtin_source(int i) { return read_file(std::string(TEMPLATES_DIR "/") + BUILTINS[i].template_file); }
Json builtin_context(int i) { return Json::parse(read_file(std::string(BENCH_DIR "/") + BUILTINS[i].context_file)); }

void BM_ParseBuiltin(benchmark::State& state) {
  const std::string source = builtin_source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tmpl = tarvik::liquid::parse(source);
    benchmark::DoNotOptimize(tmpl);
  }
  state.SetLabel(BUILTINS[state.range(0)].template_file);
  state.counters["bytes"] = static_cast<double>(source.size());
}
BENCHMARK(BM_ParseBuiltin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RenderBuiltin(benchmark::State& state) {
  const auto tmpl = tarvik::liquid::parse(builtin_source(static_cast<int>(state.range(0)))).value();
  const Json context = builtin_context(static_cast<int>(state.range(0)));
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto out = tarvik::liquid::render(tmpl, context);
    out_size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(BUILTINS[state.range(0)].template_file);
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_RenderBuiltin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One block reads one message the way a prompt template does: role tests, filters, a loop
// with forloop tests, defaults. `copies` blocks make the template.
std::string make_template(int copies) {
  std::string s;
  for (int i = 0; i < copies; ++i) {
    const std::string k = std::to_string(i % 8);
    s += "{%- assign m = ms[" + k + "] -%}{% if m.r == 'u' %}U{% elsif m.r %}{{ m.r | upcase }}"
         "{% endif %}{% for c in m.c %}{{ c }}{% unless forloop.last %},{% endunless %}{% endfor %}"
         "{{ m.x | default: 'n' }}{{ m.r }}{{ k }}{% if m.c.size > 2 and m.r != 'x' %}+{% endif %}"
         "{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}{{k}}\n";
  }
  return s;
}

Json make_context() {
  Json ms = Json::array();
  for (int i = 0; i < 8; ++i) {
    ms.push_back({{"r", i % 2 == 0 ? "u" : "chatbot"}, {"c", {"alpha", "beta", "gamma"}}, {"x", nullptr}});
  }
  return Json{{"ms", ms}, {"k", 7}};
}

int count_tags(const std::string& s) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) n += s[i] == '{' && (s[i + 1] == '%' || s[i + 1] == '{');
  return n;
}

constexpr int COPIES_20KB = 62;

void BM_Parse(benchmark::State& state) {
  const std::string source = make_template(COPIES_20KB * static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tmpl = tarvik::liquid::parse(source);
    benchmark::DoNotOptimize(tmpl);
  }
  state.counters["bytes"] = static_cast<double>(source.size());
  state.counters["tags"] = count_tags(source);
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  const std::string source = make_template(COPIES_20KB * static_cast<int>(state.range(0)));
  const auto tmpl = tarvik::liquid::parse(source).value();
  const Json context = make_context();
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto out = tarvik::liquid::render(tmpl, context);
    out_size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(source.size());
  state.counters["tags"] = count_tags(source);
  state.counters["out_bytes"] = static_cast<double>(out_size);
}
BENCHMARK(BM_Render)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// A context of many keys beside the few a template reads (a caller's extra template fields):
// the built-in qnr4 template over the realistic context with 20,000 and 80,000 more keys.
void BM_RenderManyKeys(benchmark::State& state) {
  const auto tmpl = tarvik::liquid::parse(builtin_source(0)).value();
  Json context = builtin_context(0);
  for (std::int64_t i = 0; i < state.range(0); ++i) context["field" + std::to_string(i)] = i;
  for (auto _ : state) {
    auto out = tarvik::liquid::render(tmpl, context);
    benchmark::DoNotOptimize(out);
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RenderManyKeys)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
