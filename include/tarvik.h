/* tarvik.h: the C interface of the tarvik library, its opaque handles, fixed-layout
   records and tarvik_ functions. Valid C11 and C++ (C++98 on); every function has C linkage. */
#ifndef TARVIK_H
#define TARVIK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The version of the library this header belongs to: TARVIK_VERSION is "MAJOR.MINOR.PATCH".
   Before 1.0 a new minor version may change the interface, after it a new major version. */
#define TARVIK_VERSION_MAJOR 0
#define TARVIK_VERSION_MINOR 1
#define TARVIK_VERSION_PATCH 0
#define TARVIK_VERSION_TEXT_(x) #x
#define TARVIK_VERSION_TEXT(x) TARVIK_VERSION_TEXT_(x)
#define TARVIK_VERSION                                                          \
  TARVIK_VERSION_TEXT(TARVIK_VERSION_MAJOR)                                      \
  "." TARVIK_VERSION_TEXT(TARVIK_VERSION_MINOR) "." TARVIK_VERSION_TEXT(TARVIK_VERSION_PATCH)

/* Conventions of the whole interface:
   - Text is UTF-8 in NUL-terminated strings. Text handed to the library is read during the
     call only, and invalid UTF-8 in it is replaced by U+FFFD unless a function says
     otherwise.
   - An array is a pointer followed by its element count, a size_t named with the suffix
     _len. Arrays the library hands out are NULL exactly when empty.
   - The caller owns every handle and result record it receives and returns each to its own
     _free function; every _free function accepts NULL.
   - No call returns an error code. A call that returns a record reports a failure in the
     record's error text; an internal failure (a bug in the library) shows up there as a
     text starting with "internal error: "; exhausted memory shows up there as "internal
     error: out of memory". Memory too short to make even that record gives NULL instead;
     a constructor gives NULL and a builder leaves its options unchanged.
   - Nothing takes a lock: a handle or record is used by one thread at a time, while
     distinct handles may be used on different threads at once. */

/* No function lets a C++ exception escape into its caller; from C++11 on they are declared
   noexcept (C++98 and C++03 have no such keyword). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TARVIK_NOEXCEPT noexcept
#else
#define TARVIK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records of the output stream filter --------------------------------------------- */

/* One cited tool call: its index and the indices of the cited results. */
typedef struct CSource {
  size_t tool_call_index;
  size_t *tool_result_indices;
  size_t tool_result_indices_len;
} CSource;

/* One citation. start_index and end_index (exclusive) count characters (Unicode scalar
   values) within the current answer or reasoning block. text is never NULL in a result. */
typedef struct CCitation {
  size_t start_index;
  size_t end_index;
  char *text;
  CSource *sources;
  size_t sources_len;
  bool is_thinking;
} CCitation;

/* One parameter update of a tool call: the parameter's name and a piece of its value's
   JSON text. Neither is NULL. */
typedef struct CFilterToolParameter {
  char *name;
  char *value_delta;
} CFilterToolParameter;

/* One tool call, or a piece of one while it streams. id, name and arguments (JSON text or
   a piece of it) are never NULL but may be empty. */
typedef struct CAccumulatedToolCall {
  size_t index;
  char *id;
  char *name;
  char *arguments;
  CFilterToolParameter *processed_params;
  size_t processed_params_len;
} CAccumulatedToolCall;

/* A piece of the search query numbered index. text is never NULL. */
typedef struct CSearchQueryDelta {
  size_t index;
  char *text;
} CSearchQueryDelta;

/* What one filter call produced. content (answer text) and reasoning are NULL when the call
   produced none; tool calls are in ascending index order. */
typedef struct CFilterAggregatedResult {
  char *content;
  char *reasoning;
  CAccumulatedToolCall *tool_calls;
  size_t tool_calls_len;
  CCitation *citations;
  size_t citations_len;
  CSearchQueryDelta *search_queries;
  size_t search_queries_len;
} CFilterAggregatedResult;

