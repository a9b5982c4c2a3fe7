#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zenlow {

enum class Utf8Status {
    Complete,   // every byte belongs to a whole, valid character
    Truncated,  // valid up to a sequence that the end of the bytes cuts short
    Invalid,    // an ill-formed sequence follows the valid part
};

struct Utf8Scan {
    std::size_t valid = 0;  // bytes of whole, valid characters at the front
    Utf8Status status = Utf8Status::Complete;
};

// Strict UTF-8 as the Unicode standard defines it: overlong forms, encoded
// surrogates and values above U+10FFFF are ill-formed.
Utf8Scan scan_utf8(std::string_view bytes);

// The same with a chosen validation width (for tests; a width the processor
// lacks falls back to the next narrower one).
enum class Utf8Vectors { None, Ssse3, Avx2 };
Utf8Scan scan_utf8(std::string_view bytes, Utf8Vectors vectors);

// The byte length of the character whose first byte is `lead` (1 for bytes
// that cannot begin a character, so callers on valid text never see them).
inline std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Decodes a stream that arrives in blocks of any size: each call hands `sink`
// the whole valid characters available so far (as text), keeping a character
// that a block boundary splits until the next block completes it.
class Utf8Stream {
public:
    // False once an ill-formed sequence is met; text before it may already have
    // gone to the sink.
    template <typename Sink>
    bool feed(std::string_view bytes, Sink&& sink);

    // True when no character is left incomplete (the stream may end here).
    bool at_boundary() const { return carry_size_ == 0; }

private:
    char carry_[4] = {};
    std::size_t carry_size_ = 0;
};

template <typename Sink>
bool Utf8Stream::feed(std::string_view bytes, Sink&& sink) {
    if (carry_size_ != 0) {
        // A carry never exceeds one sequence; the bound also keeps the compiler's
        // overflow analysis honest at -O3.
        const std::size_t need = std::min(utf8_sequence_length(static_cast<unsigned char>(carry_[0])), sizeof(carry_));
        while (carry_size_ < need && !bytes.empty()) {
            carry_[carry_size_++] = bytes.front();
            bytes.remove_prefix(1);
        }
        const Utf8Scan joined = scan_utf8({carry_, carry_size_});
        if (joined.status == Utf8Status::Invalid) return false;
        if (joined.status == Utf8Status::Truncated) return true;  // the block was shorter than the rest
        sink(std::string_view(carry_, carry_size_));
        carry_size_ = 0;
    }
    const Utf8Scan scan = scan_utf8(bytes);
    if (scan.valid != 0) sink(bytes.substr(0, scan.valid));
    if (scan.status == Utf8Status::Invalid) return false;
    if (scan.status == Utf8Status::Truncated) {
        carry_size_ = std::min(bytes.size() - scan.valid, sizeof(carry_));
        for (std::size_t i = 0; i < carry_size_; ++i) carry_[i] = bytes[scan.valid + i];
    }
    return true;
}

}  // namespace zenlow
