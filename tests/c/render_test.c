/* Prompt rendering through the C interface as a C11 host uses it: the built-in templates
   against golden prompts, a template chosen by id, a caller's template, errors, NULL rules. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "tarvik.h"

/* Checks that the call gave `result` (or `error`, the other being NULL), then frees it. */
static void check_and_free(CRenderResult *r, const char *result, const char *error, int line) {
  /* expected is whichever of result and error the caller passed; got stays NULL until the record's
     shape has been confirmed. */
  const char *got = NULL;
  const char *expected = result != NULL ? result : error;
  /* Fails when there is no record, or when result and error are both set or both NULL; no text is
     compared in that case. */
  if (r == NULL || (r->result == NULL) == (r->error == NULL)) {
    fprintf(stderr, "%s:%d: not exactly one of result and error\n", __FILE__, line);
    ++failures;
  } else {
    /* Reads the field of the expected kind, so a record holding an error where a result was
       expected gives got NULL and fails below. */
    got = result != NULL ? r->result : r->error;
    if (got == NULL || strcmp(got, expected) != 0) {
      /* The message prints whichever field the record actually holds, so a record of the wrong
         kind still shows its text. */
      fprintf(stderr, "%s:%d: got %s \"%s\", expected \"%s\"\n", __FILE__, line,
              r->result != NULL ? "result" : "error", r->result != NULL ? r->result : r->error, expected);
      ++failures;
    }
  }
  /* Frees on every path, a NULL record included, so each check hands its record back exactly once. */
  tarvik_render_result_free(r);
}
/* Passing __LINE__ here makes a failure name the line of the check, not a line inside
   check_and_free. */
#define CHECK_RESULT(r, text) check_and_free((r), (text), NULL, __LINE__)
#define CHECK_ERROR(r, text) check_and_free((r), NULL, (text), __LINE__)

/* The golden prompt of that name, malloc'ed; NULL when unreadable. */
static char *golden(const char *name) {
  char path[512];
  /* Prompt files are <name>.txt under TARVIK_PROMPTS_DIR; a longer path is cut at 512 bytes and
     then fails to open. */
  snprintf(path, sizeof path, "%s/%s.txt", TARVIK_PROMPTS_DIR, name);
  /* Binary mode keeps the bytes as stored, so line endings are compared unchanged. */
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char *text = NULL;
  size_t size = 0;
  /* The size comes from seeking to the end; ftell gives -1 on failure, which leaves text NULL. */
  if (fseek(f, 0, SEEK_END) == 0) {
    long end = ftell(f);
    if (end >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      size = (size_t)end;
      /* One extra byte for the terminating NUL written after the read. */
      text = malloc(size + 1);
      /* A short read discards the buffer, so callers never compare a partial prompt. */
      if (text != NULL && fread(text, 1, size, f) != size) {
        free(text);
        text = NULL;
      }
    }
  }
  fclose(f);
  if (text != NULL) text[size] = '\0';
  return text;
}

/* Static so that messages built from them can point at them for the whole run; only the kind and
   the text are set. */
static const CContent hi = {TARVIK_CONTENT_TEXT, "Hi", NULL, NULL, NULL, NULL, 0};
static const CContent hello = {TARVIK_CONTENT_TEXT, "Hello", NULL, NULL, NULL, NULL, 0};

static CMessage user_says(const CContent *text) {
  CMessage m;
  /* Zeroing leaves every optional pointer NULL and every length 0. */
  memset(&m, 0, sizeof m);
  m.role = TARVIK_ROLE_USER;
  m.content = text;
  m.content_len = 1;
  return m;
}

static CRenderQnr3Options qnr3_options(const CMessage *message) {
  CRenderQnr3Options o;
  memset(&o, 0, sizeof o);
  o.messages = message;
  o.messages_len = 1;
  /* Empty template strings select the built-in templates, which is what the golden prompts check. */
  o.template_liquid = "";
  o.template_jinja = "";
  return o;
}

static void test_builtin_templates(void) {
  const CMessage say_hi = user_says(&hi);
  const CMessage say_hello = user_says(&hello);
  /* A missing golden file fails the check and skips the render, so nothing is ever compared
     against NULL. */
  char *expected = golden("qnr3_liquid_plain");
  CHECK(expected != NULL);
  if (expected != NULL) {
    CRenderQnr3Options o = qnr3_options(&say_hi);
    CHECK_RESULT(tarvik_render_qnr3(&o), expected);
  }
  free(expected);

  /* The Jinja default is "qnr3-v1": by id the same prompt. */
  expected = golden("qnr3_v1_plain");
  CHECK(expected != NULL);
  if (expected != NULL) {
    CRenderQnr3Options o = qnr3_options(&say_hello);
    /* Without an id, Jinja rendering uses its default template; naming the id qnr3-v1 must then
       produce the identical prompt. */
    o.use_jinja = true;
    CHECK_RESULT(tarvik_render_qnr3(&o), expected);
    o.template_id = "qnr3-v1";
    CHECK_RESULT(tarvik_render_qnr3(&o), expected);
  }
  free(expected);

  expected = golden("qnr4_liquid_plain");
  CHECK(expected != NULL);
  if (expected != NULL) {
    /* Filled by hand in the same way as qnr3_options, but on the QNR4 option record. */
    CRenderQnr4Options o;
    memset(&o, 0, sizeof o);
    o.messages = &say_hi;
    o.messages_len = 1;
    o.template_liquid = "";
    o.template_jinja = "";
    CHECK_RESULT(tarvik_render_qnr4(&o), expected);
  }
  free(expected);
}

