#include "workspace/utf8_stream.h"

#include <immintrin.h>

#include <cstring>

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


// Whole-buffer validation 16 bytes at a time by table lookups on the high and
// low nibbles of each byte and its predecessors (the method of Keiser and
// Lemire, "Validating UTF-8 in less than one instruction per byte"). It only
// answers valid or not; the scalar scan then finds where a fault lies.
namespace lookup {

constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"), always_inline)) inline __m128i table(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                                       std::uint8_t b3, std::uint8_t b4, std::uint8_t b5,
                                                       std::uint8_t b6, std::uint8_t b7, std::uint8_t b8,
                                                       std::uint8_t b9, std::uint8_t b10, std::uint8_t b11,
                                                       std::uint8_t b12, std::uint8_t b13, std::uint8_t b14,
                                                       std::uint8_t b15) {
    return _mm_setr_epi8(static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                         static_cast<char>(b4), static_cast<char>(b5), static_cast<char>(b6), static_cast<char>(b7),
                         static_cast<char>(b8), static_cast<char>(b9), static_cast<char>(b10),
                         static_cast<char>(b11), static_cast<char>(b12), static_cast<char>(b13),
                         static_cast<char>(b14), static_cast<char>(b15));
}

__attribute__((target("ssse3"), always_inline)) inline __m128i high_nibbles(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// Error bits of each byte given the previous bytes; zero everywhere when valid.
__attribute__((target("ssse3"), always_inline)) inline __m128i check_block(__m128i input, __m128i previous) {
    const __m128i byte_1_high_table =
        table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
              kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
              kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
    const __m128i byte_1_low_table =
        table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
              kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
              kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
              kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
              kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
              kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
              kCarry | kTooLarge | kTooLarge1000);
    const __m128i byte_2_high_table =
        table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort);

    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(byte_1_high_table, high_nibbles(prev1)),
                      _mm_shuffle_epi8(byte_1_low_table, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
        _mm_shuffle_epi8(byte_2_high_table, high_nibbles(input)));
    // The third and fourth bytes of a sequence must be continuations.
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, special);
}

// Bytes at the end of a block that begin a sequence the block cuts short.
__attribute__((target("ssse3"), always_inline)) inline __m128i incomplete_at_end(__m128i input) {
    const __m128i max_value = table(255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xF0 - 1,
                                    0xE0 - 1, 0xC0 - 1);
    return _mm_subs_epu8(input, max_value);
}

__attribute__((target("ssse3"))) bool valid_utf8(const unsigned char* p, std::size_t n) {
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    std::size_t i = 0;
    // 64 bytes a round; an all-ASCII round only has to show that nothing
    // before it was left unfinished.
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            error = _mm_or_si128(error, incomplete_at_end(previous));
        } else {
            error = _mm_or_si128(error, check_block(a, previous));
            error = _mm_or_si128(error, check_block(b, a));
            error = _mm_or_si128(error, check_block(c, b));
            error = _mm_or_si128(error, check_block(d, c));
        }
        previous = d;
    }
    for (; i < n; i += 16) {
        __m128i input;
        if (i + 16 <= n) {
            input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        } else {
            // The tail padded with ASCII spaces, which end nothing and start nothing.
            alignas(16) unsigned char last[16];
            std::memset(last, ' ', sizeof last);
            std::memcpy(last, p + i, n - i);
            input = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
        }
        error = _mm_or_si128(error, check_block(input, previous));
        previous = input;
    }
    error = _mm_or_si128(error, incomplete_at_end(previous));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace lookup

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");

Utf8Scan scan_utf8_scalar(std::string_view bytes) {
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


}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (!kHaveSsse3 || n < 64) return scan_utf8_scalar(bytes);
    // A sequence that the end cuts short is left to the scalar scan, which
    // tells it from an ill-formed one.
    std::size_t whole = n;
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char byte = p[n - back];
        if ((byte & 0xC0) == 0x80) continue;
        if (byte >= 0xC0 && utf8_sequence_length(byte) > back) whole = n - back;
        break;
    }
    if (!lookup::valid_utf8(p, whole)) return scan_utf8_scalar(bytes);
    if (whole == n) return {n, Utf8Status::Complete};
    const Utf8Scan tail = scan_utf8_scalar(bytes.substr(whole));
    return {whole + tail.valid, tail.status};
}

}  // namespace zenlow
