// Reading a record from JSON by a table: for each field its key, whether it is required (key
// form) or may be left off the end (array form), and the reader that fills its member.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "tarvik/json/reader.h"
#include "tarvik/json/value.h"

namespace tarvik::templating {

template <typename Record>
struct FieldReader {
  json::FieldSpec spec;
  std::optional<json::FieldPathError> (*read)(json::Reader& r, const json::Value& v, Record& out);
};

// Reads the member with `Read(reader, value)`.
template <typename Record, auto Member, auto Read>
std::optional<json::FieldPathError> read_into(json::Reader& r, const json::Value& v, Record& out) {
  return json::assign(out.*Member, Read(r, v));
}

// Readers of a list, and of a value that null leaves absent, from the reader of one element.
template <auto ReadElement>
auto read_list_of(json::Reader& r, const json::Value& v) {
  return json::read_list(r, v, ReadElement);
}
template <auto ReadInner>
auto read_optional_of(json::Reader& r, const json::Value& v) {
  return json::read_optional(r, v, ReadInner);
}

template <typename Record, std::size_t N>
struct RecordTable {
  std::string_view name;  // as in "struct Message"
  json::UnknownKeys unknown_keys;
  std::array<FieldReader<Record>, N> fields;
  std::array<json::FieldSpec, N> specs;  // the fields' specs, as the JSON reader takes them
};

template <typename Record, std::size_t N>
constexpr RecordTable<Record, N> record_table(std::string_view name, json::UnknownKeys unknown_keys,
                                              const FieldReader<Record> (&fields)[N]) {
  RecordTable<Record, N> table{name, unknown_keys, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    table.fields[i] = fields[i];
    table.specs[i] = fields[i].spec;
  }
  return table;
}

// Reads the record's fields over the values `out` starts with (which fields left out keep).
template <typename Record, std::size_t N>
json::ReadResult<Record> read_by_table(const RecordTable<Record, N>& table, json::Reader& r,
                                       const json::Value& v, Record out = {}) {
  const json::RecordShape shape{table.name, table.specs, table.unknown_keys};
  auto failure = json::read_record(r, v, shape, [&](std::size_t i, const json::Value& x) {
    return table.fields[i].read(r, x, out);
  });
  if (failure) return make_err(std::move(*failure));
  return out;
}

}  // namespace tarvik::templating
