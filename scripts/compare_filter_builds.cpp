// Prints every call's result of random byte streams (pieces cut anywhere, inside characters
// too, invalid UTF-8 included) under random options, one line per call, so that two builds of
// the filter can be compared call by call. Build it against each build's parsing library:
//   g++ -std=c++20 -O1 -I$SRC/src -I$BUILD/layers/parsing scripts/compare_filter_builds.cpp
//     $BUILD/src/parsing/libtarvik_parsing.a $BUILD/src/log/libtarvik_log.a $BUILD/src/text/libtarvik_text.a
// run both with the same STREAMS SEED and give the outputs to compare_filter_builds.py --bytes.
// Streams marked LOOSE (chunking and "Answer:") may differ where a stop follows the prefix.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"
using namespace tarvik::parsing;
// Escapes each byte below 32 or above 126, and the backslash itself, as \xNN, so every call stays
// on one output line and a literal backslash cannot be read as an escape; "ö" (C3 B6) prints as
// \xc3\xb6.
static std::string escaped(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c < 32 || c > 126 || c == '\\') {
      char b[8];
      snprintf(b, 8, "\\x%02x", c);
      o += b;
    } else
      o += (char)c;
  }
  return o;
}
// An absent content or reasoning prints "-" while an empty one prints nothing after "C=" or "R=",
// so the two cases stay apart; citations end with "t" only when they lie in thinking text.
static void print_result(int stream, int call, const FilterAggregatedResult& r) {
  std::string s = "C=" + (r.content ? escaped(*r.content) : "-") + " R=" + (r.reasoning ? escaped(*r.reasoning) : "-");
  for (auto& c : r.citations) {
    s += " cit[" + std::to_string(c.start_index) + "," + std::to_string(c.end_index) + "," + escaped(c.text) + "," +
         std::to_string(c.sources.size()) + (c.is_thinking ? "t" : "") + "]";
  }
  for (auto& t : r.tool_calls) {
    s += " tc[" + std::to_string(t.index) + "," + escaped(t.id) + "," + escaped(t.name) + "," + escaped(t.arguments) +
         ",";
    for (auto& p : t.processed_params) s += escaped(p.name) + "=" + escaped(p.value_delta) + ";";
    s += "]";
  }
  for (auto& q : r.search_queries) s += " q[" + std::to_string(q.index) + "," + escaped(q.text) + "]";
  printf("%d %d %s\n", stream, call, s.c_str());
}
int main(int argc, char** argv) {
  // Both arguments are required because two builds must run the same number of streams from the
  // same seed to give matching lines.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STREAMS SEED\n", argv[0]);
    return 2;
  }
  int streams = atoi(argv[1]);
  unsigned seed = atoi(argv[2]);
  const std::vector<std::string> fragments = {
      "<|START_RESPONSE|>",
      "<|END_RESPONSE|>",
      "<|START_THINKING|>",
      "<|END_THINKING|>",
      "<|START_ACTION|>",
      "<|END_ACTION|>",
      "<|START_TEXT|>",
      "<|END_TEXT|>",
      "Grounded answer:",
      "Answer:",
      "Plan:",
      "Action:",
      "Search:",
      "|||",
      "\n",
      "STOP",
      "<|END",
      "<co>",
      "</co: 0:[1,2]>",
      "<co: 1,2>",
      "</co: 1,2>",
      "<",
      "{\"tool_call_id\": \"c1\", \"tool_name\": \"web\", \"parameters\": {\"q\": \"a b\", \"n\": [1, {\"x\": 2}]}}",
      "\"tool_name\":",
      "{",
      "}",
      "\"",
      "\\",
      " ",
      "  ",
      "\t",
      "\xE3\x80\x80",
      "\xC2\xA0",
      "w\xC3\xB6rd",
      "\xE6\x97\xA5",
      "\xF0\x9F\x99\x82",
      "\xFF",
      "\xE2\x82",
      "\xC3",
      "x",
      "yes",
      "Answer: x "};
  for (int stream = 0; stream < streams; ++stream) {
    // Each stream seeds its own generator from the seed and its number, so a stream's options,
    // text and cuts do not depend on the streams before it; each rng() call shifts every later
    // draw of that stream.
    std::mt19937 rng(seed * 1000003u + static_cast<unsigned>(stream));
    FilterOptions o;
    // The presets are applied in this fixed order, each with its own chance, and each takes the
    // options the earlier ones left.
    if (rng() % 3 == 0) o = FilterOptions::qnr4(std::move(o));
    if (rng() % 4 == 0) o = FilterOptions::qnr3(std::move(o));
    if (rng() % 4 == 0) o = FilterOptions::handle_rag(std::move(o));
    if (rng() % 5 == 0) o = FilterOptions::handle_multi_hop(std::move(o));
    if (rng() % 5 == 0) o = FilterOptions::handle_search_query(std::move(o));
    if (rng() % 3 == 0) o.right_trimmed = true;
    if (rng() % 4 == 0) o.left_trimmed = true;
    if (rng() % 3 == 0) o.stream_tool_actions = true;
    if (rng() % 3 == 0) o.stream_processed_params = true;
    if (rng() % 4 == 0) o.stream_non_grounded_answer = true;
    if (rng() % 4 == 0) o.exclusive_stops = {"STOP"};
    if (rng() % 5 == 0) o.inclusive_stops = {"<|END"};
    // One stream in six gets a chunk size from 1 to 3; the others keep the default.
    if (rng() % 6 == 0) o.chunk_size = 1 + rng() % 3;
    std::string text;
    // Zero to 39 fragments are drawn, so a stream can be empty and then gets only the flush.
    for (int n = rng() % 40; n > 0; --n) text += fragments[rng() % fragments.size()];
    bool loose = o.chunk_size >= 2 && text.find("Answer:") != std::string::npos;
    printf("%d %s\n", stream, loose ? "LOOSE" : "EXACT");
    FilterImpl f = new_filter(o);
    // One stream in ten goes through process_full_text in a single call, printed as call -1 with
    // no flush.
    int mode = rng() % 10;
    if (mode == 0) {
      print_result(stream, -1, f.process_full_text(text));
      continue;
    }
    int call = 0;
    for (size_t pos = 0; pos < text.size();) {
      // Pieces are 0 to 5 bytes long, so empty writes happen and cuts fall inside multibyte
      // characters; the min keeps the last piece within the text.
      size_t len = std::min<size_t>(text.size() - pos, rng() % 6);
      print_result(stream, call++, f.write_text(text.substr(pos, len)));
      pos += len;
    }
    // The flush is numbered with the count of writes, so it follows the last write's number.
    print_result(stream, call, f.flush_partials());
  }
}
