/* Minimal checks for the C host programs: a failed check is reported and counted, and
   check_summary turns the count into the program's exit status. */
#ifndef TARVIK_TESTS_C_CHECK_H
#define TARVIK_TESTS_C_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

#define CHECK_STR(actual, expected)                                                     \
  do {                                                                                  \
    const char *a_ = (actual);                                                          \
    if (a_ == NULL || strcmp(a_, (expected)) != 0) {                                    \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, \
              a_ ? a_ : "(null)", (expected));                                          \
      ++failures;                                                                       \
    }                                                                                   \
  } while (0)

/* Prints the outcome and returns the exit status for main. */
static int check_summary(const char *what) {
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("all %s checks passed\n", what);
  return EXIT_SUCCESS;
}

#endif
