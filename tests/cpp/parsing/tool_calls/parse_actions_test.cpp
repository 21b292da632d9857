// The tool-call parser driven directly: its state and settings set up by hand and a buffer
// that keeps what the parser leaves unconsumed, as the stream engine does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/action_filter.h"
#include "tarvik/parsing/json_value_scanner.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {
namespace {

// Positional initializers, as in the Case table, follow the order id_first, processed, stream.
// Designated initializers must also keep that order.
struct Flags {
  bool id_first = true;
  bool processed = true;
  bool stream = true;
};

// action carries the parser state across feeds. buffer holds the text the parser has not consumed.
// outputs gathers every delta of the run.
struct ParserRun {
  FilterAction action;
  ToolCallSettings settings;
  std::string buffer;
  std::vector<FilterOutput> outputs;

  // ToolCallSettings takes these as id_first, stream, processed, an order that differs from Flags.
  // All three are bool, so a swap would still compile.
  explicit ParserRun(Flags flags) : settings{flags.id_first, flags.stream, flags.processed} {}

  // The parser on `text`; the outputs of the call. What it leaves comes back at the front of
  // the next text, as on the engine's text path, so the parser may resume its searches.
  std::vector<FilterOutput> parse(std::string_view text, std::size_t& consumed) {
    OutputList out;
    // The return value is how many bytes at the front of text the parser is finished with. The
    // rest must be passed again.
    consumed = parse_actions(action, settings, text, true, out);
    return std::move(out.outputs);
  }

  // Returns the outputs of this piece.
  std::vector<FilterOutput> feed(std::string_view piece) {
    // Unconsumed bytes from the last feed stay at the front of buffer, so the parser sees them
    // again followed by the new piece.
    buffer += piece;
    std::size_t consumed = 0;
    std::vector<FilterOutput> out = parse(buffer, consumed);
    EXPECT_LE(consumed, buffer.size());
    // Only the consumed prefix is dropped; the EXPECT_LE above keeps this from erasing past the
    // end.
    buffer.erase(0, consumed);
    // The scanner always summarises exactly the held value text.
    JsonValueScanner fresh;
    find_valid_json_value(fresh, action.value_buffer);
    // A scanner fed value_buffer in one go must equal the one the parser built piece by piece.
    // Otherwise a resumed search would judge the value differently from a whole-text run.
    EXPECT_TRUE(fresh == action.value_scanner) << "value_buffer: " << action.value_buffer;
    outputs.insert(outputs.end(), out.begin(), out.end());
    return out;
  }

  void feed_all(const std::vector<std::string>& pieces) {
    for (const std::string& p : pieces) feed(p);
  }
};

// One line per delta: "<index> id=..", "<index> name=..", "<index> args=..",
// "<index> param <name>=<piece>".
std::vector<std::string> describe(const std::vector<FilterOutput>& outputs) {
  std::vector<std::string> lines;
  for (const FilterOutput& o : outputs) {
    // The action parser produces only tool-call deltas, so any text, citation, search query or
    // reasoning flag here is an error.
    EXPECT_TRUE(o.text.empty() && o.citations.empty() && !o.search_query_delta && !o.is_reasoning);
    if (!o.tool_call_delta) {
      lines.push_back("no delta");
      continue;
    }
    const FilterToolCallDelta& d = *o.tool_call_delta;
    const std::string at = std::to_string(d.index) + " ";
    // Empty id, name and arguments count as unset. A param counts even with an empty value_delta,
    // which is how "0 param q=" marks the start of a parameter.
    const int set = !d.id.empty() + !d.name.empty() + !d.arguments.empty() + d.param.has_value();
    EXPECT_EQ(set, 1) << "a delta carries exactly one thing";
    if (!d.id.empty()) lines.push_back(at + "id=" + d.id);
    if (!d.name.empty()) lines.push_back(at + "name=" + d.name);
    if (!d.arguments.empty()) lines.push_back(at + "args=" + d.arguments);
    if (d.param) lines.push_back(at + "param " + d.param->name + "=" + d.param->value_delta);
  }
  return lines;
}

using Lines = std::vector<std::string>;

// Splits at character boundaries only, as hosts pass whole characters.
std::vector<std::string> split_at(std::string_view text, std::vector<std::size_t> cuts) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    while (cut < text.size() && text::is_continuation_byte(text[cut])) ++cut;
    // Drops cuts that moving has pushed onto or behind the previous one. Cuts must be passed in
    // ascending order.
    if (cut <= start) continue;
    pieces.emplace_back(text.substr(start, cut - start));
    start = cut;
  }
  return pieces;
}

