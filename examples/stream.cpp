// Streams a sample qnr4 output through the filter in small pieces, as a host would while the
// model is still writing, and prints each increment.
#include <cstdio>
#include <string>
#include <string_view>

#include <tarvik/filter.h>

namespace {

using tarvik::parsing::FilterAggregatedResult;

void print_increment(const FilterAggregatedResult& r) {
  if (r.reasoning) std::printf("reasoning: \"%s\"\n", r.reasoning->c_str());
  if (r.content) std::printf("content:   \"%s\"\n", r.content->c_str());
  for (const auto& c : r.citations) {
    std::printf("citation:  characters %zu..%zu \"%s\" sources", c.start_index, c.end_index, c.text.c_str());
    for (const auto& s : c.sources) {
      std::printf(" tool call %zu results [", s.tool_call_index);
      for (std::size_t i = 0; i < s.tool_result_indices.size(); ++i) {
        std::printf(i == 0 ? "%zu" : ",%zu", s.tool_result_indices[i]);
      }
      std::printf("]");
    }
    std::printf("\n");
  }
}

}  // namespace

int main() {
  const std::string_view output =
      "The user wants the boiling point of water at altitude. The search results give it.<|END_THINKING|>"
      "<|START_TEXT|>At sea level water boils at <co>100 degrees Celsius</co: 0:[0]>, while on top of "
      "Everest it boils at <co>about 70 degrees</co: 0:[1],1:[0]>.<|END_TEXT|>";

  auto filter = tarvik::parsing::new_filter(tarvik::parsing::FilterOptions::qnr4({}));
  // Cut the output into pieces of 3, 4 and 5 bytes in turn (the sample is ASCII).
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < output.size(); ++i) {
    const std::string_view piece = output.substr(pos, 3 + i % 3);
    pos += piece.size();
    print_increment(filter.write_text(piece));
  }
  std::printf("-- end of stream --\n");
  print_increment(filter.flush_partials());
  return 0;
}
