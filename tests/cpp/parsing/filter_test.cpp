// The stream engine and the finishing calls: mode switching, trimming, chunking, stops,
// search queries and the UTF-8 guard.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "describe.h"
#include "tarvik/log/capture.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/filter_state.h"
#include "tarvik/parsing/options.h"

namespace tarvik::parsing {
namespace {

using testing::describe;
using testing::run;
using testing::stream;
using Calls = std::vector<std::string>;

// Starts from default-constructed options and sets only right trimming, so every other field keeps
// its default. Each helper below takes options by value and returns a changed copy, so they nest,
// as in with_chunk(with_stops(rag, ...), 2).
FilterOptions plain(bool right_trimmed = false) {
  FilterOptions o;
  o.right_trimmed = right_trimmed;
  return o;
}

// The Chunking table shows the effect: with size 3 the text goes out on every third counted call,
// and a size of 0 behaves as 1.
FilterOptions with_chunk(FilterOptions o, std::size_t n) {
  o.chunk_size = n;
  return o;
}

// Both lists are assigned, not appended to, so any stop strings the given options already carry
// are replaced. Passing an empty vector clears that kind of stop.
FilterOptions with_stops(FilterOptions o, std::vector<std::string> inclusive, std::vector<std::string> exclusive) {
  o.inclusive_stops = std::move(inclusive);
  o.exclusive_stops = std::move(exclusive);
  return o;
}

// Without this flag, non-grounded answer text after "Answer:" is dropped; the ModeSwitching row
// for rag shows "Answer: 42" giving nothing.
FilterOptions streaming_answer(FilterOptions o) {
  o.stream_non_grounded_answer = true;
  return o;
}

// Each token is written into the map by key, so tokens the given options already have are kept. A
// token that is already present has its mode overwritten.
FilterOptions with_tokens(FilterOptions o, std::vector<std::pair<std::string, FilterMode>> tokens) {
  for (auto& [t, m] : tokens) o.special_tokens[t] = m;
  return o;
}

// In every row the expected list has one description per piece plus a last one for the flush, so
// its length is always the piece count plus one. For example, "hm<|START_" gives "" because a
// possible token start holds the text before it too; the next piece completes the token and
// releases "hm" as reasoning.
TEST(Stream, ModeSwitching) {
  const FilterOptions q3 = FilterOptions::qnr3({});
  const FilterOptions q4 = FilterOptions::qnr4({});
  const FilterOptions rag = FilterOptions::handle_rag({});
  // In the row for the longest key, "<|END" is a stop and "<|END_RESPONSE|>" is a token at the
  // same position: the token wins there. Later, "<|END|>" only matches the stop, which is
  // inclusive and so stays in the content.
  run({
      {"default options: everything is plain content", {}, {"a<b", "|c"}, {"C\"a<b\"", "C\"|c\"", ""}},
      {"a token split over two pieces switches once whole", q4, {"hm<|START_", "RESPONSE|>", "Hi"},
       {"", "R\"hm\"", "C\"Hi\"", ""}},
      {"thinking is reasoning, then the answer", q3, {"<|START_THINKING|>hm <|END_THINKING|> Yes"},
       {"C\" Yes\" R\"hm\"", ""}},
      {"text after an end token is ignored until the next token", q3,
       {"A<|END_RESPONSE|>junk", " more", "<|START_RESPONSE|>B"}, {"C\"A\"", "", "C\"B\"", ""}},
      {"one call handles any number of tokens", q4,
       {"t<|END_THINKING|>a<|END_TEXT|>x<|START_TEXT|>b<|END_TEXT|>"}, {"C\"ab\" R\"t\"", ""}},
      {"reasoning is not emitted without stream_tool_actions", FilterOptions::handle_multi_hop({}),
       {"Plan: search first", "Reflection: hmm"}, {"", "", ""}},
      {"the answer prefix inside a grounded answer is text; a held 'A' waits for it", rag,
       {"Grounded answer:", " It is A", "nswer: yes"}, {"", "", "C\" It is Answer: yes\"", ""}},
      {"non-grounded answer text is dropped unless streamed", rag, {"Answer: 42"}, {"", ""}},
      {"left trim after the answer prefix", streaming_answer(rag), {"Answer:", " 42"}, {"", "C\"42\"", ""}},
      {"a partial token holds text before it too", with_tokens(plain(), {{"<|A|>", FilterMode::Ignore}}),
       {"x<|", "y", "z<|A", "|>w"}, {"", "C\"x<|y\"", "", "C\"z\"", ""}},
      {"the longest of two keys at one position wins, whatever the map order",
       with_stops(q3, {"<|END"}, {}), {"A<|END_RESPONSE|>B<|END|>C"}, {"C\"AB<|END\"", ""}},
  });
}

// Each row checks that a stop, an inclusive stop or a mode token written after "Answer:" still
// acts, whether it arrives in the same piece or a later one, and whether or not chunking holds the
// text.
TEST(Stream, TokensAfterAnAnswerPrefixReadAsText) {
  // Inside an answer "Answer:" is text; what follows it in the same buffer is still searched.
  const FilterOptions rag = FilterOptions::handle_rag({});
  // In the rows with chunking, the expected output ends without a separate flush entry whenever
  // the stop or token shows up in a call that hands over held text. Once the filter has stopped,
  // nothing is described after it.
  run({
      {"an exclusive stop after the prefix", with_stops(rag, {}, {"STOP"}),
       {"Grounded answer: <co: 1>x Answer: y", " STOP more"}, {"C\" x Answer: y\"", "", ""}},
      {"the same in one piece", with_stops(rag, {}, {"STOP"}), {"Grounded answer: a Answer: b STOP c"},
       {"C\" a Answer: b\"", ""}},
      {"an inclusive stop after two prefixes", with_stops(rag, {"STOP"}, {}),
       {"Grounded answer: Answer: a Answer: STOP c"}, {"C\" Answer: a Answer: STOP\"", ""}},
      {"a mode token after the prefix", FilterOptions::handle_multi_hop({}),
       {"Grounded answer: a Answer: b Relevant Documents: 1"}, {"C\" a Answer: b\"", ""}},
      {"a streamed answer keeps its prefix as text too", with_stops(streaming_answer(rag), {}, {"STOP"}),
       {"Answer: a Answer: b STOP"}, {"C\"a Answer: b\"", ""}},
      {"chunking counts the call once", with_chunk(rag, 2), {"Grounded answer: a", " Answer: b", " c", " d"},
       {"", "C\" a Answer: b\"", "", "C\" c d\"", ""}},
      // Chunking holds the text from the prefix on, and a key after the prefix with it: the key
      // acts in the call that hands the text over, or in the finishing call.
      {"a stop after the prefix while chunking holds", with_chunk(with_stops(rag, {}, {"STOP"}), 2),
       {"Grounded answer: yes Answer: no STOP secret"}, {"", "C\" yes Answer: no\""}},
      {"an inclusive stop after the prefix while chunking holds", with_chunk(with_stops(rag, {"STOP"}, {}), 3),
       {"Grounded answer: a", "Answer: STOP b"}, {"", "", "C\" aAnswer: STOP\""}},
      {"a block token after the prefix while chunking holds", with_chunk(rag, 2),
       {"Grounded answer: a Answer: b Grounded answer: c"}, {"", "C\" a Answer: b c\""}},
      {"a stop after the prefix acts in the call that hands the text over", with_chunk(with_stops(rag, {}, {"STOP"}), 2),
       {"Grounded answer: a Answer: b STOP c", "d"}, {"", "C\" a Answer: b\"", ""}},
      // The open citation is held by its parser; the call ending in "A" (a partial key) waits
      // for the key and does not count.
      {"a call that ends in a partial key does not count", with_chunk(rag, 2),
       {"Grounded answer:", "<co: 1>x Answer: y", "z", "A", "b", "c"},
       {"", "", "C\"x Answer: yz\"", "", "", "C\"Abc\"", ""}},
  });
}

// The loop runs the same three streams at chunk sizes 2 and 3. Only the call that hands text over
// differs, and so does how the held text splits around the key.
TEST(Stream, KeysCutAcrossPiecesAfterAHeldAnswerPrefix) {
  // Text held by chunking after an answer prefix is searched on where the search stopped: a
  // stop or token whose first bytes end a piece is found whatever was held before it.
  const FilterOptions rag = FilterOptions::handle_rag({});
  // An exclusive stop makes the first row drop " secret". The other two rows use plain rag, where
  // "Grounded answer:" is a mode token.
  const FilterOptions rag_stop = with_stops(rag, {}, {"STOP"});
  for (const std::size_t chunk : {2, 3}) {
    // At size 2 the second piece's call hands over what is held up to the partial key " ST" or "
    // Gro". At size 3 the handover comes one call later, so the text before the key comes out
    // whole.
    const bool two = chunk == 2;
    run({
        {"a stop cut across pieces", with_chunk(rag_stop, chunk),
         {"Grounded answer: x Answer: y", " ST", "OP secret"},
         two ? Calls{"", "C\" x Answer:\"", "C\" y\"", ""} : Calls{"", "", "C\" x Answer: y\"", ""}},
        {"a token cut across pieces after two prefixes", with_chunk(rag, chunk),
         {"Answer: a Answer: b", " Grounded ans", "wer: the grounded text"},
         two ? Calls{"", "", "", "C\"the grounded text\""} : Calls{"", "", "C\"the grounded text\"", ""}},
        {"a token cut across pieces", with_chunk(rag, chunk), {"Grounded answer: x Answer: y", " Gro", "unded answer: z"},
         two ? Calls{"", "C\" x Answer:\"", "C\" y\"", "C\" z\""} : Calls{"", "", "C\" x Answer: y z\"", ""}},
    });
  }
}

// This is a property check rather than a table: each preset and stream is compared against the
// same options without with_chunk. Only the concatenated content is compared, not when it arrives.
TEST(Stream, ChunkingOnlyDelaysAnswerText) {
  // For every preset that reads "Answer:", and text without a stop, what comes out in total
  // is the same at every chunk size.
  const std::vector<std::pair<const char*, FilterOptions>> presets = {
      {"rag", FilterOptions::handle_rag({})},
      {"rag streaming the answer", streaming_answer(FilterOptions::handle_rag({}))},
      {"multi_hop", FilterOptions::handle_multi_hop({})},
      {"multi_hop streaming the answer", streaming_answer(FilterOptions::handle_multi_hop({}))},
  };
  // These streams mix answer prefixes, grounded-answer tokens, a citation, plan and cited-document
  // markers, and prefixes cut across pieces ("Answer" then ": d"). Chunking has several kinds of
  // held text to get right here.
  const std::vector<std::vector<std::string>> streams = {
      {"Grounded answer: a Answer: b Grounded answer: c Answer: d"},
      {"Grounded answer: <co: 1>x Answer: y</co: 1> z", " Answer:", " w Plan: p Answer: q"},
      {"Answer: a ", "Answer: b", " Grounded answer:", " c Answer", ": d", " e"},
      {"Grounded answer:", " a", " Answer: b Cited Documents: 1 Answer: c", " d ", "Answer: e"},
  };
  // The lambda adds up only the content of each write and of the final flush. Reasoning, queries,
  // citations and tool calls are ignored, so the check covers content alone.
  const auto total = [](FilterOptions o, const std::vector<std::string>& pieces) {
    FilterImpl f = new_filter(std::move(o));
    std::string content;
    for (const std::string& p : pieces) content += f.write_text(p).content.value_or("");
    return content + f.flush_partials().content.value_or("");
  };
  for (const auto& [name, options] : presets) {
    for (const auto& pieces : streams) {
      // The reference is computed with the preset's own chunk size, whatever it is by default. The
      // chunked runs must reproduce it exactly.
      const std::string expected = total(options, pieces);
      for (const std::size_t chunk : {2, 3}) {
        // The first piece is printed with the failure to tell the streams apart, since the presets
        // share names across streams.
        EXPECT_EQ(total(with_chunk(options, chunk), pieces), expected) << name << ", chunk size " << chunk << ", "
                                                                       << pieces[0];
      }
    }
  }
}

// Rows cover right trim, which holds trailing whitespace until non-blank text follows and drops it
// at a token or at the flush, left trim, and Unicode White_Space such as the three-byte and
// two-byte characters in the fourth row.
TEST(Stream, Trimming) {
  // The plain base does not right-trim, so the row using these options shows "a " kept. After
  // "<T>" the reasoning "t " and the later content "b " lose their trailing space.
  FilterOptions reasoning_tokens = with_tokens(plain(), {{"<T>", FilterMode::Reasoning}, {"<A>", FilterMode::GroundedAnswer}});
  // Reasoning only goes out when tool actions are streamed; the multi_hop row in ModeSwitching
  // shows it dropped otherwise.
  reasoning_tokens.stream_tool_actions = true;
  // Left trim drops leading blanks until the first non-blank text and then stops trimming: " b"
  // later keeps its space.
  FilterOptions left = plain();
  left.left_trimmed = true;
  // In the row with the held run before an invalid byte, the four held spaces come out together
  // with the replacement for 0xFF, and one warning lists all five bytes handed over. The citation
  // row shows a held run in thinking released with the next cited text.
  run({
      {"right trim holds trailing whitespace until text follows", plain(true), {"Hello ", "world"},
       {"C\"Hello\"", "C\" world\"", ""}},
      {"held trailing whitespace is dropped by the next token", FilterOptions::qnr3({}),
       {"Hello ", "<|END_RESPONSE|>"}, {"C\"Hello\"", "", ""}},
      {"held trailing whitespace is not emitted by the flush", FilterOptions::qnr3({}), {"Hello "},
       {"C\"Hello\"", ""}},
      {"a reasoning token switches right trimming on for good", reasoning_tokens, {"a ", "<T>t <A>", "b "},
       {"C\"a \"", "R\"t\"", "C\"b\"", ""}},
      {"left trim waits for non-blank text, then disarms", left, {" \n", "  a ", " b"},
       {"", "C\"a \"", "C\" b\"", ""}},
      {"Unicode White_Space is trimmed", plain(true), {"x\xE3\x80\x80", "\xC2\xA0y"},
       {"C\"x\"", "C\"\xE3\x80\x80\xC2\xA0y\"", ""}},
      {"a run held over many calls comes out whole, a cut character inside it included", plain(true),
       {"a", " ", "\n", " \xE3\x80", "\x80", "\t", "b "}, {"C\"a\"", "", "", "", "", "", "C\" \n \xE3\x80\x80\tb\"", ""}},
      {"a held run before invalid bytes", plain(true), {"a", "  ", "  ", "\xFF"}, {"C\"a\"", "", "", "C\"    \xEF\xBF\xBD\"", ""},
       {"emitting invalid utf8: [32, 32, 32, 32, 255]"}},
      {"a held run in a thinking block, then a citation", FilterOptions::qnr4({}),
       {"t", "\n", "\n", "<co>c</co: 0:[1]>", "\n"}, {"R\"t\"", "", "", "R\"\n\nc\" @3-4\"c\"{0:[1]}T", "", ""}},
      {"left trim over a held run", with_tokens(plain(true), {{"<A>", FilterMode::Answer}}),
       {"<A>", " ", " ", "x"}, {"", "", "", "", ""}},
      {"left trim over a held run, streamed answer", streaming_answer(with_tokens(plain(true), {{"<A>", FilterMode::Answer}})),
       {"<A>", " ", " ", "x", " ", "y"}, {"", "", "", "C\"x\"", "", "C\" y\"", ""}},
  });
}

// An empty piece counts toward the chunk only while text is held. With chunk 2, "a" then "" emits
// "a" on the second call, but "" then "a" then "b" emits on the third.
TEST(Stream, Chunking) {
  const FilterOptions q3 = FilterOptions::qnr3({});
  run({
      {"text is handled on every third call", with_chunk(plain(), 3), {"a", "b", "c", "d"},
       {"", "", "C\"abc\"", "", "C\"d\""}},
      {"a token handles the text before it at once without resetting the count", with_chunk(q3, 3),
       {"a", "b<|END_THINKING|>", "c", "d"}, {"", "C\"ab\"", "", "C\"cd\"", ""}},
      {"an empty piece counts while text is held", with_chunk(plain(), 2), {"a", ""}, {"", "C\"a\"", ""}},
      {"an empty piece with nothing held does not count", with_chunk(plain(), 2), {"", "a", "b"},
       {"", "", "C\"ab\"", ""}},
      {"the flush emits chunked text", with_chunk(plain(), 5), {"a", "b", "c"}, {"", "", "", "C\"abc\""}},
      {"chunk size 0 behaves as 1", with_chunk(plain(), 0), {"a", "b"}, {"C\"a\"", "C\"b\"", ""}},
  });
}

// The rows show held text released at an end token and at the flush alike, appended to the block's
// text. When a citation completed earlier, its citation record still comes out with that text.
TEST(Stream, CitationTextHeldAtABlockEndIsEmitted) {
  // What the citation parser still holds when its block ends can never complete a citation:
  // it goes out as text of the block, at a special token as at the flush. Trailing whitespace
  // stays dropped.
  const FilterOptions q3 = FilterOptions::qnr3({});
  const FilterOptions q4 = FilterOptions::qnr4({});
  // The "close tag before the open tag's '>'" row expects three warnings in that order. Any change
  // to how often the parser re-reads held text shows up here as a different count.
  run({
      {"a trailing '<' before an end token", q3, {"Hello <<|END_RESPONSE|>"}, {"C\"Hello <\"", ""}},
      {"a held citation with streamed answers, at an end token", streaming_answer(q3),
       {"Hello <co>world<|END_RESPONSE|>"}, {"C\"Hello <co>world\"", ""}},
      {"the same at the flush", streaming_answer(q3), {"Hello <co>world"}, {"", "C\"Hello <co>world\""}},
      {"text after a completed citation, held by a partial tag, at the flush", q3, {"a<co>b</co: 0:[1]>c <"},
       {"", "C\"abc <\" @1-2\"b\"{0:[1]}"}},
      {"the same at an end token", q3, {"a<co>b</co: 0:[1]>c <", "<|END_RESPONSE|>"},
       {"", "C\"abc <\" @1-2\"b\"{0:[1]}", ""}},
      {"an open citation already streamed gives only its unsent rest", q3, {"a <co>b</c", "<|END_RESPONSE|>"},
       {"C\"a b\"", "C\"</c\"", ""}},
      {"reasoning text held at the end of thinking", q4, {"think <co", "<|END_THINKING|>ok"},
       {"", "C\"ok\" R\"think <co\"", ""}},
      {"a close tag before the open tag's '>'", q3, {"x <co</co: 0:[1]> y", "<|END_RESPONSE|>"},
       {"", "C\"x <co</co: 0:[1]> y\"", ""},
       // The open tag's list "</co: 0:[1]" is read too, once; the text is examined twice.
       {"Invalid citation, not 2 elements after split on ':': len=3",
        "Invalid citation: text=x <co</co: 0:[1]> y, start_first_id=2, start_last_id=5",
        "Invalid citation: text=x <co</co: 0:[1]> y, start_first_id=2, start_last_id=5"}},
      {"trailing whitespace stays dropped", q3, {"a <co ", "<|END_RESPONSE|>"}, {"", "C\"a <co\"", ""}},
      {"ignored and dropped answer text stay dropped", FilterOptions::handle_rag({}), {"docs <co", "Answer: x <"},
       {"", "", ""}},
  });
}

TEST(Stream, OpenCitationsStreamPieceByPiece) {
  // Cited text goes out as it arrives; a close tag that has begun holds what follows it until
  // its '>' completes the citation, or until the text stops agreeing with the tag.
  const FilterOptions q4 = FilterOptions::qnr4({});
  // The copy differs from q4 only in streaming tool actions, so thinking text goes out as
  // reasoning and its trailing whitespace is held by the right trim thinking uses.
  FilterOptions trimmed_thinking = q4;
  trimmed_thinking.stream_tool_actions = true;
  // Citation offsets count characters of the emitted block text. In the first row "It " takes 0 to
  // 3 and "sunny day" is 9 characters, so the citation is @3-12. That citation arrives only in the
  // call whose '>' completes the close tag.
  run({
      {"cited text, then a close tag in pieces", q4,
       {"<|START_TEXT|>", "It <co>su", "nny", " da", "y</c", "o: ", "0:[", "0]", "> ok"},
       {"", "C\"It su\"", "C\"nny\"", "C\" da\"", "C\"y\"", "", "", "", "C\" ok\" @3-12\"sunny day\"{0:[0]}", ""}},
      {"a token that arrives in pieces ends an open citation; what follows it is ignored", q4,
       {"<|START_TEXT|><co>ab", "<|END_TE", "XT|>after"}, {"C\"ab\"", "", "", ""}},
      {"an open tag in pieces holds the text before it", q4,
       {"<|START_TEXT|>", "It <c", "o", ">s", "un </co: 1:[0]>"},
       {"", "", "", "C\"It s\"", "C\"un \" @3-7\"sun \"{1:[0]}", ""}},
      {"a begun close tag that turns out to be text", q4,
       {"<|START_TEXT|>", "<co>a</c", "x b", "</co", ": 1:[2]>"},
       {"", "C\"a\"", "C\"</cx b\"", "", "@0-7\"a</cx b\"{1:[2]}", ""}},
      {"thinking: held whitespace goes out with the next cited text", trimmed_thinking,
       {"<|START_THINKING|>", "<co>a ", " b ", "c</co: 0:[1]>"},
       {"", "R\"a\"", "R\"  b\"", "R\" c\" @0-6\"a  b c\"{0:[1]}T", ""}},
  });
}

// An exclusive stop ends the stream before the stop string, and an inclusive one after it. In both
// cases nothing later is emitted, as the empty results for "again" show.
TEST(Stream, StopStrings) {
  const FilterOptions q3 = FilterOptions::qnr3({});
  // In the row "exclusive stop split over pieces" the first call holds "ab ST" because "ST" could
  // begin "STOP". The stop then releases "ab " with its space, since plain() does not right-trim.
  run({
      {"exclusive stop", with_stops(plain(true), {}, {"STOP"}), {"Hello STOP more", "again"},
       {"C\"Hello\"", "", ""}},
      {"inclusive stop", with_stops(plain(true), {"STOP"}, {}), {"Hello STOP more"}, {"C\"Hello STOP\"", ""}},
      {"exclusive stop at the very start", with_stops(plain(), {}, {"STOP"}), {"STOP more"}, {"", ""}},
      {"exclusive stop split over pieces", with_stops(plain(), {}, {"STOP"}), {"ab ST", "OP"}, {"", "C\"ab \"", ""}},
      {"a stop in Ignore mode emits the ignored text", with_stops(FilterOptions::handle_rag({}), {}, {"END"}),
       {"Relevant docs ", "END"}, {"", "C\"Relevant docs\"", ""}},
      {"a stop while a citation streams emits only the new cited text", with_stops(q3, {}, {"STOP"}),
       {"Hi <co>wor", "ld STOP"}, {"C\"Hi wor\"", "C\"ld\"", ""}},
      {"an inclusive stop while a citation streams", with_stops(q3, {"STOP"}, {}), {"Hi <co>wor", "STOP"},
       {"C\"Hi wor\"", "C\"STOP\"", ""}},
      {"a stop string equal to a token replaces it", with_stops(q3, {}, {"<|END_RESPONSE|>"}),
       {"Hi<|END_RESPONSE|>more", "x"}, {"C\"Hi\"", "", ""}},
      {"dropped answer text never ends inside a character", with_stops(FilterOptions::handle_rag({}), {}, {"STOP"}),
       {"Answer:", "\xF0\x9F\x98", "\x80STOP"}, {"", "", "C\"\xF0\x9F\x98\x80\"", ""}},
      {"an empty stop string is ignored", with_stops(plain(), {""}, {""}), {"ab", "c"}, {"C\"ab\"", "C\"c\"", ""}},
      {"bytes that are not UTF-8 before a stop are replaced", with_stops(plain(), {"<|END"}, {"STOP"}),
       {"a\xFF", "b<|END"}, {"", "C\"a\xEF\xBF\xBD" "b<|END\"", ""}, {"emitting invalid utf8: [97, 255, 98, 60, 124, 69, 78, 68]"}},
      {"the same for an exclusive stop", with_stops(plain(), {}, {"STOP"}), {"\xE2\x82STOP"},
       {"C\"\xEF\xBF\xBD\"", ""}, {"emitting invalid utf8: [226, 130]"}},
  });
}

// Queries are numbered from 0 and a new index starts only after a separator that followed some
// query text. For example, "|||" twice in a row still leaves the next text as query 1.
TEST(Stream, SearchQueries) {
  const FilterOptions sq = FilterOptions::handle_search_query({});
  // A line feed is a separator as well as "|||". A trailing "||" is held because it may become
  // "|||", while "\n" is acted on at once.
  run({
      {"one piece", sq, {"Search: a|||b"}, {"Q0\"a\" Q1\"b\"", ""}},
      {"a separator with no query since the last one does not advance", sq, {"Search:", " a", "|||", "|||", " b"},
       {"", "Q0\"a\"", "", "", "Q1\"b\"", ""}},
      {"a half separator is held; a line feed never is", sq, {"Search: a", "||", "|b\n", "c"},
       {"Q0\"a\"", "", "Q1\"b\"", "Q2\"c\"", ""}},
      {"the search prefix again does not start a new query", sq, {"Search: a Search: b"}, {"Q0\"a\" Q0\"b\"", ""}},
      {"a separator in Ignore mode starts a query", sq, {"junk\nfoo bar"}, {"Q0\"foo bar\"", ""}},
      {"trailing whitespace of a query is held, then dropped", sq, {"Search: a ", "\nb"}, {"Q0\"a\"", "Q1\"b\"", ""}},
  });
}

TEST(Stream, Utf8Guard) {
  // A three-byte character used to cut across pieces at each byte boundary.
  const std::string euro = "\xE2\x82\xAC";
  // These are the UTF-8 bytes of the replacement character that invalid or unfinished sequences
  // become.
  const std::string fffd = "\xEF\xBF\xBD";
  // The third and fourth rows differ only in length: a lone cut character of a short stream is
  // dropped at the flush without a warning, while after other text it is replaced and a warning
  // logged.
  run({
      {"a character cut by a short piece waits for its bytes", plain(), {"ab", "\xE2\x82", "\xAC"},
       {"C\"ab\"", "", "C\"" + euro + "\"", ""}},
      {"a longer piece ending in a cut character waits too", plain(), {"abc\xE2", "\x82\xAC"},
       {"", "C\"abc" + euro + "\"", ""}},
      {"a cut character left at the end of a short stream is dropped", plain(), {"\xE2\x82"}, {"", ""}},
      {"a cut character at the end of a longer stream is replaced", plain(), {"abc\xE2"}, {"", "C\"abc" + fffd + "\""},
       {"emitting invalid utf8: [97, 98, 99, 226]"}},
  });
  // A token ends the block, so nothing can complete the character any more.
  log::CaptureLogger logs;
  // The token's call hands over "abc" with the two cut bytes replaced by one replacement
  // character, since the block they belong to has ended.
  EXPECT_EQ(stream(with_tokens(plain(), {{"<T>", FilterMode::Ignore}}), {"abc\xE2\x82", "<T>"}),
            (Calls{"", "C\"abc" + fffd + "\"", ""}));
  // Exactly one warning is expected, listing the five bytes that were handed over as decimal
  // values.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "emitting invalid utf8: [97, 98, 99, 226, 130]");

  // Invalid bytes are replaced, with a warning naming the bytes handed over.
  log::CaptureLogger logs2;
  // The single invalid byte in the middle becomes one replacement character, and the bytes around
  // it pass unchanged.
  EXPECT_EQ(stream(plain(), {"ab\xFF" "cd"}), (Calls{"C\"ab" + fffd + "cd\"", ""}));
  ASSERT_EQ(logs2.records().size(), 1u);
  EXPECT_EQ(logs2.records()[0].level, log::Level::Warning);
  EXPECT_EQ(logs2.records()[0].target, "vantor_tarvik::parsing::filter");
  // The warning names the handed-over text byte by byte, including the valid bytes around the
  // invalid one.
  EXPECT_EQ(logs2.records()[0].message, "emitting invalid utf8: [97, 98, 255, 99, 100]");
}

TEST(Stream, RepairedTextKeepsCitationOffsetsInBufferBytes) {
  // The citation parser works on the repaired copy; what it consumes must be mapped back to
  // the original bytes so the buffer keeps exactly the open citation.
  const std::string fffd = "\xEF\xBF\xBD";
  // The logger captures records only while it exists, so it is declared before the stream it
  // checks.
  log::CaptureLogger logs;
  // Expected offsets count characters, so the replacement for 0xFF counts as one. "xyz" starts at
  // 4 (1 plus "ab ") and ends at 7, though the replacement takes three bytes of the content.
  EXPECT_EQ(stream(FilterOptions::qnr3({}), {"\xFF" "ab <co>xy", "z</co: 0:[1]>!"}),
            (Calls{"C\"" + fffd + "ab xy\"", "C\"z!\" @4-7\"xyz\"{0:[1]}", ""}));
  // Only the leading 0xFF is invalid; the rest of the stream adds no warning.
  EXPECT_EQ(logs.records().size(), 1u);

  // A character cut at the end of a repaired text waits for its other bytes: the repaired
  // copy of an open citation must not change under the bytes already streamed from it.
  EXPECT_EQ(stream(FilterOptions::qnr3({}), {"<co>a\xFF\xF0", "\x9F\x98\x80" "b", "</co: 0:[1]>"}),
            (Calls{"C\"a" + fffd + "\"", "C\"\xF0\x9F\x98\x80" "b\"", "@0-4\"a" + fffd + "\xF0\x9F\x98\x80" "b\"{0:[1]}", ""}));
  // Without a citation the same holds: the invalid byte is replaced at once, while the two-byte
  // start of the cut character waits for its last byte.
  EXPECT_EQ(stream(plain(), {"ab\xFF\xE2\x82", "\xAC"}), (Calls{"C\"ab" + fffd + "\"", "C\"\xE2\x82\xAC\"", ""}));
}

TEST(Stream, StoppedFilterAndStopModeError) {
  FilterImpl f = new_filter(with_stops(plain(), {}, {"X"}));
  // The stop string "X" is exclusive, so only "a" comes out and "b" is never seen.
  EXPECT_EQ(describe(f.write_text("aXb")), "C\"a\"");
  EXPECT_TRUE(f.stopped());
  // Stopping also clears the buffer of held text.
  EXPECT_TRUE(state_of(f).held.empty());
  log::CaptureLogger logs;
  // After a stop, every entry point returns the empty result and logs nothing. That includes the
  // writing call, the flush and the whole-text call.
  EXPECT_EQ(f.write_text("more"), FilterAggregatedResult{});
  EXPECT_EQ(f.flush_partials(), FilterAggregatedResult{});
  EXPECT_EQ(f.process_full_text("more"), FilterAggregatedResult{});
  EXPECT_TRUE(logs.records().empty());

  // The stop modes are never the current mode; a handler called for one says so.
  OutputList out;
  // Calling the token handler directly with a stop mode exercises its guard. It writes no output,
  // consumes 0 bytes and logs one error.
  const HandlerResult r = handle_token(state_of(f), FilterMode::InclusiveStop, "x", false, out);
  EXPECT_TRUE(out.outputs.empty());
  EXPECT_EQ(r.consumed, 0u);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  EXPECT_EQ(logs.records()[0].target, "vantor_tarvik::parsing::filter");
  EXPECT_EQ(logs.records()[0].message, "in stop mode but we should have already stopped");
}

// The bytes here look like token starts ("<", "<|") but are not tokens, so the held text must be
// rescanned without skipping past a real token.
TEST(Stream, HeldTextIsRescannedCorrectly) {
  // Ignored text stays in the buffer across calls; tokens arriving later, also right after
  // bytes that looked like a token start, are still found.
  FilterImpl f = new_filter(FilterOptions::qnr3({}));
  std::vector<std::string> seen;
  // The first piece puts qnr3 into its ignored state after an end token. "<|START_RESPONSE|>" then
  // arrives cut across two pieces, and only "ok" after it comes out.
  for (const char* p : {"<|END_RESPONSE|>", "<b> <", "|x <|", "START_RES", "PONSE|>ok"}) {
    seen.push_back(describe(f.write_text(p)));
  }
  EXPECT_EQ(seen, (Calls{"", "", "", "", "C\"ok\""}));
}

TEST(Stream, ContentDoesNotDependOnHowTheTextIsCut) {
  // Without trimming, and with keys none of which occurs inside another, the content of a
  // stream must be the same however it is cut into pieces, even inside a character: held
  // partial tokens, held ignored text and the incremental token scan must never lose or
  // invent a match.
  FilterOptions o = with_tokens(plain(), {{"<|A|>", FilterMode::Ignore},
                                          {"<|B|>", FilterMode::PlainText},
                                          {"||", FilterMode::PlainText},
                                          {"\xC2\xAB" "A\xC2\xBB", FilterMode::Ignore}});
  // An exclusive stop is added so that random texts also end early at varying points.
  o.exclusive_stops = {"<|S|>"};
  // The fragments are single characters of the keys, whole keys, and multibyte characters. Random
  // joins therefore form keys, partial keys and overlaps such as "<|<|A|>", and random cuts can
  // split a character.
  const std::vector<std::string> fragments = {"<", "|", "A", "B", "S", ">", "x", " ", "\xC2\xAB", "\xC2\xBB",
                                              "\xE2\x82\xAC", "<|A|>", "<|B|>", "<|S|>"};
  // A fixed seed makes every run produce the same texts, so a failure can be reproduced from the
  // printed text.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // n is between 0 and 29 fragments, so the empty text is covered too.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += fragments[rng() % fragments.size()];

    // The reference is one write of the whole text followed by the flush.
    FilterImpl whole = new_filter(o);
    std::string expected = whole.write_text(text).content.value_or("");
    expected += whole.flush_partials().content.value_or("");

    FilterImpl cut = new_filter(o);
    std::string got;
    for (std::size_t pos = 0; pos < text.size();) {
      // Piece lengths are 0 to 3, so empty pieces are also fed; min keeps the last piece inside
      // the text.
      const std::size_t len = std::min<std::size_t>(text.size() - pos, rng() % 4);
      got += cut.write_text(text.substr(pos, len)).content.value_or("");
      pos += len;
    }
    got += cut.flush_partials().content.value_or("");
    // ASSERT ends the test at the first differing text instead of reporting hundreds of failures.
    ASSERT_EQ(got, expected) << "text: " << text;

    FilterImpl full = new_filter(o);
    // The one-shot whole-text call must agree with the streamed results as well.
    ASSERT_EQ(full.process_full_text(text).content.value_or(""), expected) << "text: " << text;
  }
}

// Unlike the content check, this compares the whole aggregated result, citations and reasoning
// included, for piece sizes 1 to 12 against a single write of the full text.
TEST(Stream, CitationsDoNotDependOnHowTheTextIsCut) {
  // Open citations stream their text piece by piece; whatever the cuts, the texts and the
  // citations add up to what the whole text gives at once.
  FilterOptions streamed_thinking = FilterOptions::qnr4({});
  streamed_thinking.stream_tool_actions = true;
  FilterOptions trimmed = streamed_thinking;
  trimmed.right_trimmed = true;
  FilterOptions legacy = FilterOptions::qnr3({});
  // Turning compact tags off makes the parser read the "<co: 1,2>...</co: 1,2>" form used in the
  // legacy case.
  legacy.compact_citation_tags = false;
  struct Case {
    const char* what;
    FilterOptions options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"compact tags", streamed_thinking,
       "<|START_TEXT|>It is <co>sunny and  warm</co: 0:[0]> today, <co>24 degrees</co: 0:[1],1:[0]>, and "
       "<co>a < b</c </co: 1:[2]> or <co>x</co 1:[2]> or</co: 2:[3]>.<|END_TEXT|>"},
      {"thinking with right trim", trimmed,
       "<|START_THINKING|>Per <co>the  docs \t </co: 0:[2]>  and <co>more </co:  0:[1]> \n<|END_THINKING|>"},
      {"legacy tags", legacy,
       "<|START_RESPONSE|>Hello <co: 1,2>big world</co: 1,2> again <co: 3>x</co: 3><|END_RESPONSE|>"},
  };
  // Each write is given a writer bound to all, and all is what the lambda returns, so the pieces'
  // output is expected to gather there. The flush result is then merged in by hand.
  const auto feed = [](const FilterOptions& o, const std::string& text, std::size_t piece) {
    FilterImpl f = new_filter(o);
    FilterAggregatedResult all;
    ResultWriter writer(all);
    for (std::size_t pos = 0; pos < text.size(); pos += piece) f.write_text(text.substr(pos, piece), writer);
    FilterAggregatedResult last = f.flush_partials();
    // Only citations, content and reasoning of the flush are merged. Queries or tool calls the
    // flush returned would not be compared.
    for (FilterCitation& c : last.citations) all.citations.push_back(std::move(c));
    if (last.content) all.content = all.content.value_or("") + *last.content;
    if (last.reasoning) all.reasoning = all.reasoning.value_or("") + *last.reasoning;
    return all;
  };
  for (const Case& c : cases) {
    // Passing the text length as the piece size feeds the whole text in one write.
    const FilterAggregatedResult whole = feed(c.options, c.text, c.text.size());
    // This guards against a case that yields no citations, which would make the comparisons below
    // say little about citations.
    EXPECT_FALSE(whole.citations.empty()) << c.what;
    for (std::size_t piece = 1; piece <= 12; ++piece) {
      EXPECT_EQ(feed(c.options, c.text, piece), whole) << c.what << ", pieces of " << piece;
    }
  }
}

