/* The filter's C interface as a C11 host uses it: options and presets, streaming, flushing,
   the result records and their freeing, and the NULL rules. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "tarvik.h"

/* What a whole stream produced, joined across calls. */
typedef struct {
  /* Texts are joined across every record of a stream. APPEND drops a piece that would not fit, so
     an over-long stream fails its string check instead of overrunning the array. */
  char content[256];
  char reasoning[256];
  char tool_id[64];
  char tool_name[64];
  char tool_arguments[128];
  char params[128]; /* "name=value;" per parameter update */
  /* Slot i gathers the pieces of the search query with index i; queries with index 2 or more are
     dropped. */
  char queries[2][64];
  size_t tool_calls;      /* highest tool call index seen + 1 */
  /* Counts every citation across all records, though only the first is kept. */
  size_t citations_len;
  CCitation first_citation; /* copied fields; its pointers are not kept */
  char first_citation_text[64];
  size_t first_source_call;
  size_t first_source_results[4];
  /* Holds the source's real count even beyond four, so a check on it still sees extra indices;
     only the first four are stored. */
  size_t first_source_results_len;
} Collected;

/* A NULL piece, which is how an absent text arrives, is skipped. The strict < leaves room for the
   terminator: with cap 8 and dst "abc", "defg" is appended (7 < 8) but "defgh" is skipped. */
static void append(char *dst, size_t cap, const char *src) {
  if (src != NULL && strlen(dst) + strlen(src) < cap) strcat(dst, src);
}
/* sizeof gives the capacity only for an array, so dst must be one of Collected's array fields,
   never a pointer. */
#define APPEND(dst, src) append((dst), sizeof(dst), (src))

/* Every record the library hands out has the same shape: exactly one of result and error,
   arrays NULL exactly when empty, and the texts that are never NULL set. */
static void check_shape(const CFilterResult *r) {
  CHECK(r != NULL);
  if (r == NULL) return;
  CHECK((r->result == NULL) != (r->error == NULL));
  const CFilterAggregatedResult *a = r->result;
  if (a == NULL) return;
  CHECK((a->tool_calls == NULL) == (a->tool_calls_len == 0));
  CHECK((a->citations == NULL) == (a->citations_len == 0));
  CHECK((a->search_queries == NULL) == (a->search_queries_len == 0));
  for (size_t i = 0; i < a->tool_calls_len; ++i) {
    const CAccumulatedToolCall *t = &a->tool_calls[i];
    CHECK(t->id != NULL && t->name != NULL && t->arguments != NULL);
    CHECK((t->processed_params == NULL) == (t->processed_params_len == 0));
    for (size_t j = 0; j < t->processed_params_len; ++j) {
      CHECK(t->processed_params[j].name != NULL && t->processed_params[j].value_delta != NULL);
    }
    /* Tool calls in one record must come in strictly ascending index order, which also rules out
       one index appearing twice. */
    if (i > 0) CHECK(a->tool_calls[i - 1].index < t->index);
  }
  for (size_t i = 0; i < a->citations_len; ++i) {
    const CCitation *c = &a->citations[i];
    CHECK(c->text != NULL);
    CHECK((c->sources == NULL) == (c->sources_len == 0));
    for (size_t j = 0; j < c->sources_len; ++j) {
      CHECK((c->sources[j].tool_result_indices == NULL) == (c->sources[j].tool_result_indices_len == 0));
    }
  }
  for (size_t i = 0; i < a->search_queries_len; ++i) CHECK(a->search_queries[i].text != NULL);
}

static void check_empty(const CFilterResult *r) {
  check_shape(r);
  if (r == NULL || r->result == NULL) return;
  const CFilterAggregatedResult *a = r->result;
  /* Empty means NULL texts, not empty strings. */
  CHECK(a->content == NULL && a->reasoning == NULL);
  CHECK(a->tool_calls_len == 0 && a->citations_len == 0 && a->search_queries_len == 0);
}

