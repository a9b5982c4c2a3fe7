/*
 * Checks the ignore-rule matcher. rules_of builds an IgnoreRules from pattern lines and fails the
 * test on any line add_line refuses; each test then queries paths against the result. The cases
 * cover line syntax (comments, escapes, trailing spaces, negation, anchoring by slashes,
 * directory-only rules, double stars) and the split between match_self and query, where parent
 * directories answer. They also cover stripping of a base directory and that the latest matching
 * rule wins whichever lookup holds it. Two last tests show that an unclosed character class is
 * refused while a reversed range is not, and that twenty thousand literal rules still answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/ignore_rules.h"

namespace zenlow {
namespace {

// Line numbers start at 1 and rise with each line, because add_line reports the number it was
// given in a refusal; the base defaults to empty.
IgnoreRules rules_of(const std::vector<const char*>& lines, std::string base = "") {
    IgnoreRules rules(std::move(base));
    std::size_t number = 0;
    for (const char* line : lines) {
        auto added = rules.add_line(line, ++number);
        // The line is streamed so a failure names the refused pattern; the rules are returned
        // anyway, so the query that follows still runs.
        EXPECT_TRUE(added.has_value()) << line;
    }
    return rules;
}

// One-letter names keep the case table readable: None is the answer when no rule matches, Ignored
// comes from a plain rule and Reincluded from a negated one.
constexpr IgnoreVerdict N = IgnoreVerdict::None;
constexpr IgnoreVerdict I = IgnoreVerdict::Ignored;
constexpr IgnoreVerdict R = IgnoreVerdict::Reincluded;

// One query: the rule lines in order, the path, whether it names a directory, and the verdict
// query must give.
struct QueryCase {
    std::vector<const char*> lines;
    const char* path;
    bool is_dir;
    IgnoreVerdict expected;
};

TEST(IgnoreRules, LineSyntaxAndMatching) {
    const std::vector<QueryCase> cases = {
        {{"*.log"}, "a.log", false, I},
        {{"*.log"}, "deep/er/a.log", false, I},
        {{"*.log", "!keep.log"}, "keep.log", false, R},
        {{"!keep.log", "*.log"}, "keep.log", false, I},  // the last matching rule decides
        {{"d/"}, "d", false, N},                         // directory-only rule, file named d
        {{"d/"}, "d", true, I},
        {{"d/"}, "x/d", true, I},
        {{"docs/tmp"}, "docs/tmp", false, I},
        {{"docs/tmp"}, "b/docs/tmp", false, N},  // a middle slash anchors
        {{"/top"}, "top", false, I},
        {{"/top"}, "sub/top", false, N},
        {{"**/foo"}, "a/b/foo", false, I},
        {{"**/foo"}, "foo", false, I},
        {{"foo/**"}, "foo/x/y", false, I},
        {{"foo/**"}, "foo", true, N},
        {{"a/**/b"}, "a/x/y/b", false, I},
        {{"a/**/b"}, "a/b", false, I},
        {{"# comment"}, "# comment", false, N},
        {{"\\#hash"}, "#hash", false, I},
        {{"\\!bang"}, "!bang", false, I},
        {{"trail   "}, "trail", false, I},
        {{"space\\ "}, "space ", false, I},
        {{"space\\ "}, "space", false, N},
        {{"{a,b}"}, "{a,b}", false, I},
        {{"", "   "}, "x", false, N},
        {{"!"}, "x", false, N},
        {{"a\\"}, "a", false, N},
        {{"*"}, "anything", false, I},
        {{"sub/*.c"}, "sub/x.c", false, I},
        {{"sub/*.c"}, "sub/y/x.c", false, N},
        {{"[abc].txt"}, "b.txt", false, I},
        {{"*.o", "!*.o"}, "x.o", false, R},
        {{"*.c"}, ".c", false, I},
        {{"*.c"}, "x.c.orig", false, N},
        {{"*.gz"}, "a.tar.gz", false, I},
        {{"*.tar.gz"}, "a.tar.gz", false, I},
        {{"*.tar.gz"}, "a.gz", false, N},
        {{"*."}, "a.", false, I},
        {{"*.c.[012]*.*"}, "x.c.1y.z", false, I},
        {{"*.c.[012]*.*"}, "x.c.3y.z", false, N},
    };
    // Each case builds its own rule set, so no case sees another's rules.
    for (const QueryCase& c : cases) {
        const IgnoreRules rules = rules_of(c.lines);
        std::string shown;
        // The rule lines are joined with a bar so a failing expectation shows the whole set.
        for (const char* line : c.lines) shown += std::string(line) + "|";
        EXPECT_EQ(rules.query(c.path, c.is_dir), c.expected) << shown << " " << c.path;
    }
}

