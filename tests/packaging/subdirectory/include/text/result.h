// The host project's own text/result.h: a header name the library must never reach.
#pragma once
namespace host {
enum class Result { ok, failed };
}  // namespace host
