/* A C host that renders one large conversation under an address-space limit, for
   memory_limit_sweep.py. Arguments: qnr3|qnr4, liquid|jinja, documents|messages, and the
   headroom in MB (workload "tools": rounds of a question, a tool call and its result); once
   the input is built, the limit is set that far above the address
   space in use. Prints "prompt", "oom" (the out-of-memory record), "null" (no record at all)
   or "error: <text>" and exits 0; anything else (a signal, another exit code) is a fault. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "tarvik.h"

enum { DOCUMENTS = 100000, DOCUMENT_BYTES = 1000, MESSAGES = 170000, ROUNDS = 45000 };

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

int main(int argc, char **argv) {
  static const CContent hi = {TARVIK_CONTENT_TEXT, "Hi", NULL, NULL, NULL, NULL, 0};
  static const CContent line = {TARVIK_CONTENT_TEXT, "A line of a long conversation, forty-odd bytes.",
                                NULL, NULL, NULL, NULL, 0};
  CMessage *messages;
  char **documents = NULL;
  size_t messages_len = 1, documents_len = 0, i;
  int qnr4, jinja;
  struct rlimit limit;
  CRenderResult *r;

  if (argc != 5) {
    fprintf(stderr, "usage: %s qnr3|qnr4 liquid|jinja documents|messages|tools HEADROOM_MB\n", argv[0]);
    return 2;
  }
  qnr4 = strcmp(argv[1], "qnr4") == 0;
  jinja = strcmp(argv[2], "jinja") == 0;
  if (strcmp(argv[3], "messages") == 0) messages_len = MESSAGES;
  if (strcmp(argv[3], "tools") == 0) messages_len = 3 * ROUNDS;
  messages = calloc(messages_len, sizeof *messages);
  if (messages == NULL) return 2;
  for (i = 0; i < messages_len; ++i) {
    messages[i].role = i % 2 == 0 ? TARVIK_ROLE_USER : TARVIK_ROLE_CHATBOT;
    messages[i].content = messages_len == 1 ? &hi : &line;
    messages[i].content_len = 1;
  }
  if (strcmp(argv[3], "tools") == 0) {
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
  if (strcmp(argv[3], "documents") == 0) {
    documents_len = DOCUMENTS;
    documents = calloc(documents_len, sizeof *documents);
    if (documents == NULL) return 2;
    for (i = 0; i < documents_len; ++i) {
      documents[i] = malloc(DOCUMENT_BYTES + 16);
      if (documents[i] == NULL) return 2;
      strcpy(documents[i], "{\"text\": \"");
      memset(documents[i] + 10, 'a' + (int)(i % 26), DOCUMENT_BYTES);
      strcpy(documents[i] + 10 + DOCUMENT_BYTES, "\"}");
    }
  }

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
    r = tarvik_render_qnr4(&o);
  } else {
    CRenderQnr3Options o;
    memset(&o, 0, sizeof o);
    o.messages = messages;
    o.messages_len = messages_len;
    o.use_jinja = jinja;
    o.documents = (const char *const *)documents;
    o.documents_len = documents_len;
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
