// The finder that lets a literal search skip lines must never skip one that
// the engine matches: every line the engine matches holds a place it reports.

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "workspace/literal_finder.h"

namespace zenlow {
namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// The finder names the characters outside ASCII that the engine folds onto
// ASCII letters; a newer engine with more of them must fail here.
TEST(LiteralFinder, OnlyKelvinSignAndLongSFoldOntoAsciiLetters) {
    std::string every;
    for (char32_t c = 0x80; c < 0x110000; ++c) {
        if (c < 0xD800 || c > 0xDFFF) every += utf8(c) + "\n";
    }
    const RE2 letter("(?i)[a-z]");
    ASSERT_TRUE(letter.ok());
    std::vector<std::string> found;
    re2::StringPiece rest(every);
    re2::StringPiece match;
    while (RE2::FindAndConsume(&rest, "(" + letter.pattern() + ")", &match)) found.emplace_back(match);
    EXPECT_EQ(found, (std::vector<std::string>{"\xC5\xBF", "\xE2\x84\xAA"}));
    EXPECT_TRUE(RE2::FullMatch("\xC5\xBF", "(?i)s"));
    EXPECT_TRUE(RE2::FullMatch("\xE2\x84\xAA", "(?i)k"));
}

TEST(LiteralFinder, RefusesWhatItCouldMiss) {
    EXPECT_FALSE(LiteralFinder::make("", false));
    EXPECT_FALSE(LiteralFinder::make("", true));
    EXPECT_FALSE(LiteralFinder::make("stra\xC3\x9F" "e", true));
    EXPECT_TRUE(LiteralFinder::make("stra\xC3\x9F" "e", false));
    EXPECT_TRUE(LiteralFinder::make("a.b(c)*", true));
}

// Random lines, long and short, over letters in both cases, the characters
// that fold onto "k" and "s", other text outside ASCII and pattern syntax:
// the lines a grep-like walk over the finder's places visits include every
// line the engine matches.
TEST(LiteralFinder, NeverSkipsALineTheEngineMatches) {
    struct Case {
        const char* literal;
        bool ignore_case;
    };
    const Case cases[] = {
        {"sock", true}, {"SOCK", true}, {"Kiss", true}, {"k", true},   {"s", true},
        {"a.k(", true}, {"a.k(", false}, {"sock", false}, {"x", false}, {"ok sk", true},
        {"\xE2\x84\xAA", false},
    };
    const std::vector<std::string> pieces = {"s", "S", "o", "O", "c", "C", "k", "K", "i", "I", "a", ".", "(", " ",
                                             "\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9", "\xE2\x84\xAB", "x", "\n"};
    std::mt19937 random(11);
    for (const Case& c : cases) {
        RE2::Options options;
        options.set_literal(true);
        options.set_case_sensitive(!c.ignore_case);
        const RE2 re(c.literal, options);
        auto finder = LiteralFinder::make(c.literal, c.ignore_case);
        ASSERT_TRUE(finder);
        for (int round = 0; round < 300; ++round) {
            std::string text;
            const int length = std::uniform_int_distribution<int>(0, 120)(random);
            for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];

            std::vector<std::size_t> matched;  // line starts
            std::vector<std::size_t> visited;
            for (std::size_t start = 0; start <= text.size();) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                if (RE2::PartialMatch(re2::StringPiece(text.data() + start, end - start), re)) matched.push_back(start);
                start = end + 1;
            }
            for (std::size_t from = 0;;) {
                const std::size_t place = finder->find(text, from);
                if (place == std::string::npos) break;
                ASSERT_LT(place, text.size());
                ASSERT_GE(place, from);
                const std::size_t start = text.rfind('\n', place) == std::string::npos ? 0 : text.rfind('\n', place) + 1;
                visited.push_back(start);
                const std::size_t end = text.find('\n', place);
                if (end == std::string::npos) break;
                from = end + 1;
            }
            for (const std::size_t line : matched) {
                EXPECT_NE(std::find(visited.begin(), visited.end(), line), visited.end())
                    << c.literal << " in " << text;
            }
        }
    }
}

}  // namespace
}  // namespace zenlow
