// The JSON text writer: separators, string escapes, number forms, key order, deep values.
#include "tarvik/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarvik/json/value.h"

namespace tarvik::json {
namespace {

// The rows show whole values written with a trailing .0 up to 1234567890123456.0. From 1e16 up,
// and below 0.00001, exponent form is used, without a plus sign or leading zeros in the exponent.
// -0.0 keeps its sign.
TEST(JsonWriter, DoublesInTheirShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

// Object keys come out in insertion order (z before a). Integers keep the full unsigned and signed
// 64-bit range. Spaced adds a space after separators the writer emits, never inside strings. NaN
// and infinities, which JSON cannot spell, become null.
TEST(JsonWriter, SeparatorsOrderAndScalars) {
  const Value v = Value::parse(
      R"({"z":[1,-2,18446744073709551615,-9223372036854775808,2.5,true,false,null],"a":{},"m":[],"k":{"x":"y","b":[[]]}})");
  EXPECT_EQ(to_json_text(v),
            R"({"z":[1,-2,18446744073709551615,-9223372036854775808,2.5,true,false,null],"a":{},"m":[],"k":{"x":"y","b":[[]]}})");
  EXPECT_EQ(to_json_text(v, Separators::Spaced),
            R"({"z": [1, -2, 18446744073709551615, -9223372036854775808, 2.5, true, false, null], "a": {}, "m": [], "k": {"x": "y", "b": [[]]}})");
  EXPECT_EQ(to_json_text(Value("a, b: c"), Separators::Spaced), R"("a, b: c")");
  EXPECT_EQ(to_json_text(Value(std::nan(""))), "null");
  EXPECT_EQ(to_json_text(Value(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_json_text(Value(7)), "7");
}

// The callback takes over from format_double for doubles only. 2 parses as an integer and "1.5" is
// a string, so both are written as usual. -0.0 reaches the callback with its sign bit set.
TEST(JsonWriter, AFloatWriterSpellsEveryFloatAndNothingElse) {
  const Value v = Value::parse(R"({"f":[1.5,2,-0.0,"1.5"],"g":{"h":1e300}})");
  std::string out;
  write_json(v, out, Separators::Spaced, [](double d, std::string& text) {
    text += std::signbit(d) ? "<minus>" : "<plus>";
  });
  EXPECT_EQ(out, R"({"f": [<plus>, 2, <minus>, "1.5"], "g": {"h": <plus>}})");
}

TEST(JsonWriter, StringEscapes) {
  const std::string raw = std::string("q\" b\\ \b\f\n\r\t ") + '\0' + "\x01\x1f / \x7f caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(to_json_text(Value(raw)),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0000\\u0001\\u001f / \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  std::string alone = "x";
  write_json_string("a\"\x01\xFF", alone);  // appends; bytes that are not UTF-8 pass through
  EXPECT_EQ(alone, "x\"a\\\"\\u0001\xFF\"");
  Value keyed = Value::object();
  keyed["k\"\n"] = "v";
  EXPECT_EQ(to_json_text(keyed, Separators::Spaced), "{\"k\\\"\\n\": \"v\"}");
}

// The escaper skips plain text a word at a time: every byte value, at every position within
// and across words, must come out as the byte-by-byte rule says.
TEST(JsonWriter, EveryByteAtEveryPositionOfAWord) {
  auto reference = [](std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        out += '\\';
        // find gives the byte's position among \b\f\n\r\t, which picks its letter: \n is at 2,
        // giving n.
        out += "bfnrt"[std::string_view("\b\f\n\r\t").find(ch)];
      } else if (c < 0x20) {
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  // Every byte value at each of 19 positions, and in runs of 0 to 18 copies, which include the
  // empty string.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text = "abcdefghijklmnopqrs";  // 19 bytes: two words and a tail
      text[at] = static_cast<char>(byte);
      std::string out;
      write_json_string(text, out);
      // ASSERT stops at the first mismatch instead of reporting thousands of failures.
      ASSERT_EQ(out, reference(text)) << "byte " << byte << " at " << at;
      out.clear();
      write_json_string(std::string(at, static_cast<char>(byte)), out);  // runs of one byte
      ASSERT_EQ(out, reference(std::string(at, static_cast<char>(byte)))) << "run of " << byte;
    }
  }
}

// 100000 levels are parsed and written, and the compact output must reproduce the input text byte
// for byte.
TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion) {
  const std::size_t levels = 100000;
  const Value deep = Value::parse(std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_EQ(to_json_text(deep), std::string(levels, '[') + std::string(levels, ']'));
}

}  // namespace
}  // namespace tarvik::json
