// Growth of the output filter's cost on the shapes of output a model can make long: each shape
// is filtered at 1x and at 4x its length and the ratio of the two times is printed. Linear cost
// gives about 4; the aim is at most 4.4. Usage: bench_filter_growth [pieces at 1x, default 16000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"

namespace {

using tarvik::parsing::FilterImpl;
using tarvik::parsing::FilterOptions;

// Each shape pairs a filter configuration with a generator of input pieces; seconds_for calls both
// for every timing, and main times each shape at n and 4n pieces.
struct Shape {
  const char* name;
  // Called once per timed round, so every round's filter is built from freshly made options.
  std::function<FilterOptions()> options;
  // The pieces of an output of about `n` pieces; with `whole` set they are joined and
  // filtered by one process_full_text call instead of streamed.
  std::function<std::vector<std::string>(std::size_t n)> pieces;
  // Only "the same through process_full_text" sets this; every other shape is streamed piece by
  // piece and then flushed.
  bool whole = false;
};

// Returns the opening pieces followed by n copies of `piece`; for example opened({"<co>"}, "word
// ", 3) gives {"<co>", "word ", "word ", "word "}, four pieces in all.
std::vector<std::string> opened(std::vector<std::string> start, const std::string& piece, std::size_t n) {
  start.reserve(start.size() + n);
  for (std::size_t i = 0; i < n; ++i) start.push_back(piece);
  return start;
}

// Most shapes use qnr4 with tool actions streamed, so that the action paths are exercised as well
// as the text paths.
FilterOptions qnr4_streaming() {
  FilterOptions o = FilterOptions::qnr4({});
  o.stream_tool_actions = true;
  return o;
}

// The stop is 6,400 bytes long and ends in 'b'; the shape that uses it feeds only 'a' bytes, so
// the stop never completes.
FilterOptions with_long_stop() {
  FilterOptions o;
  o.exclusive_stops = {std::string(6399, 'a') + "b"};
  return o;
}

// Built once on first use; the list's order is the order of the printed rows.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"compact citation that never closes, pieces \"w\xC3\xB6rd \"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co>"}, "w\xC3\xB6rd ", n); }},
      {"compact citation that never closes, pieces \"a<b \"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co>"}, "a<b ", n); }},
      {"compact citation that never closes, pieces \"word \"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co>"}, "word ", n); }},
      {"the same, qnr3, pieces \"w\xC3\xB6rd \"", [] { return FilterOptions::qnr3({}); },
       [](std::size_t n) { return opened({"<co>"}, "w\xC3\xB6rd ", n); }},
      {"the same, qnr3, pieces \"a<b \"", [] { return FilterOptions::qnr3({}); },
       [](std::size_t n) { return opened({"<co>"}, "a<b ", n); }},
      {"the same, qnr3, pieces \"word \"", [] { return FilterOptions::qnr3({}); },
       [](std::size_t n) { return opened({"<co>"}, "word ", n); }},
      {"streamed citation whose close tag's source list never ends, pieces \"1,\"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co>", "x", "</co: 0:["}, "1,", n); }},
      {"invalid byte inside a long open citation, pieces \"word \"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co>x\xFF"}, "word ", n); }},
      {"compact open tag whose '>' never comes, pieces \"word \"", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_TEXT|>", "<co"}, "word ", n); }},
      {"citation held whole until it closes (rag, stream_non_grounded_answer)",
       [] {
         // The rag options with non-grounded answers streamed, set before the filter is made from
         // them.
         FilterOptions o = FilterOptions::handle_rag({});
         o.stream_non_grounded_answer = true;
         return o;
       },
       [](std::size_t n) { return opened({"Grounded answer: <co: 1>"}, "word ", n); }},
      {"tool name that never closes", qnr4_streaming,
       [](std::size_t n) {
         return opened({"<|START_ACTION|>", "[{\"tool_call_id\": \"0\", \"tool_name\": \""}, "word ", n);
       }},
      {"garbage before a tool call's keys", qnr4_streaming,
       [](std::size_t n) { return opened({"<|START_ACTION|>"}, "word ", n); }},
      {"one piece of \"<|START_TEXT|>ab<|END_TEXT|>\" repeated (n tokens)", qnr4_streaming,
       [](std::size_t n) {
         std::string s;
         // n / 2 copies of a 28-byte block, each holding two special tokens; at n = 16000 that is
         // 8000 copies, one piece of 224,000 bytes.
         for (std::size_t i = 0; i < n / 2; ++i) s += "<|START_TEXT|>ab<|END_TEXT|>";
         return std::vector<std::string>{s};
       }},
      {"the same through process_full_text", qnr4_streaming,
       [](std::size_t n) {
         // The same text as the shape above; with `whole` set, seconds_for joins it and hands it
         // to process_full_text in one call.
         std::string s;
         for (std::size_t i = 0; i < n / 2; ++i) s += "<|START_TEXT|>ab<|END_TEXT|>";
         return std::vector<std::string>{s};
       },
       true},
      {"rag, one piece \"Grounded answer:\" + \"Answer: x \" repeated", [] { return FilterOptions::handle_rag({}); },
       [](std::size_t n) {
         // n repetitions of the 10-byte "Answer: x " after the prefix, sent as a single piece.
         std::string s = "Grounded answer:";
         for (std::size_t i = 0; i < n; ++i) s += "Answer: x ";
         return std::vector<std::string>{s};
       }},
      {"6,400-byte exclusive stop matched two bytes at a time", with_long_stop,
       [](std::size_t n) { return opened({}, "aa", n / 4); }},
      {"rag answer whose every piece ends with a prefix of \"Answer:\"", [] { return FilterOptions::handle_rag({}); },
       [](std::size_t n) { return opened({"Grounded answer:"}, "x A", n); }},
      {"parameter name that never closes", [] {
         // Adds streaming of processed parameters, so that the parameter name is handled while it
         // grows.
         FilterOptions o = qnr4_streaming();
         o.stream_processed_params = true;
         return o;
       },
       [](std::size_t n) {
         return opened({"<|START_ACTION|>", "[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {\""},
                       "word ", n);
       }},
      {"plain text without tokens", [] { return FilterOptions{}; },
       [](std::size_t n) { return opened({}, "word ", n); }},
      {"ignored text (rag before its prefix), pieces \"A \"", [] { return FilterOptions::handle_rag({}); },
       [](std::size_t n) { return opened({}, "A ", n); }},
      {"spaces under the right trim", [] { return FilterOptions::qnr4({}); },
       [](std::size_t n) { return opened({"<|START_TEXT|>", "a"}, " ", n); }},
      {"invalid UTF-8 tail repeated", [] { return FilterOptions::qnr4({}); },
       [](std::size_t n) { return opened({"<|START_TEXT|>"}, "ab\xE2\x82", n); }},
      {"long string parameter value", [] {
         FilterOptions o = qnr4_streaming();
         o.stream_processed_params = true;
         return o;
       },
       [](std::size_t n) {
         return opened({"<|START_ACTION|>", "[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {\"q\": \""},
                       "word ", n);
       }},
      {"raw parameters object with many keys", qnr4_streaming,
       [](std::size_t n) {
         return opened({"<|START_ACTION|>", "[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {"},
                       "\"k\": [1, {\"x\": 2}], ", n);
       }},
  };
  return all;
}

