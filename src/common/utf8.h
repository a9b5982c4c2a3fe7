#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode recommended practice). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zenlow
