#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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
            i += sequence.ill_formed;
        } else {
            text.append(bytes.data() + i, sequence.length);
            i += sequence.length;
        }
    }
    return text;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t length) {
    if (length == 1) return p[0];
    char32_t c = p[0] & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3f);
    return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    while (begin < end) {
        const Utf8Sequence sequence = utf8_sequence_at(begin, end);
        if (sequence.length == 0 || !is_white_space(code_point(begin, sequence.length))) break;
        begin += sequence.length;
    }
    while (begin < end) {
        // Back to the lead byte of the last sequence.
        const unsigned char* lead = end - 1;
        while (lead > begin && (*lead & 0xc0) == 0x80 && end - lead < 4) --lead;
        const Utf8Sequence sequence = utf8_sequence_at(lead, end);
        if (sequence.length != static_cast<std::size_t>(end - lead) || !is_white_space(code_point(lead, sequence.length))) {
            break;
        }
        end = lead;
    }
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace zenlow
