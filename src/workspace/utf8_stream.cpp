#include "workspace/utf8_stream.h"

#include <immintrin.h>

#include <cstring>

#include "common/utf8.h"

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

// Whole-buffer validation 16 or 32 bytes at a time by table lookups on the high and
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

// Error bits by the high nibble of the previous byte, its low nibble, and the
// high nibble of the byte itself; a byte is in error where all three agree.
alignas(16) constexpr std::uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
    kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
alignas(16) constexpr std::uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort};
// Above these, a byte in the last three positions begins a sequence that
// does not end within the block.
alignas(32) constexpr std::uint8_t kLastComplete[32] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,      255,      255,     255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,      255,      255,     0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

namespace sse {

using V = __m128i;
#define ZENLOW_SSE __attribute__((target("ssse3"), always_inline)) inline

ZENLOW_SSE V load_table(const std::uint8_t* t) { return _mm_load_si128(reinterpret_cast<const V*>(t)); }
ZENLOW_SSE V high_nibbles(V v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }

// Error bits of each byte given the previous block; zero everywhere when valid.
ZENLOW_SSE V check_block(V input, V previous) {
    const V prev1 = _mm_alignr_epi8(input, previous, 15);
    const V special =
        _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(load_table(kByte1High), high_nibbles(prev1)),
                                    _mm_shuffle_epi8(load_table(kByte1Low), _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
                      _mm_shuffle_epi8(load_table(kByte2High), high_nibbles(input)));
    // The third and fourth bytes of a sequence must be continuations.
    const V third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const V fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const V must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, special);
}

ZENLOW_SSE V incomplete_at_end(V input) { return _mm_subs_epu8(input, load_table(kLastComplete + 16)); }

__attribute__((target("ssse3"))) bool valid_utf8(const unsigned char* p, std::size_t n) {
    V error = _mm_setzero_si128();
    V previous = _mm_setzero_si128();
    std::size_t i = 0;
    // 64 bytes a round; an all-ASCII round only has to show that nothing
    // before it was left unfinished.
    for (; i + 64 <= n; i += 64) {
        const V a = _mm_loadu_si128(reinterpret_cast<const V*>(p + i));
        const V b = _mm_loadu_si128(reinterpret_cast<const V*>(p + i + 16));
        const V c = _mm_loadu_si128(reinterpret_cast<const V*>(p + i + 32));
        const V d = _mm_loadu_si128(reinterpret_cast<const V*>(p + i + 48));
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
        V input;
        if (i + 16 <= n) {
            input = _mm_loadu_si128(reinterpret_cast<const V*>(p + i));
        } else {
            // The tail padded with ASCII spaces, which end nothing and start nothing.
            alignas(16) unsigned char last[16];
            std::memset(last, ' ', sizeof last);
            std::memcpy(last, p + i, n - i);
            input = _mm_load_si128(reinterpret_cast<const V*>(last));
        }
        error = _mm_or_si128(error, check_block(input, previous));
        previous = input;
    }
    error = _mm_or_si128(error, incomplete_at_end(previous));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

#undef ZENLOW_SSE
}  // namespace sse

// The same, 32 bytes at a time; shuffles work within 128-bit lanes, so the
// tables are repeated in both.
namespace avx {

using V = __m256i;
#define ZENLOW_AVX __attribute__((target("avx2"), always_inline)) inline

ZENLOW_AVX V load_table(const std::uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}
ZENLOW_AVX V high_nibbles(V v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }

ZENLOW_AVX V check_block(V input, V previous) {
    // The 16 bytes before `input`'s upper lane are its own lower lane.
    const V before = _mm256_permute2x128_si256(previous, input, 0x21);
    const V prev1 = _mm256_alignr_epi8(input, before, 15);
    const V special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(load_table(kByte1High), high_nibbles(prev1)),
                         _mm256_shuffle_epi8(load_table(kByte1Low), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(load_table(kByte2High), high_nibbles(input)));
    const V third =
        _mm256_subs_epu8(_mm256_alignr_epi8(input, before, 14), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const V fourth =
        _mm256_subs_epu8(_mm256_alignr_epi8(input, before, 13), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const V must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, special);
}

ZENLOW_AVX V incomplete_at_end(V input) {
    return _mm256_subs_epu8(input, _mm256_load_si256(reinterpret_cast<const V*>(kLastComplete)));
}

__attribute__((target("avx2"))) bool valid_utf8(const unsigned char* p, std::size_t n) {
    V error = _mm256_setzero_si256();
    V previous = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(p + i));
        const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(p + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
            error = _mm256_or_si256(error, incomplete_at_end(previous));
        } else {
            error = _mm256_or_si256(error, check_block(a, previous));
            error = _mm256_or_si256(error, check_block(b, a));
        }
        previous = b;
    }
    for (; i < n; i += 32) {
        V input;
        if (i + 32 <= n) {
            input = _mm256_loadu_si256(reinterpret_cast<const V*>(p + i));
        } else {
            alignas(32) unsigned char last[32];
            std::memset(last, ' ', sizeof last);
            std::memcpy(last, p + i, n - i);
            input = _mm256_load_si256(reinterpret_cast<const V*>(last));
        }
        error = _mm256_or_si256(error, check_block(input, previous));
        previous = input;
    }
    error = _mm256_or_si256(error, incomplete_at_end(previous));
    return _mm256_testz_si256(error, error) != 0;
}

#undef ZENLOW_AVX
}  // namespace avx

}  // namespace lookup

using Validator = bool (*)(const unsigned char*, std::size_t);

Validator validator_for(Utf8Vectors vectors) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (vectors == Utf8Vectors::Avx2 && avx2) return lookup::avx::valid_utf8;
    if (vectors != Utf8Vectors::None && ssse3) return lookup::sse::valid_utf8;
    return nullptr;
}

// The widest validation this processor runs; none means byte by byte.
const Validator kValidator = validator_for(Utf8Vectors::Avx2);

Utf8Scan scan_utf8_scalar(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i += ascii_prefix(p + i, n - i);
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(p + i, p + n);
        if (sequence.length == 0) return {i, sequence.truncated ? Utf8Status::Truncated : Utf8Status::Invalid};
        i += sequence.length;
    }
    return {n, Utf8Status::Complete};
}

Utf8Scan scan_with(std::string_view bytes, Validator validator) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (!validator || n < 64) return scan_utf8_scalar(bytes);
    // A sequence that the end cuts short is left to the scalar scan, which
    // tells it from an ill-formed one.
    std::size_t whole = n;
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char byte = p[n - back];
        if ((byte & 0xC0) == 0x80) continue;
        if (byte >= 0xC0 && utf8_sequence_length(byte) > back) whole = n - back;
        break;
    }
    if (!validator(p, whole)) return scan_utf8_scalar(bytes);
    if (whole == n) return {n, Utf8Status::Complete};
    const Utf8Scan tail = scan_utf8_scalar(bytes.substr(whole));
    return {whole + tail.valid, tail.status};
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) { return scan_with(bytes, kValidator); }

Utf8Scan scan_utf8(std::string_view bytes, Utf8Vectors vectors) { return scan_with(bytes, validator_for(vectors)); }

}  // namespace zenlow
