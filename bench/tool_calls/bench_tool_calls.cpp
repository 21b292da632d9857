// Streams one tool call whose arguments are a large JSON object through the qnr4 filter in
// 4-byte pieces, as raw argument text and as per-parameter deltas. Doubling the arguments
// should about double the time; a plain loop over the same pieces is the reference.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"

namespace {

using tarvik::parsing::FilterImpl;
using tarvik::parsing::FilterOptions;

constexpr std::size_t PIECE = 4;

// A pretty-printed parameters object of about `size` bytes: long strings with escapes,
// nested arrays and objects, numbers and literals.
std::string arguments(std::size_t size) {
  std::string text = "{\n";
  for (std::size_t i = 0; text.size() < size; ++i) {
    if (i > 0) text += ",\n";
    text += "    \"param_" + std::to_string(i) + "\": ";
    switch (i % 3) {
      case 0:
        text += "\"";
        for (int k = 0; k < 60; ++k) text += "a \\\"quoted\\\" word, \\u00e9t\\u00e9 and more\\n ";
        text += "\"";
        break;
      case 1:
        text += "[";
        for (int k = 0; k < 80; ++k) {
          if (k > 0) text += ", ";
          text += "{\"id\": " + std::to_string(k) + ", \"ok\": true, \"w\": [1.5e3, -2, null]}";
        }
        text += "]";
        break;
      default:
        text += std::to_string(i * 7919);
        break;
    }
  }
  return text + "\n}";
}

std::vector<std::string> pieces_of(std::size_t size) {
  const std::string text = "<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"bulk\", "
                           "\"parameters\": " + arguments(size) + "}]<|END_ACTION|>";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += PIECE) pieces.push_back(text.substr(at, PIECE));
  return pieces;
}

void stream_tool_call(benchmark::State& state, bool processed) {
  const auto pieces = pieces_of(static_cast<std::size_t>(state.range(0)) << 20);
  std::size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  FilterOptions options = FilterOptions::qnr4({});
  options.stream_processed_params = processed;
  for (auto _ : state) {
    FilterImpl filter = tarvik::parsing::new_filter(options);
    // One result, owned here and cleared for every piece, as a streaming host keeps it.
    tarvik::parsing::FilterAggregatedResult result;
    tarvik::parsing::ResultWriter writer(result);
    std::size_t deltas = 0;
    for (const auto& p : pieces) {
      result.clear();
      filter.write_text(p, writer);
      deltas += result.tool_calls.size();
    }
    benchmark::DoNotOptimize(deltas);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ns_per_piece"] = benchmark::Counter(
      static_cast<double>(state.iterations() * pieces.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RawArguments(benchmark::State& state) { stream_tool_call(state, false); }
void BM_ProcessedParams(benchmark::State& state) { stream_tool_call(state, true); }

// Reference: appending the same pieces to a string, the least any streaming consumer does.
void BM_AppendLoop(benchmark::State& state) {
  const auto pieces = pieces_of(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string all;
    for (const auto& p : pieces) all += p;
    benchmark::DoNotOptimize(all.data());
  }
  state.counters["ns_per_piece"] = benchmark::Counter(
      static_cast<double>(state.iterations() * pieces.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RawArguments)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessedParams)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
