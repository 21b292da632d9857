// The citation parser: both markup dialects, streaming of open citations, held text and the
// warnings for malformed markup.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "describe.h"
#include "tarvik/log/capture.h"
#include "tarvik/parsing/citations_filter.h"
#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"

namespace tarvik::parsing {
namespace {

using testing::run;
using Calls = std::vector<std::string>;

// A filter that starts in a citation-parsing block with nothing else configured.
FilterOptions block(bool compact, FilterMode mode = FilterMode::GroundedAnswer, bool hold_citations = false) {
  // Only these four fields are set; every other option keeps its FilterOptions default.
  FilterOptions o;
  o.initial_mode = mode;
  o.compact_citation_tags = compact;
  // As the cases below show, setting this holds an open citation until its close tag arrives, or
  // flushes it as plain text if the block ends first.
  o.stream_non_grounded_answer = hold_citations;
  o.stream_tool_actions = true;  // lets reasoning out
  return o;
}

// Each case lists its pieces, then one expected string per piece plus one for the end of the
// stream. Offsets count characters and the end is exclusive: "Hello " is 6 characters, so "world"
// is @6-11.
TEST(Citations, CompleteCitations) {
  // Named values for block()'s compact flag, so each case reads as the dialect it uses.
  const bool legacy = false;
  const bool compact = true;
  // In the legacy dialect the source list sits in both tags and all indices go to group 0. In the
  // compact dialect only the close tag carries tool:[indices] groups.
  run({
      {"legacy dialect", block(legacy), {"Hello <co: 1,2>world</co: 1,2>"},
       {"C\"Hello world\" @6-11\"world\"{0:[1,2]}", ""}},
      {"legacy dialect in reasoning", block(legacy, FilterMode::Reasoning), {"Hello <co: 1,2>world</co: 1,2>"},
       {"R\"Hello world\" @6-11\"world\"{0:[1,2]}T", ""}},
      {"compact dialect with two source groups", block(compact), {"Hello <co>world</co: 0:[1,2],1:[0]>"},
       {"C\"Hello world\" @6-11\"world\"{0:[1,2],1:[0]}", ""}},
      {"two citations in one text count offsets after the first", block(compact),
       {"<co>a</co: 0:[0]> and <co>b</co: 1:[2]>."}, {"C\"a and b.\" @0-1\"a\"{0:[0]} @6-7\"b\"{1:[2]}", ""}},
      {"offsets count characters, not bytes, and carry over calls", block(compact),
       {"\xC3\xA9t\xC3\xA9 ", "<co>\xE2\x82\xAC</co: 0:[0]>"}, {"C\"\xC3\xA9t\xC3\xA9 \"", "C\"\xE2\x82\xAC\" @4-5\"\xE2\x82\xAC\"{0:[0]}", ""}},
      {"a citation may have no sources", block(compact), {"<co>x</co: >"}, {"C\"x\" @0-1\"x\"{}", ""}},
  });
}

// The last piece carries the close tag, so only its call reports the record @3-8: "Hi " is 3
// characters and "world" 5.
TEST(Citations, OpenCitationsStreamOrWait) {
  // Text streams piece by piece; "!" comes out together with the record.
  const Calls streamed = {"C\"Hi \"", "C\"wor\"", "C\"ld\"", "C\"!\" @3-8\"world\"{0:[1]}", ""};
  // Held: nothing comes out until the close tag, then all the text at once.
  const Calls held = {"", "", "", "C\"Hi world!\" @3-8\"world\"{0:[1]}", ""};
  const std::vector<std::string> pieces = {"Hi <co>", "wor", "ld", "</co: 0:[1]>!"};
  // When a close tag is cut, "</co" is held back because it may begin the tag. The next call then
  // gives only the record, with no text. A special token drops the open citation, so "wor" goes
  // out as plain text with no record, and "x" starts afresh.
  run({
      {"cited text streams as it comes; the record comes with the close tag", block(true), pieces, streamed},
      {"with stream_non_grounded_answer the citation is held whole", block(true, FilterMode::GroundedAnswer, true),
       pieces, held},
      {"legacy dialect streams the same way", block(false), {"Hi <co: 1>", "wor", "ld", "</co: 1>!"},
       {"C\"Hi \"", "C\"wor\"", "C\"ld\"", "C\"!\" @3-8\"world\"{0:[1]}", ""}},
      {"a close tag split over pieces: its start is held back", block(true), {"<co>ab</co", ": 0:[1]>"},
       {"C\"ab\"", "@0-2\"ab\"{0:[1]}", ""}},
      {"an unfinished citation at the end of the stream", block(true), {"Hi <co>wor"}, {"C\"Hi wor\"", ""}},
      {"an unfinished held citation is flushed as text", block(true, FilterMode::GroundedAnswer, true),
       {"Hi <co>wor"}, {"", "C\"Hi <co>wor\""}},
      {"a special token drops the open citation", FilterOptions::qnr3({}),
       {"Hi <co>wor", "<|END_RESPONSE|>", "<|START_RESPONSE|>x"}, {"C\"Hi wor\"", "", "C\"x\"", ""}},
  });
}

TEST(Citations, StreamedCitationsAroundWhitespaceAndLaterText) {
  // right_trimmed holds trailing whitespace until later text shows it is not the end.
  const auto trimmed = [](FilterMode mode = FilterMode::GroundedAnswer) {
    FilterOptions o = block(true, mode);
    o.right_trimmed = true;
    return o;
  };
  // Trace of the first case. "Hi " emits "Hi" and holds the space; "<co>" releases it; "ld " emits
  // "ld" and holds its space. The close tag then emits that space with the record @3-9, so the
  // citation spans "world " (6 characters). U+3000 is three bytes but one character, so "x" after
  // it lands at @3-4.
  run({
      {"an open tag after whitespace the right trim held", trimmed(),
       {"Hi ", "<co>", "wor", "ld ", "</co: 0:[1]>", "!"},
       {"C\"Hi\"", "C\" \"", "C\"wor\"", "C\"ld\"", "C\" \" @3-9\"world \"{0:[1]}", "C\"!\"", ""}},
      {"held whitespace that is not ASCII counts as characters", trimmed(),
       {"Hi\xE3\x80\x80", "<co>x</co", ": 0:[0]> y"}, {"C\"Hi\"", "C\"\xE3\x80\x80x\"", "C\" y\" @3-4\"x\"{0:[0]}", ""}},
      {"an open tag split after held whitespace", trimmed(), {"a ", "<c", "o>b", "</co: 1:[2]>"},
       {"C\"a\"", "", "C\" b\"", "@2-3\"b\"{1:[2]}", ""}},
      {"text after the close tag goes out with the citation, its trailing whitespace held", trimmed(),
       {"<co>ab", "</co: 0:[1]> c  ", "d"}, {"C\"ab\"", "C\" c\" @0-2\"ab\"{0:[1]}", "C\"  d\"", ""}},
      {"a close tag followed by another open tag", block(true), {"<co>a", "</co: 0:[0]> <co>b", "</co: 1:[1]>"},
       {"C\"a\"", "C\" b\" @0-1\"a\"{0:[0]}", "@2-3\"b\"{1:[1]}", ""}},
      {"a citation completing in reasoning", trimmed(FilterMode::Reasoning),
       {"<co>a", "b</co: 0:[1,2],3:[4]>", " c"}, {"R\"a\"", "R\"b\" @0-2\"ab\"{0:[1,2],3:[4]}T", "R\" c\"", ""}},
      {"a malformed list on completion warns as ever", block(true), {"<co>a", "</co: 0:[1,x]>", "."},
       {"C\"a\"", "@0-1\"a\"{0:[1]}", "C\".\"", ""}, {"Invalid citation result index"}},
      {"a character cut between pieces of an open citation waits for its bytes", block(true),
       {"<co>w\xC3", "\xB6rd", " x", "</co: 0:[1]>"},
       {"", "C\"w\xC3\xB6rd\"", "C\" x\"", "@0-6\"w\xC3\xB6rd x\"{0:[1]}", ""}},
      {"a byte that is not UTF-8 in an open citation is replaced each time the citation is examined",
       block(true), {"<co>a", "\xFF", "b", "</co: 0:[1]>"},
       {"C\"a\"", "C\"\xEF\xBF\xBD\"", "C\"b\"", "@0-3\"a\xEF\xBF\xBD" "b\"{0:[1]}", ""},
       {"emitting invalid utf8: [60, 99, 111, 62, 97, 255]", "emitting invalid utf8: [60, 99, 111, 62, 97, 255, 98]",
        "emitting invalid utf8: [60, 99, 111, 62, 97, 255, 98, 60, 47, 99, 111, 58, 32, 48, 58, 91, 49, 93, 62]"}},
      {"long lists and the largest index", block(true),
       {"<co>a", "</co: 12:[0,1,2,3,4,5,6,7,8,9,10],0:[18446744073709551615]>"},
       {"C\"a\"", "@0-1\"a\"{12:[0,1,2,3,4,5,6,7,8,9,10],0:[18446744073709551615]}", ""}},
  });
}

// Text that might begin an open tag holds the whole text, not just the '<', until later bytes or
// the block end settle it. "Hello </c" goes out at once, because a close tag needs an open one
// first. "<code>x</code> " still advances the offset by 15 characters, so with "y " after it, "z"
// sits at @17-18.
TEST(Citations, TextThatOnlyLooksLikeMarkup) {
  run({
      {"a lone '<' at the end holds the text", block(true), {"Hello <", "b>x"}, {"", "C\"Hello <b>x\"", ""}},
      {"the first letters of the open tag hold the text", block(true), {"Hello <c", "at>"}, {"", "C\"Hello <cat>\"", ""}},
      {"the first letters of a close tag without an open tag are text", block(true), {"Hello </c"},
       {"C\"Hello </c\"", ""}},
      {"a close tag without an open tag is text", block(true), {"a</co: 0:[1]>b"}, {"C\"a</co: 0:[1]>b\"", ""}},
      {"an HTML-like closing tag after cited text is emitted on the next call", block(true),
       {"<co>cited</co", "de> more"}, {"C\"cited\"", "C\"</code> more\"", ""}},
      {"an HTML-like tag beginning with the open tag's letters is text", block(true), {"a <code>x</code> y"},
       {"C\"a <code>x</code> y\"", ""}},
      {"the open tag's letters and one more before '>' are text", block(true), {"a <cow> b", " <co_>"},
       {"C\"a <cow> b\"", "C\" <co_>\"", ""}},
      {"... in a block that holds open citations whole too", block(true, FilterMode::GroundedAnswer, true),
       {"a <cow> b"}, {"", "C\"a <cow> b\""}},
      {"... and advances the character offset", block(true), {"<code>x</code> ", "y <co>z</co: 0:[0]>"},
       {"C\"<code>x</code> \"", "C\"y z\" @17-18\"z\"{0:[0]}", ""}},
      {"a word beginning with '<co' waits for a '>'", block(true), {"a <cool", " stuff>"},
       {"", "C\"a <cool stuff>\"", ""}},
      {"... or for the end of the block", block(true), {"a <cool"}, {"", "C\"a <cool\""}},
      {"legacy tags without the space are not tags", block(false), {"<co:1>a</co:1>"}, {"C\"<co:1>a</co:1>\"", ""}},
  });
}

// The number after len= is how many parts the group split into on ':': "0[1]" gives 1 and
// "0:1:[1]" gives 3. A bad tool index drops its whole group, while a bad result index drops only
// that index. Empty brackets warn but keep the empty group. A malformed compact open tag warns
// once, however many calls hold its citation.
TEST(Citations, SourceLists) {
  const std::string not2 = "Invalid citation, not 2 elements after split on ':': len=";
  run({
      {"a tool index that is not a number", block(true), {"<co>a</co: x:[1],1:[2]>"}, {"C\"a\" @0-1\"a\"{1:[2]}", ""},
       {"Invalid citation tool index"}},
      {"a group without a colon", block(true), {"<co>a</co: 0[1]>"}, {"C\"a\" @0-1\"a\"{}", ""}, {not2 + "1"}},
      {"a group with two colons", block(true), {"<co>a</co: 0:1:[1]>"}, {"C\"a\" @0-1\"a\"{}", ""}, {not2 + "3"}},
      {"a bad result index is left out", block(true), {"<co>a</co: 0:[1,x, 3]>"}, {"C\"a\" @0-1\"a\"{0:[1,3]}", ""},
       {"Invalid citation result index"}},
      {"empty brackets", block(true), {"<co>a</co: 0:[]>"}, {"C\"a\" @0-1\"a\"{0:[]}", ""},
       {"Invalid citation result index"}},
      {"whitespace and '+' are accepted in groups", block(true), {"<co>a</co:  +0:[ 1 ], 2:[+3] >"},
       {"C\"a\" @0-1\"a\"{0:[1],2:[3]}", ""}},
      {"a malformed compact open tag warns too", block(true), {"<co x:[1]>a</co: 0:[1]>"},
       {"C\"a\" @0-1\"a\"{0:[1]}", ""}, {"Invalid citation tool index"}},
      {"... once, also while its citation is held whole over many calls",
       block(true, FilterMode::GroundedAnswer, true), {"<co x:[1]>a", "b", "c</co: 0:[1]>"},
       {"", "", "C\"abc\" @0-3\"abc\"{0:[1]}", ""}, {"Invalid citation tool index"}},
      {"... whatever is wrong with its list, and when the block ends before the citation completes",
       block(true, FilterMode::GroundedAnswer, true), {"x <co 0:1:[1]>a", "b", "c"},
       {"", "", "", "C\"x <co 0:1:[1]>abc\""}, {not2 + "3"}},
      {"legacy: a space after a comma keeps only the first index", block(false), {"<co: 1>a</co: 1, 2>"},
       {"C\"a\" @0-1\"a\"{0:[1]}", ""}},
      {"legacy: no number at all means no source and no warning", block(false), {"<co: x>a</co: x>"},
       {"C\"a\" @0-1\"a\"{}", ""}},
  });
}

TEST(Citations, CloseTagBeforeOpenTagIsHeld) {
  const std::string text = "a</co: 0:[1]>b<co>c";
  // start_first_id 14 is the offset of "<co>" and start_last_id 1 that of the close tag, which
  // comes first.
  const std::string warning = "Invalid citation: text=" + text + ", start_first_id=14, start_last_id=1";
  const std::string warning_d = "Invalid citation: text=" + text + "d, start_first_id=14, start_last_id=1";
  // There are three warnings: one for each of the two pieces and one more when the flush examines
  // the text again.
  run({
      {"held with a warning each time it is examined (the flush too), flushed as text", block(true), {text, "d"},
       {"", "", "C\"" + text + "d\""}, {warning, warning_d, warning_d}},
  });
}

TEST(Citations, WarningsCarryTheParserTarget) {
  log::CaptureLogger logs;
  // One bad tool index gives exactly one warning, and its record's target names the citation
  // filter.
  testing::stream(block(true), {"<co>a</co: x:[1]>"});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "vantor_tarvik::parsing::citations_filter");
}

TEST(Citations, ResumedTagSearchesAgreeWithFreshOnes) {
  // The parser remembers, in stream offsets, how far held text was searched for tags. Driven as
  // the engine drives it (text held from call to call, consumed from the front, cut short by
  // trimming or at a block's end), it must give on every call what a parser that searches each
  // text from its start gives.
  const std::vector<std::string> fragments = {
      "<co>", "</co: 0:[1]>", "</co: 1,2>", "<co: 1,2>", "<co", "</co: ", "</co", "</", "<", ">", "<code>", "<co x>",
      "0:[", "]", "a", "word ", " ", "\xC3\xA9", "\xE2\x82\xAC", "x<y"};
  // A fixed seed makes every failing round replay the same way.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 4000; ++round) {
    // Both settings flags are drawn at random: the first is true three times in four, the second
    // once in four.
    const CitationSettings settings{rng() % 4 != 0, rng() % 4 == 0};
    const FilterMode mode = rng() % 2 == 0 ? FilterMode::GroundedAnswer : FilterMode::Reasoning;
    CitationState resumed;
    CitationState fresh;
    std::string buffer;
    std::size_t origin = 0;  // stream offset of buffer[0]
    std::string log;
    const int pieces = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < pieces; ++i) {
      for (std::size_t n = rng() % 4; n > 0; --n) buffer += fragments[rng() % fragments.size()];
      // The last 40 bytes of the buffer are logged at each step and printed on failure, to show
      // the input that led there.
      log += "|" + buffer.substr(buffer.size() > 40 ? buffer.size() - 40 : 0);
      // Usually the whole buffer; now and then without its last bytes (held trailing
      // whitespace, or the text before a token).
      const std::size_t cut = rng() % 5 == 0 ? rng() % (buffer.size() + 1) : buffer.size();
      const std::string_view text = std::string_view(buffer).substr(0, cut);
      // Only the resumed parser is told the stream offset of text[0], so it can reuse how far it
      // searched before. The fresh one gets no offset, so each text is searched from its start.
      const CitationResult a = parse_citations(resumed, settings, text, mode, origin);
      const CitationResult b = parse_citations(fresh, settings, text, mode);
      ASSERT_EQ(a.text(), b.text()) << log;
      ASSERT_EQ(a.citations, b.citations) << log;
      ASSERT_EQ(a.consumed, b.consumed) << log;
      ASSERT_EQ(resumed.pending_citation, fresh.pending_citation) << log;
      ASSERT_EQ(resumed.citation_char_offset, fresh.citation_char_offset) << log;
      // One time in six the whole buffer is dropped, even past what the parser consumed, as
      // happens at a block's end.
      const std::size_t consumed = rng() % 6 == 0 ? buffer.size() : a.consumed;  // a block end drops it all
      // Only a drop beyond what the parser consumed resets the pending citation, in both states
      // alike. When the parser consumed the whole buffer itself, its state stays as it is.
      if (consumed == buffer.size() && consumed != a.consumed) {
        resumed.pending_citation.reset();
        fresh.pending_citation.reset();
      }
      buffer.erase(0, consumed);
      // This keeps origin equal to the stream offset of buffer[0] for the next call.
      origin += consumed;
    }
  }
}

