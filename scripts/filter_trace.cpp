// Prints what the output filter gives for a reproducible set of random streams: every call's
// result and log records, for every preset and random mixes of them (with and without tool
// calls), chunk sizes 0 to 5, stops short and long, random cuts (inside characters too), both
// citation dialects, unclosed tags, non-ASCII text and invalid UTF-8. Built against two
// trees by compare_filter_traces.sh, its output shows any change in behaviour call by call.
//
// Usage: filter_trace SEED COUNT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "describe.h"
#include "tarvik/log/log.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"

namespace {

using tarvik::parsing::FilterImpl;
using tarvik::parsing::FilterOptions;
using tarvik::parsing::testing::describe;

// A small deterministic generator, so that both builds see the same streams.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

struct Capture : tarvik::log::Logger {
  std::string records;
  void log(const tarvik::log::Record& r) override {
    records += r.level == tarvik::log::Level::Error ? " E[" : " W[";
    records.append(r.target).append("] ").append(r.message);
  }
};

const std::vector<std::string_view>& fragments() {
  static const std::vector<std::string_view> list = {
      // tokens and prefixes of the presets
      "<|START_RESPONSE|>", "<|END_RESPONSE|>", "<|START_THINKING|>", "<|END_THINKING|>", "<|START_TEXT|>",
      "<|END_TEXT|>", "<|START_ACTION|>", "<|END_ACTION|>", "<|START_", "<|END", "Grounded answer:", "Answer:",
      "Plan:", "Reflection:", "Action:", "Relevant Documents:", "Cited Documents:", "Search:", "|||", "\n",
      "STOP", "ST",
      // compact citation markup, whole and in parts
      "<co>", "</co: 0:[1,2]>", "</co: 0:[1],1:[0]>", "</co: 0:[x]>", "</co: a:[1]>", "</co: 1:[]>",
      "</co: 0:1]>", "<co", "</co: ", "</co", "</", "<", ">", "<code>", "</code>", "<co x>", "<cow",
      "</co: 0:[1]", " ]>",
      // legacy citation markup
      "<co: 1,2>", "</co: 1,2>", "<co: 3>", "</co: 3>", "<co:1>", "</co: 1, 2>",
      // text
      "Hello", "world", "x", " ", "  ", "\t", "a<b", "x > y", "wörd", "日本語", "🙂", "\u3000", "\u00a0", ".", ",",
      // answer prefixes cut and repeated
      "A", "nswer:", "Answer: x ", "yes", "no",
      // tool calls, whole and in parts
      "[{\"tool_call_id\": \"0\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"a b\", \"n\": 5}}]",
      "[{\"tool_name\": \"calc\", \"parameters\": {\"e\": \"1+1\", \"n\": [1, {\"x\": 2}]}}]",
      "{\"tool_name\": \"x\"", "\"tool_name\":", "\"parameters\": {", "{", "}", "[", "]", "\"", "\\", ":",
      "</co: 1:[0],0:[x]>",
      // bytes that are not UTF-8
      "\xff", "\xc3", "\xe6\x97", "\x80",
  };
  return list;
}

struct Preset {
  const char* name;
  FilterOptions (*make)(FilterOptions);
};

FilterOptions none(FilterOptions o) { return o; }
FilterOptions qnr3(FilterOptions o) { return FilterOptions::qnr3(std::move(o)); }
FilterOptions qnr4(FilterOptions o) { return FilterOptions::qnr4(std::move(o)); }
FilterOptions rag(FilterOptions o) { return FilterOptions::handle_rag(std::move(o)); }
FilterOptions multi_hop(FilterOptions o) { return FilterOptions::handle_multi_hop(std::move(o)); }
FilterOptions search(FilterOptions o) { return FilterOptions::handle_search_query(std::move(o)); }
FilterOptions qnr3_qnr4(FilterOptions o) { return FilterOptions::qnr4(FilterOptions::qnr3(std::move(o))); }
FilterOptions rag_search(FilterOptions o) {
  return FilterOptions::handle_search_query(FilterOptions::handle_rag(std::move(o)));
}

const Preset PRESETS[] = {{"none", none}, {"qnr3", qnr3},           {"qnr4", qnr4},
                          {"rag", rag},   {"multi_hop", multi_hop}, {"search_query", search},
                          {"qnr3+qnr4", qnr3_qnr4}, {"rag+search_query", rag_search}};

std::string escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '\\' || c == '"') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Any mix of the presets, applied in a random order of layers, with or without tool calls.
FilterOptions mixed_presets(Rng& rng, std::string& name) {
  FilterOptions o;
  name = "mix";
  for (std::size_t i = 1; i < 6; ++i) {
    if (rng.below(3) != 0) continue;
    o = PRESETS[i].make(std::move(o));
    name.append(":").append(PRESETS[i].name);
  }
  if (rng.below(4) == 0) {
    o = FilterOptions::no_tools(std::move(o));
    name += ":no_tools";
  }
  return o;
}