TEST(ParseActions, IdFirstProcessedParamsGiveDeltasInOrder) {
  ParserRun run({.id_first = true, .processed = true});
  run.feed_all({"[{\"tool_call_id\": \"c1\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"a ",
                "b\", \"n\": 12",
                "3}}, {\"tool_call_id\": \"c2\", \"tool_name\": \"f\", \"parameters\": {\"x\": [1]}}]"});
  // Each parameter opens with an empty piece. The space after "a" is held back until "b" shows it
  // is inner, and "123" arrives as "12" then "3".
  EXPECT_EQ(describe(run.outputs), (Lines{"0 id=c1", "0 name=search", "0 param q=", "0 param q=\"a",
                                          "0 param q= b\"", "0 param n=", "0 param n=12",
                                          "0 param n=3", "1 id=c2", "1 name=f", "1 param x=",
                                          "1 param x=[1]"}));
  EXPECT_EQ(run.action.tool_index, 2u);
}

TEST(ParseActions, RawParametersStreamTheObjectText) {
  ParserRun run({.id_first = true, .processed = false});
  run.feed_all({"{\"tool_call_id\": \"c1\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"a",
                " b\", \"n\": 1}} {\"tool_call_id\": \"c2\", \"tool_name\": \"g\", \"parameters\": {}}",
                " {\"tool_call_id\": \"c3\", \"tool_name\": \"h\", \"parameters\": {\"z\": null}}"});
  EXPECT_EQ(describe(run.outputs),
            (Lines{"0 id=c1", "0 name=search", "0 args={\"q\": \"a", "0 args= b\", \"n\": 1}",
                   "1 id=c2", "1 name=g", "2 id=c3", "2 name=h", "2 args={\"z\": null}"}));
}

TEST(ParseActions, NameFirstSkipsTextBetweenCalls) {
  ParserRun run({.id_first = false, .processed = true});
  run.feed("Let me call. {\"tool_name\": \"a\", \"parameters\": {\"x\": true}}, junk ");
  // Text before and between calls is skipped. With id_first off, the tool_call_id field is never
  // emitted.
  run.feed("{\"tool_call_id\": \"ignored\", \"tool_name\": \"b\", \"parameters\": {\"y\": null}}");
  EXPECT_EQ(describe(run.outputs), (Lines{"0 name=a", "0 param x=", "0 param x=true", "1 name=b",
                                          "1 param y=", "1 param y=null"}));
}

TEST(ParseActions, IdsAndNamesAreEmittedWholeWithTheirEscapes) {
  ParserRun run({.id_first = true, .processed = true});
  EXPECT_TRUE(run.feed("{\"tool_call_id\": \"c\\\"1").empty());
  EXPECT_TRUE(run.feed("\\\\").empty()) << "an escaped backslash is not a closing quote yet";
  // The id is released only after its closing quote and keeps its escapes as written, not
  // unescaped.
  EXPECT_EQ(describe(run.feed("\", \"tool_name\": \"n")), Lines{"0 id=c\\\"1\\\\"});
  EXPECT_TRUE(run.feed("\\\"").empty()) << "the quote after a backslash is escaped";
  EXPECT_EQ(describe(run.feed("m\", \"parameters\": {}}")), Lines{"0 name=n\\\"m"});
  EXPECT_EQ(run.action.tool_index, 1u);
}