TEST(Citations, Helpers) {
  // "x" and the empty item are skipped and "+4" is accepted, but " 5" with a leading space is not.
  // 18446744073709551616 is one more than the largest index accepted in the earlier tests, so it
  // is dropped too.
  EXPECT_EQ(convert_string_to_int_list("1,2,x,,+4, 5,18446744073709551616"), (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_TRUE(convert_string_to_int_list("").empty());

  // start is the offset of '<' (2), and end is the offset of the closing '>' (8), not one past it.
  // The legacy list "3" becomes group 0 with index 3.
  FoundElement e = find_an_element("ab<co: 3>x", "<co: ", false);
  EXPECT_EQ(e.start, 2u);
  EXPECT_EQ(e.end, 8u);
  EXPECT_EQ(e.sources, (std::vector<Source>{{0, {3}}}));
  // A tag cut off at the end of the text still reports where it starts, with no end.
  e = find_an_element("ab</co", "</co: ", true);
  EXPECT_EQ(e.start, 2u);
  EXPECT_EQ(e.end, std::nullopt);
  // The whole prefix is present but there is no '>', so there is still no end and no sources are
  // parsed.
  e = find_an_element("ab</co: 0:[1]", "</co: ", true);
  EXPECT_EQ(e.start, 2u);
  EXPECT_EQ(e.end, std::nullopt);
  EXPECT_TRUE(e.sources.empty());
  e = find_an_element("abc", "</co: ", true);
  EXPECT_EQ(e.start, std::nullopt);

  CitationState f;
  f.citation_char_offset = 2;
  // The offset moves by characters and consumed counts bytes: "\xC3\xA9x" is 2 characters in 3
  // bytes, so the offset goes from 2 to 4.
  CitationResult r = emit_plain_text_citation_output(f, "\xC3\xA9x");
  EXPECT_EQ(r.text(), "\xC3\xA9x");
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(f.citation_char_offset, 4u);
}

}  // namespace
}  // namespace tarvik::parsing
