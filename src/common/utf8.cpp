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

}  // namespace zenlow
