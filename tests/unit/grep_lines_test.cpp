/*
 * Tests the line helpers used by grep, one at a time. LineTable splits a buffer into lines and
 * maps byte offsets back to line indices. for_each_line_match walks the regex matches in one line
 * under fixed empty-match rules. window_for_match and first_chars cut a long line down by counting
 * characters rather than bytes. The split and matches helpers wrap these calls, so each case is a
 * plain table of input and expected output.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

#include "workspace/grep_lines.h"

namespace zenlow {
namespace {

// Builds a LineTable and copies out each line's text, so the cases compare as vectors of strings;
// lines come back without their break characters.
std::vector<std::string> split(std::string_view text) {
    LineTable table;
    table.build(text);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < table.size(); ++i) lines.emplace_back(table.line(i));
    return lines;
}

TEST(LineTable, LineBreaks) {
    using Lines = std::vector<std::string>;
    // Each of "\n", "\r\n" and a lone "\r" ends one line. A final break adds no empty line after
    // it, and empty text still holds one empty line. In "a\r\r\nb" the first "\r" ends "a" and the
    // "\r\n" ends an empty line.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {""}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\rc\n", {"a", "b", "c"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\r", {"a"}},
        {"\r\n\r\n", {"", ""}},
        {"x\ny", {"x", "y"}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(split(text), lines) << ::testing::PrintToString(text);

    LineTable table;
    table.build("ab\ncd\r\nef");
    EXPECT_EQ(table.line_at(0), 0u);
    EXPECT_EQ(table.line_at(2), 0u);  // the break belongs to its line
    EXPECT_EQ(table.line_at(3), 1u);
    EXPECT_EQ(table.line_at(6), 1u);
    EXPECT_EQ(table.line_at(7), 2u);
    EXPECT_EQ(table.line_at(100), 2u);
}

// Collects each match as byte begin and end, or with columns set as a 1-based character column and
// a character span. Errors are not logged, so a bad pattern only fails the ok() check. The
// callback returns true on each match.
std::vector<std::pair<std::size_t, std::size_t>> matches(const char* pattern, std::string_view line,
                                                         bool columns = false) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    EXPECT_TRUE(re.ok()) << pattern;
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for_each_line_match(re, line, [&](const LineMatch& m) {
        if (columns) {
            found.emplace_back(m.column_chars + 1, m.span_chars);
        } else {
            found.emplace_back(m.begin, m.end);
        }
        return true;
    });
    return found;
}

TEST(LineMatches, EmptyMatchRules) {
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // No empty match is reported right after a non-empty one: "a*" on "baaa" gives an empty match
    // at 0 and then 1-4, but none at 4. On "ab" it gives 0-1, skips 1, and gives an empty match at
    // 2. The empty pattern on a two-byte character gives 0 and 2, never the middle byte.
    EXPECT_EQ(matches("a", "aaa"), (Spans{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(matches("a*", "baaa"), (Spans{{0, 0}, {1, 4}}));
    EXPECT_EQ(matches("a*", "ab"), (Spans{{0, 1}, {2, 2}}));
    EXPECT_EQ(matches("", "\xC3\xA9"), (Spans{{0, 0}, {2, 2}}));  // one position per character
    // The whole line stays in view while matching, so "^" holds only at 0 and "\b" sees the
    // character before: in "ab b" only the b at byte 3 starts a word.
    EXPECT_EQ(matches("^a", "aaa"), (Spans{{0, 1}}));               // "^" sees the whole line
    EXPECT_EQ(matches("\\bb", "ab b"), (Spans{{3, 4}}));
    EXPECT_EQ(matches("^$", ""), (Spans{{0, 0}}));
    EXPECT_EQ(matches("x", ""), (Spans{}));
}

TEST(LineMatches, ColumnsCountCharacters) {
    using Columns = std::vector<std::pair<std::size_t, std::size_t>>;  // column, span
    // A run of repeated three-byte characters is one match, at column 2 with span 2. The lone one
    // after " b " is at column 7.
    EXPECT_EQ(matches("x", "\xC3\xA9x", true), (Columns{{2, 1}}));
    EXPECT_EQ(matches("\xE2\x82\xAC+", "a\xE2\x82\xAC\xE2\x82\xAC b \xE2\x82\xAC", true), (Columns{{2, 2}, {7, 1}}));
}

TEST(LineWindows, LongLinesShowTwoThousandCharacters) {
    std::string line;
    for (int i = 0; i < 5000; ++i) line.push_back(static_cast<char>('a' + i % 26));
    struct Case {
        std::size_t column;
        std::size_t span;
        std::uint64_t start;
    };
    // Each case gives a 1-based column, a span and the expected first window column. A short match
    // gets 1000 characters before it (3001 gives 2001). Near either end the window is clamped (10
    // gives 1; 4901 gives 3001, so the window ends at 5000). A 1500-character match at 1201 starts
    // the window at 701, so the window ends exactly at the match end, 2700.
    for (const Case& c : {Case{3001, 1, 2001}, Case{10, 1, 1}, Case{4901, 1, 3001}, Case{1201, 1500, 701},
                          Case{2500, 3000, 1500}, Case{1, 5000, 1}}) {
        // Fields in order: byte begin, byte end, 0-based character column, character span; in
        // ASCII, bytes and characters coincide.
        const LineMatch match{c.column - 1, c.column - 1 + c.span, c.column - 1, c.span};
        const LineWindow window = window_for_match(line, line.size(), match);
        EXPECT_TRUE(window.truncated);
        EXPECT_EQ(window.start_column, c.start) << c.column;
        EXPECT_EQ(window.text, line.substr(c.start - 1, 2000)) << c.column;
    }
    // Multi-byte characters: the window counts characters, not bytes.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xC3\xA9";
    // Character 2500 of 3000 two-byte characters: the window is clamped to end at the line end, so
    // it starts at column 1001 and holds 2000 characters, which is 4000 bytes.
    const LineMatch match{2 * 2500, 2 * 2501, 2500, 1};
    const LineWindow window = window_for_match(wide, 3000, match);
    EXPECT_EQ(window.start_column, 1001u);
    EXPECT_EQ(window.text.size(), 4000u);

    // A line of exactly 2000 characters fits whole; one more character makes it truncated.
    const std::string exact(2000, 'x');
    EXPECT_FALSE(window_for_match(exact, 2000, LineMatch{5, 6, 5, 1}).truncated);
    EXPECT_TRUE(window_for_match(exact + "y", 2001, LineMatch{5, 6, 5, 1}).truncated);
}

TEST(LineWindows, FirstCharacters) {
    // Counts characters: two two-byte characters take 4 bytes, and asking for more than the text
    // holds returns it all.
    EXPECT_EQ(first_chars("abc", 2), "ab");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace zenlow
