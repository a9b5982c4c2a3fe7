/*
 * Checks is_image_header, which decides from a file's first bytes alone whether they begin an
 * image; each case pairs a header with the expected answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/image_kind.h"

namespace zenlow {
namespace {

TEST(ImageKind, ClassifiesByMagic) {
    // Headers holding zero bytes are built with explicit lengths, since a plain literal would stop
    // at the first zero.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string("\x89PNG\r\n\x1A\n\0\0\0\x0D", 12), true},
        {std::string("\x89PNG\r\n\x1A\n", 8), true},
        {std::string("\x89PNG\r\n\x1A", 7), false},
        {"\xFF\xD8\xFF", true},
        {"\xFF\xD8\xFF\xE0 whatever", true},
        {"\xFF\xD8", false},
        {"GIF87a", true},
        {"GIF89a text", true},
        {"GIF88a", false},
        {std::string("RIFF\x10\0\0\0WEBP", 12), true},
        {"RIFFxxxxWEBP", true},
        {"RIFFxxxxWEB", false},
        {"RIFFxxxxWAVE", false},
        {"plain text..", false},
        {"", false},
    };
    // The cases show that a signature cut one byte short is refused and that a RIFF header counts
    // only with WEBP after it.
    for (const auto& [header, image] : cases) EXPECT_EQ(is_image_header(header), image) << ::testing::PrintToString(header);
}

}  // namespace
}  // namespace zenlow
