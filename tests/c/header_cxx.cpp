// tarvik.h seen from C++: it compiles from C++98 on, and from C++11 on its functions are
// declared noexcept.
#include "tarvik.h"

#if __cplusplus >= 201103L
static_assert(noexcept(tarvik_filter_options_new()), "C functions are noexcept from C++11 on");
static_assert(noexcept(tarvik_render_result_free(nullptr)), "C functions are noexcept from C++11 on");
#endif
