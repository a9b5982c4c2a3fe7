#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenlow {

// Finds the places in a text where a literal pattern may match, far faster
// than the engine's scan: the literal byte for byte, or with case ignored in
// any mix of ASCII letter case. The engine folds case by Unicode's simple case
// folding, under which two characters outside ASCII fold onto ASCII letters:
// U+212A KELVIN SIGN onto "k" and U+017F LATIN SMALL LETTER LONG S onto "s".
// Where the literal holds such a letter, those characters are places too, so
// no line the engine would match is ever passed over; the engine confirms
// every place.
class LiteralFinder {
public:
    // Nothing when the finder could miss a match: an empty literal, or one
    // searched without case that holds a byte outside ASCII.
    static std::optional<LiteralFinder> make(std::string_view literal, bool ignore_case);

    // The first place at or after `from`, or npos.
    std::size_t find(std::string_view text, std::size_t from) const;

private:
    LiteralFinder() = default;
    bool place_at(std::string_view text, std::size_t offset) const;

    std::string folded_;     // the literal, letters lowered when case is ignored
    std::string fold_bits_;  // 0x20 at each letter when case is ignored, else 0
    // UTF-8 of the characters outside ASCII that fold onto the literal's letters.
    std::vector<std::string> foreign_;
};

}  // namespace zenlow
