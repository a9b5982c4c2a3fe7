/*
 * Checks the scanner that turns UTF-8 text into numbered "N | " lines by passing bytes through a
 * Utf8Stream, which hands decoded text to ReadWindowScanner::feed_read_window, and then calling
 * finish_read_window once. A table of cases fixes the expected text, first and last shown line,
 * total line count, stop kind, resume point and byte-order-mark flag. Each case is replayed with
 * the input cut into pieces of several sizes, so no result may depend on where the pieces end.
 * Further tests cover windows that start past the file or past a line, and compare total_lines on
 * random text against a direct count of line ends.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "workspace/read_window_scanner.h"
#include "workspace/utf8_stream.h"

namespace zenlow {
namespace {

struct Window {
    std::uint64_t offset = 1;
    std::uint64_t line_offset = 1;
    std::uint64_t limit = 2000;
    std::uint64_t max_output_bytes = 51200;
    std::uint64_t max_line_scalars = 2000;
};

// The braces pass the fields positionally (offset, line offset, limit, output bytes, line
// characters), so this order must match ReadWindowSettings or cases would silently test other
// limits.
ReadWindowSettings settings_of(const Window& w) {
    return {w.offset, w.line_offset, w.limit, w.max_output_bytes, w.max_line_scalars};
}

// Scans `bytes` fed in pieces of `piece` bytes (0: all at once), through the
// same UTF-8 stream read_window uses.
MessageResult<ReadWindowOutcome> scan(const std::string& bytes, const Window& w, std::size_t piece = 0) {
    ReadWindowScanner scanner(settings_of(w));
    Utf8Stream stream;
    // A piece size of 0 becomes one step over the whole input. The max with 1 keeps the step
    // nonzero. An empty input runs no iterations, so the scanner is finished without ever being
    // fed.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(bytes.size(), 1) : piece;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        // substr clips the last piece: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1. With
        // pieces of 1, 2 or 3, the two- and three-byte characters in the cases are split, and the
        // expected results still have to match.
        const bool ok = stream.feed(std::string_view(bytes).substr(at, step),
                                    [&](std::string_view text) { scanner.feed_read_window(text); });
        // A decoding failure becomes the message "invalid" rather than a scanner outcome, so the
        // callers' has_value assertions report bad UTF-8.
        if (!ok) return unexpected(std::string("invalid"));
    }
    // Input that ends partway through a character is refused in the same way.
    if (!stream.at_boundary()) return unexpected(std::string("invalid"));
    // "rev" only has to come back unchanged as the outcome's revision.
    return scanner.finish_read_window("rev");
}

// stop_line is checked only when stop is not Complete, and resume_column only for InsideLine, so
// rows that finish leave both at 0.
struct WindowCase {
    const char* name;
    std::string bytes;
    Window window;
    std::string text;
    std::uint64_t start_line, end_line, total_lines;
    WindowStop stop;
    std::uint64_t stop_line = 0, resume_column = 0;
    bool bom = false;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<WindowCase> window_cases() {
    using S = WindowStop;
    // Line ends are \n, \r and \r\n, with \n\r counting as two, so "a\r\nb\rc\n\rd" holds five
    // lines, one of them empty. Columns count characters: é and € are columns 1 and 2, so column 3
    // starts at "abc". Column 11 of a 10-character line is allowed and prints nothing. The
    // 2500-character line is cut at 2000 and resumes at column 2001 with the last 500. total_lines
    // counts the whole file even after a stop.
    return {
        {"empty file", "", {}, "", 0, 0, 0, S::Complete},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}, "", 0, 0, 0, S::Complete, 0, 0, true},
        {"two lines", "a\nb", {.limit = 10}, "1 | a\n2 | b\n", 1, 2, 2, S::Complete},
        {"limit reached before a second line", "a\nb", {.limit = 1}, "1 | a\n", 1, 1, 2, S::AtLineStart, 2},
        {"limit reached at the end", "a\n", {.limit = 1}, "1 | a\n", 1, 1, 1, S::Complete},
        {"every kind of line end", "a\r\nb\rc\n\rd", {}, "1 | a\n2 | b\n3 | c\n4 | \n5 | d\n", 1, 5, 5, S::Complete},
        {"empty lines show their prefix", "a\n\n\nb\n", {}, "1 | a\n2 | \n3 | \n4 | b\n", 1, 4, 4, S::Complete},
        {"byte-order mark then text", "\xEF\xBB\xBF" "a", {}, "1 | a\n", 1, 1, 1, S::Complete, 0, 0, true},
        {"byte-order mark later is a character", "a\xEF\xBB\xBF", {}, "1 | a\xEF\xBB\xBF\n", 1, 1, 1,
         S::Complete},
        {"window from line 2", "a\nb\nc", {.offset = 2, .limit = 1}, "2 | b\n", 2, 2, 3, S::AtLineStart, 3},
        {"continued at column 5", "x\ny\n0123456789", {.offset = 3, .line_offset = 5},
         "3 | [continued at column 5] 456789\n", 3, 3, 3, S::Complete},
        {"continued just past the line", "x\ny\n0123456789", {.offset = 3, .line_offset = 11},
         "3 | [continued at column 11] \n", 3, 3, 3, S::Complete},
        {"continued line then the next", "0123\nab\n", {.line_offset = 3},
         "1 | [continued at column 3] 23\n2 | ab\n", 1, 2, 2, S::Complete},
        {"columns count characters", "\xC3\xA9\xE2\x82\xAC" "abc", {.line_offset = 3},
         "1 | [continued at column 3] abc\n", 1, 1, 1, S::Complete},
        {"long line cut at max_line_scalars", repeat('x', 2500), {},
         "1 | " + repeat('x', 2000) + "\n", 1, 1, 1, S::InsideLine, 1, 2001},
        {"cut line resumes there", repeat('x', 2500) + "\nb", {.line_offset = 2001},
         "1 | [continued at column 2001] " + repeat('x', 500) + "\n2 | b\n", 1, 2, 2, S::Complete},
        {"no room for one prefix", "abc\n", {.max_output_bytes = 5}, "", 1, 0, 1, S::AtLineStart, 1},
        {"prefix, character and newline exactly fill", "a", {.max_output_bytes = 6}, "1 | a\n", 1, 1, 1,
         S::Complete},
        {"a character without room for the newline", "ab\xE2\x82\xAC" "d", {.max_output_bytes = 9}, "1 | ab\n", 1,
         1, 1, S::InsideLine, 1, 3},
        {"output full at a line start", "aaa\nbbb", {.max_output_bytes = 12}, "1 | aaa\n", 1, 1, 2,
         S::AtLineStart, 2},
        {"lines are counted after a stop", "a\nb\r\nc\rd\n\n", {.limit = 1}, "1 | a\n", 1, 1, 5, S::AtLineStart, 2},
        {"nothing of line offset fits", "abcdef\nx", {.line_offset = 3, .max_output_bytes = 20}, "", 1, 0, 2,
         S::AtLineStart, 1},
    };
}

TEST(ReadWindowScanner, Windows) {
    for (const auto& c : window_cases()) {
        // Six piece sizes, from one byte at a time up to 64, each against the same expected
        // outcome.
        for (std::size_t piece : {0, 1, 2, 3, 5, 64}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto outcome = scan(c.bytes, c.window, piece);
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(outcome->text, c.text);
            EXPECT_EQ(outcome->start_line, c.start_line);
            EXPECT_EQ(outcome->end_line, c.end_line);
            EXPECT_EQ(outcome->total_lines, c.total_lines);
            // truncated must be set exactly when the stop is anything but Complete.
            EXPECT_EQ(outcome->truncated, c.stop != WindowStop::Complete);
            EXPECT_EQ(static_cast<int>(outcome->stop), static_cast<int>(c.stop));
            if (c.stop != WindowStop::Complete) {
                EXPECT_EQ(outcome->stop_line, c.stop_line);
            }
            if (c.stop == WindowStop::InsideLine) {
                EXPECT_EQ(outcome->resume_column, c.resume_column);
            }
            EXPECT_EQ(outcome->bom, c.bom);
            EXPECT_EQ(outcome->revision, "rev");
            // Whatever stops the window, the text never exceeds the output byte limit.
            EXPECT_LE(outcome->text.size(), c.window.max_output_bytes);
        }
    }
}

TEST(ReadWindowScanner, StartsBeyondTheFile) {
    struct Case {
        std::string bytes;
        Window window;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", {.offset = 2}, kOffsetBeyondFile},
        {"", {.line_offset = 2}, kLineOffsetBeyondLine},
        {"\xEF\xBB\xBF", {.line_offset = 2}, kLineOffsetBeyondLine},
        {"a\nb", {.offset = 3}, kOffsetBeyondFile},
        {"a\n", {.offset = 2}, kOffsetBeyondFile},
        {"x\ny\n0123456789", {.offset = 3, .line_offset = 12}, kLineOffsetBeyondLine},
        {"ab\ncdefgh", {.line_offset = 4}, kLineOffsetBeyondLine},
        {"ab\r\ncdefgh", {.line_offset = 4, .limit = 1}, kLineOffsetBeyondLine},
        {"\xE2\x82\xAC\xE2\x82\xAC\n", {.line_offset = 4}, kLineOffsetBeyondLine},
    };
    for (const auto& c : cases) {
        // Piece size 4 splits the euro signs across pieces, and piece size 1 splits every
        // character.
        for (std::size_t piece : {0, 1, 4}) {
            const auto outcome = scan(c.bytes, c.window, piece);
            ASSERT_FALSE(outcome.has_value()) << ::testing::PrintToString(c.bytes);
            EXPECT_EQ(outcome.error(), c.message) << ::testing::PrintToString(c.bytes);
        }
    }
    // An empty last line after a final terminator is no line.
    EXPECT_TRUE(scan("a\n", {.line_offset = 2}).has_value());
}

// Random text with every kind of line end, scanned whole and in odd pieces,
// against a plain count of its lines.
TEST(ReadWindowScanner, CountsLinesInBulkAsOneByOne) {
    // A fixed seed makes every round the same text on each run.
    std::mt19937 random(7);
    // The atoms mix one-, two- and three-byte characters, every terminator form including the
    // two-terminator \n\r, and a 50-space run that makes long lines.
    const std::vector<std::string> atoms = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\n", "\r", "\r\n", "\n\r",
                                            "                                                  "};
    for (int round = 0; round < 30; ++round) {
        std::string bytes;
        const int count = static_cast<int>(random() % 400);
        for (int i = 0; i < count; ++i) bytes += atoms[random() % atoms.size()];
        std::uint64_t expected = 0;
        bool open_line = false;
        // Reference count: each \n or \r ends a line and \r\n ends just one. Characters after the
        // last terminator make one more line, while a final terminator opens none.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' || bytes[i] == '\r') {
                ++expected;
                open_line = false;
                if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                open_line = true;
            }
        }
        if (open_line) ++expected;
        // Three windows: the first line only, three lines from the middle, and from the last line
        // on. The max with 1 keeps the offset at 1 when the text has no lines, which the
        // empty-file case shows is accepted.
        const Window windows[] = {{.limit = 1}, {.offset = std::max<std::uint64_t>(expected / 2, 1), .limit = 3},
                                  {.offset = std::max<std::uint64_t>(expected, 1)}};
        for (const Window& w : windows) {
            const auto whole = scan(bytes, w);
            ASSERT_TRUE(whole.has_value()) << whole.error();
            EXPECT_EQ(whole->total_lines, expected);
            // Piece sizes 17 and 100 do not divide the text evenly, so pieces end at many
            // different places. Text and stop_line must match the whole-input scan.
            for (std::size_t piece : {1, 3, 17, 64, 100}) {
                const auto pieces = scan(bytes, w, piece);
                ASSERT_TRUE(pieces.has_value());
                EXPECT_EQ(pieces->text, whole->text);
                EXPECT_EQ(pieces->total_lines, expected);
                EXPECT_EQ(pieces->stop_line, whole->stop_line);
            }
        }
    }
}

}  // namespace
}  // namespace zenlow
