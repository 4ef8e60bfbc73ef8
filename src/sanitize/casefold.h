// Comparison ignoring case, by Unicode simple case folding: one character
// folds to one character, so U+017F (long s) matches "s" and U+212A (Kelvin
// sign) matches "k", while "ß" does not match "ss".
#pragma once

#include <string_view>

namespace quillon {

// The simple case folding of a code point (itself when it has none).
char32_t simpleFold(char32_t cp);

// True when both strings have the same number of characters and each pair
// folds to the same character. Bytes that are not UTF-8 compare as
// themselves.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quillon
