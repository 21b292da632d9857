// The built-in templates are compiled in byte for byte from their files.
#include "templating/builtin_templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

TEST(TemplatingBuiltinTemplates, MatchTheirFiles) {
  const std::string dir = TARVIK_TEMPLATES_DIR;
  ASSERT_EQ(builtin_templates().size(), 7u);
  for (const BuiltinTemplate& t : builtin_templates()) {
    EXPECT_EQ(t.source, file_bytes(dir + "/" + std::string(t.file))) << t.file;
  }
}

TEST(TemplatingBuiltinTemplates, RegistryNamesAndDefaults) {
  struct Case {
    std::string_view file, id, format;
    Engine engine;
  };
  const Case cases[] = {
      {"qnr3.liquid", "qnr3", "qnr3", Engine::Liquid},   {"qnr4.liquid", "qnr4", "qnr4", Engine::Liquid},
      {"qnr3-v1.jinja", "qnr3-v1", "qnr3", Engine::Jinja}, {"qnr3-v2.jinja", "qnr3-v2", "qnr3", Engine::Jinja},
      {"qnr3-v3.jinja", "qnr3-v3", "qnr3", Engine::Jinja}, {"qnr4-v1.jinja", "qnr4-v1", "qnr4", Engine::Jinja},
      {"qnr4-v2.jinja", "qnr4-v2", "qnr4", Engine::Jinja},
  };
  for (const Case& c : cases) {
    const BuiltinTemplate* t = find_builtin_template(c.format, c.engine, c.id);
    ASSERT_NE(t, nullptr) << c.file;
    EXPECT_EQ(t->file, c.file);
  }
  EXPECT_EQ(find_builtin_template("qnr4", Engine::Jinja, "qnr3-v1"), nullptr);
  EXPECT_EQ(find_builtin_template("qnr3", Engine::Liquid, "qnr3-v1"), nullptr);
  EXPECT_EQ(default_builtin_template("qnr3", Engine::Liquid), file_bytes(std::string(TARVIK_TEMPLATES_DIR) + "/qnr3.liquid"));
  EXPECT_EQ(default_builtin_template("qnr3", Engine::Jinja), file_bytes(std::string(TARVIK_TEMPLATES_DIR) + "/qnr3-v1.jinja"));
  EXPECT_EQ(default_builtin_template("qnr4", Engine::Liquid), file_bytes(std::string(TARVIK_TEMPLATES_DIR) + "/qnr4.liquid"));
  EXPECT_EQ(default_builtin_template("qnr4", Engine::Jinja), file_bytes(std::string(TARVIK_TEMPLATES_DIR) + "/qnr4-v1.jinja"));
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