TEST(ParseActions, TrailingBackslashHoldsEverything) {
  ParserRun run({.id_first = false, .processed = true});
  const std::string text = "{\"tool_name\": \"a\", \"parameters\": {\"p\": \"x\\";
  std::size_t consumed = 0;
  EXPECT_TRUE(run.parse(text, consumed).empty());
  // A trailing backslash leaves nothing consumed, even the name before it, so the same text must
  // be offered again with more appended.
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(describe(run.parse(text + "\"\"}}", consumed)), (Lines{"0 name=a", "0 param p=", "0 param p=\"x\\\"\""}));
}

TEST(ParseActions, ValuePiecesKeepInnerSpacesAndDropOuterOnes) {
  ParserRun run({.id_first = false, .processed = true});
  run.feed("{\"tool_name\": \"a\", \"parameters\": {\"s\":");
  EXPECT_TRUE(run.feed("   ").empty());
  // Whitespace before a value is dropped, not emitted.
  EXPECT_EQ(describe(run.feed(" \"one")), Lines{"0 param s=\"one"});
  EXPECT_TRUE(run.feed("   ").empty()) << "whitespace alone waits for the next piece";
  // The three held spaces come out with "two", so inner whitespace survives. The spaces after the
  // closing quote do not.
  EXPECT_EQ(describe(run.feed("two\"  ")), Lines{"0 param s=   two\""});
  // The single output is the empty piece that opens n.
  EXPECT_TRUE(run.feed(" , \"n\": ").size() == 1);  // the name of n
  EXPECT_EQ(describe(run.feed("  42  ")), Lines{"0 param n=42"});
  EXPECT_TRUE(run.feed("  }").empty()) << "spaces before the delimiter are not emitted";
  // The closing brace ends the call, so one call is counted.
  EXPECT_EQ(run.action.tool_index, 1u);
}

TEST(ParseActions, EmptyParametersYieldNothingAndEndTheCall) {
  for (bool processed : {true, false}) {
    ParserRun run({.id_first = false, .processed = processed});
    run.feed("{\"tool_name\": \"a\", \"parameters\": {}} {\"tool_name\": \"b\", \"parameters\": {  }}");
    // In both modes, empty or space-only parameters emit nothing after the name, yet the call
    // still counts.
    EXPECT_EQ(describe(run.outputs), (Lines{"0 name=a", "1 name=b"})) << processed;
    EXPECT_EQ(run.action.tool_index, 2u);
  }
}

TEST(ParseActions, RawIndentationIsRemovedAcrossCalls) {
  ParserRun run({.id_first = false, .processed = false});
  run.feed("{\"tool_name\": \"a\", \"parameters\": {\"k\": 0,\n     ");
  run.feed("     \"ten\": 1,\n\t\t\t\t\t\t\t\t\"tabs\": 2,\n");
  run.feed("  \t \"u\": [3,  4]\n}}");
  std::string args;
  for (const FilterOutput& o : run.outputs) args += o.tool_call_delta->arguments;
  // Traced from these strings: ten leading spaces keep two, eight tabs keep none, and four mixed
  // characters keep none, so up to eight leading whitespace bytes per line are dropped. The ten
  // spaces span two feeds, so that count carries across pieces. Spaces inside "[3,  4]" are not at
  // a line start and stay.
  EXPECT_EQ(args, "{\"k\": 0,\n  \"ten\": 1,\n\"tabs\": 2,\n\"u\": [3,  4]\n}");
  EXPECT_EQ(run.action.raw_indent_skipped, 0u);
  EXPECT_TRUE(run.action.raw_line_started);
}

TEST(ParseActions, InvalidJsonNeverCompletesAndKeepsStreaming) {
  ParserRun raw({.id_first = false, .processed = false});
  raw.feed("{\"tool_name\": \"a\", \"parameters\": {\"x\": bare}}");
  raw.feed(" {\"tool_name\": \"b\", \"parameters\": {}}");
  EXPECT_EQ(describe(raw.outputs),
            (Lines{"0 name=a", "0 args={\"x\": bare}}", "0 args= {\"tool_name\": \"b\", \"parameters\": {}}"}));
  // "bare" never completes, so the next call's text streams as arguments of call 0 and no call is
  // counted.
  EXPECT_EQ(raw.action.tool_index, 0u);

  ParserRun processed({.id_first = false, .processed = true});
  processed.feed("{\"tool_name\": \"a\", \"parameters\": {\"x\": [1, 2}, \"y\": 3}}");
  EXPECT_EQ(describe(processed.outputs),
            (Lines{"0 name=a", "0 param x=", "0 param x=[1, 2}, \"y\": 3}}"}));
  // "}" closing "[" is the wrong kind, so the rest of the text becomes part of x's value, and the
  // parser stays in ParamValue.
  EXPECT_EQ(processed.action.state, ActionState::ParamValue);
}

