#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workspace/utf8_stream.h"

namespace zenlow {
namespace {

struct ScanCase {
    std::string bytes;
    std::size_t valid;
    Utf8Status status;
};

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
        EXPECT_EQ(scan.valid, c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(static_cast<int>(scan.status), static_cast<int>(c.status)) << testing::PrintToString(c.bytes);
    }
}

// Feeds `bytes` in the given pieces; the decoded text, or nothing when invalid.
std::optional<std::string> decode_in_pieces(const std::vector<std::string>& pieces) {
    Utf8Stream stream;
    std::string decoded;
    for (const auto& piece : pieces) {
        if (!stream.feed(piece, [&](std::string_view text) { decoded.append(text); })) return std::nullopt;
    }
    if (!stream.at_boundary()) return std::nullopt;
    return decoded;
}

TEST(Utf8Stream, CarriesASplitCharacterAcrossBlocks) {
    EXPECT_EQ(decode_in_pieces({"a\xE2", "\x82\xAC" "b"}), "a\xE2\x82\xAC" "b");
    EXPECT_EQ(decode_in_pieces({"\xF0", "\x90", "", "\x80", "\x80"}), "\xF0\x90\x80\x80");
    EXPECT_EQ(decode_in_pieces({"\xE2\x82", "\xAC"}), "\xE2\x82\xAC");
    EXPECT_EQ(decode_in_pieces({"\xC3", "\xA9\xC3", "\xA9"}), "\xC3\xA9\xC3\xA9");
}

TEST(Utf8Stream, RefusesInvalidAndUnfinishedStreams) {
    EXPECT_EQ(decode_in_pieces({"\xE2", "A"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"\xED", "\xA0\x80"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"ok", "\xE2\x82"}), std::nullopt);
    EXPECT_EQ(decode_in_pieces({"ok\xF0\x90", "\x80"}), std::nullopt);
}

}  // namespace
}  // namespace zenlow
