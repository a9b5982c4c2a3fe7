/*
 * Runs grep_workspace end to end on temporary trees. It covers regex, literal and case-folded
 * patterns, line ends and character columns, and windows for long lines and context lines. It also
 * covers each thing that ends a search early: the match limit, the output budget, the frame-size
 * estimate, the file size, the scanned total, the clock and cancellation, plus which files a walk
 * searches. The Grep fixture opens the tree root as a directory fd on each call and reduces
 * answers to "path:line:column" strings, so most cases compare as lists.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/grep_op.h"

namespace zenlow {
namespace {

using testing::TempTree;

class Grep : public ::testing::Test {
protected:
    // An empty path searches from the tree root; the default limit of 1000 is far above what any
    // case here produces.
    GrepRequest request(const std::string& pattern, const std::string& path = "") {
        GrepRequest r;
        r.path = path;
        r.pattern = pattern;
        r.limit = 1000;
        return r;
    }
    MessageResult<GrepResult> grep(const GrepRequest& r, const GrepClock& clock = {},
                                   const CancelFlag& cancel = make_cancel_flag()) {
        UniqueFd root(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return grep_workspace(root.get(), r, cancel, clock);
    }
    // On failure this records the error and returns an empty result, so the caller's later checks
    // still run.
    GrepResult grep_ok(const GrepRequest& r) {
        auto result = grep(r);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result ? std::move(*result) : GrepResult{};
    }
    // "path:line:column" of each match.
    std::vector<std::string> places(const GrepRequest& r) {
        std::vector<std::string> out;
        for (const GrepMatch& m : grep_ok(r).matches) {
            out.push_back(m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column));
        }
        return out;
    }

    TempTree tree_;
};

using Places = std::vector<std::string>;

TEST_F(Grep, PatternModesAndLineEnds) {
    tree_.put("crlf.txt", "a\r\nb\rc\n");
    tree_.put("modes.txt", "abc\nABC\naBc\na.c\n(x)\nK\n\xE2\x84\xAA\n");
    tree_.put("empty.txt", "");
    // Characters outside ASCII that fold onto ASCII letters (long s, Kelvin
    // sign), mixed case, pattern syntax taken literally, a literal outside ASCII.
    tree_.put("fold.txt", std::string(40, '-') + "MiXeD.case(1)\n\xC5\xBFok\nso\xE2\x84\xAA\nx sok sOK\n"
                          "ca\xC3\x9F Stra\xC3\x9F\nSTRA\xE1\xBA\x9E\nmixed_case(1)\n");
    // Patterns that begin with a group of words, and what lets a match do without them.
    tree_.put("alt.txt", "TODO(fix) FIXME(x)\nc\nd\nx|z\nb)|c\nac\n");
    struct Case {
        const char* pattern;
        bool literal;
        bool ignore_case;
        const char* path;
        Places expected;
    };
    for (const Case& c : {
             // "$" matches before a "\r" or "\r\n" as well as before "\n", so all three lines
             // match. Ignoring case, "k" also finds the Kelvin-sign line, in regex and literal
             // mode alike.
             Case{"^[abc]$", false, false, "crlf.txt", {"crlf.txt:1:1", "crlf.txt:2:1", "crlf.txt:3:1"}},
             Case{"a.c", true, false, "modes.txt", {"modes.txt:4:1"}},
             Case{"a.c", false, false, "modes.txt", {"modes.txt:1:1", "modes.txt:3:1", "modes.txt:4:1"}},
             Case{"abc", false, true, "modes.txt", {"modes.txt:1:1", "modes.txt:2:1", "modes.txt:3:1"}},
             Case{"(", true, false, "modes.txt", {"modes.txt:5:1"}},
             Case{"k", false, true, "modes.txt", {"modes.txt:6:1", "modes.txt:7:1"}},
             Case{"k", true, true, "modes.txt", {"modes.txt:6:1", "modes.txt:7:1"}},
             Case{"^$", false, false, "empty.txt", {"empty.txt:1:1"}},
             Case{"mixed.CASE(1)", true, true, "fold.txt", {"fold.txt:1:41"}},
             Case{"mixed.case(1)", true, false, "fold.txt", {}},
             Case{"SOK", true, true, "fold.txt", {"fold.txt:2:1", "fold.txt:3:1", "fold.txt:4:3", "fold.txt:4:7"}},
             Case{"sok", true, false, "fold.txt", {"fold.txt:4:3"}},
             Case{"stra\xC3\x9F", true, true, "fold.txt", {"fold.txt:5:5", "fold.txt:6:1"}},
             Case{"Stra\xC3\x9F", true, false, "fold.txt", {"fold.txt:5:5"}},
             Case{"(TODO|FIXME)\\([a-z]+\\)", false, false, "alt.txt", {"alt.txt:1:1", "alt.txt:1:11"}},
             Case{"(?:a|b)?c", false, false, "alt.txt", {"alt.txt:2:1", "alt.txt:5:4", "alt.txt:6:1"}},
             Case{"(a|b)c|d", false, false, "alt.txt", {"alt.txt:3:1", "alt.txt:6:1"}},
             Case{"(x|y)[|]z", false, false, "alt.txt", {"alt.txt:4:1"}},
             Case{"(a|b)\\Q(\\E|c", false, false, "alt.txt", {"alt.txt:2:1", "alt.txt:5:4", "alt.txt:6:2"}},
             Case{"(x|y)[[:punct:](]|d", false, false, "alt.txt", {"alt.txt:1:8", "alt.txt:1:17", "alt.txt:3:1", "alt.txt:4:1"}},
         }) {
        // With literal set, "." and "(" match only themselves. "mixed.CASE(1)" finds column 41
        // after the 40 dashes but not "mixed_case(1)". In "ca\xC3\x9F Stra\xC3\x9F" the match sits
        // at column 5 because columns count characters. Each alternation case also matches lines
        // where the leading group is absent: "(a|b)\Q(\E|c" finds the bare c at 6:2.
        GrepRequest r = request(c.pattern, c.path);
        r.literal = c.literal;
        r.ignore_case = c.ignore_case;
        EXPECT_EQ(places(r), c.expected) << c.pattern;
    }
    // Error texts are compared whole; the glob error counts characters from 1.
    EXPECT_EQ(grep(request("(")).error(), "invalid search pattern: missing ): (");
    GrepRequest bad_include = request("a");
    bad_include.include = "[";
    EXPECT_EQ(grep(bad_include).error(), "invalid glob pattern: unclosed character class at character 1");
}

// Each of the three matches on "aaa" carries the whole line. Short lines get no window start and
// no truncation flag.
TEST_F(Grep, MatchesOnOneLineAndColumns) {
    tree_.put("a.txt", "aaa\n\xC3\xA9x\n");
    auto result = grep_ok(request("a"));
    ASSERT_EQ(result.matches.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.matches[i].column, i + 1);
        EXPECT_EQ(result.matches[i].text, "aaa");
        EXPECT_FALSE(result.matches[i].text_truncated);
        EXPECT_FALSE(result.matches[i].text_start_column.has_value());
    }
    EXPECT_EQ(places(request("x")), (Places{"a.txt:2:2"}));
}

// The replace positions are 0-based, so A, B, C and the 1500-character D run sit at columns 10,
// 3001, 4901 and 1201. Each match text is the 2000-character window that begins at start.
TEST_F(Grep, LongLineWindows) {
    std::string line(5000, '.');
    line.replace(9, 1, "A");
    line.replace(3000, 1, "B");
    line.replace(4900, 1, "C");
    line.replace(1200, 1500, std::string(1500, 'D'));
    tree_.put("long.txt", line + "\n");
    struct Case {
        const char* pattern;
        std::size_t column;
        std::uint64_t start;
    };
    for (const Case& c : {Case{"A", 10, 1}, Case{"B", 3001, 2001}, Case{"C", 4901, 3001}, Case{"D+", 1201, 701}}) {
        auto result = grep_ok(request(c.pattern));
        ASSERT_EQ(result.matches.size(), 1u) << c.pattern;
        const GrepMatch& m = result.matches[0];
        EXPECT_EQ(m.column, c.column);
        EXPECT_EQ(m.text_start_column, c.start) << c.pattern;
        EXPECT_TRUE(m.text_truncated);
        EXPECT_EQ(m.text, line.substr(c.start - 1, 2000));
    }
}

TEST_F(Grep, ContextLines) {
    tree_.put("c.txt", "one\ntwo\nthree\nfour\n" + std::string(2500, 'z') + "\n");
    GrepRequest r = request("one|four");
    r.context = 2;
    auto result = grep_ok(r);
    ASSERT_EQ(result.matches.size(), 2u);
    EXPECT_TRUE(result.matches[0].before.empty());
    EXPECT_EQ(result.matches[0].after, (std::vector<GrepContextLine>{{2, "two"}, {3, "three"}}));
    EXPECT_EQ(result.matches[1].before, (std::vector<GrepContextLine>{{2, "two"}, {3, "three"}}));
    ASSERT_EQ(result.matches[1].after.size(), 1u);
    EXPECT_EQ(result.matches[1].after[0].text, std::string(2000, 'z'));  // cut without a mark

    r.pattern = "z";
    r.limit = 1;
    r.context = std::numeric_limits<std::size_t>::max();  // saturates at both ends
    auto last = grep_ok(r);
    ASSERT_EQ(last.matches.size(), 1u);
    EXPECT_EQ(last.matches[0].before.size(), 4u);
    EXPECT_TRUE(last.matches[0].after.empty());
}

TEST_F(Grep, LimitAndOutputBudget) {
    tree_.put("m.txt", "x\nx\nx\n");
    GrepRequest r = request("x");
    // Limit 0 returns no matches yet is truncated because x occurs. A limit equal to the three
    // matches is complete, while 2 truncates.
    r.limit = 0;
    auto none = grep_ok(r);
    EXPECT_TRUE(none.matches.empty());
    EXPECT_TRUE(none.truncated);
    r.limit = 3;
    EXPECT_FALSE(grep_ok(r).truncated);
    r.limit = 2;
    EXPECT_TRUE(grep_ok(r).truncated);

    // Each match of a 1000-byte line costs 5 + 1000 + 256; 415 fit in 512 KiB.
    std::string big;
    for (int i = 0; i < 500; ++i) big.append(1000, 'y').append("\n");
    tree_.put("m.txt", big);
    r.pattern = "^y";
    r.limit = 1000;
    auto budget = grep_ok(r);
    // 524288 / 1261 is 415.8, so 415 matches fit and the rest are cut.
    EXPECT_EQ(budget.matches.size(), 524288u / (5 + 1000 + 256));
    EXPECT_TRUE(budget.truncated);
}

TEST_F(Grep, HugeContextOverEmptyLinesEndsBeforeTheFrameLimit) {
    // A million empty lines with unbounded context: every match counts once plus its context
    // lines, and that record count times kGrepContextLineEstimate must stay within
    // kGrepEstimateLimit.
    tree_.put("blank.txt", std::string(1000000, '\n'));
    GrepRequest r = request("^$");
    r.context = std::numeric_limits<std::size_t>::max();
    auto result = grep_ok(r);
    EXPECT_TRUE(result.truncated);
    std::size_t records = 0;
    for (const GrepMatch& m : result.matches) records += m.before.size() + m.after.size() + 1;
    EXPECT_LE(records * kGrepContextLineEstimate, kGrepEstimateLimit);
}

TEST_F(Grep, FileSelection) {
    // exact.txt is exactly kGrepFileLimit bytes including its newline and is searched; its last a
    // is column 5242879. over.txt is one byte more, and naming it fails the request.
    tree_.put("big/exact.txt", std::string(kGrepFileLimit - 1, 'a') + "\n");
    tree_.put("big/over.txt", std::string(kGrepFileLimit, 'a') + "\n");
    EXPECT_EQ(places(request("a$", "big")), (Places{"big/exact.txt:1:5242879"}));
    EXPECT_EQ(grep(request("a", "big/over.txt")).error(), "file exceeds the 5242880-byte limit");

    // Only b.txt matches in mixed: a.bin, which starts with byte \xff, is not among the matches.
    tree_.put("mixed/a.bin", "\xff match\n");
    tree_.put("mixed/b.txt", "match\n");
    EXPECT_EQ(places(request("match", "mixed")), (Places{"mixed/b.txt:1:1"}));

    // .gitignore filters the walk of ign, but naming the ignored file directly still searches it.
    tree_.put("ign/.gitignore", "*.log\n");
    tree_.put("ign/x.log", "match\n");
    EXPECT_EQ(places(request("match", "ign")), (Places{}));
    EXPECT_EQ(places(request("match", "ign/x.log")), (Places{"ign/x.log:1:1"}));

    tree_.put("src/a.txt", "match\n");
    tree_.put("src/sub/b.txt", "match\n");
    // include and exclude globs are matched relative to the search path, so "*.txt" skips
    // sub/b.txt and "./src" behaves like "src". When a single file is named, "b.txt" matches its
    // name.
    for (const char* path : {"src", "./src"}) {
        GrepRequest r = request("match", path);
        r.include = "*.txt";
        EXPECT_EQ(places(r), (Places{"src/a.txt:1:1"})) << path;
        r.include = "**/*.txt";
        r.exclude = "sub/*";
        EXPECT_EQ(places(r), (Places{"src/a.txt:1:1"})) << path;
    }
    GrepRequest single = request("match", "src/sub/b.txt");
    single.include = "b.txt";
    EXPECT_EQ(places(single), (Places{"src/sub/b.txt:1:1"}));

    // One colon in a file name fails the whole directory search. The error for a missing file
    // differs from the one for a missing parent directory.
    tree_.put("colon/x:y", "match\n");
    EXPECT_EQ(grep(request("match", "colon")).error(), "path contains a forbidden character");
    EXPECT_EQ(grep(request("match", "missing.txt")).error(), "could not inspect file: not found");
    EXPECT_EQ(grep(request("match", "missing/x.txt")).error(), "could not inspect directory: not found");
}

