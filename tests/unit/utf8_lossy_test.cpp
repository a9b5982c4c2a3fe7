#include <gtest/gtest.h>

#include "common/utf8.h"

namespace zenlow {
namespace {

TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubsequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input, output;
        bool valid;
    };
    for (const Case& c : {
             Case{"plain/a.txt", "plain/a.txt", true},
             Case{"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
             Case{"\xff", r, false},
             Case{"a\xC3", "a" + r, false},                   // cut short at the end
             Case{"\xE2\x82" "x", r + "x", false},            // truncated 3-byte sequence: one replacement
             Case{"\xC0\xAF", r + r, false},                  // overlong lead: each byte alone
             Case{"\xED\xA0\x80", r + r + r, false},          // encoded surrogate
             Case{"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
             Case{"\xF0\x9F\x98", r, false},
             Case{std::string("a\0b", 3), std::string("a\0b", 3), true},
         }) {
        EXPECT_EQ(utf8_lossy(c.input), c.output);
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    }
}

TEST(TrimWhiteSpace, TrimsTheUnicodeWhiteSpaceSetOnly) {
    struct Case {
        std::string input, output;
    };
    for (const Case& c : {
             Case{"  ok \t\r\n", "ok"},
             Case{"\xC2\x85\xC2\xA0ok\xE3\x80\x80\xE2\x80\xA8", "ok"},  // U+0085, U+00A0 | U+3000, U+2028
             Case{"\x0B\x0C a b \x1C", "a b \x1C"},  // VT and FF are white space, FS is not
             Case{"\xE2\x80\x8Bok", "\xE2\x80\x8Bok"},    // U+200B is not White_Space
             Case{" \xff ", "\xff"},                         // ill-formed bytes stay
             Case{" \t ", ""},
             Case{"", ""},
         }) {
        EXPECT_EQ(trim_white_space(c.input), c.output);
    }
}

}  // namespace
}  // namespace zenlow
