// Reading the C render options records into the render options of the two prompt formats.
#pragma once

#include "tarvik.h"
#include "tarvik/templating/lib.h"

namespace tarvik::ffi {

// The options that `record` describes. Never fails on the record's data, except that it
// throws (an internal failure) when a template text is not valid UTF-8 or multipart lists nest
// deeper than json::MAX_DEPTH, so that no walk over the conversation (copying, freeing)
// can exhaust the stack. The template views may point into the record's strings,
// which must outlive the result.
templating::RenderQnr3Options read_render_options(const CRenderQnr3Options& record);
templating::RenderQnr4Options read_render_options(const CRenderQnr4Options& record);

}  // namespace tarvik::ffi
