// Benchmarks the Jinja engine on a 20 KB chat template (loops, macros, a namespace) over a
// context of a few dozen messages: compile plus render, and render of a compiled template; and
// on the built-in prompt templates (qnr4-v1, qnr3-v1) over a 2-message and a 30-message
// conversation, phase by phase. `bench_jinja --print-output` writes the chat template's prompt,
// `bench_jinja --print-qnr ID SIZE` one built-in template's prompt (compare.py checks both).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tarvik/jinja/environment.h"
#include "tarvik/json/value.h"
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

// The built-in templates, each with the engine context the prompt layer gives it: the golden
// prompt case "<id>_tools_documents" (tools, documents, tool calls, citations), cut to a system
// and a user message ("small") or grown to 30 messages, 4 tools and 3 documents ("realistic").
struct QnrTemplate {
  const char* id;        // qnr4 or qnr3
  const char* file;      // under src/templating/templates
};
constexpr QnrTemplate QNR[] = {{"qnr4", "qnr4-v1.jinja"}, {"qnr3", "qnr3-v1.jinja"}};

const std::string& qnr_source(int which) {
  static const std::string sources[2] = {
      read_file((std::string(TARVIK_TEMPLATES_DIR) + "/" + QNR[0].file).c_str()),
      read_file((std::string(TARVIK_TEMPLATES_DIR) + "/" + QNR[1].file).c_str())};
  return sources[which];
}

Json make_qnr_context(int which, bool realistic) {
  static const Json cases = Json::parse(read_file(TARVIK_PROMPT_CASES));
  std::string name = std::string(QNR[which].id) + "_v1_tools_documents";
  Json ctx;
  for (const Json& c : cases) {
    if (c["name"] == name) ctx = c["context"];
  }
  Json all = ctx["messages"];
  Json messages = Json::array();
  if (!realistic) {
    messages.push_back(all[0]);
    messages.push_back(all[1]);
  } else {
    messages.push_back(all[0]);
    for (std::size_t i = 1; messages.size() < 30; i = i % (all.size() - 1) + 1) messages.push_back(all[i]);
    for (const char* key : {"available_tools", "tools"}) {
      Json grown = ctx[key];
      for (std::size_t i = 0; grown.size() < 4 && !ctx[key].empty(); ++i) grown.push_back(ctx[key][i % ctx[key].size()]);
      ctx[key] = grown;
    }
    Json docs = ctx["documents"];
    while (docs.size() < 3 && !ctx["documents"].empty()) docs.push_back(ctx["documents"][0]);
    ctx["documents"] = docs;
  }
  ctx["messages"] = std::move(messages);
  return ctx;
}

const Json& qnr_context(int which, bool realistic) {
  static const Json contexts[2][2] = {{make_qnr_context(0, false), make_qnr_context(0, true)},
                                      {make_qnr_context(1, false), make_qnr_context(1, true)}};
  return contexts[which][realistic ? 1 : 0];
}

// Args: template (0 qnr4-v1, 1 qnr3-v1), conversation (0 small, 1 realistic).
void BM_QnrCompile(benchmark::State& state) {
  const std::string& src = qnr_source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Environment env = make_env();
    auto added = env.add_template("t", src);
    if (!added) state.SkipWithError(added.error().to_string().c_str());
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_QnrCompile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QnrRender(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  Environment env = make_env();
  if (!env.add_template("t", qnr_source(which))) state.SkipWithError("compile failed");
  const Json& ctx = qnr_context(which, state.range(1) != 0);
  for (auto _ : state) {
    auto out = env.render("t", ctx);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_QnrRender)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_QnrCompileAndRender(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const Json& ctx = qnr_context(which, state.range(1) != 0);
  for (auto _ : state) {
    Environment env = make_env();
    auto added = env.add_template("t", qnr_source(which));
    if (!added) state.SkipWithError(added.error().to_string().c_str());
    auto out = env.render("t", ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_QnrCompileAndRender)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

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
  if (argc > 3 && std::strcmp(argv[1], "--print-qnr") == 0) {
    // --print-qnr (qnr4|qnr3) (small|realistic): the template's prompt, then its context
    // after a NUL byte, for compare.py.
    int which = std::strcmp(argv[2], "qnr3") == 0 ? 1 : 0;
    const Json& ctx = qnr_context(which, std::strcmp(argv[3], "realistic") == 0);
    Environment env = make_env();
    auto added = env.add_template("t", qnr_source(which));
    auto out = added ? env.render("t", ctx) : tarvik::make_err(added.error());
    if (!out) {
      std::cerr << out.error().to_string() << "\n";
      return 1;
    }
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::string dumped = ctx.dump();
    std::fputc(0, stdout);
    std::fwrite(dumped.data(), 1, dumped.size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
