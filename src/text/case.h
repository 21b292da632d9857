// Unicode case mapping of UTF-8 text: full mappings (one character may become several), with
// the final-sigma rule on request.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::text {

// Lower-cases every character by its full Unicode mapping. With `final_sigma`, a capital
// sigma that ends a word (a cased letter before it, none after it, case-ignorable characters
// skipped) becomes the final form U+03C2, as Python's str.lower() does; without it, every
// capital sigma becomes U+03C3, as Ruby's String#downcase does. Ill-formed bytes are copied
// unchanged.
std::string to_lower(std::string_view text, bool final_sigma);

// Upper-cases every character by its full Unicode mapping ("ß" becomes "SS"). Ill-formed
// bytes are copied unchanged.
std::string to_upper(std::string_view text);

}  // namespace tarvik::text
