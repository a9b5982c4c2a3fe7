/*
 * Checks the shared helpers: base64 round trips and strict decoding, SHA-256 digests of one-shot
 * and incremental input, and error texts built from errno values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/system_error.h"

namespace zenlow {
namespace {

TEST(Base64, RoundTripsEveryLengthModuloThree) {
    // Lengths 0 to 6 cover every remainder modulo 3 twice, and the three raw bytes include a NUL,
    // which the string keeps only through its explicit length.
    for (const std::string& bytes : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)}) {
        const auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded.has_value()) << bytes;
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    // Refused: missing or misplaced padding, a last character with nonzero leftover bits such as
    // Zh== beside the accepted Zg==, and any space or newline.
    for (const char* text : {"Zm9", "Zm9v=", "Zm=v", "Z===", "====", "Zm9=", "Zg=A", "Zm8 ", "Zh==", "Zm9vYmF=", "Zm\n8="}) {
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
    }
    EXPECT_EQ(base64_decode("Zg==").value(), "f");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 hasher;
    hasher.update("ab");
    // Feeding "ab" and then "c" must give the digest of "abc" hashed in one piece.
    hasher.update("c");
    EXPECT_EQ(hasher.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SystemError, TextCarriesDescriptionAndNumber) {
    EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(join_error_context("text", "context"), "context: text");
}

}  // namespace
}  // namespace zenlow
