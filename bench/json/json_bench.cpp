// JSON values at the sizes callers send. Reading an object with 4x the keys should take
// about 4x the time (items_per_second stays flat); copying a conversation-like value and
// adding keys beside a large value show what an object's growth costs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "tarvik/json/parse.h"
#include "tarvik/json/value.h"

namespace {

using tarvik::json::Value;

// One object with `keys` entries of mixed kinds, about 14 bytes per entry.
std::string many_keys_text(std::size_t keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":";
    text += i % 3 == 0 ? std::to_string(i) : i % 3 == 1 ? "\"v\"" : "[true]";
  }
  return text + "}";
}

void read_many_keys(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text = many_keys_text(keys);
  for (auto _ : state) {
    auto value = tarvik::json::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_many_keys)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

// Messages with text, a tool call and its result, as rendering's template variables hold them.
Value conversation(std::size_t messages) {
  Value list = Value::array();
  for (std::size_t i = 0; i < messages; ++i) {
    Value message = Value::object();
    message["role"] = i % 3 == 0 ? "User" : i % 3 == 1 ? "Chatbot" : "Tool";
    message["content"] = Value::array();
    Value item = Value::object();
    item["type"] = "text";
    item["text"] = std::string(400, static_cast<char>('a' + i % 26));
    message["content"].push_back(std::move(item));
    if (i % 3 == 1) {
      Value call = Value::object();
      call["id"] = std::to_string(i);
      call["name"] = "search";
      call["parameters"] = Value::parse(R"({"query": "weather", "limit": 5, "filters": ["a", "b"]})");
      message["tool_calls"] = Value::array({std::move(call)});
    }
    list.push_back(std::move(message));
  }
  return list;
}

void copy_conversation(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  Value context = Value::object();
  context["messages"] = conversation(messages);
  context["documents"] = conversation(messages / 4);
  for (auto _ : state) {
    Value copy = context;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}
BENCHMARK(copy_conversation)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A context object that gets its large messages list first and 30 small keys after it: the
// object's storage grows several times while the list is in it.
void grow_beside_conversation(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const Value list = conversation(messages);
  for (auto _ : state) {
    state.PauseTiming();
    Value messages_copy = list;
    Value context = Value::object();
    state.ResumeTiming();
    context["messages"] = std::move(messages_copy);
    for (int k = 0; k < 30; ++k) context["key" + std::to_string(k)] = k;
    benchmark::DoNotOptimize(context);
    state.PauseTiming();
    context = Value();  // freeing the list is not what is measured
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}
BENCHMARK(grow_beside_conversation)->Arg(30)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
