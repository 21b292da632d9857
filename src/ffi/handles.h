// The C header's opaque handle types, completed as wrappers of the library's own records.
#pragma once

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"
#include "tarvik.h"

struct FilterOptions {
  tarvik::parsing::FilterOptions value;
};

struct FilterImpl {
  tarvik::parsing::FilterImpl value;
};
