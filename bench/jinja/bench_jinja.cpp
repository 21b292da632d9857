// Benchmarks the Jinja engine on a 20 KB chat template (loops, macros, a namespace) over a
// context of a few dozen messages: compile plus render, and render of a compiled template.
// `bench_jinja --print-output` writes the rendered prompt instead (compare.py checks it).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "jinja/environment.h"
#include "prompt_env.h"

namespace {

using tarvik::jinja::Environment;
using tarvik::jinja::Json;
using tarvik::jinja::prompt_env::make_env;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

const std::string& source() {
  static const std::string s = read_file(TARVIK_BENCH_TEMPLATE);
  return s;
}

const Json& context() {
  static const Json j = Json::parse(read_file(TARVIK_BENCH_CONTEXT));
  return j;
}

// The context with its message list repeated `times` times, to show how time grows.
Json scaled_context(int times) {
  Json j = context();
  Json messages = Json::array();
  for (int k = 0; k < times; ++k) {
    for (const Json& m : context()["messages"]) messages.push_back(m);
  }
  j["messages"] = std::move(messages);
  return j;
}

void BM_CompileAndRender(benchmark::State& state) {
  for (auto _ : state) {
    Environment env = make_env();
    auto added = env.add_template("chat_template.jinja", source());
    if (!added) state.SkipWithError(added.error().to_string().c_str());
    auto out = env.render("chat_template.jinja", context());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompileAndRender)->Unit(benchmark::kMicrosecond);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    Environment env = make_env();
    auto added = env.add_template("chat_template.jinja", source());
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  Environment env = make_env();
  if (!env.add_template("chat_template.jinja", source())) state.SkipWithError("compile failed");
  Json ctx = scaled_context(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = env.render("chat_template.jinja", ctx);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["messages"] = static_cast<double>(ctx["messages"].size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Render)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--print-output") == 0) {
    Environment env = make_env();
    auto added = env.add_template("chat_template.jinja", source());
    if (!added) {
      std::cerr << added.error().to_string() << "\n";
      return 1;
    }
    auto out = env.render("chat_template.jinja", context());
    if (!out) {
      std::cerr << out.error().to_string() << "\n";
      return 1;
    }
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
