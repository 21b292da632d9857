// Conversion of a filter call's aggregated result into the C records that hosts receive, and
// the walk that frees them.
#pragma once

#include "tarvik/parsing/types.h"
#include "tarvik.h"

namespace tarvik::ffi {

// A newly allocated record tree holding the result. Throws (an internal failure) when a text
// holds a NUL byte; what was already built is released first.
CFilterAggregatedResult* to_c_record(parsing::FilterAggregatedResult result);

// Releases a tree built by to_c_record, or one that it left part-built; NULL is ignored.
void free_c_record(CFilterAggregatedResult* record) noexcept;

}  // namespace tarvik::ffi
