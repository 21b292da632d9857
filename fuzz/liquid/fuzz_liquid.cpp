// Fuzz target: any bytes as a Liquid template, parsed and rendered with a fixed context.
// Run with the dictionary beside this file: fuzz_liquid -dict=fuzz/liquid/liquid.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvik/json/value.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/text/utf8.h"

namespace {

// Parsed once and shared by every run. It covers an empty string, null, booleans, a negative
// number, 2^64-1, mixed nested lists and roles in unusual casing.
const tarvik::json::Value& fixed_context() {
  static const tarvik::json::Value context = tarvik::json::Value::parse(R"({
    "s": "Hello World", "e": "", "n": null, "t": true, "f": false, "i": -7, "x": 2.5,
    "big": 18446744073709551615,
    "list": [1, "two", null, [3, 4], {"k": "v"}],
    "obj": {"a": 1, "b": [true, false], "size": 9},
    "messages": [{"role": "USER", "content": [{"type": "text", "data": "hi"}]},
                 {"role": "Chatbot", "content": []}]
  })");
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No flag byte is taken, so the whole input is the template.
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto tmpl = tarvik::liquid::parse(source);
  if (!tmpl) {
    const auto& error = tmpl.error();
    // A parse error must give a nonzero line and a non-empty, valid UTF-8 message; anything else
    // aborts so the fuzzer records it.
    if (error.line == 0 || error.message.empty() || !tarvik::text::is_valid_utf8(error.message)) std::abort();
    return 0;
  }
  // Bounds on steps and output keep each run short.
  tarvik::liquid::RenderLimits limits;
  limits.max_steps = 200'000;
  limits.max_output_bytes = 1 << 20;
  limits.max_text_bytes = 1 << 20;
  auto out = tarvik::liquid::render(*tmpl, fixed_context(), limits);
  // A rendering error must likewise carry a non-empty, valid UTF-8 message; a successful output is
  // not checked.
  if (!out && (out.error().message.empty() || !tarvik::text::is_valid_utf8(out.error().message))) {
    std::abort();
  }
  return 0;
}
