// The host project's own json/value.h: a header name the library must never reach.
#pragma once
namespace host {
struct Value {
  int number = 0;
};
}  // namespace host
