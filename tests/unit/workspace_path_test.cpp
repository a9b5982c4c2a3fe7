/*
 * Drives validate_workspace_path through a table of inputs, some checked both with and without
 * allow_root, and compares either the accepted text or the exact refusal message. The cases fix
 * the order of the rules: forbidden characters are caught before a leading slash ("/a:b"),
 * segments are judged left to right so the first bad one decides ("../.git" against
 * "a/.git/../b"), only one leading "./" is dropped, and ".git" is refused in any letter case but
 * only as a whole segment.
 */
#include <gtest/gtest.h>

#include <string>

#include "workspace/workspace_path.h"

namespace zenlow {
namespace {

struct PathCase {
    std::string text;
    bool allow_root;
    std::string expected;  // the validated text, or the refusal message
    bool accepted;
};

TEST(ValidateWorkspacePath, RulesInOrderWithExactMessages) {
    using namespace std::string_literals;
    const PathCase cases[] = {
        {"", true, "", true},
        {"", false, kPathMustNotBeEmpty, false},
        {"./", true, "", true},
        {"./", false, kPathInvalidSegment, false},
        {".", true, kPathInvalidSegment, false},
        {".", false, kPathInvalidSegment, false},
        {"a//b", false, kPathInvalidSegment, false},
        {"a/", false, kPathInvalidSegment, false},
        {"././a", false, kPathInvalidSegment, false},
        {"a/./b", false, kPathInvalidSegment, false},
        {"a/..", false, kPathInvalidSegment, false},
        {"../.git", false, kPathInvalidSegment, false},
        {"/etc/passwd", false, kPathMustBeRelative, false},
        {"/", true, kPathMustBeRelative, false},
        {"/a:b", false, kPathForbiddenCharacter, false},
        {"a\\b", false, kPathForbiddenCharacter, false},
        {"a\0b"s, false, kPathForbiddenCharacter, false},
        {"/a\0"s, false, kPathForbiddenCharacter, false},
        {".GIT/config", false, kGitPathProtected, false},
        {"src/.Git", false, kGitPathProtected, false},
        {"a/.git/../b", false, kGitPathProtected, false},
        {".gitignore", false, ".gitignore", true},
        {".github/x", false, ".github/x", true},
        {"x.git", false, "x.git", true},
        {"./a.txt", false, "a.txt", true},
        {"a/b/c", true, "a/b/c", true},
        {"...", false, "...", true},
    };
    for (const auto& c : cases) {
        const auto result = validate_workspace_path(c.text, c.allow_root);
        ASSERT_EQ(result.has_value(), c.accepted) << "'" << c.text << "' allow_root=" << c.allow_root;
        if (c.accepted) {
            EXPECT_EQ(result->text(), c.expected) << c.text;
            // An accepted result is the root exactly when its text is empty, as for "" or "./"
            // with allow_root set.
            EXPECT_EQ(result->is_root(), c.expected.empty()) << c.text;
        } else {
            EXPECT_EQ(result.error(), c.expected) << "'" << c.text << "' allow_root=" << c.allow_root;
        }
    }
}

TEST(ValidateWorkspacePath, SegmentsOfRootAndNestedPaths) {
    EXPECT_TRUE(validate_workspace_path("", true)->segments().empty());
    const auto nested = validate_workspace_path("./a/bc/d", false);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->segments(), (std::vector<std::string_view>{"a", "bc", "d"}));
}

}  // namespace
}  // namespace zenlow
