#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace zenlow {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or 0 when the bytes
// there are ill-formed; `consumed` then holds the length of the maximal
// ill-formed subsequence (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = at(i);
    consumed = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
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
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= bytes.size()) return 0;
        const std::uint8_t b = at(i + k);
        const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        consumed = k + 1;
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed;
        const std::size_t length = sequence_length(bytes, i, consumed);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        const std::size_t length = sequence_length(bytes, i, consumed);
        if (length == 0) {
            text += kReplacement;
            i += consumed;
        } else {
            text.append(bytes.data() + i, length);
            i += length;
        }
    }
    return text;
}

}  // namespace zenlow
