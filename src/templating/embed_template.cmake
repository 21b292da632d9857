# Run with cmake -P: writes a C++ source holding the bytes of INPUT, returned as a
# std::string_view by the function tarvik::templating::builtin::SYMBOL(). Any bytes are kept.
file(READ "${INPUT}" hex HEX)
set(row "")
foreach(i RANGE 1 16)
  string(APPEND row "[0-9a-f][0-9a-f]")
endforeach()
# Sixteen bytes to a line, then each byte as a hexadecimal literal.
string(REGEX REPLACE "(${row})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from templates/${name}; edit that file instead.
#include <string_view>

namespace tarvik::templating::builtin {
namespace {

// A trailing zero keeps the array non-empty for an empty template.
const unsigned char BYTES[] = {
${bytes}0x00};

}  // namespace

std::string_view ${SYMBOL}() {
  return {reinterpret_cast<const char*>(BYTES), sizeof(BYTES) - 1};
}

}  // namespace tarvik::templating::builtin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
