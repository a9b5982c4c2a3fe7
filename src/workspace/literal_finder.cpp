/*
 * Finds candidate offsets of a literal in a text, with optional ASCII case folding. make stores
 * the literal lowered, together with a per-byte OR mask, and notes the UTF-8 of the characters
 * outside ASCII that fold onto its letters. find uses SSE2 to compare the first and last literal
 * bytes at 16 offsets at once. It then hands each hit, lowest offset first, to place_at, which
 * makes the full comparison or matches a foreign character.
 */
#include "workspace/literal_finder.h"

#include <emmintrin.h>

namespace zenlow {
namespace {

constexpr std::size_t kBlock = 16;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

__m128i load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

}  // namespace

std::optional<LiteralFinder> LiteralFinder::make(std::string_view literal, bool ignore_case) {
    if (literal.empty()) return std::nullopt;
    LiteralFinder finder;
    finder.folded_ = std::string(literal);
    finder.fold_bits_ = std::string(literal.size(), '\0');
    if (ignore_case) {
        bool kelvin = false;
        bool long_s = false;
        for (std::size_t i = 0; i < literal.size(); ++i) {
            const char c = literal[i];
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            if (!is_ascii_letter(c)) continue;
            // Example: 'K' (0x4B) | 0x20 gives 'k' (0x6B). In a text byte, OR 0x20 turns only
            // 'A'..'Z' into a lowercase letter, so a position holding a letter matches just its
            // two cases. Positions with a zero bit must match exactly.
            finder.folded_[i] = static_cast<char>(c | 0x20);
            finder.fold_bits_[i] = 0x20;
            kelvin = kelvin || finder.folded_[i] == 'k';
            long_s = long_s || finder.folded_[i] == 's';
        }
        if (kelvin) finder.foreign_.emplace_back("\xE2\x84\xAA");
        if (long_s) finder.foreign_.emplace_back("\xC5\xBF");
    }
    return finder;
}

bool LiteralFinder::place_at(std::string_view text, std::size_t offset) const {
    const std::size_t n = folded_.size();
    // The full literal is compared only when enough bytes remain. The foreign check still runs
    // near the end, because substr shortens there and a short tail cannot equal the character.
    if (text.size() - offset >= n) {
        bool same = true;
        for (std::size_t k = 0; k < n && same; ++k) same = (text[offset + k] | fold_bits_[k]) == folded_[k];
        if (same) return true;
    }
    for (const std::string& character : foreign_) {
        if (text.substr(offset, character.size()) == character) return true;
    }
    return false;
}

// Blocks of 16 offsets at a time: an offset whose first and last bytes both
// fit the literal's, or that holds the first byte of a foreign character, is
// checked whole.
std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
    const std::size_t size = text.size();
    if (from >= size) return std::string_view::npos;
    const std::size_t n = folded_.size();
    const char* data = text.data();
    const __m128i first = _mm_set1_epi8(folded_.front());
    const __m128i first_bits = _mm_set1_epi8(fold_bits_.front());
    const __m128i last = _mm_set1_epi8(folded_.back());
    const __m128i last_bits = _mm_set1_epi8(fold_bits_.back());
    const bool foreign = !foreign_.empty();
    // With one foreign character, front and back are the same, so both lead masks test the same
    // byte.
    const __m128i lead_a = _mm_set1_epi8(foreign ? foreign_.front().front() : 0);
    const __m128i lead_b = _mm_set1_epi8(foreign ? foreign_.back().front() : 0);
    std::size_t at = from;
    // The tail load reads up to at + n - 1 + 15, so a block runs only while that stays inside the
    // text. Example: n = 4 and size 40 give blocks at 0 and 16; offsets 32 to 39 go to the byte
    // loop.
    for (; size - at >= n - 1 + kBlock; at += kBlock) {
        const __m128i heads = load(data + at);
        const __m128i tails = load(data + at + n - 1);
        __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, first_bits), first),
                                     _mm_cmpeq_epi8(_mm_or_si128(tails, last_bits), last));
        if (foreign) {
            hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(heads, lead_a), _mm_cmpeq_epi8(heads, lead_b)));
        }
        // mask &= mask - 1 clears the lowest hit, so offsets are tried in rising order and the
        // first one confirmed is the earliest.
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            const std::size_t offset = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (place_at(text, offset)) return offset;
        }
    }
    for (; at < size; ++at) {
        if (place_at(text, at)) return at;
    }
    return std::string_view::npos;
}

}  // namespace zenlow