// Builds the pieces, and joins them when `whole` is set, before any timing starts, so the timings
// cover only filtering.
double seconds_for(const Shape& shape, std::size_t n) {
  const std::vector<std::string> pieces = shape.pieces(n);
  std::string joined;
  if (shape.whole) {
    for (const std::string& p : pieces) joined += p;
  }
  // The best of several rounds (a busy machine only ever adds time), as many as fit in about
  // half a second, so that short runs are not dominated by noise.
  double best = 1e300;
  double spent = 0;
  // At least 3 rounds and at most 30; after the third, the loop goes on only while less than half
  // a second has been spent in total.
  for (int round = 0; round < 30 && (round < 3 || spent < 0.5); ++round) {
    // The filter is made before `start` is read, so building it is not part of the time.
    FilterImpl f = tarvik::parsing::new_filter(shape.options());
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    if (shape.whole) {
      bytes += f.process_full_text(joined).content.value_or("").size();
    } else {
      // Adds up the content of every emission and of the final flush, so that none of the output
      // is left unused.
      for (const std::string& p : pieces) bytes += f.write_text(p).content.value_or("").size();
      bytes += f.flush_partials().content.value_or("").size();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (bytes == static_cast<std::size_t>(-1)) std::puts("");  // keeps the work observable
    best = std::min(best, took.count());
    spent += took.count();
    // A first round over two seconds ends the loop at once, since best can only exceed 2.0 when
    // every round so far did.
    if (best > 2.0) break;  // one round is enough for a slow shape
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The 1x piece count comes from the first argument, or 16000 without one; each shape is also run
  // at four times that count.
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16000;
  std::printf("%-72s %10s %10s %7s\n", "shape", "1x (s)", "4x (s)", "ratio");
  double worst = 0;
  for (const Shape& shape : shapes()) {
    const double t1 = seconds_for(shape, n);
    const double t4 = seconds_for(shape, 4 * n);
    // The floor of 1e-9 s keeps the ratio finite when the 1x run rounds to zero; for example 0.1 s
    // at 1x and 0.44 s at 4x gives 4.4.
    const double ratio = t4 / std::max(t1, 1e-9);
    // Keeps the largest ratio over all shapes, since the aim applies to the worst of them.
    worst = std::max(worst, ratio);
    std::printf("%-72s %10.4f %10.4f %7.2f\n", shape.name, t1, t4, ratio);
  }
  std::printf("worst ratio %.2f (linear growth gives 4; the aim is at most 4.4)\n", worst);
  return 0;
}
