/*
 * Builds reproducible random trees from a seeded mt19937. fill writes one to four files under
 * names drawn from kFileNames. Half the time it adds a .gitignore of one to five rules drawn from
 * rules_, and it then makes up to three subdirectories and recurses into each until depth reaches
 * zero. The same seed gives the same tree only while the draws happen in the same order.
 * run_command captures a shell command's standard output, which the tests compare with the walk.
 */
#pragma once

// Random trees with .gitignore files at several levels, for the tests that
// compare the walk with git and grep with ripgrep. ASCII names, no links.

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "temp_tree.h"

namespace zenlow::testing {

// "tmp" is also a file name, so a directory name can collide with a file already written at that
// level.
inline const std::vector<std::string> kDirectoryNames = {"a", "b", "build", "docs", "tmp", "keep", "src", "lib"};
// Names with a space, a leading # or ! and a trailing ~ test the escapes and wildcards in kRules.
inline const std::vector<std::string> kFileNames = {"x.txt", "y.txt",  "y.log", "keep.log", "z.c", "README", ".hidden",
                                             "sp ace", "#hash", "!bang", "q~",     "a.txt", "tmp"};
// Covers negations, anchored and directory-only rules, ** forms, bracket classes, a comment, an
// empty line and trailing spaces.
inline const std::vector<std::string> kRules = {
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
    // `contents` gives a file's bytes; by default "x".
    explicit TreeGenerator(unsigned seed, std::function<std::string(std::mt19937&)> contents = {},
                           std::vector<std::string> rules = kRules)
        : random_(seed), contents_(std::move(contents)), rules_(std::move(rules)) {}

    // `dir` must already exist in the tree, and an empty string stands for the root. A repeated
    // file name simply rewrites that file.
    void fill(const TempTree& tree, const std::string& dir, int depth) {
        const std::string prefix = dir.empty() ? "" : dir + "/";
        // contents_ draws from the same engine, so a custom contents function shifts every later
        // draw for the same seed.
        for (int i = pick(1, 4); i > 0; --i) tree.write(prefix + choose(kFileNames), contents_ ? contents_(random_) : "x");
        if (pick(0, 1) == 1) {
            std::string rules;
            for (int i = pick(1, 5); i > 0; --i) rules += choose(rules_) + "\n";
            tree.write(prefix + ".gitignore", rules);
        }
        // Trees built with depth 3 have at most four levels of directories.
        if (depth == 0) return;
        for (int i = pick(0, 3); i > 0; --i) {
            const std::string sub = prefix + choose(kDirectoryNames);
            struct stat status;
            // Only a name already taken by a file is skipped. An existing directory is filled
            // again.
            if (::stat((tree / sub).c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) continue;
            tree.mkdir(sub);
            fill(tree, sub, depth - 1);
        }
    }

private:
    // Both bounds are inclusive, so pick(1, 4) yields 1, 2, 3 or 4.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    const std::string& choose(const std::vector<std::string>& from) {
        // `from` must not be empty.
        return from[static_cast<std::size_t>(pick(0, static_cast<int>(from.size()) - 1))];
    }

    std::mt19937 random_;
    std::function<std::string(std::mt19937&)> contents_;
    std::vector<std::string> rules_;
};

// The standard output of a shell command.
inline std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Returns empty output if popen fails, which the callers' git check reads the same as git
    // being absent.
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

}  // namespace zenlow::testing