TEST_F(Grep, ScanLimitTruncates) {
    // Thirteen files of 5 MiB pass 64 MiB on the thirteenth. They are sparse
    // (NUL bytes are text too), so writing them costs nothing.
    tree_.mkdir("s");
    // pwrite at kGrepFileLimit minus the tail size makes each file exactly the size limit, so
    // every file passes the size check on its own.
    for (int i = 0; i < 13; ++i) {
        const std::string name = tree_ / ("s/" + std::to_string(100 + i));
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        const std::string tail = "\nmatch\n";
        ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), kGrepFileLimit - tail.size()),
                  static_cast<ssize_t>(tail.size()));
    }
    // A clock that stands still keeps the time limit out of it on slow builds.
    auto result = grep(request("match", "s"), [] { return std::chrono::steady_clock::time_point(); });
    ASSERT_TRUE(result.has_value()) << result.error();
    // The file that crosses the scanned total is not searched, so 12 of the 13 matches come back
    // and the answer is truncated.
    EXPECT_EQ(result->matches.size(), 12u);
    EXPECT_TRUE(result->truncated);
}

TEST_F(Grep, TimeLimitBetweenFilesAndCancellation) {
    tree_.put("t/a", "match\n");
    tree_.put("t/b", "match\n");
    tree_.put("t/c", "match\n");
    // Each clock reading advances 2.5 s: the first file starts at 2.5 s, the
    // second at exactly 5 s (still allowed), the third at 7.5 s.
    auto ticks = std::make_shared<int>(0);
    // The counter lives in a shared_ptr, so every copy of the clock advances the same count.
    const GrepClock clock = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(2500) * (*ticks)++);
    };
    auto result = grep(request("match", "t"), clock);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->matches.size(), 2u);
    EXPECT_TRUE(result->truncated);

    const CancelFlag cancel = make_cancel_flag();
    // The flag is set before the call, so even a single-file search ends with kOperationCancelled
    // instead of a result.
    cancel->store(true);
    EXPECT_EQ(grep(request("match", "t/a"), {}, cancel).error(), kOperationCancelled);
}

}  // namespace
}  // namespace zenlow
