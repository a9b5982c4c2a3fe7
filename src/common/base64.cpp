/*
 * Encodes and decodes base64 with the standard alphabet and "=" padding. The encoder sizes its
 * output first and writes into it in place: whole 3-byte groups, then a tail of 1 or 2 bytes. The
 * decoder checks length, alphabet and padding bits while it writes into a buffer sized from the
 * text.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace zenlow {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their index, so one lookup
// both decodes a character and rejects it; "=" also maps to -1.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) value = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

// Rounds up to whole groups of four: 4 bytes give (4+2)/3*4 = 8 characters.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_append(std::string_view bytes, std::string& out) {
    const std::size_t start = out.size();
    // Appends after the existing content, growing the string only once.
    out.resize(start + base64_encoded_size(bytes.size()));
    char* dst = out.data() + start;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, split from the top into four 6-bit indices.
        const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A single leftover byte's 8 bits fill the first index and 2 bits of the second, then two "="
    // follow.
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{src[i]} << 16;
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = '=';
        *dst++ = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8);
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    if (text.empty()) return out;
    std::size_t padding = 0;
    // Padding is counted from the last two characters; an "=" anywhere else fails the alphabet
    // lookup.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // "QQ==" gives 4/4*3-2 = 1 byte.
    out.resize(text.size() / 4 * 3 - padding);
    char* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    // The padded last group is decoded on its own after the loop.
    const std::size_t full = text.size() - (padding ? 4 : 0);
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = kDecode[src[i]], b = kDecode[src[i + 1]], c = kDecode[src[i + 2]], d = kDecode[src[i + 3]];
        // Any -1 makes the OR negative, so one test catches an invalid character.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>((v >> 8) & 0xff);
        *dst++ = static_cast<char>(v & 0xff);
    }
    if (padding) {
        const std::size_t i = full;
        const int a = kDecode[src[i]], b = kDecode[src[i + 1]];
        if ((a | b) < 0) return std::nullopt;
        if (padding == 2) {
            // Two "=" leave 12 bits for 8 output bits, so the low 4 bits of b must be zero.
            if ((b & 15) != 0) return std::nullopt;
            *dst++ = static_cast<char>((a << 2) | (b >> 4));
        } else {
            const int c = kDecode[src[i + 2]];
            // One "=" leaves 18 bits for 16 output bits, so the low 2 bits of c must be zero.
            if (c < 0 || (c & 3) != 0) return std::nullopt;
            *dst++ = static_cast<char>((a << 2) | (b >> 4));
            *dst++ = static_cast<char>(((b & 15) << 4) | (c >> 2));
        }
    }
    return out;
}

}  // namespace zenlow
