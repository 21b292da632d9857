// The built-in templates write the golden prompts of tests/golden/prompts/ for the contexts
// recorded in its cases.json, rendered directly by the Liquid and Jinja engines.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tarvik/jinja/environment.h"
#include "tarvik/json/writer.h"
#include "tarvik/liquid/liquid.h"
#include "tarvik/templating/builtin_templates.h"
#include "tarvik/templating/jinja_env.h"
#include "tarvik/templating/lib.h"

namespace tarvik::templating {
namespace {

using Json = json::Value;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view builtin_source(std::string_view file) {
  for (const BuiltinTemplate& t : builtin_templates()) {
    if (t.file == file) return t.source;
  }
  ADD_FAILURE() << "no built-in template " << file;
  return {};
}

std::string render(std::string_view file, const Json& context) {
  const std::string_view source = builtin_source(file);
  if (file.size() > 7 && file.substr(file.size() - 7) == ".liquid") {
    auto tmpl = liquid::parse(source);
    if (!tmpl) return "PARSE ERROR " + tmpl.error().text();
    auto out = liquid::render(*tmpl, context);
    return out ? *out : "RENDER ERROR " + out.error().text();
  }
  // The library's own environment and `tojson` filter.
  auto env = get_jinja_env("chat_template.jinja", source);
  if (!env) return "PARSE ERROR " + env.error().to_string();
  auto out = env->render("chat_template.jinja", context);
  return out ? *out : "RENDER ERROR " + out.error().to_string();
}

Json cases() {
  return Json::parse(read_file(std::string(TARVIK_PROMPTS_DIR) + "/cases.json"));
}

// Every built-in template has golden prompts.
TEST(BuiltinTemplates, WriteTheGoldenPrompts) {
  const Json table = cases();
  std::set<std::string> shown;
  for (const Json& c : table) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name + ": " + c.at("shows").get<std::string>());
    const std::string expected = read_file(std::string(TARVIK_PROMPTS_DIR) + "/" + name + ".txt");
    const std::string file = c.at("template").get<std::string>();
    shown.insert(file);
    EXPECT_EQ(render(file, c.at("context")), expected);
  }
  for (const BuiltinTemplate& t : builtin_templates()) {
    EXPECT_EQ(shown.count(std::string(t.file)), 1u) << "no golden prompt for " << t.file;
  }
}

struct EndToEnd {
  std::string prompt;
  Json context;
};

// The case's render options through the library's own conversion and rendering.
EndToEnd render_options(const Json& c) {
  const Json& options = c.at("options");
  EndToEnd out;
  auto finish = [&](auto parsed, auto render_fn, auto context_fn) {
    if (!parsed) {
      out.prompt = "OPTIONS ERROR " + parsed.error().to_string();
      return;
    }
    auto prompt = render_fn(*parsed);
    out.prompt = prompt ? *prompt : "RENDER ERROR " + prompt.error().to_string();
    auto context = context_fn(*parsed);
    if (context) out.context = *context;
  };
  if (c.at("format") == "qnr3") {
    finish(RenderQnr3Options::from_json(options), render_qnr3, template_context_qnr3);
  } else {
    finish(RenderQnr4Options::from_json(options), render_qnr4, template_context_qnr4);
  }
  return out;
}

// The same golden prompts from the render options: conversion, context, template choice and
// engine together. The recorded context is the one the library builds, key order included.
TEST(BuiltinTemplates, RenderOptionsGiveTheGoldenPrompts) {
  const Json table = cases();
  for (const Json& c : table) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name + ": " + c.at("shows").get<std::string>());
    const std::string expected = read_file(std::string(TARVIK_PROMPTS_DIR) + "/" + name + ".txt");
    const EndToEnd got = render_options(c);
    EXPECT_EQ(got.prompt, expected);
    // On a difference, the built context in the layout of cases.json (one space per level,
    // nested two levels deep), ready to replace the case's "context" member.
    std::string built = got.context.dump(1);
    if (built != c.at("context").dump(1)) {
      for (std::size_t at = built.find('\n'); at != std::string::npos; at = built.find('\n', at + 3)) {
        built.insert(at + 1, "  ");
      }
      ADD_FAILURE() << "the built context differs from the recorded one; it is:\n  \"context\": " << built;
    }
  }
}

// Every guarded read holds: a context that lacks the keys rendering would add (a caller's own
// context handed to a built-in template) renders without an engine error.
TEST(BuiltinTemplates, RenderWithTheSmallestContexts) {
  const Json minimal = Json::object();
  for (const BuiltinTemplate& t : builtin_templates()) {
    SCOPED_TRACE(std::string(t.file));
    const std::string out = render(t.file, minimal);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarvik::templating
