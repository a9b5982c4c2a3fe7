// The ignore rules against git itself: over generated trees with .gitignore
// files at several levels, the walk must return exactly the untracked,
// non-ignored files that git lists for a fresh repository of the same tree.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "generated_tree.h"
#include "temp_tree.h"
#include "workspace/walk.h"

namespace zenlow {
namespace {

using testing::run_command;
using testing::TempTree;
using testing::TreeGenerator;

// Git's system and global configuration are turned off, and core.excludesFile points at /dev/null.
// That leaves only the tree's own .gitignore files to decide what is ignored.
std::vector<std::string> git_untracked(const std::string& dir) {
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + dir + "' ";
    run_command(git + "init -q --template= 2>&1");
    // Lists the untracked files that are not ignored. -z ends each name with NUL, so names holding
    // spaces or # come through whole.
    const std::string listing = run_command(git + "-c core.excludesFile=/dev/null ls-files -z --others --exclude-standard");
    std::vector<std::string> paths;
    // Splits at each NUL. For example, "a\0b/c\0" yields "a" and "b/c".
    for (std::size_t start = 0; start < listing.size();) {
        const std::size_t end = listing.find('\0', start);
        paths.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    // The two sides are sorted because the walk's order need not match git's.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(GitignoreAgainstGit, GeneratedTreesListLikeGit) {
    // Empty output means git could not be run.
    if (run_command("git --version 2>/dev/null").empty()) GTEST_SKIP() << "git is not installed";
    for (unsigned seed = 1; seed <= 30; ++seed) {
        TempTree tree;
        // Each of seeds 1 to 30 builds its own tree with at most four directory levels.
        TreeGenerator(seed).fill(tree, "", 3);
        UniqueFd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root.valid());
        const std::vector<std::string> expected = git_untracked(tree.path());

        // Ignored files are left out, matching --exclude-standard.
        auto walked = walk_workspace_files(root.get(), WorkspacePath(), false, make_cancel_flag());
        ASSERT_TRUE(walked.has_value()) << "seed " << seed << ": " << walked.error();
        std::sort(walked->begin(), walked->end());
        EXPECT_EQ(*walked, expected) << "seed " << seed;

        // Walks that start in a directory git entered give git's files below it.
        std::set<std::string> entered;
        for (const std::string& path : expected) {
            // Adds every prefix that ends before a slash. For example, "a/b/x.txt" adds "a" and
            // "a/b". Only directories holding at least one listed file become start points.
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                entered.insert(path.substr(0, slash));
            }
        }
        for (const std::string& dir : entered) {
            // Turns the text into a WorkspacePath, and every directory here is expected to pass.
            auto start = validate_workspace_path(dir, false);
            ASSERT_TRUE(start.has_value());
            auto below = walk_workspace_files(root.get(), *start, false, make_cancel_flag());
            ASSERT_TRUE(below.has_value()) << below.error();
            std::sort(below->begin(), below->end());
            std::vector<std::string> want;
            for (const std::string& path : expected) {
                // Matching on dir + "/" keeps "a" from taking paths under "ab". The expected paths
                // stay relative to the root, not to the start directory.
                if (path.compare(0, dir.size() + 1, dir + "/") == 0) want.push_back(path);
            }
            EXPECT_EQ(*below, want) << "seed " << seed << " start " << dir;
        }
    }
}

// Class names inside bracket expressions, malformed ones and their
// neighbours: each rule in a directory of its own, among names it could be
// misread to match.
TEST(GitignoreAgainstGit, ClassNamesListLikeGit) {
    if (run_command("git --version 2>/dev/null").empty()) GTEST_SKIP() << "git is not installed";
    struct Row {
        const char* rule;
        std::vector<std::string> names;
    };
    // Each rule is paired with names that one reading of the class would match and another would
    // not.
    const Row rows[] = {
        {"[[:nope:]]", {"n", "n]", "[]", ":]", "o"}},
        {"[![:nope:]]", {"n", "x"}},
        {"[[:digit:][:upper:][:spaci:]]", {"1]", "1", "A", "s]"}},
        {"[[::]ab]", {"a", "ab]", ":]ab]", "[]ab]"}},
        {"[[:é:]]", {"é", "]"}},
        {"x*[[:Digit:]]", {"x1", "xD"}},
        {"[[:digit:][:upper:]]", {"1", "A", "a"}},
        {"[[:digit:]-z]", {"-", "5", "z", "y"}},
        {"[[:x]y:]", {"[y:]", "xy:]", ":y:]", "y:]", "x"}},
        {"[[:]", {"[", ":", "x"}},
        {"[[:digit]]", {"d]", "t]", "5]"}},
        {"[[:a\\]b:]]", {"]]", "b]", "a]"}},
        {"[:digit:]", {"d", ":", "1"}},
    };
    TempTree tree;
    // Each rule sits in its own directory, so it acts only on its own row's names.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string dir = "d" + std::to_string(i);
        tree.mkdir(dir);
        tree.write(dir + "/.gitignore", std::string(rows[i].rule) + "\n");
        for (const std::string& name : rows[i].names) tree.write(dir + "/" + name, "x");
    }
    UniqueFd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    // A single git run covers every row.
    const std::vector<std::string> expected = git_untracked(tree.path());
    auto walked = walk_workspace_files(root.get(), WorkspacePath(), false, make_cancel_flag());
    ASSERT_TRUE(walked.has_value()) << walked.error();
    std::sort(walked->begin(), walked->end());
    // The comparison is made row by row, so a mismatch names the rule that caused it.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string prefix = "d" + std::to_string(i) + "/";
        const auto in_row = [&](const std::vector<std::string>& paths) {
            std::vector<std::string> kept;
            for (const std::string& path : paths) {
                // Keeps only this row's paths, with the directory prefix stripped.
                if (path.compare(0, prefix.size(), prefix) == 0) kept.push_back(path.substr(prefix.size()));
            }
            return kept;
        };
        EXPECT_EQ(in_row(*walked), in_row(expected)) << "rule " << rows[i].rule;
    }
}

}  // namespace
}  // namespace zenlow