TEST(IgnoreRules, ParentDirectoriesAnswerWhenThePathItselfHasNone) {
    const IgnoreRules build = rules_of({"build/"});
    // match_self looks only at the path itself: "build/" is directory-only and x.txt is a file, so
    // it gives None. query then climbs to the parent "build", which the rule matches as a
    // directory.
    EXPECT_EQ(build.match_self("build/sub/x.txt", false), N);
    EXPECT_EQ(build.query("build/sub/x.txt", false), I);
    // A rule of the same set on the file itself wins over its parent's rule.
    const IgnoreRules keep = rules_of({"build/", "!build/keep.txt"});
    EXPECT_EQ(keep.query("build/keep.txt", false), R);
    EXPECT_EQ(keep.query("build/other.txt", false), I);
    // The nearest parent with an answer decides.
    const IgnoreRules nested = rules_of({"a/", "!a/b/"});
    // Under "a/" and "!a/b/", the nearer parent a/b answers Reincluded before a is reached.
    EXPECT_EQ(nested.query("a/b/c.txt", false), R);
}

TEST(IgnoreRules, BaseDirectory) {
    // The base "./a" is kept as "a"; relative_to_base strips that prefix so rules written relative
    // to a match paths given from the top.
    const IgnoreRules rules = rules_of({"docs/tmp"}, "./a");
    EXPECT_EQ(rules.base(), "a");
    EXPECT_EQ(rules.relative_to_base("a/docs/tmp"), "docs/tmp");
    EXPECT_EQ(rules.query(rules.relative_to_base("a/docs/tmp"), false), I);
    // With an empty base the path comes back whole.
    EXPECT_EQ(rules_of({"x"}).relative_to_base("x/y"), "x/y");
}

TEST(IgnoreRules, LaterRulesBeatIndexedHitsInEveryCombination) {
    // Literal, suffix and anchored-path rules are looked up in maps; the
    // general rules are scanned. The latest matching rule must win whichever
    // kind it is.
    struct Mixed {
        std::vector<const char*> lines;
        IgnoreVerdict expected;
    };
    for (const Mixed& m : std::vector<Mixed>{
             Mixed{{"a?c.txt", "!abc.txt"}, R},
             Mixed{{"!abc.txt", "a?c.txt"}, I},
             Mixed{{"!a*.txt", "*.txt"}, I},
             Mixed{{"*.txt", "!a*.txt"}, R},
             Mixed{{"!dir/abc.txt", "dir/a*"}, I},
             Mixed{{"dir/a*", "!dir/abc.txt"}, R},
             Mixed{{"abc.txt", "!*.txt", "x*"}, R},
             // General rules sit in buckets by their first byte, or in the
             // bucket of any byte; the newest across buckets must win.
             Mixed{{"!abc.txt", "?bc.txt"}, I},
             Mixed{{"?bc.txt", "!a?c.txt"}, R},
             Mixed{{"!?bc.txt", "zz?", "a*c.txt", "b*"}, I},
             Mixed{{"a*c.txt", "!?bc.txt", "dir/x*"}, R},
         }) {
        // Each set is queried with "dir/abc.txt". With "abc.txt", "!*.txt", "x*", the literal and
        // the suffix rule both match; the suffix rule is newer, so the answer is Reincluded, and
        // "x*" matches nothing so it leaves that answer in place.
        const IgnoreRules rules = rules_of(m.lines);
        EXPECT_EQ(rules.query("dir/abc.txt", false), m.expected) << m.lines.front();
    }
    // A directory-only rule does not hide an earlier rule from a file.
    const IgnoreRules dir_only = rules_of({"!x", "x/"});
    // For a file, the directory-only "x/" is passed over and the earlier "!x" decides; for a
    // directory, "x/" is the latest match.
    EXPECT_EQ(dir_only.query("x", false), R);
    EXPECT_EQ(dir_only.query("x", true), I);
}

TEST(IgnoreRules, OnlyAnUnclosedClassIsRefused) {
    IgnoreRules rules("");
    // A reversed range such as z-a is still accepted.
    EXPECT_TRUE(rules.add_line("[z-a]", 1).has_value());
    auto refused = rules.add_line("ok[", 2);
    ASSERT_FALSE(refused.has_value());
    // Characters count from 1: the bracket in "ok[" is the third.
    EXPECT_EQ(refused.error(), "line 2: unclosed character class at character 3");
}

TEST(IgnoreRules, ManyLiteralRulesStayCheap) {
    IgnoreRules rules("");
    // Each name is distinct and literal; the test has no timer, so cheapness shows only in the
    // suite's run time.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(rules.add_line("generated_" + std::to_string(i) + ".tmp", static_cast<std::size_t>(i + 1)));
    }
    // A literal rule matches the file name at any depth but only the whole name, so the extra x
    // after .tmp gives None.
    EXPECT_EQ(rules.query("x/generated_4242.tmp", false), I);
    EXPECT_EQ(rules.query("x/generated_4242.tmpx", false), N);
}

}  // namespace
}  // namespace zenlow
