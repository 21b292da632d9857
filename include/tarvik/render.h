// Prompt rendering for C++ programs (link tarvik::render): the conversation records, the
// render options of both formats and tarvik::templating::render_qnr3 / render_qnr4, which
// return the prompt or a tarvik::errors::TarvikError.
#pragma once

#include "tarvik/errors/tarvik_error.h"
#include "tarvik/templating/lib.h"
#include "tarvik/templating/types.h"
