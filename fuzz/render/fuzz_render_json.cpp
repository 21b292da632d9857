// libFuzzer target: render options read from JSON text, as the Python functions read them,
// then rendered with a template the input picks.
//
// Input: one choice byte, then the JSON text of the options, optionally followed by a NUL byte
// and a caller template source. Choice bit 0 picks the format (qnr3, qnr4); bits 1..3 pick the
// template: 0 as the options say, 1 the built-in Liquid one, 2 the caller source as Liquid,
// 3 the caller source as Jinja, 4..7 a Jinja template id (the format's built-in ones, then
// one that names no built-in template).
//
// Checked: no crash or leak (the sanitizers), and every text a caller gets back, the prompt,
// the rendering error or the reading error, is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "tarvik/json/parse.h"
#include "tarvik/templating/lib.h"
#include "tarvik/text/utf8.h"

namespace {

using tarvik::templating::RenderQnr3Options;
using tarvik::templating::RenderQnr4Options;

void require_valid_utf8(std::string_view text, const char* what) {
  if (tarvik::text::is_valid_utf8(text)) return;
  std::fprintf(stderr, "%s is not valid UTF-8 (%zu bytes): ", what, text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) std::fputc(c, stderr);
    else std::fprintf(stderr, "\\x%02X", c);
  }
  std::fputc('\n', stderr);
  std::abort();
}

constexpr std::string_view QNR3_IDS[] = {"qnr3-v1", "qnr3-v2", "qnr3-v3", "qnr3-v9"};
constexpr std::string_view QNR4_IDS[] = {"qnr4-v1", "qnr4-v2", "qnr4-v3", "qnr3-v1"};

template <typename Options>
void choose_template(Options& options, unsigned choice, std::string_view source,
                     const std::string_view (&ids)[4]) {
  switch (choice) {
    case 0:
      break;
    case 1:
      options.use_jinja = false;
      options.template_ = Options{}.template_;
      break;
    case 2:
      options.use_jinja = false;
      options.template_ = source;
      break;
    case 3:
      options.use_jinja = true;
      options.template_id.reset();
      options.template_jinja = source;
      break;
    default:
      options.use_jinja = true;
      options.template_id = std::string(ids[choice - 4]);
      break;
  }
}

template <typename Options, typename Render, typename RenderConsuming>
void read_and_render(const tarvik::json::Value& config, unsigned choice, std::string_view source,
                     const std::string_view (&ids)[4], Render render, RenderConsuming render_consuming) {
  // The taking reader moves texts out of its input; it must read exactly what the copying one
  // reads, and the rendering that consumes its options must write the same prompt in pieces.
  tarvik::json::Value taken = config;
  auto options = Options::from_json(config);
  auto taken_options = Options::take_from_json(taken);
  if (!options) {
    require_valid_utf8(options.error().to_string(), "the reading error");
    if (taken_options || taken_options.error().to_string() != options.error().to_string()) {
      std::fprintf(stderr, "the taking reader disagrees with the copying one\n");
      std::abort();
    }
    return;
  }
  if (!taken_options) {
    std::fprintf(stderr, "the taking reader failed: %s\n", taken_options.error().to_string().c_str());
    std::abort();
  }
  choose_template(*options, choice, source, ids);
  choose_template(*taken_options, choice, source, ids);
  auto prompt = render(*options);
  auto pieces = render_consuming(std::move(*taken_options));
  if (prompt) {
    require_valid_utf8(*prompt, "the prompt");
    if (!pieces || std::move(*pieces).join() != *prompt) {
      std::fprintf(stderr, "the prompt in pieces differs from the prompt\n");
      std::abort();
    }
  } else {
    require_valid_utf8(prompt.error().to_string(), "the rendering error");
    if (pieces || pieces.error().to_string() != prompt.error().to_string()) {
      std::fprintf(stderr, "the consuming rendering disagrees on the error\n");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned format = data[0] & 1;
  const unsigned choice = (data[0] >> 1) & 7;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view json_part = input;
  std::string_view source_part;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    json_part = input.substr(0, nul);
    source_part = input.substr(nul + 1);
  }
  // Python hands over only well-formed text.
  const std::string json_text = tarvik::text::decode_lossy(json_part);
  const std::string source = tarvik::text::decode_lossy(source_part);

  auto config = tarvik::json::parse_json(json_text);
  if (!config) return 0;
  if (format == 0) {
    read_and_render<RenderQnr3Options>(*config, choice, source, QNR3_IDS,
                                       [](const RenderQnr3Options& o) { return tarvik::templating::render_qnr3(o); },
                                       [](RenderQnr3Options&& o) { return tarvik::templating::render_qnr3_consuming(std::move(o)); });
  } else {
    read_and_render<RenderQnr4Options>(*config, choice, source, QNR4_IDS,
                                       [](const RenderQnr4Options& o) { return tarvik::templating::render_qnr4(o); },
                                       [](RenderQnr4Options&& o) { return tarvik::templating::render_qnr4_consuming(std::move(o)); });
  }
  return 0;
}
