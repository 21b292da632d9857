// The path-tracking record reader: messages, path text, primitive readers, records and the
// nesting limit.
#include "tarvik/json/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/json/value.h"

namespace tarvik::json {
namespace {

// "ok: <what was read>" or the error's text form, so that one table can hold both.
template <typename T, typename Show>
std::string outcome(const ReadResult<T>& result, Show show) {
  // The show function runs only on success, so a failed result never reaches value(). Its error
  // goes through to_string, which includes the path prefix the tables compare against.
  return result.ok() ? "ok: " + show(result.value()) : result.error().to_string();
}

// Builds a value nested `levels` deep, each level one array holding the next.
Value nested_arrays(std::size_t levels) {
  // For levels 3 the text is "[[[]]]", and the innermost array is empty. nesting_depth counts that
  // as 3, and nested_levels returns 3.
  return Value::parse(std::string(levels, '[') + std::string(levels, ']'));
}

// Builds the expected path for deep lists: repeat("[0]", 2) is "[0][0]", and times 0 gives an
// empty result.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(JsonMessages, FoundValuesAreDescribedInTheReadersWords) {
  const struct {
    Value found;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Value::parse("2"), "integer `2`"},
      {Value::parse("-2"), "integer `-2`"},
      {Value::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Value::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {-0.25, "floating point `-0.25`"},
      {1e20, "floating point `100000000000000000000.0`"},
      {1e-7, "floating point `0.0000001`"},
      {0.1, "floating point `0.1`"},
      {"x", "string \"x\""},
      {"", "string \"\""},
      {"a\"b\\c\nd\re\tf", "string \"a\\\"b\\\\c\\nd\\re\\tf\""},
      {std::string("nul") + '\0' + ", bell\x07, del\x7f", "string \"nul\\0, bell\\u{7}, del\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "string \"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad \xFF byte", "string \"bad \\xff byte\""},
      {"/ and '", "string \"/ and '\""},
      {Value::array(), "sequence"},
      {Value::parse("[1]"), "sequence"},
      {Value::object(), "map"},
  };
  // Tagging each row with the value's own dump lets a failing row be found by its input.
  for (const auto& c : cases) {
    EXPECT_EQ(describe_found(c.found), c.text) << c.found.dump();
  }
}

// unknown_field_message changes form with the number of expected names. One is named alone, two
// are joined by "or", three or more follow "one of" as a comma list, and none gives a sentence of
// its own.
TEST(JsonMessages, FixedForms) {
  const std::vector<std::string_view> one = {"template_placeholder"};
  const std::vector<std::string_view> two = {"a", "b"};
  const std::vector<std::string_view> three = {"id", "name", "parameters"};
  EXPECT_EQ(unknown_field_message("url", one), "unknown field `url`, expected `template_placeholder`");
  EXPECT_EQ(unknown_field_message("c", two), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_message("x", three),
            "unknown field `x`, expected one of `id`, `name`, `parameters`");
  EXPECT_EQ(unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(missing_field_message("role"), "missing field `role`");
  EXPECT_EQ(duplicate_field_message("role"), "duplicate field `role`");
  EXPECT_EQ(invalid_length_message(3, "struct Message with 5 elements"),
            "invalid length 3, expected struct Message with 5 elements");
  EXPECT_EQ(invalid_type_message(Value::parse("2"), "a string"),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(invalid_value_message(Value::parse("-1"), "usize"),
            "invalid value: integer `-1`, expected usize");
}

// Keys join with dots and indices go in brackets, with no dot before a bracket. A nameless step is
// written as ?. The "path: " prefix is dropped only when there are no steps or every step is
// nameless. An empty key still keeps it. Keys are written raw, so a key holding dots or brackets
// reads like several steps.
TEST(JsonFieldPathError, PathSegmentsAndWhenTheMessageStandsAlone) {
  using S = PathSegment;
  const struct {
    const char* what;
    std::vector<S> path;
    std::string text;
  } cases[] = {
      {"empty path", {}, "m"},
      {"only a nameless step", {S::nameless()}, "m"},
      {"only nameless steps", {S::nameless(), S::nameless()}, "m"},
      {"one key", {S::of_key("use_jinja")}, "use_jinja: m"},
      {"keys and positions",
       {S::of_key("messages"), S::of_index(0), S::of_key("content"), S::of_index(1), S::of_key("type")},
       "messages[0].content[1].type: m"},
      {"position first", {S::of_index(4)}, "[4]: m"},
      {"positions in a row", {S::of_index(0), S::of_index(2), S::of_key("a")}, "[0][2].a: m"},
      {"nameless after a key", {S::of_key("a"), S::nameless()}, "a.?: m"},
      {"nameless first, then a key", {S::nameless(), S::of_key("a")}, "?.a: m"},
      {"keys are not quoted", {S::of_key("escaped_special_tokens"), S::of_key("a.b[c]")},
       "escaped_special_tokens.a.b[c]: m"},
      {"an empty key is still a key", {S::of_key("")}, ": m"},
  };
  // Every row uses the fixed message m, so only the path text differs between rows.
  for (const auto& c : cases) {
    EXPECT_EQ((FieldPathError{c.path, "m"}.to_string()), c.text) << c.what;
  }
}

// Each reader is wrapped as a Read that turns its ReadResult into one string, so one table can mix
// readers with different result types.
TEST(JsonPrimitiveReaders, AcceptTheirKindAndNameItOtherwise) {
  auto text = [](const std::string& s) { return s; };
  auto number = [](std::size_t n) { return std::to_string(n); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // Each reader runs under the key "k" so that the path shows.
  using Read = std::function<std::string(Reader&, const Value&)>;
  const Read string = [&](Reader& r, const Value& v) { return outcome(read_string(r, v), text); };
  const Read borrowed = [&](Reader& r, const Value& v) {
    return outcome(read_borrowed_string(r, v), [](std::string_view s) { return std::string(s); });
  };
  const Read boolean = [&](Reader& r, const Value& v) { return outcome(read_bool(r, v), flag); };
  const Read usize = [&](Reader& r, const Value& v) { return outcome(read_usize(r, v), number); };
  const Read object = [&](Reader& r, const Value& v) {
    return outcome(read_object(r, v), [](const Value& o) { return o.dump(); });
  };
  const Read string_map = [&](Reader& r, const Value& v) {
    return outcome(read_string_map(r, v), [](const std::map<std::string, std::string>& m) {
      std::string out;
      for (const auto& [k, x] : m) out += k + "=" + x + ";";
      return out;
    });
  };
  // The inner reader is passed in. Null gives an empty optional, and anything else goes to
  // read_string, whose errors come through unchanged, as the false row shows.
  const Read optional_string = [&](Reader& r, const Value& v) {
    return outcome(read_optional(r, v, read_string), [](const std::optional<std::string>& s) {
      return s ? *s : std::string("absent");
    });
  };
  // Each element is read with read_usize. An element's error gets its index added to the path, so
  // [1,-2] reports at k[1].
  const Read usize_list = [&](Reader& r, const Value& v) {
    return outcome(read_list(r, v, read_usize), [](const std::vector<std::size_t>& xs) {
      std::string out;
      for (std::size_t x : xs) out += std::to_string(x) + ",";
      return out;
    });
  };
  // The read member refers to one of the lambdas above, which outlive the table.
  const struct {
    const char* what;
    const Read& read;
    const char* input;
    std::string expected;
  } cases[] = {
      {"string", string, R"("hi")", "ok: hi"},
      {"string refuses null", string, "null", "k: invalid type: null, expected a string"},
      {"string refuses a number", string, "5", "k: invalid type: integer `5`, expected a string"},
      {"borrowed string", borrowed, R"("hi")", "ok: hi"},
      {"borrowed string refuses a list", borrowed, "[]",
       "k: invalid type: sequence, expected a borrowed string"},
      {"bool", boolean, "false", "ok: false"},
      {"bool refuses the text true", boolean, R"("true")",
       "k: invalid type: string \"true\", expected a boolean"},
      {"bool refuses 1", boolean, "1", "k: invalid type: integer `1`, expected a boolean"},
      {"usize", usize, "7", "ok: 7"},
      {"usize at the top of its range", usize, "18446744073709551615", "ok: 18446744073709551615"},
      {"usize refuses a negative number", usize, "-1", "k: invalid value: integer `-1`, expected usize"},
      {"usize refuses a fraction", usize, "1.5", "k: invalid type: floating point `1.5`, expected usize"},
      {"usize refuses a whole float", usize, "3.0", "k: invalid type: floating point `3.0`, expected usize"},
      {"usize refuses text", usize, R"("3")", "k: invalid type: string \"3\", expected usize"},
      {"object keeps its order", object, R"({"b":1,"a":{"d":2,"c":3}})",
       R"(ok: {"b":1,"a":{"d":2,"c":3}})"},
      {"object refuses a list", object, "[]", "k: invalid type: sequence, expected a map"},
      {"object refuses null", object, "null", "k: invalid type: null, expected a map"},
      {"string map sorts its keys", string_map, R"({"b":"2","a":"1","B":"3"})", "ok: B=3;a=1;b=2;"},
      {"string map value under its key", string_map, R"({"a":"1","x.y[0]":2})",
       "k.x.y[0]: invalid type: integer `2`, expected a string"},
      {"string map refuses a list", string_map, "[]", "k: invalid type: sequence, expected a map"},
      {"optional: null is absent", optional_string, "null", "ok: absent"},
      {"optional: empty text is present", optional_string, R"("")", "ok: "},
      {"optional: inner type still checked", optional_string, "false",
       "k: invalid type: boolean `false`, expected a string"},
      {"list", usize_list, "[1,2]", "ok: 1,2,"},
      {"empty list", usize_list, "[]", "ok: "},
      {"list element under its position", usize_list, "[1,-2]",
       "k[1]: invalid value: integer `-2`, expected usize"},
      {"list refuses null", usize_list, "null", "k: invalid type: null, expected a sequence"},
      {"list refuses a map", usize_list, "{}", "k: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const Value input = Value::parse(c.input);
    // A fresh Reader per row keeps the path from earlier rows out of this one. at_key puts k on
    // the path while the reader runs, which is why every error starts with k.
    Reader r;
    EXPECT_EQ(r.at_key("k", [&] { return c.read(r, input); }), c.expected) << c.what;
  }
}

// The view points into the Value's own string rather than a copy, as the matching data pointers
// show. It is usable only while input lives unchanged.
TEST(JsonPrimitiveReaders, BorrowedStringViewsTheInput) {
  const Value input = "template text";
  Reader r;
  auto view = read_borrowed_string(r, input);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), input.get_ref<const std::string&>().data());
}

// A record with one field of each kind of absence handling.
struct Probe {
  std::string name = "unset";
  std::vector<std::size_t> counts{99};
  std::optional<std::string> note = "unset";
};

// The order here fixes the field numbers the callback receives and the positions in the array
// form. name is the only field with its first flag set, and the only one reported missing.
constexpr FieldSpec PROBE_FIELDS[] = {
    {"name", true, false},
    {"counts", false, true},
    {"note", false, false},
};

// Reads under the key probe and returns either the error text or all three fields. Field numbers
// 0, 1 and anything else go to name, counts and note, matching PROBE_FIELDS. assign hands each
// read result back to read_record.
std::string read_probe(const Value& v, UnknownKeys unknown = UnknownKeys::Reject) {
  const RecordShape shape{"Probe", PROBE_FIELDS, unknown};
  Reader r;
  Probe p;
  auto failure = r.at_key("probe", [&] {
    return read_record(r, v, shape, [&](std::size_t field, const Value& x) {
      switch (field) {
        case 0: return assign(p.name, read_string(r, x));
        case 1: return assign(p.counts, read_list(r, x, read_usize));
        default: return assign(p.note, read_optional(r, x, read_string));
      }
    });
  });
  // read_record's result tests false when the whole record was read. Otherwise it holds the first
  // failure, path included.
  if (failure) return failure->to_string();
  std::string out = "name=" + p.name + " counts=";
  for (std::size_t c : p.counts) out += std::to_string(c) + ",";
  return out + " note=" + (p.note ? *p.note : "absent");
}

// Keys are handled in the order they appear, and the first problem met is the one reported. That
// may be an unknown key or a bad value. A missing required key is reported only after every key
// has been read. Arrays fill fields by position. A short array reports its length against the
// field count, a long one asks for fewer elements, and element errors carry bracketed positions.
TEST(JsonRecords, KeyAndPositionForms) {
  const struct {
    const char* what;
    const char* input;
    std::string expected;
  } cases[] = {
      {"all keys", R"({"name":"n","counts":[1],"note":"x"})", "name=n counts=1, note=x"},
      {"keys in any order", R"({"note":null,"name":"n"})", "name=n counts=99, note=absent"},
      {"absent keys keep their values", R"({"name":"n"})", "name=n counts=99, note=unset"},
      {"missing required key", R"({"counts":[]})", "probe: missing field `name`"},
      {"unknown key under its own name", R"({"name":"n","extra":1})",
       "probe.extra: unknown field `extra`, expected one of `name`, `counts`, `note`"},
      {"unknown key is met before the missing one", R"({"extra":1})",
       "probe.extra: unknown field `extra`, expected one of `name`, `counts`, `note`"},
      {"bad value before a later unknown key", R"({"counts":5,"extra":1})",
       "probe.counts: invalid type: integer `5`, expected a sequence"},
      {"unknown key before a later bad value", R"({"extra":1,"counts":5})",
       "probe.extra: unknown field `extra`, expected one of `name`, `counts`, `note`"},
      {"bad value before a missing key", R"({"note":5})",
       "probe.note: invalid type: integer `5`, expected a string"},
      {"keys are compared exactly", R"({"Name":"n"})",
       "probe.Name: unknown field `Name`, expected one of `name`, `counts`, `note`"},
      {"all positions", R"(["n",[1,2],null])", "name=n counts=1,2, note=absent"},
      {"array ends before a field without a default", R"(["n",[1]])",
       "probe: invalid length 2, expected struct Probe with 3 elements"},
      {"array ends before a field with a default, then one without", R"(["n"])",
       "probe: invalid length 2, expected struct Probe with 3 elements"},
      {"empty array", "[]", "probe: invalid length 0, expected struct Probe with 3 elements"},
      {"too many elements", R"(["n",[],null,4])",
       "probe: invalid length 4, expected fewer elements in array"},
      {"element under its position", R"(["n",[1,"x"],null])",
       "probe[1][1]: invalid type: string \"x\", expected usize"},
      {"neither object nor array", R"("n")", "probe: invalid type: string \"n\", expected struct Probe"},
      {"null", "null", "probe: invalid type: null, expected struct Probe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_probe(Value::parse(c.input)), c.expected) << c.what;
  }
}

// With Ignore, unknown keys are passed over whatever they hold, including one that differs from
// note only in case. Required fields are still checked.
TEST(JsonRecords, IgnoredKeysAreSkippedWhateverTheirValue) {
  EXPECT_EQ(read_probe(Value::parse(R"({"extra":{"deep":[null]},"name":"n","Note":5})"),
                       UnknownKeys::Ignore),
            "name=n counts=99, note=unset");
  EXPECT_EQ(read_probe(Value::parse(R"({"extra":1})"), UnknownKeys::Ignore),
            "probe: missing field `name`");
}

// The record holds the key name twice. The duplicate is reported at probe rather than probe.name,
// and the second value 5, not a string, is never read. This holds even when unknown keys are
// ignored.
TEST(JsonRecords, DuplicateKeyIsReportedAtTheRecordBeforeItsValueIsRead) {
  // Parsed objects cannot hold a key twice; an object built from a range of entries can.
  const std::vector<std::pair<std::string, Value>> entries = {{"name", "n"}, {"name", 5}};
  Value v = Value::object();
  // Replacing the whole object_t from the range keeps both entries; inserting by key could not.
  v.get_ref<Value::object_t&>() = Value::object_t(entries.begin(), entries.end());
  EXPECT_EQ(read_probe(v), "probe: duplicate field `name`");
  EXPECT_EQ(read_probe(v, UnknownKeys::Ignore), "probe: duplicate field `name`");
}

// Reads arrays of arrays of any depth, counting the levels.
ReadResult<std::size_t> nested_levels(Reader& r, const Value& v) {
  // A non-array counts 0. Otherwise each element goes back through nested_levels via read_list, so
  // every array level passes through read_list's depth check.
  if (!v.is_array()) return std::size_t{0};
  auto inner = read_list(r, v, nested_levels);
  // An error from any depth is passed up unchanged, keeping the path read_list built on the way
  // in.
  if (!inner) return make_err(std::move(inner).error());
  // An empty array counts 1, otherwise the first element's count plus 1. For [[[]]] that gives 1,
  // then 2, then 3.
  return inner->empty() ? std::size_t{1} : inner->front() + 1;
}

// MAX_DEPTH levels read whole. One more fails at the innermost list, whose path holds a [0] for
// each of the MAX_DEPTH lists around it. There is no key prefix because at_key is never called.
TEST(JsonNestingLimit, DeepListsFailAtTheLevelPastTheLimit) {
  Reader r;
  EXPECT_EQ(outcome(nested_levels(r, nested_arrays(MAX_DEPTH)), [](std::size_t n) {
              return std::to_string(n);
            }),
            "ok: " + std::to_string(MAX_DEPTH));
  // A second Reader, so the depth left on r plays no part.
  Reader r2;
  EXPECT_EQ(outcome(nested_levels(r2, nested_arrays(MAX_DEPTH + 1)), [](std::size_t n) {
              return std::to_string(n);
            }),
            repeat("[0]", MAX_DEPTH) + ": nesting too deep: more than 256 levels of lists and maps");
}

// A value taken whole by read_object counts its own nesting on top of the levels the Reader is
// already in. Ten Reader::Level objects on r leave room for MAX_DEPTH - 10 object levels, and one
// more fails.
TEST(JsonNestingLimit, ValuesTakenWholeCountTheirOwnDepth) {
  auto deep_object = [](std::size_t levels) {
    std::string text;
    // For levels 2 the text is {"a":{"a":1}}.
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(levels, '}');
    return Value::parse(text);
  };
  auto read_at = [](std::size_t enclosing, const Value& v) {
    Reader r;
    std::vector<std::unique_ptr<Reader::Level>> levels;
    for (std::size_t i = 0; i < enclosing; ++i) levels.push_back(std::make_unique<Reader::Level>(r));
    return r.at_key("doc", [&] {
      return outcome(read_object(r, v), [](const Value&) { return std::string(); });
    });
  };
  const std::string too_deep = "doc: nesting too deep: more than 256 levels of lists and maps";
  EXPECT_EQ(read_at(0, deep_object(MAX_DEPTH)), "ok: ");
  EXPECT_EQ(read_at(0, deep_object(MAX_DEPTH + 1)), too_deep);
  EXPECT_EQ(read_at(10, deep_object(MAX_DEPTH - 10)), "ok: ");
  EXPECT_EQ(read_at(10, deep_object(MAX_DEPTH - 9)), too_deep);
  // Far past any stack: refused without being copied or walked recursively.
  EXPECT_EQ(read_at(0, deep_object(200000)), too_deep);
}

// Scalars count 0 and each container level 1, so [1,{"a":[[]]},[]] counts 4. Counting stops once
// the limit is passed and returns limit + 1. nested_arrays(50) with limit 10 gives 11, not 50.
TEST(JsonNestingLimit, DepthMeasurement) {
  EXPECT_EQ(nesting_depth(Value(1), 10), 0u);
  EXPECT_EQ(nesting_depth(Value::array(), 10), 1u);
  EXPECT_EQ(nesting_depth(Value::parse(R"([1,{"a":[[]]},[]])"), 10), 4u);
  EXPECT_EQ(nesting_depth(nested_arrays(50), 10), 11u);
  EXPECT_EQ(nesting_depth(nested_arrays(100000), 1000), 1001u);
}

}  // namespace
}  // namespace tarvik::json
