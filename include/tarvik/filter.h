// The output stream filter for C++ programs (link tarvik::filter): options and presets
// (tarvik::parsing::FilterOptions), new_filter, FilterImpl::write_text and flush_partials,
// and the result records.
#pragma once

#include "tarvik/parsing/filter.h"
#include "tarvik/parsing/options.h"
#include "tarvik/parsing/types.h"
