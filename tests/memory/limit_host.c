/* A C host that renders one large conversation under an address-space limit, for
   memory_limit_sweep.py. Arguments: qnr3|qnr4, liquid|jinja, the workload and the headroom in
   MB; once the input is built, the limit is set that far above the address space in use.
   Workloads: "documents" (100,000 of 1 KB), "messages" (170,000), "tools" (rounds of a
   question, a tool call and its result), "schemas" (5,000 tools of 40 parameters each),
   "numbers" (one document of about 60 MB of numbers), "tokens" (300,000 escaped special
   tokens) and "deep" (3,000 documents nested 250 levels deep). Prints "prompt", "oom" (the
   out-of-memory record), "null" (no record at all) or "error: <text>" and exits 0; anything
   else (a signal, another exit code) is a fault. */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "tarvik.h"

enum {
  DOCUMENTS = 100000,
  DOCUMENT_BYTES = 1000,
  MESSAGES = 170000,
  ROUNDS = 45000,
  TOOLS = 5000,
  PARAMETERS = 40,
  NUMBERS = 7500000,
  TOKENS = 300000,
  DEEP_DOCUMENTS = 3000,
  DEPTH = 250
};

/* The process's address space in bytes (VmSize), or 0 when it cannot be read. */
static size_t address_space(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  size_t kb = 0;
  if (f == NULL) return 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmSize:", 7) == 0) kb = (size_t)strtoull(line + 7, NULL, 10);
  }
  fclose(f);
  return kb * 1024;
}

static void *checked(void *p) {
  if (p == NULL) {
    fputs("out of memory while building the input\n", stderr);
    exit(2);
  }
  return p;
}

/* A growing text built with printf-style appends. */
typedef struct {
  char *data;
  size_t len, cap;
} Text;

static void appendf(Text *t, const char *format, ...) {
  va_list args;
  int n;
  va_start(args, format);
  n = vsnprintf(t->data == NULL ? NULL : t->data + t->len, t->cap - t->len, format, args);
  va_end(args);
  if (n < 0) exit(2);
  if (t->len + (size_t)n + 1 > t->cap) {
    t->cap = (t->len + (size_t)n + 1) * 2;
    t->data = checked(realloc(t->data, t->cap));
    va_start(args, format);
    vsnprintf(t->data + t->len, t->cap - t->len, format, args);
    va_end(args);
  }
  t->len += (size_t)n;
}

/* The schema of a tool with PARAMETERS string parameters, all required. */
static char *schema(void) {
  Text t = {NULL, 0, 0};
  unsigned i;
  appendf(&t, "{\"type\": \"object\", \"properties\": {");
  for (i = 0; i < PARAMETERS; ++i) {
    appendf(&t, "%s\"param_%u\": {\"type\": \"string\", \"description\": \"The parameter number %u.\"}",
            i == 0 ? "" : ", ", i, i);
  }
  appendf(&t, "}, \"required\": [");
  for (i = 0; i < PARAMETERS; ++i) appendf(&t, "%s\"param_%u\"", i == 0 ? "" : ", ", i);
  appendf(&t, "]}");
  return t.data;
}

/* {"numbers": [0, 1, ...]} of NUMBERS numbers. */
static char *numbers_document(void) {
  Text t = {NULL, 0, 0};
  unsigned i;
  appendf(&t, "{\"title\": \"Numbers\", \"numbers\": [");
  for (i = 0; i < NUMBERS; ++i) appendf(&t, i == 0 ? "%u" : ", %u", i);
  appendf(&t, "]}");
  return t.data;
}

/* {"<tok_0>": "< tok_0>", ...} of TOKENS pairs. */
static char *token_table(void) {
  Text t = {NULL, 0, 0};
  unsigned i;
  appendf(&t, "{");
  for (i = 0; i < TOKENS; ++i) appendf(&t, "%s\"<tok_%u>\": \"< tok_%u>\"", i == 0 ? "" : ", ", i, i);
  appendf(&t, "}");
  return t.data;
}

/* {"level": 0, "inner": {"level": 1, "inner": ... {"text": "..."}}} nested DEPTH objects deep. */
static char *deep_document(unsigned n) {
  Text t = {NULL, 0, 0};
  unsigned level;
  for (level = 0; level + 1 < DEPTH; ++level) appendf(&t, "{\"level\": %u, \"inner\": ", level);
  appendf(&t, "{\"text\": \"the bottom of document %u\"}", n);
  for (level = 0; level + 1 < DEPTH; ++level) appendf(&t, "}");
  return t.data;
}

