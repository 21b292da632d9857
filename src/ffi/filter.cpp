// The tarvik_ functions of the output stream filter: the options handle, the filter handle
// and the result record they return.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/ffi/boundary.h"
#include "tarvik/ffi/handles.h"
#include "tarvik/ffi/records.h"
#include "tarvik.h"

namespace {

using Options = tarvik::parsing::FilterOptions;
using tarvik::ffi::decode_c_text;

// The builders report nothing, so a failure inside one (exhausted memory) must leave the
// options as they were: each builds its change aside and moves it in, which cannot fail.
void apply_preset(FilterOptions* options, Options (*preset)(Options)) {
  if (options == nullptr) return;
  // The preset works on a copy of the current options, and only the finished result is moved back
  // in, so a throw inside the preset leaves the options unchanged.
  tarvik::ffi::completed([&] { options->value = preset(options->value); });
}

// `list` selects either the inclusive or the exclusive stop list, and the call replaces that whole
// list; a count of 0 with a non-NULL array clears it.
void replace_stops(FilterOptions* options, std::vector<std::string> Options::*list,
                   const char* const* stops, std::size_t count) {
  if (options == nullptr || stops == nullptr) return;
  tarvik::ffi::completed([&] {
    std::vector<std::string> decoded;
    decoded.reserve(count);
    // A NULL element breaks the header's contract; skipping it beats reading address zero.
    for (std::size_t i = 0; i < count; ++i) {
      if (stops[i] != nullptr) decoded.push_back(decode_c_text(stops[i]));
    }
    // The new list is moved in only after every element has been decoded, so a failure partway
    // through keeps the old list.
    options->value.*list = std::move(decoded);
  });
}

void switch_on(FilterOptions* options, bool Options::*flag) {
  // These setters can only switch a flag on.
  if (options != nullptr) options->value.*flag = true;
}

// Runs one filter call inside the failure trap and wraps its result, or the failure text, in
// a new CFilterResult.
template <typename F>
CFilterResult* filter_call(F&& body) {
  return tarvik::ffi::record_or_failure<CFilterResult>([&body] {
    // The converted record is held by a unique_ptr until the outer record exists, so if allocating
    // that record throws, the converted one is freed instead of leaked.
    std::unique_ptr<CFilterAggregatedResult, void (*)(CFilterAggregatedResult*)> record(
        tarvik::ffi::to_c_record(body()), &tarvik::ffi::free_c_record);
    auto* out = tarvik::ffi::alloc_array<CFilterResult>(1);
    out->result = record.release();
    return out;
  });
}

}  // namespace

extern "C" {

// Returns NULL when the allocation fails.
FilterOptions* tarvik_filter_options_new(void) noexcept {
  FilterOptions* options = nullptr;
  tarvik::ffi::completed([&] { options = new FilterOptions(); });
  return options;
}

void tarvik_filter_options_free(FilterOptions* options) noexcept { delete options; }

void tarvik_filter_options_qnr3(FilterOptions* options) noexcept { apply_preset(options, &Options::qnr3); }

void tarvik_filter_options_qnr4(FilterOptions* options) noexcept { apply_preset(options, &Options::qnr4); }

void tarvik_filter_options_handle_rag(FilterOptions* options) noexcept {
  apply_preset(options, &Options::handle_rag);
}

void tarvik_filter_options_handle_multi_hop(FilterOptions* options) noexcept {
  apply_preset(options, &Options::handle_multi_hop);
}

void tarvik_filter_options_handle_search_query(FilterOptions* options) noexcept {
  apply_preset(options, &Options::handle_search_query);
}

void tarvik_filter_options_with_chunk_size(FilterOptions* options, size_t size) noexcept {
  // The size is stored as given, with no check, so 0 is passed on to the filter too.
  if (options != nullptr) options->value.chunk_size = size;
}

void tarvik_filter_options_with_left_trimmed(FilterOptions* options) noexcept {
  switch_on(options, &Options::left_trimmed);
}

void tarvik_filter_options_with_right_trimmed(FilterOptions* options) noexcept {
  switch_on(options, &Options::right_trimmed);
}

void tarvik_filter_options_with_inclusive_stops(FilterOptions* options, const char* const* stops,
                                                size_t stops_len) noexcept {
  replace_stops(options, &Options::inclusive_stops, stops, stops_len);
}

void tarvik_filter_options_with_exclusive_stops(FilterOptions* options, const char* const* stops,
                                                size_t stops_len) noexcept {
  replace_stops(options, &Options::exclusive_stops, stops, stops_len);
}

void tarvik_filter_options_stream_tool_actions(FilterOptions* options) noexcept {
  switch_on(options, &Options::stream_tool_actions);
}

void tarvik_filter_options_stream_processed_params(FilterOptions* options) noexcept {
  switch_on(options, &Options::stream_processed_params);
}

void tarvik_filter_options_stream_non_grounded_answer(FilterOptions* options) noexcept {
  switch_on(options, &Options::stream_non_grounded_answer);
}

void tarvik_filter_options_remove_token(FilterOptions* options, const char* token) noexcept {
  if (options == nullptr || token == nullptr) return;
  // The token is decoded before the erase, and a token that is not in the set leaves the set
  // unchanged.
  tarvik::ffi::completed([&] { options->value.special_tokens.erase(decode_c_text(token)); });
}

FilterImpl* tarvik_filter_new(const FilterOptions* options) noexcept {
  // NULL options build a filter with default options; NULL is returned when building fails.
  FilterImpl* filter = nullptr;
  tarvik::ffi::completed([&] {
    // Two calls, not one on a conditional expression, which would copy the options first.
    filter = new FilterImpl{options != nullptr ? tarvik::parsing::new_filter(options->value)
                                               : tarvik::parsing::new_filter(Options())};
  });
  return filter;
}

void tarvik_filter_free(FilterImpl* filter) noexcept { delete filter; }

CFilterResult* tarvik_filter_write_decoded(FilterImpl* filter, const char* decoded_token) noexcept {
  // A NULL handle or token returns NULL without running the filter, the same value a call gives
  // when memory is too short for even an error record.
  if (filter == nullptr || decoded_token == nullptr) return nullptr;
  return filter_call([&] {
    // Invalid UTF-8 in the host's token becomes U+FFFD before the filter sees it, so this path
    // never feeds the filter raw invalid bytes.
    const std::string token = decode_c_text(decoded_token);
    return filter->value.write_text(token);
  });
}

CFilterResult* tarvik_filter_flush_partials(FilterImpl* filter) noexcept {
  if (filter == nullptr) return nullptr;
  return filter_call([&] { return filter->value.flush_partials(); });
}

void tarvik_aggregated_result_free(CFilterResult* result) noexcept {
  if (result == nullptr) return;
  // Frees the error text, then the inner record, then the outer one; freeing `error` is harmless
  // on success, where it is NULL.
  std::free(result->error);
  tarvik::ffi::free_c_record(result->result);
  std::free(result);
}

}  // extern "C"
