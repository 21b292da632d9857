// Streaming cost of the output filter: a long qnr4 output (thinking, then an answer with
// compact citations) fed in 3 to 5 byte pieces, next to a loop that only appends the pieces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"
#include "tarvik/parsing/types.h"

namespace {

using tarvik::parsing::FilterOptions;

// One qnr4 output whose thinking and answer hold `paragraphs` paragraphs each (about 300 bytes
// per paragraph and block).
std::string sample_output(int paragraphs) {
  std::string s = "<|START_THINKING|>";
  for (int i = 0; i < paragraphs; ++i) {
    s += "The user asks about the tidal range in the bay. Result " + std::to_string(i % 7) +
         " of the search gives the spring and neap ranges, and the second result agrees, "
         "so I can cite both. I should mention the seasonal variation as well.\n\n";
  }
  s += "<|END_THINKING|><|START_TEXT|>";
  for (int i = 0; i < paragraphs; ++i) {
    s += "The bay has one of the largest tidal ranges in the world: <co>up to 16 metres at spring "
         "tides</co: 0:[" + std::to_string(i % 5) + "," + std::to_string(i % 3) + "]>, and <co>about "
         "half that at neap tides</co: 0:[1],1:[0]>. Ranges vary with the seasons.\n\n";
  }
  s += "<|END_TEXT|>";
  return s;
}

// Cuts the text into pieces of 3, 4 and 5 bytes in turn (the sample is ASCII).
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < text.size(); ++i) {
    const std::size_t n = 3 + i % 3;
    pieces.push_back(text.substr(pos, n));
    pos += n;
  }
  return pieces;
}

const std::vector<std::string>& pieces_for(int paragraphs) {
  static std::map<int, std::vector<std::string>> cache;  // benchmark setup only, single thread
  auto it = cache.find(paragraphs);
  if (it == cache.end()) it = cache.emplace(paragraphs, pieces_of(sample_output(paragraphs))).first;
  return it->second;
}

void set_counters(benchmark::State& state, std::size_t pieces) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pieces));
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["per_piece"] =
      benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// The filter as a streaming host uses it: every piece's emissions merged into one result the
// host owns and clears for the next piece, then the flush.
void BM_FilterStream(benchmark::State& state) {
  const auto& pieces = pieces_for(static_cast<int>(state.range(0)));
  std::size_t content_bytes = 0;
  for (auto _ : state) {
    tarvik::parsing::FilterImpl f = tarvik::parsing::new_filter(FilterOptions::qnr4({}));
    tarvik::parsing::FilterAggregatedResult r;
    tarvik::parsing::ResultWriter writer(r);
    for (const std::string& p : pieces) {
      r.clear();
      f.write_text(p, writer);
      if (r.content) content_bytes += r.content->size();
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(f.flush_partials());
  }
  benchmark::DoNotOptimize(content_bytes);
  set_counters(state, pieces.size());
}

// The same with a new result returned for every piece.
void BM_FilterStreamNewResults(benchmark::State& state) {
  const auto& pieces = pieces_for(static_cast<int>(state.range(0)));
  std::size_t content_bytes = 0;
  for (auto _ : state) {
    tarvik::parsing::FilterImpl f = tarvik::parsing::new_filter(FilterOptions::qnr4({}));
    for (const std::string& p : pieces) {
      tarvik::parsing::FilterAggregatedResult r = f.write_text(p);
      if (r.content) content_bytes += r.content->size();
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(f.flush_partials());
  }
  benchmark::DoNotOptimize(content_bytes);
  set_counters(state, pieces.size());
}

// The floor: the same pieces appended to a string.
void BM_AppendOnly(benchmark::State& state) {
  const auto& pieces = pieces_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string s;
    for (const std::string& p : pieces) {
      s.append(p);
      benchmark::DoNotOptimize(s.data());
    }
    benchmark::ClobberMemory();
  }
  set_counters(state, pieces.size());
}

// The outputs of bench/python/bench_stream.py: reasoning, two tool calls streamed as deltas and
// a cited answer, special tokens whole and other text in pieces of 3 to 5 bytes, each output
// through a new filter. The C++ part of what a Python host pays per piece.
std::vector<std::vector<std::string>> mixed_outputs() {
  const std::string thinking = "The user asks about the weather. The search results say it is sunny and warm. ";
  const std::string answer =
      "It is <co>sunny</co: 0:[0]> in Paris today, with a high of <co>24 degrees</co: 0:[1],1:[0]>, "
      "and a light breeze from the west. ";
  const std::string action =
      "[{\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": {\"query\": "
      "\"weather in Paris today\", \"max_results\": 5}}, {\"tool_call_id\": \"1\", \"tool_name\": "
      "\"calendar\", \"parameters\": {\"date\": \"2024-06-01\", \"time_zone\": \"Europe/Paris\"}}]";
  const std::vector<std::pair<std::string, bool>> parts = {
      {"<|START_THINKING|>", true}, {thinking + thinking + thinking, false}, {"<|END_THINKING|>", true},
      {"<|START_ACTION|>", true},   {action, false},                        {"<|END_ACTION|>", true},
      {"<|START_TEXT|>", true},     {answer + answer + answer, false},      {"<|END_TEXT|>", true}};
  std::vector<std::vector<std::string>> outputs;
  for (int i = 0; i < 200; ++i) {
    const std::size_t size = 3 + static_cast<std::size_t>(i % 3);
    std::vector<std::string> pieces;
    for (const auto& [text, whole] : parts) {
      if (whole) {
        pieces.push_back(text);
        continue;
      }
      for (std::size_t pos = 0; pos < text.size(); pos += size) pieces.push_back(text.substr(pos, size));
    }
    outputs.push_back(std::move(pieces));
  }
  return outputs;
}

void BM_MixedOutputs(benchmark::State& state) {
  static const std::vector<std::vector<std::string>> outputs = mixed_outputs();
  FilterOptions options = FilterOptions::qnr4({});
  options.stream_tool_actions = true;
  std::size_t pieces = 0;
  for (const auto& o : outputs) pieces += o.size();
  for (auto _ : state) {
    for (const auto& o : outputs) {
      tarvik::parsing::FilterImpl f = tarvik::parsing::new_filter(options);
      for (const std::string& p : o) benchmark::DoNotOptimize(f.write_text(p));
    }
  }
  set_counters(state, pieces);
}
BENCHMARK(BM_MixedOutputs);

// Making (and dropping) the filter each of those outputs starts with: a short response pays it
// once for a few hundred pieces.
void BM_NewFilter(benchmark::State& state) {
  FilterOptions options = FilterOptions::qnr4({});
  options.stream_tool_actions = true;
  for (auto _ : state) benchmark::DoNotOptimize(tarvik::parsing::new_filter(options));
  set_counters(state, 1);
}
BENCHMARK(BM_NewFilter);

// 1x is about 60 KB of output (some 15000 pieces); 4x should cost the same per piece.
BENCHMARK(BM_FilterStream)->Arg(100)->Arg(400);
BENCHMARK(BM_FilterStreamNewResults)->Arg(100)->Arg(400);
BENCHMARK(BM_AppendOnly)->Arg(100)->Arg(400);

// A model stuck on whitespace: `state.range(0)` pieces of one whitespace byte each after a
// word of answer text. Right trimming holds the whole run back, so every call sees it.
void whitespace_run(benchmark::State& state, FilterOptions options, const std::string& piece) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tarvik::parsing::FilterImpl f = tarvik::parsing::new_filter(options);
    benchmark::DoNotOptimize(f.write_text("Hello"));
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(f.write_text(piece));
    }
    benchmark::DoNotOptimize(f.flush_partials());
  }
  set_counters(state, count);
}

