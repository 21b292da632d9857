// The built-in templates write the golden prompts of tests/golden/prompts/ for the contexts
// recorded in its cases.json, rendered directly by the Liquid and Jinja engines.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "jinja/environment.h"
#include "json/writer.h"
#include "liquid/liquid.h"
#include "templating/builtin_templates.h"
#include "templating/jinja_env.h"
#include "templating/lib.h"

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

TEST(BuiltinTemplates, WriteTheGoldenPrompts) {
  const Json table = cases();
  ASSERT_GE(table.size(), 20u);
  for (const Json& c : table) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name + ": " + c.at("shows").get<std::string>());
    const std::string expected = read_file(std::string(TARVIK_PROMPTS_DIR) + "/" + name + ".txt");
    EXPECT_EQ(render(c.at("template").get<std::string>(), c.at("context")), expected);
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
    EXPECT_EQ(got.context.dump(1), c.at("context").dump(1));
  }
}

// Every guarded read holds: a context that lacks the keys rendering would add (a caller's own
// context handed to a built-in template) renders without an engine error.
TEST(BuiltinTemplates, RenderWithTheSmallestContexts) {
  const Json minimal = Json::object();
  for (std::string_view file : {"qnr3.liquid", "qnr4.liquid", "qnr3-v1.jinja", "qnr3-v2.jinja",
                                "qnr3-v3.jinja", "qnr4-v1.jinja", "qnr4-v2.jinja"}) {
    SCOPED_TRACE(std::string(file));
    const std::string out = render(file, minimal);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarvik::templating