static void test_caller_templates(void) {
  const CMessage say_hi = user_says(&hi);
  const char *const documents[] = {"{\"title\": \"T\"}"};
  CRenderQnr3Options o = qnr3_options(&say_hi);
  /* greeting comes from additional_template_fields, while messages and documents are the records
     passed in, 1 of each here. */
  o.template_liquid = "{{ greeting }}: {{ messages.size }} message, {{ documents.size }} document";
  o.additional_template_fields = "{\"greeting\": \"hello\"}";
  o.documents = documents;
  o.documents_len = 1;
  CHECK_RESULT(tarvik_render_qnr3(&o), "hello: 1 message, 1 document");

  /* With use_jinja set, template_jinja is rendered and template_liquid no longer matters; upper
     turns hello into HELLO. */
  o.use_jinja = true;
  o.template_jinja = "{{ greeting | upper }}";
  CHECK_RESULT(tarvik_render_qnr3(&o), "HELLO");
}

/* A prompt of many pieces comes back whole, and one with a NUL byte anywhere gets the note. */
static void test_long_prompt(void) {
  enum { TEXT = 300000 };
  const CMessage say_hi = user_says(&hi);
  CRenderQnr3Options o = qnr3_options(&say_hi);
  o.template_liquid = "{{ x }}{{ x }}{{ x }}{{ y }}";
  /* Room for the 7-byte prefix, the 300000 letters and the longest suffix with its NUL (18 bytes),
     300025 bytes in all. */
  char *fields = malloc(TEXT + 64);
  /* Three copies of x, since y renders as nothing in the first run. */
  char *expected = malloc(3 * TEXT + 1);
  CHECK(fields != NULL && expected != NULL);
  if (fields == NULL || expected == NULL) {
    free(fields);
    free(expected);
    return;
  }
  strcpy(fields, "{\"x\": \"");
  char *x = fields + strlen(fields);
  /* Letters cycle from a to z (index 27 gives b), so a copy misplaced in the prompt would show. */
  for (size_t i = 0; i < TEXT; ++i) x[i] = (char)('a' + i % 26);
  strcpy(x + TEXT, "\", \"y\": \"\"}");
  for (size_t i = 0; i < 3; ++i) memcpy(expected + i * TEXT, x, TEXT);
  expected[3 * TEXT] = '\0';
  o.additional_template_fields = fields;
  CHECK_RESULT(tarvik_render_qnr3(&o), expected);
  /* Rewrites only the suffix: y becomes the JSON escape for NUL, so the prompt now ends in a NUL
     byte. */
  strcpy(x + TEXT, "\", \"y\": \"\\u0000\"}");
  /* The note comes back in result, not in error, as CHECK_RESULT requires. */
  CHECK_RESULT(tarvik_render_qnr3(&o), "result contained null bytes");
  free(fields);
  free(expected);
}

static void test_errors(void) {
  const CMessage say_hi = user_says(&hi);
  CRenderQnr3Options o = qnr3_options(&say_hi);
  o.use_jinja = true;
  o.template_id = "qnr3-v7";
  CHECK_ERROR(tarvik_render_qnr3(&o), "Template validation error: unknown template id: qnr3-v7");

  /* The id is cleared so that the invalid Liquid template is reached; it is rejected even though
     use_jinja is still set. */
  o.template_id = NULL;
  /* The byte 0xFF never occurs in UTF-8, so this single byte is enough to make the template
     invalid. */
  o.template_liquid = "\xFF";
  CHECK_ERROR(tarvik_render_qnr3(&o), "internal error: template_liquid is not valid UTF-8");

  /* A NULL options pointer still yields a record, with its error set. */
  CHECK_ERROR(tarvik_render_qnr3(NULL), "null options pointer");
  CHECK_ERROR(tarvik_render_qnr4(NULL), "null options pointer");
  /* Freeing NULL must do nothing. */
  tarvik_render_result_free(NULL);
}

int main(void) {
  test_builtin_templates();
  test_caller_templates();
  test_long_prompt();
  test_errors();
  /* The returned value becomes the process exit status. */
  return check_summary("C rendering");
}