/* Adds one call's record to the collection, then frees it. */
static void collect(Collected *c, CFilterResult *r) {
  check_shape(r);
  /* A NULL or error record counts as one failure here on top of what check_shape reported. The
     record is still freed, since the free function accepts NULL. */
  if (r == NULL || r->result == NULL) {
    if (r != NULL) fprintf(stderr, "unexpected error: %s\n", r->error);
    ++failures;
    tarvik_aggregated_result_free(r);
    return;
  }
  const CFilterAggregatedResult *a = r->result;
  APPEND(c->content, a->content);
  APPEND(c->reasoning, a->reasoning);
  for (size_t i = 0; i < a->tool_calls_len; ++i) {
    const CAccumulatedToolCall *t = &a->tool_calls[i];
    /* Tool calls are tracked by highest index + 1, not counted, because one call's id, name and
       arguments arrive spread over several records. */
    if (t->index + 1 > c->tool_calls) c->tool_calls = t->index + 1;
    /* The texts of all calls share one buffer, which works because every test here streams a
       single call. */
    APPEND(c->tool_id, t->id);
    APPEND(c->tool_name, t->name);
    APPEND(c->tool_arguments, t->arguments);
    for (size_t j = 0; j < t->processed_params_len; ++j) {
      APPEND(c->params, t->processed_params[j].name);
      APPEND(c->params, "=");
      APPEND(c->params, t->processed_params[j].value_delta);
      APPEND(c->params, ";");
    }
  }
  for (size_t i = 0; i < a->citations_len; ++i) {
    /* The post-increment counts every citation, but only the very first of the stream is copied. */
    if (c->citations_len++ > 0) continue;
    const CCitation *cit = &a->citations[i];
    /* A shallow copy: its text and sources pointers go stale once the record is freed, so those
       are copied out separately below. */
    c->first_citation = *cit;
    APPEND(c->first_citation_text, cit->text);
    if (cit->sources_len > 0) {
      const CSource *s = &cit->sources[0];
      c->first_source_call = s->tool_call_index;
      /* k < 4 keeps the copy within first_source_results. */
      for (size_t k = 0; k < s->tool_result_indices_len && k < 4; ++k) {
        c->first_source_results[k] = s->tool_result_indices[k];
      }
      c->first_source_results_len = s->tool_result_indices_len;
    }
  }
  for (size_t i = 0; i < a->search_queries_len; ++i) {
    /* Pieces go to the slot named by the query's own index, so a query split across records joins
       up in one slot. */
    if (a->search_queries[i].index < 2) APPEND(c->queries[a->search_queries[i].index], a->search_queries[i].text);
  }
  tarvik_aggregated_result_free(r);
}

/* Feeds the tokens, flushes and frees the filter. */
static Collected run(FilterImpl *f, const char *const *tokens, size_t count) {
  Collected c;
  /* Zeroing makes every text empty and every counter zero before the first APPEND. */
  memset(&c, 0, sizeof c);
  /* Each write's record is collected and freed before the next write. */
  for (size_t i = 0; i < count; ++i) collect(&c, tarvik_filter_write_decoded(f, tokens[i]));
  /* The flush releases whatever the filter still holds; the filter is freed afterwards, so run
     takes ownership of f. */
  collect(&c, tarvik_filter_flush_partials(f));
  tarvik_filter_free(f);
  return c;
}

/* Only for arrays: the sizeof division gives the element count. */
#define RUN(f, tokens) run((f), (tokens), sizeof(tokens) / sizeof(tokens[0]))

/* Markers, JSON and the citation tag are split across tokens, so the filter has to join pieces
   itself. */
static const char *const QNR4_SAMPLE[] = {
    "<|START_THINKING|>", "Look up", " Paris.", "<|END_THINKING|>",
    "<|START_ACTION|>", "[{\"tool_call_id\": \"0\", \"tool_name\": \"search\", ",
    "\"parameters\": {\"q\": \"Paris\", \"n\": 3}}]", "<|END_ACTION|>",
    "<|START_TEXT|>", "It is <co>sun", "ny</co: 0:[0,2]> in", " Paris.", "<|END_TEXT|>",
};

static FilterImpl *qnr4_filter(int processed_params) {
  FilterOptions *o = tarvik_filter_options_new();
  tarvik_filter_options_qnr4(o);
  if (processed_params) tarvik_filter_options_stream_processed_params(o);
  FilterImpl *f = tarvik_filter_new(o);
  tarvik_filter_options_free(o); /* the filter keeps its own copy */
  return f;
}