TEST(ParseActions, NonAsciiAfterValueIsTakenAsTheSeparator) {
  ParserRun run({.id_first = false, .processed = true});
  // The non-ASCII character after "1" stands where the comma would be, and y is still parsed as
  // the next parameter.
  run.feed("{\"tool_name\": \"a\", \"parameters\": {\"x\": \"1\"\xC3\xA9 \"y\": 2}}");
  EXPECT_EQ(describe(run.outputs),
            (Lines{"0 name=a", "0 param x=", "0 param x=\"1\"", "0 param y=", "0 param y=2"}));
}

TEST(ParseActions, NothingIsEmittedWithoutStreamingButCallsAreFollowed) {
  for (bool processed : {true, false}) {
    ParserRun run({.id_first = true, .processed = processed, .stream = false});
    run.feed("{\"tool_call_id\": \"1\", \"tool_name\": \"a\", \"parameters\": {\"x\": \"v\"}}");
    run.feed("{\"tool_call_id\": \"2\", \"tool_name\": \"b\", \"parameters\": {\"y\": 5}}");
    EXPECT_TRUE(run.outputs.empty());
    // With streaming off, calls are still tracked through to their ends, so the index advances.
    EXPECT_EQ(run.action.tool_index, 2u);
  }
}

// The joined deltas of a text do not depend on where the text was cut into pieces.
TEST(ParseActions, AccumulatedCallsDoNotDependOnHowTheTextIsCut) {
  struct Case {
    const char* what;
    Flags flags;
    std::string text;
    std::vector<AccumulatedToolCall> calls;
  };
  using P = FilterToolParameter;
  const std::vector<Case> cases = {
      {"processed, id first",
       {true, true, true},
       "[{\"tool_call_id\": \"0\", \"tool_name\": \"web\", \"parameters\": {\"query\": \"what is \\\"x\\\" \", "
       "\"limit\": 10 , \"deep\":true,\"tags\": [\"a\", {\"b\": null}], \"empty\": \"\"}}]",
       {{0, "0", "web", "",
         {P{"query", "\"what is \\\"x\\\" \""}, P{"limit", "10"}, P{"deep", "true"},
          P{"tags", "[\"a\", {\"b\": null}]"}, P{"empty", "\"\""}}}}},
      {"raw, id first",
       {true, false, true},
       "[{\"tool_call_id\": \"0\", \"tool_name\": \"web\", \"parameters\": {\"q\": \"a \\\\\", \"n\": -1.5e3}}]",
       {{0, "0", "web", "{\"q\": \"a \\\\\", \"n\": -1.5e3}", {}}}},
      {"raw, pretty-printed",
       {true, false, true},
       "{\"tool_call_id\": \"0\", \"tool_name\": \"f\", \"parameters\": {\n        \"a\": 1,\n"
       "          \"b\": [\n            2\n          ]\n    }}",
       {{0, "0", "f", "{\n\"a\": 1,\n  \"b\": [\n    2\n  ]\n}", {}}}},
      {"processed, name first, two calls",
       {false, true, true},
       "{\"tool_name\": \"a\", \"parameters\": {\"x\": 1}}\n{\"tool_name\": \"b\", \"parameters\": {\"y\": \"z\"}}",
       {{0, "", "a", "", {P{"x", "1"}}}, {1, "", "b", "", {P{"y", "\"z\""}}}}},
      {"a call without parameters before one with them",
       {false, true, true},
       "[{\"tool_name\": \"a\"}, {\"tool_name\": \"b\", \"parameters\": {\"x\": 1}}]",
       {{0, "", "a", "", {}}, {1, "", "b", "", {P{"x", "1"}}}}},
      {"parameters before the name are passed over",
       {false, true, true},
       "{\"parameters\": {\"x\": 1}, \"tool_name\": \"a\"} {\"tool_name\": \"b\", \"parameters\": {\"y\": 2}}",
       {{0, "", "a", "", {}}, {1, "", "b", "", {P{"y", "2"}}}}},
      {"Unicode spaces around separators",
       {true, true, true},
       "{\"tool_call_id\":\xC2\xA0\"7\", \"tool_name\":\xE3\x80\x80\"t\", \"parameters\": {\xE2\x80\xA8\"k\""
       "\xC2\xA0:\xC2\xA0 \"\xE4\xB8\xAD\" \xE3\x80\x80}}",
       {{0, "7", "t", "", {P{"k", "\"\xE4\xB8\xAD\""}}}}},
  };
  // Each case runs with no cuts, with every single cut position, with a cut at every byte, with a
  // cut every four bytes, and with 50 random cuttings whose gaps are 1..7. All of them must give
  // the same calls.
  std::mt19937 rng(99);
  for (const Case& c : cases) {
    std::vector<std::vector<std::size_t>> cutting = {{}};
    for (std::size_t at = 1; at < c.text.size(); ++at) cutting.push_back({at});
    std::vector<std::size_t> every_byte, fours;
    for (std::size_t at = 1; at < c.text.size(); ++at) every_byte.push_back(at);
    for (std::size_t at = 4; at < c.text.size(); at += 4) fours.push_back(at);
    cutting.push_back(every_byte);
    cutting.push_back(fours);
    for (int k = 0; k < 50; ++k) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + rng() % 7; at < c.text.size(); at += 1 + rng() % 7) cuts.push_back(at);
      cutting.push_back(cuts);
    }
    for (const auto& cuts : cutting) {
      ParserRun run(c.flags);
      run.feed_all(split_at(c.text, cuts));
      const FilterAggregatedResult result = aggregate(run.outputs);
      ASSERT_EQ(result.tool_calls, c.calls) << c.what << ", " << cuts.size() << " cuts";
    }
  }
}

