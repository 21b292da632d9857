// Includes the host project's json/value.h and text/result.h next to both C++ doors of the
// library: the library's own headers must not resolve to these names.
#include "json/value.h"
#include "text/result.h"

#include <tarvik/filter.h>
#include <tarvik/render.h>

int main() {
  host::Value value{1};
  return value.number == 1 && host::Result::ok != host::Result::failed ? 0 : 1;
}
