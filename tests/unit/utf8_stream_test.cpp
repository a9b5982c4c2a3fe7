/*
 * Tests scan_utf8, which reports how many leading bytes are well-formed UTF-8 and whether the
 * bytes end complete, invalid or cut short, and Utf8Stream, which decodes text fed in pieces
 * through a callback. A table fixes exact answers for edge values. Random long inputs, damaged at
 * random places, must be judged by every vector setting exactly as an independent byte-by-byte
 * decoder judges them. Further cases place unfinished sequences around the vector steps and split
 * characters across pieces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "workspace/utf8_stream.h"

namespace zenlow {
namespace {

// One expectation: the bytes, how many leading bytes are valid, and how the scan ends.
struct ScanCase {
    std::string bytes;
    std::size_t valid;
    Utf8Status status;
};

// The valid count stops at the start of the offending sequence, not at the offending byte:
// "\xE2\x82A" gives 0, and "a\xE2\x82" gives 1 with Truncated because a third byte could still
// finish it.
TEST(ScanUtf8, StrictDecoding) {
    const std::string ascii(100, 'a');
    const std::vector<ScanCase> cases = {
        {"", 0, Utf8Status::Complete},
        {"abc", 3, Utf8Status::Complete},
        {"\xC2\x80", 2, Utf8Status::Complete},
        {"\xDF\xBF", 2, Utf8Status::Complete},
        {"\xE0\xA0\x80", 3, Utf8Status::Complete},
        {"\xED\x9F\xBF", 3, Utf8Status::Complete},
        {"\xEE\x80\x80", 3, Utf8Status::Complete},
        {"\xF0\x90\x80\x80", 4, Utf8Status::Complete},
        {"\xF4\x8F\xBF\xBF", 4, Utf8Status::Complete},
        {"a\xE2\x82\xAC" "b", 5, Utf8Status::Complete},
        // Overlong forms.
        {"\xC0\x80", 0, Utf8Status::Invalid},
        {"\xC1\xBF", 0, Utf8Status::Invalid},
        {"\xE0\x9F\xBF", 0, Utf8Status::Invalid},
        {"\xF0\x8F\xBF\xBF", 0, Utf8Status::Invalid},
        // Surrogates and values above U+10FFFF.
        {"\xED\xA0\x80", 0, Utf8Status::Invalid},
        {"\xED\xBF\xBF", 0, Utf8Status::Invalid},
        {"\xF4\x90\x80\x80", 0, Utf8Status::Invalid},
        {"\xF5\x80\x80\x80", 0, Utf8Status::Invalid},
        // Stray and impossible bytes.
        {"a\x80", 1, Utf8Status::Invalid},
        {"ab\xFF", 2, Utf8Status::Invalid},
        {"\xE2\x82" "A", 0, Utf8Status::Invalid},
        {"\xE2\x82\xAC\x80", 3, Utf8Status::Invalid},
        // Cut short by the end of the bytes.
        {"a\xE2", 1, Utf8Status::Truncated},
        {"a\xE2\x82", 1, Utf8Status::Truncated},
        {"\xF0\x90\x80", 0, Utf8Status::Truncated},
        // A second byte that can never continue this lead is invalid, not short.
        {"\xE0\x80", 0, Utf8Status::Invalid},
        {"\xF4\x90", 0, Utf8Status::Invalid},
        // The ASCII fast path hands over at the right byte.
        {ascii + "\xFF", 100, Utf8Status::Invalid},
        {ascii + "\xE2\x82", 100, Utf8Status::Truncated},
        {ascii + "\xC3\xA9" + ascii, 202, Utf8Status::Complete},
        {ascii + ascii + "\xC3\xA9" + ascii + "\xC3", 302, Utf8Status::Truncated},
    };
    for (const auto& c : cases) {
        const Utf8Scan scan = scan_utf8(c.bytes);
        EXPECT_EQ(scan.valid, c.valid) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(static_cast<int>(scan.status), static_cast<int>(c.status)) << ::testing::PrintToString(c.bytes);
    }
}

// An independent decoder: each sequence's value decides (shortest form, no
// surrogates, at most U+10FFFF).
Utf8Scan reference_scan(std::string_view bytes) {
    // Read as unsigned char so bytes of 0x80 and above compare as 0x80..0xFF rather than as
    // negative values.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned lead = p[i];
        std::size_t length;
        std::uint32_t value;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // Each lead fixes the sequence length and keeps only its payload bits: 0xC3 & 0x1F is
            // 3.
            length = 2, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07;
        } else {
            // A continuation byte (0x80..0xBF) or 0xF8..0xFF cannot start a sequence.
            return {i, Utf8Status::Invalid};
        }
        std::size_t k = 1;
        // Stops at the sequence's length or at the end of the bytes; each continuation adds six
        // bits to the value.
        for (; k < length && i + k < bytes.size(); ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return {i, Utf8Status::Invalid};
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        // The bytes ended inside the sequence.
        if (k < length) {
            // Cut short: valid only if some completion could be valid.
            bool possible = false;
            // Tries every value of the missing 6 * (length - k) bits, at most 2^18. For "\xE2\x82"
            // the value is 0x82, so completions start at 0x2080, which is allowed: Truncated. For
            // "\xE0\x80" the value is 0 and no completion reaches 0x800: Invalid.
            for (std::uint32_t rest = 0; rest < (1u << (6 * (length - k))) && !possible; ++rest) {
                const std::uint32_t full = (value << (6 * (length - k))) | rest;
                // The smallest value each length may encode; anything below it is an overlong
                // form.
                const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
                possible = full >= minimum && full <= 0x10FFFF && !(full >= 0xD800 && full <= 0xDFFF);
            }
            return {i, possible ? Utf8Status::Truncated : Utf8Status::Invalid};
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // "\xC0\x80" decodes to 0, under 0x80; "\xED\xA0\x80" decodes to 0xD800, a surrogate.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return {i, Utf8Status::Invalid};
        i += length;
    }
    // Every sequence was whole and allowed.
    return {bytes.size(), Utf8Status::Complete};
}

// Long inputs take the vector path; damaged at random places, they must be
// judged exactly as the byte-by-byte decoder judges them.
TEST(ScanUtf8, AgreesWithAReferenceDecoderOnLongInputs) {
    // Fixed seed, so a failing input repeats on every run.
    std::mt19937 random(11);
    // Valid sequences of every length, including the edge values U+D7FF and U+10FFFF and a
    // byte-order mark.
    const std::vector<std::string> atoms = {"a", "text ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                            "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF", "\xEF\xBB\xBF"};
    // Sequences just outside the valid ranges: overlong, surrogate, too large.
    const std::vector<std::string> near_misses = {"\xC1\xBF", "\xC0\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
                                                  "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                                                  "\xF5\x80\x80\x80", "\xE2\x82", "\xF0\x9F\x98"};
    // Continuation bytes at the ends of their ranges, leads, bytes that never appear in UTF-8, and
    // one ASCII byte.
    const unsigned char noise[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                   0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF, 'a'};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        // Inputs of 40 to 339 bytes before damage.
        const std::size_t target = 40 + random() % 300;
        while (bytes.size() < target) bytes += atoms[random() % atoms.size()];
        // Zero to two damages, each inserting a near miss or one to four noise bytes anywhere,
        // which may split an atom.
        const int damage = static_cast<int>(random() % 3);
        for (int d = 0; d < damage; ++d) {
            const std::size_t at = random() % (bytes.size() + 1);
            if (random() % 2 == 0) {
                bytes.insert(at, near_misses[random() % near_misses.size()]);
                continue;
            }
            std::string inserted;
            for (std::size_t k = 0, count = 1 + random() % 4; k < count; ++k) inserted += static_cast<char>(noise[random() % sizeof noise]);
            bytes.insert(at, inserted);
        }
        // One round in four drops up to three trailing bytes, so inputs often end mid-sequence.
        if (random() % 4 == 0) bytes.resize(bytes.size() - random() % std::min<std::size_t>(bytes.size(), 4));
        const Utf8Scan expected = reference_scan(bytes);
        // The scalar setting is checked too, so all three agree with the reference and with each
        // other.
        for (const auto vectors : {Utf8Vectors::None, Utf8Vectors::Ssse3, Utf8Vectors::Avx2}) {
            const Utf8Scan actual = scan_utf8(bytes, vectors);
            ASSERT_EQ(actual.valid, expected.valid) << ::testing::PrintToString(bytes);
            ASSERT_EQ(static_cast<int>(actual.status), static_cast<int>(expected.status))
                << ::testing::PrintToString(bytes);
        }
    }
}

// A sequence cut short by plain ASCII, at every position around the 16- and
// 64-byte steps of the vector path.
TEST(ScanUtf8, UnfinishedSequenceBeforeAsciiAtEveryPosition) {
    // Each cut is a proper prefix of a valid sequence; followed by 'b' it can never be finished,
    // so the scan must report Invalid at exactly `at`, not Truncated.
    for (const std::string cut : {"\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F", "\xF0\x9F\x98"}) {
        for (std::size_t at = 0; at < 140; ++at) {
            const std::string bytes = std::string(at, 'a') + cut + std::string(100, 'b');
            for (const auto vectors : {Utf8Vectors::Ssse3, Utf8Vectors::Avx2}) {
                const Utf8Scan scan = scan_utf8(bytes, vectors);
                EXPECT_EQ(scan.valid, at) << at;
                EXPECT_EQ(static_cast<int>(scan.status), static_cast<int>(Utf8Status::Invalid)) << at;
            }
        }
    }
}

// Feeds `bytes` in the given pieces; the decoded text, or nothing when invalid.
std::optional<std::string> decode_in_pieces(const std::vector<std::string>& pieces) {
    // One stream across all pieces, so it carries the bytes of an unfinished character into the
    // next feed.
    Utf8Stream stream;
    std::string decoded;
    for (const auto& piece : pieces) {
        // A false return means the bytes seen so far can never be valid.
        if (!stream.feed(piece, [&](std::string_view text) { decoded.append(text); })) return std::nullopt;
    }
    // Not at a boundary means the pieces ended inside a character.
    if (!stream.at_boundary()) return std::nullopt;
    return decoded;
}

// The empty piece must leave the held bytes untouched.
TEST(Utf8Stream, CarriesASplitCharacterAcrossBlocks) {
    EXPECT_EQ(decode_in_pieces({"a\xE2", "\x82\xAC" "b"}), "a\xE2\x82\xAC" "b");
    EXPECT_EQ(decode_in_pieces({"\xF0", "\x90", "", "\x80", "\x80"}), "\xF0\x90\x80\x80");
    EXPECT_EQ(decode_in_pieces({"\xE2\x82", "\xAC"}), "\xE2\x82\xAC");
    EXPECT_EQ(decode_in_pieces({"\xC3", "\xA9\xC3", "\xA9"}), "\xC3\xA9\xC3\xA9");
}

// The surrogate and the stray 'A' show up only once the next piece arrives; the last two end with
// a character left unfinished.
TEST(Utf8Stream, RefusesInvalidAndUnfinishedStreams) {
    EXPECT_EQ(decode_in_pieces({"\xE2", "A"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"\xED", "\xA0\x80"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"ok", "\xE2\x82"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"ok\xF0\x90", "\x80"}), std::nullopt);
}

}  // namespace
}  // namespace zenlow
