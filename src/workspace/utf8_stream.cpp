#include "workspace/utf8_stream.h"

#include <emmintrin.h>

namespace zenlow {
namespace {

// The length of the ASCII run at the front, 16 bytes at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i += ascii_prefix(p + i, n - i);
            continue;
        }
        const unsigned char lead = p[i];
        std::size_t length;
        // The allowed range of the second byte narrows for the leads whose
        // sequences would otherwise be overlong, surrogates or above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (in_range(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (in_range(lead, 0xE0, 0xEF)) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (in_range(lead, 0xF0, 0xF4)) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return {i, Utf8Status::Invalid};
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k == n) return {i, Utf8Status::Truncated};
            const unsigned char byte = p[i + k];
            const bool ok = k == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF);
            if (!ok) return {i, Utf8Status::Invalid};
        }
        i += length;
    }
    return {n, Utf8Status::Complete};
}

}  // namespace zenlow
