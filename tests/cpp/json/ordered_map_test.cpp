// JSON objects: insertion order, lookups below and above the size where the key index starts,
// erasure, repeated keys, equality, copies and moves, and keys chosen to collide.
#include "tarvik/json/ordered_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/json/parse.h"
#include "tarvik/json/value.h"
#include "tarvik/json/writer.h"

namespace tarvik::json {
namespace {

using Map = Value::object_t;

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [key, value] : v.items()) out.push_back(key);
  return out;
}

// A map checked against a plain vector of entries searched linearly: same order, same
// lookups, through a random mix of insertions, assignments and erasures that crosses the
// indexed size many times.
TEST(JsonObject, RandomEditsMatchALinearModel) {
  std::mt19937 rng(7);
  Value object = Value::object();
  std::vector<std::pair<std::string, int>> model;
  auto model_find = [&](const std::string& key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
  };
  for (int step = 0; step < 20000; ++step) {
    // Few enough distinct keys that lookups hit and miss; sizes wander across the threshold.
    const std::size_t key_space = step % 4000 < 2000 ? 12 : 300;
    const std::string key = "k" + std::to_string(rng() % key_space);
    const int action = static_cast<int>(rng() % 10);
    if (action < 6) {
      object[key] = step;
      auto it = model_find(key);
      if (it == model.end()) {
        model.emplace_back(key, step);
      } else {
        it->second = step;
      }
    } else if (action < 9) {
      EXPECT_EQ(object.erase(key), model_find(key) == model.end() ? 0u : 1u);
      if (auto it = model_find(key); it != model.end()) model.erase(it);
    } else if (!model.empty()) {
      // Erase through an iterator, somewhere in the middle.
      const std::size_t pos = rng() % model.size();
      object.erase(std::next(object.begin(), static_cast<std::ptrdiff_t>(pos)));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    if (step % 97 == 0 || step > 19900) {
      ASSERT_EQ(object.size(), model.size()) << step;
      std::size_t i = 0;
      for (const auto& [k, v] : object.items()) {
        ASSERT_EQ(k, model[i].first) << step;
        ASSERT_EQ(v, model[i].second) << step;
        ++i;
      }
      for (std::size_t k = 0; k < key_space; ++k) {
        const std::string probe = "k" + std::to_string(k);
        auto it = model_find(probe);
        ASSERT_EQ(object.contains(probe), it != model.end()) << step << " " << probe;
        if (it != model.end()) {
          ASSERT_EQ(object.at(probe), it->second) << step;
        }
      }
    }
  }
}

TEST(JsonObject, InsertionKeepsTheFirstPositionOfAKey) {
  for (const int n : {3, 8, 9, 1000}) {  // below, at and above the indexed size
    Value object = Value::object();
    for (int i = n - 1; i >= 0; --i) object["k" + std::to_string(i)] = i;
    object["k0"] = "again";                                            // assignment: in place
    EXPECT_FALSE(object.get_ref<Map&>().emplace("k1", Value(1)).second);  // present: kept
    EXPECT_EQ(object.get_ref<Map&>().insert({"new", true}).first->first, "new");
    const std::vector<std::string> keys = keys_of(object);
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ(keys.front(), "k" + std::to_string(n - 1));
    EXPECT_EQ(keys[keys.size() - 2], "k0");
    EXPECT_EQ(keys.back(), "new");
    EXPECT_EQ(object["k0"], "again");
    EXPECT_EQ(object["k1"], 1);
    // Lookups by other string types than std::string.
    EXPECT_EQ(object.count(std::string_view("k1")), 1u);
    EXPECT_EQ(object.find("missing"), object.end());
    EXPECT_EQ(object.value("k1", -1), 1);
  }
}

TEST(JsonObject, ReadingARepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
  std::string text = "{";
  for (int i = 0; i < 50; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"late","k40":{"x":1},"k3":"later"})";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok());
  const std::vector<std::string> keys = keys_of(parsed.value());
  ASSERT_EQ(keys.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(keys[static_cast<std::size_t>(i)], "k" + std::to_string(i));
  EXPECT_EQ(parsed.value()["k3"], "later");
  EXPECT_EQ(parsed.value()["k40"], Value::parse(R"({"x":1})"));
  EXPECT_EQ(to_json_text(Value::parse(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

TEST(JsonObject, AMapBuiltFromEntriesKeepsRepeatedKeysAndFindsTheFirst) {
  for (const int filler : {0, 20}) {
    std::vector<std::pair<std::string, Value>> entries = {{"a", 1}, {"b", 2}, {"a", 3}};
    for (int i = 0; i < filler; ++i) entries.emplace_back("f" + std::to_string(i), i);
    Map map(entries.begin(), entries.end());
    ASSERT_EQ(map.size(), entries.size());
    EXPECT_EQ(map.at("a"), 1);
    map.erase("a");  // the first "a" goes; the second is found from now on
    EXPECT_EQ(map.at("a"), 3);
    EXPECT_EQ(map.begin()->first, "b");
  }
}

TEST(JsonObject, EqualityFollowsOrderAndCopiesKeepTheirIndex) {
  Value big = Value::object();
  for (int i = 0; i < 100; ++i) big["k" + std::to_string(i)] = Value::array({i, "x"});
  Value copy = big;
  EXPECT_EQ(copy, big);
  copy["k50"] = 0;
  EXPECT_NE(copy, big);
  EXPECT_EQ(big["k50"], Value::array({50, "x"}));
  EXPECT_EQ(copy.at("k99"), big.at("k99"));

  Value moved = std::move(copy);
  EXPECT_EQ(moved.at("k50"), 0);
  moved["k100"] = 1;
  EXPECT_EQ(moved.size(), 101u);
  EXPECT_EQ(keys_of(moved).back(), "k100");

  // Same entries in another order are a different object, as they print differently.
  EXPECT_NE(Value::parse(R"({"a":1,"b":2})"), Value::parse(R"({"b":2,"a":1})"));
  EXPECT_EQ(Value::parse(R"({"a":1,"b":2})"), Value::parse(R"({"a":1,"b":2})"));
}

TEST(JsonObject, RangeEraseAndClear) {
  Value object = Value::object();
  for (int i = 0; i < 20; ++i) object["k" + std::to_string(i)] = i;
  auto after = object.erase(std::next(object.begin(), 2), std::next(object.begin(), 15));
  EXPECT_EQ(after.key(), "k15");
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"k0", "k1", "k15", "k16", "k17", "k18", "k19"}));
  EXPECT_FALSE(object.contains("k2"));
  EXPECT_EQ(object["k19"], 19);
  object.clear();
  EXPECT_TRUE(object.empty());
  for (int i = 0; i < 20; ++i) object["n" + std::to_string(i)] = i;
  EXPECT_EQ(object.at("n19"), 19);
}

// Keys whose standard (unseeded) hash lands in the first 1/128 of the slots of a table sized
// for them: anyone can compute such keys offline, and under that hash they fill one run of
// occupied slots, so every insertion and every miss walks the whole run. Under the keyed hash
// they spread like any keys. Read from JSON text and built by insertion alike, the runs stay
// short and the key order is the insertion order.
TEST(JsonObject, KeysCollidingUnderAnUnseededHashKeepShortProbeRuns) {
  constexpr std::size_t COUNT = 8192;
  constexpr std::size_t SLOTS = 2 * COUNT;  // the index's size for COUNT keys
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; keys.size() < COUNT; ++n) {
    std::string key(1, 'k');
    key += std::to_string(n);
    if ((std::hash<std::string_view>{}(key) & (SLOTS - 1)) < SLOTS / 128) keys.push_back(std::move(key));
  }
  std::string text = "{";
  Value built = Value::object();
  for (const std::string& key : keys) {
    if (text.size() > 1) text += ',';
    text += '"' + key + "\":0";
    built[key] = 0;
  }
  auto read = parse_json(text + "}");
  ASSERT_TRUE(read.ok());
  for (const Value* object : {static_cast<const Value*>(&read.value()), static_cast<const Value*>(&built)}) {
    const Map& map = object->get_ref<const Map&>();
    // Linear probing at half load over a random hash: a run of k slots has odds of about
    // 0.82^k, so the longest stays in the tens (150 comes up about once in 10^8 tables);
    // under the unseeded hash one run would hold all COUNT keys.
    EXPECT_LT(map.longest_probe_run(), 150u);
    EXPECT_EQ(keys_of(*object), keys);
    EXPECT_EQ(object->at(keys.back()), 0);
  }
}

}  // namespace
}  // namespace tarvik::json
