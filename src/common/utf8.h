#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zenlow {

// What stands at `p` (p < end): a well-formed UTF-8 sequence, or the maximal
// ill-formed subsequence there, or the start of a sequence that `end` cuts
// short.
struct Utf8Sequence {
    std::size_t length;     // bytes of the well-formed sequence; 0 when there is none
    std::size_t ill_formed; // when length is 0: bytes of the maximal ill-formed subsequence (at least 1)
    bool truncated;         // when length is 0: the bytes were well-formed until the end
};

// Checks the sequence at `p` against the table of well-formed sequences: the
// allowed range of the second byte narrows for the leads whose sequences
// would otherwise be overlong, surrogates or above U+10FFFF.
inline Utf8Sequence utf8_sequence_at(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, 0, false};
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (p + k == end) return {0, k, true};
        const unsigned char byte = p[k];
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return {0, k, false};
    }
    return {need, 0, false};
}

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode recommended practice). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The code point of the well-formed sequence of `length` bytes at `p`
// (a length that utf8_sequence_at gave).
char32_t utf8_code_point(const unsigned char* p, std::size_t length);

// `text` without its leading and trailing characters of the Unicode
// White_Space set (not isspace: U+0085, U+00A0, U+3000 and the others count
// too). Ill-formed bytes are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace zenlow
