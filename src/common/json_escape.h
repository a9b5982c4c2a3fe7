#pragma once

#include <emmintrin.h>

#include <string>
#include <string_view>

namespace zenlow {

// First byte at or after `p` that a JSON string cannot carry as it is: `"`,
// `\` or a control character, and with `StopAtNonAscii` also any byte of 0x80
// or more. Sixteen bytes at a time, so that megabytes of base64 pass in bulk.
// The writer copies the runs between these bytes; the reader checks them.
template <bool StopAtNonAscii>
inline const char* find_json_string_special(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        int mask = _mm_movemask_epi8(hits);
        if constexpr (StopAtNonAscii) mask |= _mm_movemask_epi8(v);  // the sign bit marks them
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) return p;
    }
    return end;
}

// Appends `utf8` as a JSON string literal, quotation marks included. Escapes
// `"` and `\`, writes U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n
// \f \r and every other byte below 0x20 as \u00xx (lowercase hex); "/", DEL
// and non-ASCII bytes are copied unchanged. The one escaper of every
// hand-written record (envelope, error object, manifests, journal lines).
// The input must be valid UTF-8; it is not checked here.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace zenlow