// The same on generated texts, well-formed or not, under all four flag combinations. Only
// a text ending in a backslash is left out: the parser holds it whole by design.
TEST(ParseActions, GeneratedTextsGiveTheSameCallsWhateverTheCuts) {
  const std::vector<std::string> fragments = {
      "{", "}", "[", "]", "\"", "\\", "\\\"", ":", ",", " ", "\n", "\xC2\xA0", "\xC3\xA9", "12",
      "true", "null", "\"x\"", "\"a b\"", "\"tool_call_id\": ", "\"tool_name\": ", "\"parameters\": ",
      "\"parameters\": {", "\"tool_call_id\": \"1\", ", "{\"tool_name\": \"f\", \"parameters\": {\"q\": "};
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = rng() % 20; n > 0; --n) text += fragments[rng() % fragments.size()];
    // Each generated text is built from up to 19 random fragments, and its cut gaps are 1..5
    // bytes.
    if (!text.empty() && text.back() == '\\') continue;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1 + rng() % 5; at < text.size(); at += 1 + rng() % 5) cuts.push_back(at);
    for (int flags = 0; flags < 4; ++flags) {
      // Bit 0 selects id_first and bit 1 selects processed; stream is always on.
      const Flags f{(flags & 1) != 0, (flags & 2) != 0, true};
      ParserRun whole(f);
      whole.feed(text);
      ParserRun split(f);
      split.feed_all(split_at(text, cuts));
      // The reference is the same parser fed the whole text, not a fixed expectation, so only
      // independence from the cuts is checked.
      ASSERT_EQ(aggregate(split.outputs).tool_calls, aggregate(whole.outputs).tool_calls)
          << "flags " << flags << ", text: " << text;
    }
  }
}

}  // namespace
}  // namespace tarvik::parsing