/* The record a filter call returns: exactly one field is non-NULL, result on success,
   error (an internal-failure text) otherwise. */
typedef struct CFilterResult {
  CFilterAggregatedResult *result;
  char *error;
} CFilterResult;

/* ---- Filter options -------------------------------------------------------------------- */

/* Opaque handle to the options of an output stream filter. */
typedef struct FilterOptions FilterOptions;

/* Returns new default options (no special tokens, chunk size 1, no stop strings, plain-text
   mode, every flag off); the caller frees them with tarvik_filter_options_free. NULL only
   when memory is exhausted. */
FilterOptions *tarvik_filter_options_new(void) TARVIK_NOEXCEPT;

/* Frees options; filters made from them keep working. NULL is ignored. */
void tarvik_filter_options_free(FilterOptions *options) TARVIK_NOEXCEPT;

/* The builders below change the options in place and do nothing when options is NULL.
   They compose: each acts on the options as they stand, presets included. */

/* Apply the preset of the qnr3 format, of the qnr4 format, of the retrieval-augmented answer
   format, of the multi-hop format, and of the search-query format. */
void tarvik_filter_options_qnr3(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_qnr4(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_handle_rag(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_handle_multi_hop(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_handle_search_query(FilterOptions *options) TARVIK_NOEXCEPT;

/* Sets how many feeding calls' plain text is held back and handled together: a count of
   calls, not of characters (0 acts as 1). */
void tarvik_filter_options_with_chunk_size(FilterOptions *options, size_t size) TARVIK_NOEXCEPT;

/* Switch on trimming of the leading whitespace of the first text let through, and holding
   back trailing whitespace so that a block's trailing whitespace is never emitted. */
void tarvik_filter_options_with_left_trimmed(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_with_right_trimmed(FilterOptions *options) TARVIK_NOEXCEPT;

/* Replace the whole list of stop strings that end the stream after (inclusive) or before
   (exclusive) the stop string by the stops_len strings of stops, none of which should be NULL
   (a NULL element is skipped). A NULL stops changes nothing; a count of 0 empties the list.
   The strings are copied. */
void tarvik_filter_options_with_inclusive_stops(FilterOptions *options, const char *const *stops,
                                                size_t stops_len) TARVIK_NOEXCEPT;
void tarvik_filter_options_with_exclusive_stops(FilterOptions *options, const char *const *stops,
                                                size_t stops_len) TARVIK_NOEXCEPT;

/* Switch on emitting tool-call pieces and reasoning text; streaming tool-call parameters as
   name and value pieces instead of raw argument text; emitting non-grounded answer text. */
void tarvik_filter_options_stream_tool_actions(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_stream_processed_params(FilterOptions *options) TARVIK_NOEXCEPT;
void tarvik_filter_options_stream_non_grounded_answer(FilterOptions *options) TARVIK_NOEXCEPT;

/* Removes token from the special tokens; NULL or a token that is not there changes nothing. */
void tarvik_filter_options_remove_token(FilterOptions *options, const char *token) TARVIK_NOEXCEPT;

/* ---- Filter ----------------------------------------------------------------------------- */

/* Opaque handle to one output stream. */
typedef struct FilterImpl FilterImpl;

/* Returns a new filter made from a copy of options (NULL: default options); later changes to
   the options do not reach it. Free it with tarvik_filter_free. NULL only when memory is
   exhausted. */
FilterImpl *tarvik_filter_new(const FilterOptions *options) TARVIK_NOEXCEPT;

/* Frees a filter; records it returned stay valid. NULL is ignored. */
void tarvik_filter_free(FilterImpl *filter) TARVIK_NOEXCEPT;

/* Feeds one decoded token string and returns what this call produced, to be freed with
   tarvik_aggregated_result_free. Returns NULL, doing nothing, when filter or decoded_token
   is NULL. After the stream has stopped, each call returns an empty result. */
CFilterResult *tarvik_filter_write_decoded(FilterImpl *filter,
                                           const char *decoded_token) TARVIK_NOEXCEPT;

/* Ends the stream and returns what the filter still held, to be freed with
   tarvik_aggregated_result_free. Returns NULL when filter is NULL. */
CFilterResult *tarvik_filter_flush_partials(FilterImpl *filter) TARVIK_NOEXCEPT;

/* Frees a result record and everything under it. NULL is ignored. */
void tarvik_aggregated_result_free(CFilterResult *result) TARVIK_NOEXCEPT;

/* ---- Prompt rendering ------------------------------------------------------------------- */

/* The records below are the host's input: the library reads them during the call only and
   keeps no pointer into them. Reading them fails only on multipart lists nested more than 256
   deep (see CContent); otherwise:
   - an optional text (marked "NULL: absent") may be NULL; the other texts should not be, and
     a NULL one reads as the empty text;
   - an array with a NULL pointer or a count of 0 is empty (multipart excepted, see CContent);
   - a JSON text that is NULL, not valid JSON or not an object reads as an empty object (or,
     where so marked, as absent);
   - an enumeration is a code; a code outside its range reads as 0 ("unknown"). Each option
     enumeration is followed by a has_ flag: when false the code is ignored.
   CCitation and CSource above serve here as input too: a NULL citation text reads as the
   empty text, and a NULL tool_result_indices as none, whatever its count. */

/* Codes of CMessage.role. */
enum {
  TARVIK_ROLE_UNKNOWN = 0,
  TARVIK_ROLE_SYSTEM = 1,
  TARVIK_ROLE_USER = 2,
  TARVIK_ROLE_CHATBOT = 3,
  TARVIK_ROLE_TOOL = 4
};

/* Codes of CContent.type: which field carries the item. */
enum {
  TARVIK_CONTENT_UNKNOWN = 0,
  TARVIK_CONTENT_TEXT = 1,
  TARVIK_CONTENT_THINKING = 2,
  TARVIK_CONTENT_IMAGE = 3,
  TARVIK_CONTENT_DOCUMENT = 4,
  TARVIK_CONTENT_MULTIPART = 5
};

/* Codes of safety_mode (qnr3). */
enum {
  TARVIK_SAFETY_MODE_UNKNOWN = 0,
  TARVIK_SAFETY_MODE_NONE = 1,
  TARVIK_SAFETY_MODE_STRICT = 2,
  TARVIK_SAFETY_MODE_CONTEXTUAL = 3
};

/* Codes of citation_quality (qnr3). */
enum {
  TARVIK_CITATION_QUALITY_UNKNOWN = 0,
  TARVIK_CITATION_QUALITY_OFF = 1,
  TARVIK_CITATION_QUALITY_ON = 2
};

/* Codes of reasoning_type (both formats) and of grounding (qnr4). */
enum {
  TARVIK_REASONING_TYPE_UNKNOWN = 0,
  TARVIK_REASONING_TYPE_ENABLED = 1,
  TARVIK_REASONING_TYPE_DISABLED = 2
};
enum {
  TARVIK_GROUNDING_UNKNOWN = 0,
  TARVIK_GROUNDING_ENABLED = 1,
  TARVIK_GROUNDING_DISABLED = 2
};

/* A picture, shown in the prompt as its placeholder text. */
typedef struct CImage {
  const char *template_placeholder;
} CImage;

/* One content item; type says which field carries it. document is a JSON text (not an
   object: no document). multipart NULL means no list; non-NULL, a list of multipart_len
   items (empty when 0). More than 256 nested multipart lists fail the call with an
   internal-failure text, which bounds the stack the reading needs. */
typedef struct CContent {
  uint32_t type;
  const char *text;     /* NULL: absent */
  const char *thinking; /* NULL: absent */
  const CImage *image;  /* NULL: absent */
  const char *document;
  const struct CContent *multipart;
  size_t multipart_len;
} CContent;

/* A call made by a chatbot turn; parameters is its arguments' JSON text, kept as text. */
typedef struct CToolCall {
  const char *id;
  const char *name;
  const char *parameters;
} CToolCall;

/* A tool offered to the model; parameters is the JSON text of its argument schema. */
typedef struct CTool {
  const char *name;
  const char *description;
  const char *parameters;
} CTool;

/* One turn of the conversation. tool_call_id names the call whose results a tool message
   carries; citations are those the filter reported for an earlier chatbot answer. */
typedef struct CMessage {
  uint32_t role;
  const CContent *content;
  size_t content_len;
  const CToolCall *tool_calls;
  size_t tool_calls_len;
  const char *tool_call_id; /* NULL: absent */
  const CCitation *citations;
  size_t citations_len;
} CMessage;

/* The render options of the qnr3 format. The template is the built-in Liquid one, or
   template_liquid when non-empty; with use_jinja, the built-in Jinja one ("qnr3-v1"), or
   template_jinja when non-empty, or the built-in one that template_id names. Both template
   texts must be valid UTF-8, even the one not used, else the call fails. documents are JSON
   texts of objects; escaped_special_tokens is a JSON object whose string-valued entries map a
   text to its replacement, other entries being ignored. */
typedef struct CRenderQnr3Options {
  const CMessage *messages;
  size_t messages_len;
  const char *template_id; /* NULL: absent */
  const char *template_liquid;
  const char *template_jinja;
  bool use_jinja;
  const char *dev_instruction; /* NULL: absent */
  const char *const *documents;
  size_t documents_len;
  const CTool *available_tools;
  size_t available_tools_len;
  uint32_t safety_mode;
  bool has_safety_mode; /* false: no safety mode */
  uint32_t citation_quality;
  bool has_citation_quality; /* false: citation quality on */
  uint32_t reasoning_type;
  bool has_reasoning_type; /* false: left to the template */
  bool skip_preamble;
  const char *response_prefix; /* NULL: absent */
  const char *json_schema;     /* NULL: absent */
  bool json_mode;
  const char *additional_template_fields;
  const char *escaped_special_tokens;
} CRenderQnr3Options;

/* The render options of the qnr4 format, read as those of qnr3; the built-in Jinja template
   is "qnr4-v1". */
typedef struct CRenderQnr4Options {
  const CMessage *messages;
  size_t messages_len;
  const char *template_id; /* NULL: absent */
  const char *template_liquid;
  const char *template_jinja;
  bool use_jinja;
  const char *dev_instruction;      /* NULL: absent */
  const char *platform_instruction; /* NULL: absent */
  const char *const *documents;
  size_t documents_len;
  const CTool *available_tools;
  size_t available_tools_len;
  uint32_t grounding;
  bool has_grounding; /* false: grounding enabled */
  uint32_t reasoning_type;
  bool has_reasoning_type; /* false: left to the template */
  const char *response_prefix; /* NULL: absent */
  const char *json_schema;     /* NULL: absent */
  bool json_mode;
  const char *additional_template_fields;
  const char *escaped_special_tokens;
} CRenderQnr4Options;

/* The result of a rendering call: exactly one field is non-NULL, result holding the prompt,
   or error holding the rendering error's text, "null options pointer", or an internal-
   failure text. A prompt holding a NUL byte comes back as the result text "result contained
   null bytes". */
typedef struct CRenderResult {
  char *result;
  char *error;
} CRenderResult;

/* Render the prompt of the qnr3 or qnr4 format. options is only read, during the call.
   Returns a new record, to be freed with tarvik_render_result_free; NULL only when memory is
   too short to make even the record of the failure. */
CRenderResult *tarvik_render_qnr3(const CRenderQnr3Options *options) TARVIK_NOEXCEPT;
CRenderResult *tarvik_render_qnr4(const CRenderQnr4Options *options) TARVIK_NOEXCEPT;

/* Frees a rendering result and its texts. NULL is ignored. */
void tarvik_render_result_free(CRenderResult *result) TARVIK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARVIK_H */