// One line feed per piece in a qnr4 thinking block (the citation path).
void BM_NewlineRun(benchmark::State& state) { whitespace_run(state, FilterOptions::qnr4({}), "\n"); }
// One space per piece in plain text with right trimming (the plain path).
void BM_SpaceRun(benchmark::State& state) {
  FilterOptions o;
  o.right_trimmed = true;
  whitespace_run(state, o, " ");
}
BENCHMARK(BM_NewlineRun)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpaceRun)->Arg(32000)->Arg(128000)->Unit(benchmark::kMillisecond);

// Prints, after the usual table, the time per piece of each run and its ratio to the baseline
// of the same length (CPU time, so that a busy machine disturbs the figures less).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double pieces = r.counters.at("pieces");
      per_piece_ns_[r.benchmark_name()] = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations) / pieces;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nns per piece (3-5 byte pieces of a qnr4 output):\n");
    for (const char* arg : {"100", "400"}) {
      const double filter = per_piece_ns_["BM_FilterStream/" + std::string(arg)];
      const double fresh = per_piece_ns_["BM_FilterStreamNewResults/" + std::string(arg)];
      const double append = per_piece_ns_["BM_AppendOnly/" + std::string(arg)];
      const double a = append > 0 ? append : 1.0;
      std::printf("  %s paragraphs: filter %.1f ns (%.1fx), new result per piece %.1f ns (%.1fx), append-only %.1f ns\n",
                  arg, filter, filter / a, fresh, fresh / a, append);
    }
    std::printf("  outputs of bench_stream.py (reasoning, tool-call deltas, cited answer; new result per piece): %.1f ns\n",
                per_piece_ns_["BM_MixedOutputs"]);
    std::printf("  making the filter each of those outputs starts with: %.1f ns\n", per_piece_ns_["BM_NewFilter"]);
    const double f1 = per_piece_ns_["BM_FilterStream/100"];
    const double f4 = per_piece_ns_["BM_FilterStream/400"];
    if (f1 > 0) std::printf("  4x length costs %.2fx per piece (1.00 means linear growth)\n", f4 / f1);
    std::printf("\nwhitespace runs, one byte per piece (time for 4x the pieces / time for 1x):\n");
    for (const auto& [name, small, large] :
         {std::tuple{"line feeds, qnr4", "BM_NewlineRun/16000", "BM_NewlineRun/64000"},
          std::tuple{"spaces, right-trimmed plain text", "BM_SpaceRun/32000", "BM_SpaceRun/128000"}}) {
      const double t1 = per_piece_ns_[small];
      const double t4 = per_piece_ns_[large];
      if (t1 > 0) std::printf("  %s: %.1f ns then %.1f ns per piece, 4x the pieces in %.2fx the time\n", name, t1, t4, 4 * t4 / t1);
    }
  }

 private:
  std::map<std::string, double> per_piece_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
