// The built-in templates are compiled in byte for byte from their files.
#include "templating/builtin_templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarvik::templating::builtin {

// Embedded from all_bytes.bin by the same build step as the templates.
std::string_view all_bytes_bin();

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TemplatingBuiltinTemplates, MatchTheirFiles) {
  const std::string dir = TARVIK_TEMPLATES_DIR;
  const struct {
    const char* file;
    std::string_view text;
  } cases[] = {
      {"qnr3.liquid", qnr3_liquid()},     {"qnr4.liquid", qnr4_liquid()},
      {"qnr3-v1.jinja", qnr3_v1_jinja()}, {"qnr3-v2.jinja", qnr3_v2_jinja()},
      {"qnr3-v3.jinja", qnr3_v3_jinja()}, {"qnr4-v1.jinja", qnr4_v1_jinja()},
      {"qnr4-v2.jinja", qnr4_v2_jinja()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, file_bytes(dir + "/" + c.file)) << c.file;
}

TEST(TemplatingBuiltinTemplates, EmbeddingKeepsEveryByteValue) {
  const std::string_view bytes = all_bytes_bin();
  ASSERT_EQ(bytes.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i);
    EXPECT_EQ(static_cast<unsigned char>(bytes[511 - i]), i);
  }
}

}  // namespace
}  // namespace tarvik::templating::builtin
