// libFuzzer target: compiles and renders arbitrary templates against a small chat context.
// Input: one flag byte (trim_blocks, lstrip_blocks), then the template, optionally followed by
// a NUL byte and a JSON context that replaces the default one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik/jinja/environment.h"
#include "tarvik/json/value.h"

namespace {

using tarvik::jinja::Json;
using tarvik::jinja::KwArgs;
using tarvik::jinja::Value;

// Parsed once, on the first call, into a function-local static that every run reuses. It holds
// edge values such as 2^64-1, 2^63 and the int64 minimum, a non-ASCII string, multipart content
// and a tool call.
const Json& default_context() {
  static const Json ctx = Json::parse(R"({
    "bos_token": "<BOS>", "add_generation_prompt": true, "n": 3, "f": 1.5, "s": "h\u00e9llo",
    "u": 18446744073709551615, "h": 9223372036854775808, "m": -9223372036854775808,
    "messages": [
      {"role": "system", "content": "sys"},
      {"role": "user", "content": [{"type": "text", "text": "A"}, {"type": "image", "data": ""}]},
      {"role": "assistant", "content": "ok", "tool_calls": [
        {"id": "1", "type": "function", "function": {"name": "f", "arguments": {"q": "x,y"}}}]},
      {"role": "tool", "tool_call_id": 1, "content": [{"type": "document", "document": {"data": [1, 2]}}]}
    ],
    "tools": [{"type": "function", "function": {"name": "f", "description": "d", "parameters": {}}}],
    "documents": []
  })");
  return ctx;
}

// The filter turns the value into JSON and passes any conversion error back unchanged. Indent -1
// gives compact text, and the replace handler keeps invalid UTF-8 in strings from failing the
// dump.
tarvik::Result<Value, std::string> tojson(const Value& v, const std::vector<Value>&, const KwArgs&,
                                          tarvik::text::Budget&) {
  auto j = tarvik::jinja::to_json(v);
  if (!j) return tarvik::make_err(std::move(j).error());
  return Value::owned_str(j->dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no flag byte to read.
  if (size == 0) return 0;
  tarvik::jinja::Settings settings;
  // Bit 0 sets trim_blocks and bit 1 sets lstrip_blocks, so a flag byte of 0x03 turns on both.
  settings.trim_blocks = data[0] & 1;
  settings.lstrip_blocks = data[0] & 2;
  // These limits let runaway loops or large outputs end with an error rather than a timeout or
  // memory exhaustion.
  settings.limits.max_steps = 200000;
  settings.limits.max_alloc_bytes = 8u << 20;
  settings.limits.max_output_bytes = 1u << 20;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view source = input;
  // Declared outside the branch so that context can point at it until the render call ends.
  Json custom;
  const Json* context = &default_context();
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    source = input.substr(0, nul);
    // A non-throwing parse: invalid JSON gives a discarded value, and the default context stays in
    // use.
    custom = Json::parse(input.substr(nul + 1), nullptr, false);
    if (!custom.is_discarded()) context = &custom;
  }
  tarvik::jinja::Environment env(settings);
  env.add_filter("tojson", tojson);
  auto added = env.add_template("fuzz.jinja", source);
  // A template that fails to compile ends the run without any check.
  if (!added) return 0;
  auto out = env.render("fuzz.jinja", *context);
  (void)out;
  return 0;
}
