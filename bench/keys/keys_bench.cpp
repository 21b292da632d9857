// Keys chosen offline to collide: a document whose keys all land in one short range of slots
// under the standard library's unseeded string hash (what an attacker can compute without
// running the library) is read from JSON text and rendered through render_qnr4, next to a
// document of as many ordinary keys. Both should take about the same time, and 4x the keys
// about 4x the time.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tarvik/json/parse.h"
#include "tarvik/templating/lib.h"

namespace {

using tarvik::json::Value;

// Slots of an index table that holds `keys` entries at most half full.
std::size_t table_size(std::size_t keys) {
  std::size_t size = 16;
  while (size < keys * 2) size *= 2;
  return size;
}

// `count` keys whose unseeded hash falls in the first 1/128 of a table sized for them (and so
// also of every smaller power-of-two table down to that range): inserted one after the other,
// they form one long run of occupied slots.
std::string colliding_document(std::size_t count) {
  const std::size_t mask = table_size(count) - 1;
  const std::size_t range = (mask + 1) / 128;
  std::string text = "{";
  std::size_t found = 0;
  for (std::uint64_t n = 0; found < count; ++n) {
    std::string key(1, 'k');
    key += std::to_string(n);
    if ((std::hash<std::string_view>{}(key) & mask) >= range) continue;
    if (found++ > 0) text += ',';
    text.append(1, '"').append(key).append("\":1");
  }
  return text + "}";
}

std::string ordinary_document(std::size_t count) {
  std::string text = "{";
  for (std::size_t n = 0; n < count; ++n) {
    if (n > 0) text += ',';
    text.append("\"k").append(std::to_string(n)).append("\":1");
  }
  return text + "}";
}

void render_document(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = tarvik::json::parse_json(text);
    if (!document.ok()) {
      state.SkipWithError("document does not parse");
      return;
    }
    tarvik::templating::RenderQnr4Options options;
    options.messages.resize(1);
    options.documents.push_back(std::move(document).value());
    auto prompt = tarvik::templating::render_qnr4(options);
    if (!prompt.ok()) {
      state.SkipWithError("render failed");
      return;
    }
    benchmark::DoNotOptimize(prompt);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void colliding_keys(benchmark::State& state) {
  render_document(state, colliding_document(static_cast<std::size_t>(state.range(0))));
}
void ordinary_keys(benchmark::State& state) {
  render_document(state, ordinary_document(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(ordinary_keys)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond);
BENCHMARK(colliding_keys)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
