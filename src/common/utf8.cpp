/*
 * Validates, repairs and trims UTF-8 text by walking it with utf8_sequence_at, which classifies
 * the bytes at each position as one well-formed sequence or one maximal ill-formed run.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace zenlow {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Names and rules are mostly ASCII: eight bytes at a time.
        if (bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // Any byte with its high bit set fails the mask and sends this position through the
            // byte-by-byte path below.
            if ((word & 0x8080808080808080) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(bytes_of(bytes) + i, bytes_of(bytes) + bytes.size());
        if (sequence.length == 0) return false;
        i += sequence.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence sequence = utf8_sequence_at(bytes_of(bytes) + i, bytes_of(bytes) + bytes.size());
        if (sequence.length == 0) {
            text += kReplacement;
            // Skips the whole maximal ill-formed run: for E2 82 41 the run is E2 82, giving one
            // U+FFFD and then A.
            i += sequence.ill_formed;
        } else {
            text.append(bytes.data() + i, sequence.length);
            i += sequence.length;
        }
    }
    return text;
}

char32_t utf8_code_point(const unsigned char* p, std::size_t length) {
    if (length == 1) return p[0];
    // The lead keeps 7 minus length bits, so C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    char32_t code = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
    return code;
}

std::string_view trim_white_space(std::string_view text) {
    const unsigned char* begin = bytes_of(text);
    const unsigned char* end = begin + text.size();
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Sequence sequence = utf8_sequence_at(begin + i, end);
        const std::size_t length = sequence.length != 0 ? sequence.length : sequence.ill_formed;
        // Testing length first keeps ill-formed bytes from being decoded and counts them as
        // content, so they are never trimmed.
        if (sequence.length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(utf8_code_point(begin + i, length)))) {
            if (first == text.size()) first = i;
            last = i + length;
        }
        i += length;
    }
    // When first is still at its sentinel, the text held nothing but white space, and an empty
    // view at its end comes back.
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last - first);
}

}  // namespace zenlow