void one_stream(Rng& rng, std::size_t id, Capture& capture) {
  std::string preset_name;
  FilterOptions o;
  if (rng.below(4) == 0) {
    o = mixed_presets(rng, preset_name);
  } else {
    const Preset& preset = PRESETS[rng.below(sizeof PRESETS / sizeof PRESETS[0])];
    o = preset.make(FilterOptions{});
    preset_name = preset.name;
  }
  const std::uint64_t flags = rng.next();
  o.chunk_size = (flags & 3) == 0 ? rng.below(6) : 1;
  o.left_trimmed = (flags & 4) != 0;
  o.right_trimmed = o.right_trimmed || (flags & 8) != 0;
  o.stream_non_grounded_answer = (flags & 16) != 0;
  o.stream_tool_actions = (flags & 32) == 0;
  o.stream_processed_params = (flags & 64) != 0;
  // Stops: the presets' own words, a citation tag, and one longer than any piece.
  static const char* const EXCLUSIVE[] = {"STOP", "</co: ", "</co", "no", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
  static const char* const INCLUSIVE[] = {"STOP", "<|END", "yes"};
  if ((flags & 0x380) == 0x80) o.exclusive_stops = {EXCLUSIVE[rng.below(5)]};
  if ((flags & 0x380) == 0x100) o.inclusive_stops = {INCLUSIVE[rng.below(3)]};
  if ((flags & 0x380) == 0x180) o.exclusive_stops = {"</co: "};
  if ((flags & 0x1c00) == 0x400) o.compact_citation_tags = !o.compact_citation_tags;

  // The text: fragments, and now and then a run of one of them (long open citations).
  std::string text;
  const std::size_t parts = 1 + rng.below(40);
  const bool valid_only = (flags & 0x2000) != 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::string_view frag = fragments()[rng.below(fragments().size())];
    if (valid_only && static_cast<unsigned char>(frag[0]) >= 0x80 && frag.size() < 3 && frag != "\u00a0") continue;
    const std::size_t repeat = rng.below(8) == 0 ? 2 + rng.below(30) : 1;
    for (std::size_t k = 0; k < repeat; ++k) text += frag;
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = rng.below(6) == 0 ? 0 : 1 + rng.below(rng.below(3) == 0 ? 24 : 6);
    pieces.push_back(text.substr(at, n));
    at += n;
  }

  std::printf("stream %zu preset=%s chunk=%zu flags=%llx\n", id, preset_name.c_str(), o.chunk_size,
              static_cast<unsigned long long>(flags & 0x3fff));
  FilterImpl f = tarvik::parsing::new_filter(o);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    capture.records.clear();
    const std::string r = describe(f.write_text(pieces[i]));
    std::printf("  %zu \"%s\" -> %s%s\n", i, escaped(pieces[i]).c_str(), escaped(r).c_str(),
                escaped(capture.records).c_str());
  }
  capture.records.clear();
  std::string r = describe(f.flush_partials());
  std::printf("  flush -> %s%s\n", escaped(r).c_str(), escaped(capture.records).c_str());
  capture.records.clear();
  FilterImpl full = tarvik::parsing::new_filter(o);
  r = describe(full.process_full(pieces));
  std::printf("  process_full -> %s%s\n", escaped(r).c_str(), escaped(capture.records).c_str());
  capture.records.clear();
  FilterImpl whole = tarvik::parsing::new_filter(o);
  r = describe(whole.process_full_text(text));
  std::printf("  process_full_text -> %s%s\n", escaped(r).c_str(), escaped(capture.records).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED COUNT\n", argv[0]);
    return 2;
  }
  Rng rng{std::strtoull(argv[1], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1};
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  Capture capture;
  tarvik::log::set_logger(&capture);
  for (std::size_t i = 0; i < count; ++i) one_stream(rng, i, capture);
  tarvik::log::set_logger(nullptr);
  return 0;
}
