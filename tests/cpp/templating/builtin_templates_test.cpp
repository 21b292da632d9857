// The built-in templates are compiled in byte for byte from their files.
#include "tarvik/templating/builtin_templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik::templating {
namespace builtin {
// Embedded from all_bytes.bin by the same build step as the templates.
std::string_view all_bytes_bin();
}  // namespace builtin

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the templates folder is in the registry, with its bytes.
TEST(TemplatingBuiltinTemplates, MatchTheirFiles) {
  const std::string dir = TARVIK_TEMPLATES_DIR;
  std::set<std::string> registered;
  for (const BuiltinTemplate& t : builtin_templates()) {
    EXPECT_EQ(t.source, file_bytes(dir + "/" + std::string(t.file))) << t.file;
    registered.emplace(t.file);
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(registered, files);
}

// Each entry's id, format and engine follow from its file name, and the lookups find it
// under those and nowhere else.
TEST(TemplatingBuiltinTemplates, RegistryNamesAndLookups) {
  for (const BuiltinTemplate& t : builtin_templates()) {
    SCOPED_TRACE(std::string(t.file));
    const std::string_view extension = t.engine == Engine::Liquid ? ".liquid" : ".jinja";
    EXPECT_EQ(std::string(t.id) + std::string(extension), t.file);
    EXPECT_EQ(t.format, t.id.substr(0, t.id.find('-')));
    EXPECT_EQ(find_builtin_template(t.format, t.engine, t.id), &t);
    const Engine other_engine = t.engine == Engine::Liquid ? Engine::Jinja : Engine::Liquid;
    EXPECT_EQ(find_builtin_template(t.format, other_engine, t.id), nullptr);
    const std::string_view other_format = t.format == "qnr3" ? "qnr4" : "qnr3";
    EXPECT_EQ(find_builtin_template(other_format, t.engine, t.id), nullptr);
  }
}

// The default of a format and engine is the first listed; the ones callers get without an id
// are named here because the headers document them.
TEST(TemplatingBuiltinTemplates, Defaults) {
  std::set<std::pair<std::string_view, Engine>> seen;
  for (const BuiltinTemplate& t : builtin_templates()) {
    if (!seen.emplace(t.format, t.engine).second) continue;
    EXPECT_EQ(default_builtin_template(t.format, t.engine).data(), t.source.data()) << t.file;
  }
  struct Case {
    std::string_view format;
    Engine engine;
    std::string_view id;
  };
  const Case cases[] = {
      {"qnr3", Engine::Liquid, "qnr3"},
      {"qnr3", Engine::Jinja, "qnr3-v1"},
      {"qnr4", Engine::Liquid, "qnr4"},
      {"qnr4", Engine::Jinja, "qnr4-v1"},
  };
  for (const Case& c : cases) {
    const BuiltinTemplate* t = find_builtin_template(c.format, c.engine, c.id);
    ASSERT_NE(t, nullptr) << c.id;
    EXPECT_EQ(default_builtin_template(c.format, c.engine).data(), t->source.data()) << c.id;
  }
  EXPECT_EQ(default_builtin_template("qnr5", Engine::Jinja), "");
}

TEST(TemplatingBuiltinTemplates, EmbeddingKeepsEveryByteValue) {
  const std::string_view bytes = builtin::all_bytes_bin();
  ASSERT_EQ(bytes.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i);
    EXPECT_EQ(static_cast<unsigned char>(bytes[511 - i]), i);
  }
}

}  // namespace
}  // namespace tarvik::templating
