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
#include "temp_tree.h"
#include "workspace/walk.h"

namespace zenlow {
namespace {

using testing::TempTree;

const std::vector<std::string> kDirectoryNames = {"a", "b", "build", "docs", "tmp", "keep", "src", "lib"};
const std::vector<std::string> kFileNames = {"x.txt", "y.txt",  "y.log", "keep.log", "z.c", "README", ".hidden",
                                             "sp ace", "#hash", "!bang", "q~",     "a.txt", "tmp"};
const std::vector<std::string> kRules = {
    "*.log",      "!keep.log",  "build/",     "/docs",        "docs/tmp",      "**/tmp",     "a/**/z.c",
    "src/**",     "\\#hash",    "\\!bang",    "sp\\ ace",     "*.txt",         "!x.txt",     "b/",
    "lib/*.c",    "[xy].txt",   "keep/",      "!keep/",       "tmp   ",        "**/b/*.log", "README/",
    "a/",         "!a/",        "/a/b",       "*.c",          "!z.c",          "?.txt",      "[!x]*.log",
    "**/build/**", "docs/**/x.txt", "#comment", "",           "src/",          "!src/keep.log", "*~",
    "y*",         "!y.log",     "lib",        "/lib/",        "b/**",          "**/keep.log", "!**/tmp",
    "/*.txt",     "a/b/",       "!README",    "[[:alpha:]].c", "tm?",          "*",          "!*/",
};

class TreeGenerator {
public:
    explicit TreeGenerator(unsigned seed) : random_(seed) {}

    void fill(const TempTree& tree, const std::string& dir, int depth) {
        const std::string prefix = dir.empty() ? "" : dir + "/";
        for (int i = pick(1, 4); i > 0; --i) tree.write(prefix + choose(kFileNames), "x");
        if (pick(0, 1) == 1) {
            std::string rules;
            for (int i = pick(1, 5); i > 0; --i) rules += choose(kRules) + "\n";
            tree.write(prefix + ".gitignore", rules);
        }
        if (depth == 0) return;
        for (int i = pick(0, 3); i > 0; --i) {
            const std::string sub = prefix + choose(kDirectoryNames);
            struct stat status;
            if (::stat((tree / sub).c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) continue;
            tree.mkdir(sub);
            fill(tree, sub, depth - 1);
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    const std::string& choose(const std::vector<std::string>& from) {
        return from[static_cast<std::size_t>(pick(0, static_cast<int>(from.size()) - 1))];
    }

    std::mt19937 random_;
};

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

std::vector<std::string> git_untracked(const std::string& dir) {
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + dir + "' ";
    run_command(git + "init -q --template= 2>&1");
    const std::string listing = run_command(git + "-c core.excludesFile=/dev/null ls-files -z --others --exclude-standard");
    std::vector<std::string> paths;
    for (std::size_t start = 0; start < listing.size();) {
        const std::size_t end = listing.find('\0', start);
        paths.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(GitignoreAgainstGit, GeneratedTreesListLikeGit) {
    if (run_command("git --version 2>/dev/null").empty()) GTEST_SKIP() << "git is not installed";
    for (unsigned seed = 1; seed <= 40; ++seed) {
        TempTree tree;
        TreeGenerator(seed).fill(tree, "", 3);
        UniqueFd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root.valid());
        const std::vector<std::string> expected = git_untracked(tree.path());

        auto walked = walk_workspace_files(root.get(), WorkspacePath(), false, make_cancel_flag());
        ASSERT_TRUE(walked.has_value()) << "seed " << seed << ": " << walked.error();
        std::sort(walked->begin(), walked->end());
        EXPECT_EQ(*walked, expected) << "seed " << seed;

        // Walks that start in a directory git entered give git's files below it.
        std::set<std::string> entered;
        for (const std::string& path : expected) {
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                entered.insert(path.substr(0, slash));
            }
        }
        for (const std::string& dir : entered) {
            auto start = validate_workspace_path(dir, false);
            ASSERT_TRUE(start.has_value());
            auto below = walk_workspace_files(root.get(), *start, false, make_cancel_flag());
            ASSERT_TRUE(below.has_value()) << below.error();
            std::sort(below->begin(), below->end());
            std::vector<std::string> want;
            for (const std::string& path : expected) {
                if (path.compare(0, dir.size() + 1, dir + "/") == 0) want.push_back(path);
            }
            EXPECT_EQ(*below, want) << "seed " << seed << " start " << dir;
        }
    }
}

}  // namespace
}  // namespace zenlow