// ---- finishing calls ----

TEST(Finish, Flush) {
  // A filter that was never written to flushes to nothing, still ends stopped, and ignores writes
  // afterwards.
  FilterImpl fresh = new_filter({});
  EXPECT_EQ(fresh.flush_partials(), FilterAggregatedResult{});
  EXPECT_TRUE(fresh.stopped());
  EXPECT_EQ(fresh.write_text("a"), FilterAggregatedResult{});

  // The partial token "<|END" comes out at the flush as text of the current mode. In the rag row,
  // ignored text is dropped instead.
  run({
      {"a partial token is flushed as text of the current mode", FilterOptions::qnr3({}), {"Hello", "<|END"},
       {"C\"Hello\"", "", "C\"<|END\""}},
      {"ignored text is dropped", FilterOptions::handle_rag({}), {"docs"}, {"", ""}},
  });

  // With chunk 5 the three bytes are still held, so the flush emits them. A second flush then has
  // nothing left and returns the empty result.
  FilterImpl f = new_filter(with_chunk(plain(), 5));
  f.write_text("abc");
  EXPECT_EQ(describe(f.flush_partials()), "C\"abc\"");
  EXPECT_EQ(f.flush_partials(), FilterAggregatedResult{});
}

TEST(Finish, WholeOutputs) {
  struct Case {
    const char* what;
    FilterOptions options;
    std::string text;
    std::string expected;
  };
  // These cases mirror the stream tables but give the whole text in one call. "many separators"
  // shows a blank line between "b" and "c" adding no query, and a trailing "\n" adding none
  // either.
  const Case cases[] = {
      {"text after an end token is ignored", FilterOptions::qnr3({}), "Hello<|END_RESPONSE|>World", "C\"Hello\""},
      {"search queries", FilterOptions::handle_search_query({}), "Search: a|||b", "Q0\"a\" Q1\"b\""},
      {"many separators", FilterOptions::handle_search_query({}), "Search: a\nb\n\nc|||d\n", "Q0\"a\" Q1\"b\" Q2\"c\" Q3\"d\""},
      {"the text before an exclusive stop", with_stops(plain(), {}, {"STOP"}), "abc STOP def", "C\"abc \""},
      {"the longest key at a position splits the text", with_stops(FilterOptions::qnr3({}), {"<|END"}, {}),
       "a<|END_RESPONSE|>b", "C\"a\""},
      {"a shorter stop matches where the longer token does not", with_stops(FilterOptions::qnr3({}), {"<|END"}, {}),
       "a<|END|>b", "C\"a<|END\""},
      {"an empty stop string never stalls", with_stops(plain(), {""}, {""}), "abc", "C\"abc\""},
      {"thinking, a cited answer and an ignored tail", FilterOptions::qnr4({}),
       "hm<|END_THINKING|>Hi <co>there</co: 0:[1]>.<|END_TEXT|>x", "C\"Hi there.\" R\"hm\" @3-8\"there\"{0:[1]}"},
      {"a partial token at the end is handled as text", FilterOptions::qnr3({}), "Hi <|END_RESP", "C\"Hi <|END_RESP\""},
  };
  // Every whole-text call must also leave the filter stopped, so no further input can be taken.
  for (const Case& c : cases) {
    FilterImpl f = new_filter(c.options);
    EXPECT_EQ(describe(f.process_full_text(c.text)), c.expected) << c.what;
    EXPECT_TRUE(f.stopped()) << c.what;
  }

  FilterImpl empty = new_filter(FilterOptions::qnr3({}));
  // An empty list of pieces gives the empty result and still stops the filter.
  EXPECT_EQ(empty.process_full({}), FilterAggregatedResult{});
  EXPECT_TRUE(empty.stopped());

  FilterImpl pieces = new_filter(FilterOptions::qnr4({}));
  // The pieces are handled as one stream: the token cut over "m<|END_TH" and "INKING|>" still
  // switches modes, and the trailing space of " c " is dropped. The citation sits at @2-3 after "A
  // ".
  EXPECT_EQ(describe(pieces.process_full({"h", "m<|END_TH", "INKING|>A ", "<co>b</co: ", "1:[2]>", " c "})),
            "C\"A b c\" R\"hm\" @2-3\"b\"{1:[2]}");

  // Text held from earlier feeding is handled too.
  FilterImpl held = new_filter(with_chunk(plain(), 3));
  // With chunk 3 the first write holds "ab"; the whole-text call then hands it out together with
  // "c".
  held.write_text("ab");
  EXPECT_EQ(describe(held.process_full_text("c")), "C\"abc\"");
}

}  // namespace
}  // namespace tarvik::parsing