int main(int argc, char **argv) {
  static const CContent hi = {TARVIK_CONTENT_TEXT, "Hi", NULL, NULL, NULL, NULL, 0};
  static const CContent line = {TARVIK_CONTENT_TEXT, "A line of a long conversation, forty-odd bytes.",
                                NULL, NULL, NULL, NULL, 0};
  const char *workload;
  CMessage *messages;
  char **documents = NULL;
  CTool *tools = NULL;
  char *tokens = NULL;
  size_t messages_len = 1, documents_len = 0, tools_len = 0, i;
  int qnr4, jinja;
  struct rlimit limit;
  CRenderResult *r;

  if (argc != 5) {
    fprintf(stderr, "usage: %s qnr3|qnr4 liquid|jinja WORKLOAD HEADROOM_MB\n", argv[0]);
    return 2;
  }
  qnr4 = strcmp(argv[1], "qnr4") == 0;
  jinja = strcmp(argv[2], "jinja") == 0;
  workload = argv[3];
  if (strcmp(workload, "messages") == 0) messages_len = MESSAGES;
  if (strcmp(workload, "tools") == 0) messages_len = 3 * ROUNDS;
  messages = checked(calloc(messages_len, sizeof *messages));
  for (i = 0; i < messages_len; ++i) {
    messages[i].role = i % 2 == 0 ? TARVIK_ROLE_USER : TARVIK_ROLE_CHATBOT;
    messages[i].content = messages_len == 1 ? &hi : &line;
    messages[i].content_len = 1;
  }
  if (strcmp(workload, "tools") == 0) {
    static char ids[ROUNDS][16];
    static CToolCall calls[ROUNDS];
    static const CContent result = {TARVIK_CONTENT_DOCUMENT, NULL, NULL, NULL,
                                    "{\"title\": \"Forecast\", \"text\": \"Sunny, then rain.\"}", NULL, 0};
    for (i = 0; i < messages_len; ++i) {
      messages[i].role = i % 3 == 0 ? TARVIK_ROLE_USER : i % 3 == 1 ? TARVIK_ROLE_CHATBOT : TARVIK_ROLE_TOOL;
      if (i % 3 == 1) {
        sprintf(ids[i / 3], "call%u", (unsigned)(i / 3));
        calls[i / 3].id = ids[i / 3];
        calls[i / 3].name = "search";
        calls[i / 3].parameters = "{\"query\": \"weather\", \"days\": [1, 2, 3]}";
        messages[i].content_len = 0;
        messages[i].tool_calls = &calls[i / 3];
        messages[i].tool_calls_len = 1;
      } else if (i % 3 == 2) {
        messages[i].content = &result;
        messages[i].tool_call_id = ids[i / 3];
      }
    }
  }
  if (strcmp(workload, "documents") == 0) {
    documents_len = DOCUMENTS;
    documents = checked(calloc(documents_len, sizeof *documents));
    for (i = 0; i < documents_len; ++i) {
      documents[i] = checked(malloc(DOCUMENT_BYTES + 16));
      strcpy(documents[i], "{\"text\": \"");
      memset(documents[i] + 10, 'a' + (int)(i % 26), DOCUMENT_BYTES);
      strcpy(documents[i] + 10 + DOCUMENT_BYTES, "\"}");
    }
  }
  if (strcmp(workload, "numbers") == 0) {
    documents_len = 1;
    documents = checked(calloc(1, sizeof *documents));
    documents[0] = numbers_document();
  }
  if (strcmp(workload, "deep") == 0) {
    documents_len = DEEP_DOCUMENTS;
    documents = checked(calloc(documents_len, sizeof *documents));
    for (i = 0; i < documents_len; ++i) documents[i] = deep_document((unsigned)i);
  }
  if (strcmp(workload, "schemas") == 0) {
    static char names[TOOLS][16];
    char *parameters = schema();
    tools_len = TOOLS;
    tools = checked(calloc(tools_len, sizeof *tools));
    for (i = 0; i < tools_len; ++i) {
      sprintf(names[i], "tool_%u", (unsigned)i);
      tools[i].name = names[i];
      tools[i].description = "A tool that takes forty parameters.";
      tools[i].parameters = parameters;
    }
  }
  if (strcmp(workload, "tokens") == 0) tokens = token_table();

  limit.rlim_cur = limit.rlim_max = address_space() + (rlim_t)strtoull(argv[4], NULL, 10) * 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;

  if (qnr4) {
    CRenderQnr4Options o;
    memset(&o, 0, sizeof o);
    o.messages = messages;
    o.messages_len = messages_len;
    o.use_jinja = jinja;
    o.documents = (const char *const *)documents;
    o.documents_len = documents_len;
    o.available_tools = tools;
    o.available_tools_len = tools_len;
    o.escaped_special_tokens = tokens;
    r = tarvik_render_qnr4(&o);
  } else {
    CRenderQnr3Options o;
    memset(&o, 0, sizeof o);
    o.messages = messages;
    o.messages_len = messages_len;
    o.use_jinja = jinja;
    o.documents = (const char *const *)documents;
    o.documents_len = documents_len;
    o.available_tools = tools;
    o.available_tools_len = tools_len;
    o.escaped_special_tokens = tokens;
    r = tarvik_render_qnr3(&o);
  }
  if (r == NULL) {
    puts("null");
  } else if (r->result != NULL) {
    puts("prompt");
  } else if (strcmp(r->error, "internal error: out of memory") == 0) {
    puts("oom");
  } else {
    printf("error: %s\n", r->error);
  }
  tarvik_render_result_free(r);
  return 0;
}
