// The output stream filter for C++ programs (link tarvik::filter): options and presets
// (tarvik::parsing::FilterOptions), new_filter, FilterImpl::write_text and flush_partials,
// and the result records.
#pragma once

#include "parsing/filter.h"
#include "parsing/options.h"
#include "parsing/types.h"
