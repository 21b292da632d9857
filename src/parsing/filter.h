// The parsing layer's public door: make an output stream filter from its options, feed it
// decoded model output piece by piece, finish it, and read what it found. Options and presets
// are in parsing/options.h, the result records and sinks in parsing/types.h; the filter's
// state and handlers stay behind this door (parsing/filter_state.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/options.h"
#include "tarvik/parsing/types.h"

namespace tarvik::parsing {

struct FilterState;

// The one interface of the filter; FilterImpl is its only implementation.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual FilterAggregatedResult flush_partials() = 0;
};

// One output stream, made by new_filter. A stop string or a finishing call stops it for good;
// a stopped filter returns nothing more. One caller at a time: calls must not overlap.
class FilterImpl final : public Filter {
 public:
  FilterImpl();  // a filter of the default options
  FilterImpl(FilterImpl&&) noexcept;
  FilterImpl& operator=(FilterImpl&&) noexcept;
  ~FilterImpl() override;

  // Feeds one piece of text; what this call found goes to `sink`, one emission at a time, in
  // the order of the text.
  void write_text(std::string_view text, OutputSink& sink);
  // Feeds one piece of text and returns what this call found, merged into one result (what
  // aggregate() of the call's emissions gives).
  FilterAggregatedResult write_text(std::string_view text);

  // Ends the stream: hands what is held to the current mode one last time.
  FilterAggregatedResult flush_partials() override;

  // Filters a whole output in one call and leaves the filter stopped; tool calls come out
  // accumulated.
  FilterAggregatedResult process_full(const std::vector<std::string>& strings);
  FilterAggregatedResult process_full_text(std::string_view text);

  bool stopped() const;

 private:
  friend FilterImpl new_filter(const FilterOptions& options);
  friend FilterState& state_of(FilterImpl& filter);
  friend const FilterState& state_of(const FilterImpl& filter);

  std::unique_ptr<FilterState> state_;
};

// Makes a filter in its initial state from the options, which it reads only during the call.
FilterImpl new_filter(const FilterOptions& options);

}  // namespace tarvik::parsing
