/* A C program built against an installed tarvik: streams a qnr4 answer through the filter,
   renders a qnr4 prompt and prints the header's version. Exits non-zero on any surprise. */
#include <stdio.h>
#include <string.h>

#include <tarvik.h>

int main(void) {
  FilterOptions *options = tarvik_filter_options_new();
  tarvik_filter_options_qnr4(options);
  FilterImpl *filter = tarvik_filter_new(options);
  tarvik_filter_options_free(options);

  const char *tokens[] = {"<|START_TEXT|>", "Hello", " there", "<|END_TEXT|>"};
  char answer[64] = "";
  for (size_t i = 0; i < sizeof tokens / sizeof tokens[0]; ++i) {
    CFilterResult *r = tarvik_filter_write_decoded(filter, tokens[i]);
    if (r == NULL || r->result == NULL) return 1;
    if (r->result->content != NULL) strncat(answer, r->result->content, sizeof answer - strlen(answer) - 1);
    tarvik_aggregated_result_free(r);
  }
  tarvik_aggregated_result_free(tarvik_filter_flush_partials(filter));
  tarvik_filter_free(filter);
  if (strcmp(answer, "Hello there") != 0) return 2;

  CRenderQnr4Options render = {0};
  render.template_liquid = "";
  render.template_jinja = "";
  CRenderResult *prompt = tarvik_render_qnr4(&render);
  if (prompt == NULL || prompt->result == NULL || strstr(prompt->result, "<|START_OF_TURN_TOKEN|>") == NULL) {
    return 3;
  }
  tarvik_render_result_free(prompt);

  printf("%s\n", TARVIK_VERSION);
  return 0;
}