static void test_qnr4_stream(void) {
  Collected c = RUN(qnr4_filter(0), QNR4_SAMPLE);
  CHECK_STR(c.reasoning, "Look up Paris.");
  CHECK_STR(c.content, "It is sunny in Paris.");
  CHECK(c.tool_calls == 1);
  CHECK_STR(c.tool_id, "0");
  CHECK_STR(c.tool_name, "search");
  CHECK_STR(c.tool_arguments, "{\"q\": \"Paris\", \"n\": 3}");
  /* Without stream_processed_params, no parameter updates appear. */
  CHECK_STR(c.params, "");
  CHECK(c.citations_len == 1);
  /* "It is " is six characters, so "sunny" spans 6 up to 11. */
  CHECK(c.first_citation.start_index == 6 && c.first_citation.end_index == 11);
  CHECK(!c.first_citation.is_thinking);
  CHECK_STR(c.first_citation_text, "sunny");
  CHECK(c.first_citation.sources_len == 1 && c.first_source_call == 0);
  /* The tag's "0:[0,2]" names tool call 0 and its results 0 and 2. */
  CHECK(c.first_source_results_len == 2 && c.first_source_results[0] == 0 && c.first_source_results[1] == 2);
}

static void test_processed_params(void) {
  Collected c = RUN(qnr4_filter(1), QNR4_SAMPLE);
  CHECK_STR(c.tool_name, "search");
  /* Values come as JSON text: the string keeps its quotes, the number does not. */
  CHECK_STR(c.params, "q=\"Paris\";n=3;");
  CHECK_STR(c.content, "It is sunny in Paris.");
}

static void test_search_queries(void) {
  /* "|||" separates the queries, and the "Search: " prefix is not kept. All the text belongs to
     queries, so content stays empty. */
  static const char *const tokens[] = {"Search: weather", " Paris|||best", " cafes"};
  FilterOptions *o = tarvik_filter_options_new();
  tarvik_filter_options_handle_search_query(o);
  Collected c = RUN(tarvik_filter_new(o), tokens);
  tarvik_filter_options_free(o);
  CHECK_STR(c.queries[0], "weather Paris");
  CHECK_STR(c.queries[1], "best cafes");
  CHECK_STR(c.content, "");
}

/* Stop lists are replaced whole, and a filter keeps the options it was made from. */
static void test_stops_and_option_copies(void) {
  static const char *const tokens[] = {"abc E", "ND more"};
  const char *end[] = {"END"};
  const char *other[] = {"more"};
  FilterOptions *o = tarvik_filter_options_new();
  tarvik_filter_options_with_inclusive_stops(o, other, 1);
  tarvik_filter_options_with_inclusive_stops(o, end, 1); /* replaces "more" */
  tarvik_filter_options_with_inclusive_stops(o, NULL, 5); /* changes nothing */
  FilterImpl *inclusive = tarvik_filter_new(o);
  tarvik_filter_options_with_inclusive_stops(o, end, 0); /* empties the list */
  tarvik_filter_options_with_exclusive_stops(o, end, 1);
  /* This filter has only the exclusive stop, because the inclusive list was emptied first. */
  FilterImpl *exclusive = tarvik_filter_new(o);
  tarvik_filter_options_with_exclusive_stops(o, end, 0);
  FilterImpl *none = tarvik_filter_new(o);
  tarvik_filter_options_free(o);

  /* "END" is split across the two tokens and is still found. Each filter shows the options as they
     were when it was made: the inclusive stop keeps the stop text, the exclusive stop drops it,
     and no stop lets everything through. */
  CHECK_STR(RUN(inclusive, tokens).content, "abc END");
  CHECK_STR(RUN(exclusive, tokens).content, "abc ");
  CHECK_STR(RUN(none, tokens).content, "abc END more");
}

/* A stopped filter, whether by flush or by a stop string, answers every call with an empty
   record. */
static void test_stopped_filter(void) {
  /* NULL options give a filter that passes text through unchanged. */
  FilterImpl *f = tarvik_filter_new(NULL);
  CFilterResult *r = tarvik_filter_write_decoded(f, "hello");
  check_shape(r);
  CHECK_STR(r->result->content, "hello");
  tarvik_aggregated_result_free(r);

  r = tarvik_filter_write_decoded(f, "");
  check_empty(r);
  tarvik_aggregated_result_free(r);

  /* A second flush on a stopped filter still returns a record, not NULL. */
  for (int i = 0; i < 2; ++i) {
    r = tarvik_filter_flush_partials(f);
    check_empty(r);
    tarvik_aggregated_result_free(r);
  }
  r = tarvik_filter_write_decoded(f, "more");
  check_empty(r);
  tarvik_aggregated_result_free(r);
  tarvik_filter_free(f);
}

