// The Jinja engine charges its work to the budget both template engines share.
#pragma once

#include "tarvik/text/budget.h"

namespace tarvik::jinja {

using Budget = text::Budget;

}  // namespace tarvik::jinja