/* A token removed from a preset is plain text again. */
static void test_remove_token(void) {
  static const char *const tokens[] = {"<|START_TEXT|>", "a<|END_TEXT|>b"};
  FilterOptions *o = tarvik_filter_options_new();
  tarvik_filter_options_qnr4(o);
  tarvik_filter_options_remove_token(o, "<|END_TEXT|>");
  /* Unknown names and NULL are ignored. */
  tarvik_filter_options_remove_token(o, "<|NOT_A_TOKEN|>");
  tarvik_filter_options_remove_token(o, NULL);
  Collected c = RUN(tarvik_filter_new(o), tokens);
  tarvik_filter_options_free(o);
  /* START_TEXT is still consumed, while the removed END_TEXT passes through as text. */
  CHECK_STR(c.content, "a<|END_TEXT|>b");
}

/* Answer text the citation parser holds when its block ends comes out; a stop after an
   answer prefix read as text still stops the stream. */
static void test_block_ends_and_answer_prefix(void) {
  static const char *const held[] = {"Hello <", "<|END_RESPONSE|>", "ignored"};
  FilterOptions *o = tarvik_filter_options_new();
  tarvik_filter_options_qnr3(o);
  /* "Hello <" could begin a citation tag and is held; END_RESPONSE releases it, and the text after
     that marker does not appear. */
  CHECK_STR(RUN(tarvik_filter_new(o), held).content, "Hello <");
  tarvik_filter_options_free(o);

  static const char *const stopped[] = {"Grounded answer: <co: 1>x Answer: y", " STOP more"};
  static const char *const stops[] = {"STOP"};
  o = tarvik_filter_options_new();
  tarvik_filter_options_handle_rag(o);
  tarvik_filter_options_with_exclusive_stops(o, stops, 1);
  /* The first prefix and the citation tag are consumed. The second "Answer: " stays as text, and
     the exclusive STOP cuts off " more". */
  CHECK_STR(RUN(tarvik_filter_new(o), stopped).content, " x Answer: y");
  tarvik_filter_options_free(o);
}

static void test_null_arguments(void) {
  FilterImpl *f = tarvik_filter_new(NULL);
  CHECK(f != NULL);
  /* NULL filter or NULL text gives a NULL pointer, not an error record. */
  CHECK(tarvik_filter_write_decoded(NULL, "x") == NULL);
  CHECK(tarvik_filter_write_decoded(f, NULL) == NULL);
  CHECK(tarvik_filter_flush_partials(NULL) == NULL);

  tarvik_filter_options_qnr3(NULL);
  tarvik_filter_options_qnr4(NULL);
  tarvik_filter_options_handle_rag(NULL);
  tarvik_filter_options_handle_multi_hop(NULL);
  tarvik_filter_options_handle_search_query(NULL);
  tarvik_filter_options_with_chunk_size(NULL, 3);
  tarvik_filter_options_with_left_trimmed(NULL);
  tarvik_filter_options_with_right_trimmed(NULL);
  tarvik_filter_options_with_inclusive_stops(NULL, NULL, 0);
  tarvik_filter_options_with_exclusive_stops(NULL, NULL, 0);
  tarvik_filter_options_stream_tool_actions(NULL);
  tarvik_filter_options_stream_processed_params(NULL);
  tarvik_filter_options_stream_non_grounded_answer(NULL);
  tarvik_filter_options_remove_token(NULL, "x");
  tarvik_filter_options_free(NULL);
  tarvik_filter_free(NULL);
  tarvik_aggregated_result_free(NULL);

  /* The NULL calls left the filter as it was. */
  CFilterResult *r = tarvik_filter_write_decoded(f, "still here");
  check_shape(r);
  CHECK_STR(r->result->content, "still here");
  tarvik_aggregated_result_free(r);
  tarvik_filter_free(f);
}

/* Each test adds to the shared failure count, which check_summary turns into the exit status. */
int main(void) {
  test_qnr4_stream();
  test_processed_params();
  test_search_queries();
  test_stops_and_option_copies();
  test_stopped_filter();
  test_remove_token();
  test_block_ends_and_answer_prefix();
  test_null_arguments();
  return check_summary("C interface");
}
