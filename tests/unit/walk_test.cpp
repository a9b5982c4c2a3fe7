/*
 * Tests walk_workspace_files, which lists the files below a start path inside a directory
 * descriptor, applying .gitignore rules unless include_ignored is set. It skips some entries, such
 * as .git in any case, links, special files and names that are not UTF-8. Hard links, bad or
 * oversized .gitignore files, depth and entry limits, missing starts, cancellation and unreadable
 * entries fail the walk with fixed messages. The Walk fixture repeats each walk on pool threads
 * through walk_workspace_files_on and requires the same list in the same order, or the same
 * failure, before sorting the result. Race hooks change the tree at fixed points inside a walk.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "many_files.h"
#include "failing_subtrees.h"
#include "temp_tree.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"
#include "workspace/parallel_walk.h"
#include "workspace/walk.h"

namespace zenlow {
namespace {

using testing::TempTree;

// Walks the fixture's tree, by default on the calling thread and on the pool.
class Walk : public ::testing::Test {
protected:
    MessageResult<std::vector<std::string>> walk(const std::string& start = "", bool include_ignored = false,
                                                 const CancelFlag& cancel = make_cancel_flag()) {
        // Opened on first use and kept, so files put later are seen through the same descriptor; a
        // test may set root_ itself beforehand.
        if (!root_) root_ = UniqueFd(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto path = validate_workspace_path(start, true);
        EXPECT_TRUE(path.has_value()) << start;
        auto paths = walk_workspace_files(root_.get(), *path, include_ignored, cancel);
        // Compared before sorting, so the pool must reproduce the calling thread's order, not just
        // its set of paths.
        if (also_on_pool_) {
            // Directories listed on pool threads at once, from the start or
            // once the calling thread has walked a few entries alone: the
            // same list in the same order, or the same failure.
            for (const std::size_t lone_entries : {std::size_t{0}, std::size_t{5}}) {
                // Three helpers; lone_entries of 0 or 5 sets how long the calling thread walks
                // alone before handing directories out.
                EXPECT_EQ(describe(walk_workspace_files_on(root_.get(), *path, include_ignored, cancel, 3, lone_entries)),
                          describe(paths))
                    << start << ", alone for " << lone_entries;
            }
        }
        // Sorted after the comparison, so expected lists are written in byte order.
        if (paths) std::sort(paths->begin(), paths->end());
        return paths;
    }
    // Turns either outcome into one string, so a success and a failure can be compared with one
    // EXPECT_EQ.
    static std::string describe(const MessageResult<std::vector<std::string>>& paths) {
        if (!paths) return "failed: " + paths.error();
        std::string text;
        for (const std::string& path : *paths) text += path + "\n";
        return text;
    }
    std::vector<std::string> walk_ok(const std::string& start = "", bool include_ignored = false) {
        auto paths = walk(start, include_ignored);
        EXPECT_TRUE(paths.has_value()) << paths.error();
        // Falls back to an empty list after recording the failure, so callers can compare without
        // checking.
        return paths ? *paths : std::vector<std::string>{};
    }
    std::string walk_error(const std::string& start = "", bool include_ignored = false) {
        auto paths = walk(start, include_ignored);
        EXPECT_FALSE(paths.has_value());
        // An empty string on success, after the expectation has already failed.
        return paths ? "" : paths.error();
    }

    TempTree tree_;
    UniqueFd root_;
    // Cleared by tests whose race hook must fire only once.
    bool also_on_pool_ = true;
};

using Paths = std::vector<std::string>;

// .git is skipped in any letter case and at any depth, but .gitignore, .github and x.git are kept;
// links, the fifo and the socket are left out, and a name that is not UTF-8 is skipped with
// everything below it.
TEST_F(Walk, SkipsGitLinksSpecialsAndNamesThatAreNotUtf8) {
    tree_.put(".git/x");
    tree_.put(".GIT");
    tree_.put("sub/.Git/y");
    tree_.put("sub/b.txt");
    tree_.put(".gitignore", "");
    tree_.put(".github/w");
    tree_.put("x.git");
    tree_.put(".hidden");
    tree_.symlink(".hidden", "file.lnk");
    tree_.symlink("sub", "dir.lnk");
    ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0644), 0);
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = tree_ / "sock";
    // The path must fit with its terminating NUL, which the zeroed address supplies.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    tree_.put("\xff");
    tree_.put("bad\xfe/inner");
    EXPECT_EQ(walk_ok(), (Paths{".github/w", ".gitignore", ".hidden", "sub/b.txt", "x.git"}));
}

// One tree built from path-to-content pairs, a start path and the sorted files expected.
struct TreeCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::string start;
    Paths expected;
};

TEST_F(Walk, IgnoreRulePrecedence) {
    const std::vector<TreeCase> cases = {
        {"inner file re-includes",
         {{".gitignore", "*.log\n"}, {"sub/.gitignore", "!keep.log\n"}, {"a.log", ""}, {"sub/keep.log", ""},
          {"sub/other.log", ""}},
         "",
         {".gitignore", "sub/.gitignore", "sub/keep.log"}},
        {"ignored directory is never entered",
         {{".gitignore", "build/\n!build/keep.txt\n"}, {"build/keep.txt", ""}, {"build/.gitignore", "[\n"}},
         "",
         {".gitignore"}},
        {"start inside an ignored directory",
         {{".gitignore", "build/\n"}, {"build/sub/x.txt", ""}, {"build/sub/y.txt", ""}},
         "build/sub",
         {}},
        {"start inside an ignored directory, re-included below",
         {{".gitignore", "build/\n"}, {"build/sub/x.txt", ""}, {"build/sub/y.txt", ""}, {"build/sub/.gitignore", "!x.txt\n"}},
         "build/sub",
         {"build/sub/x.txt"}},
        {"same-set rule on the file beats the parent's rule",
         {{".gitignore", "build/\n!build/keep.txt\n"}, {"build/keep.txt", ""}, {"build/other.txt", ""}},
         "build",
         {"build/keep.txt"}},
        {"middle slash anchors to the file's directory",
         {{"a/.gitignore", "docs/tmp\n"}, {"a/docs/tmp", ""}, {"a/b/docs/tmp", ""}, {"docs/tmp", ""}},
         "",
         {"a/.gitignore", "a/b/docs/tmp", "docs/tmp"}},
        {"directory-only rule spares a file",
         {{".gitignore", "d/\n"}, {"d", ""}, {"x/d/f", ""}},
         "",
         {".gitignore", "d"}},
        {"ancestor rules apply below the start",
         {{".gitignore", "*.o\n"}, {"a/.gitignore", "!keep.o\n"}, {"a/b/x.o", ""}, {"a/b/keep.o", ""}, {"a/b/c.c", ""}},
         "a/b",
         {"a/b/c.c", "a/b/keep.o"}},
        {"CR LF line ends",
         {{".gitignore", "*.log\r\n!keep.log\r\n"}, {"a.log", ""}, {"keep.log", ""}},
         "",
         {".gitignore", "keep.log"}},
        {"byte-order mark before the first rule",
         {{".gitignore", "\xEF\xBB\xBF*.log\n"}, {"a.log", ""}, {"b", ""}},
         "",
         {".gitignore", "b"}},
        {"a .gitignore can ignore itself",
         {{".gitignore", ".gitignore\n"}, {"a", ""}},
         "",
         {"a"}},
    };
    // A fresh tree per case, so one case's .gitignore files cannot reach another's.
    for (const TreeCase& c : cases) {
        TempTree tree;
        for (const auto& [path, bytes] : c.files) tree.put(path, bytes);
        UniqueFd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto start = validate_workspace_path(c.start, true);
        ASSERT_TRUE(start.has_value());
        auto paths = walk_workspace_files(root.get(), *start, false, make_cancel_flag());
        ASSERT_TRUE(paths.has_value()) << c.name << ": " << paths.error();
        std::sort(paths->begin(), paths->end());
        EXPECT_EQ(*paths, c.expected) << c.name;
    }
}

// After link, a and b share one inode; the walk fails unless both names are ignored, and
// include_ignored brings the failure back.
TEST_F(Walk, HardLinkedFilesFailUnlessIgnored) {
    tree_.put("a");
    ASSERT_EQ(::link((tree_ / "a").c_str(), (tree_ / "b").c_str()), 0);
    EXPECT_EQ(walk_error(), kMultipleHardLinks);
    tree_.put(".gitignore", "a\nb\n");
    EXPECT_EQ(walk_ok(), (Paths{".gitignore"}));
    EXPECT_EQ(walk_error("", true), kMultipleHardLinks);
}

TEST_F(Walk, GitignoreFileChecks) {
    tree_.put("f");
    // A .gitignore that is a link or a directory counts as absent.
    tree_.put("l/f");
    tree_.symlink("/nonexistent", "l/.gitignore");
    tree_.put("d/.gitignore/inner");
    // The directory named .gitignore is walked like any other directory.
    EXPECT_EQ(walk_ok(), (Paths{"d/.gitignore/inner", "f", "l/f"}));

    tree_.put(".gitignore", "ok\n\xff\n");
    // One line that is not UTF-8 fails the whole walk.
    EXPECT_EQ(walk_error(), kGitignoreNotUtf8);
    EXPECT_EQ(walk_ok("", true).size(), 4u);  // include_ignored opens no .gitignore
    EXPECT_EQ(walk_error("d"), kGitignoreNotUtf8);  // the root's file counts for any start

    tree_.put(".gitignore", "a[\n");
    // The message names the line and the character of the bad pattern.
    EXPECT_EQ(walk_error(), std::string(kInvalidGitignorePattern) + ": line 1: unclosed character class at character 2");

    // "/f" ignores only the top-level f; padding makes the file exactly the limit, which passes,
    // while one byte more fails.
    std::string exact = "/f\n";
    exact.resize(kGitignoreByteLimit, '#');
    tree_.put(".gitignore", exact);
    EXPECT_EQ(walk_ok(), (Paths{".gitignore", "d/.gitignore/inner", "l/f"}));
    tree_.put(".gitignore", exact + "#");
    EXPECT_EQ(walk_error(), kGitignoreTooLarge);

    tree_.put(".gitignore", "f\n");
    // A hard-linked .gitignore fails even though its rule does not ignore it.
    ASSERT_EQ(::link((tree_ / ".gitignore").c_str(), (tree_ / "second").c_str()), 0);
    EXPECT_EQ(walk_error(), kMultipleHardLinks);
}

TEST_F(Walk, FailuresInSeveralSubtreesAreMetInWalkOrder) {
    // Each subtree fails in its own words, at its top or below it; removing
    // the failure met first lets the next be met, so each is first once,
    // whichever thread met it.
    std::map<std::string, std::string> fixes = testing::plant_failing_subtrees(tree_);
    // Each message maps to the path that fixes it: a .gitignore is emptied, anything else is
    // removed.
    while (!fixes.empty()) {
        const std::string failure = walk_error();
        ASSERT_EQ(fixes.count(failure), 1u) << failure;
        const std::string& fix = fixes[failure];
        if (fix.ends_with(".gitignore")) {
            tree_.put(fix, "");
        } else {
            ASSERT_EQ(::unlink((tree_ / fix).c_str()), 0);
        }
        fixes.erase(failure);
    }
    EXPECT_EQ(walk_ok().size(), 6u * 31u + 40u + 1u);
}

TEST_F(Walk, GitignoreSwappedForAFifoAfterTheLookIsRefusedWithoutBlocking) {
    tree_.put(".gitignore", "x\n");
    const std::string gitignore = tree_ / ".gitignore";
    also_on_pool_ = false;  // the swap happens once
    const ScopedRaceHook hook([&](RacePoint point) {
        // After the walk has checked .gitignore as a regular file, it is replaced by a fifo;
        // opening it must be refused rather than wait for a writer.
        if (point != RacePoint::AfterFirstLook) return;
        ASSERT_EQ(::unlink(gitignore.c_str()), 0);
        ASSERT_EQ(::mkfifo(gitignore.c_str(), 0644), 0);
    });
    EXPECT_EQ(walk_error(), kOpenedGitignoreNotRegular);
}

TEST_F(Walk, DepthLimit) {
    std::string path;
    // kWalkDepthLimit nested directories with a file at the bottom are still allowed.
    for (std::size_t level = 0; level < kWalkDepthLimit; ++level) {
        path += path.empty() ? "d" : "/d";
        tree_.mkdir(path);
    }
    tree_.write(path + "/bottom", "x");
    auto paths = walk_ok();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], path + "/bottom");
    tree_.mkdir(path + "/d");  // 257 levels, even empty
    EXPECT_EQ(walk_error(), kWalkDepthLimitExceeded);
    // The levels count from the start.
    EXPECT_EQ(walk_ok("d").size(), 1u);
}

TEST_F(Walk, EntryLimitAppliesToEveryEntryRead) {
    // Entries are spread over directories of files only, so the walk reads
    // nothing after the last file of the last directory.
    constexpr std::size_t kPerDirectory = 10000;
    // kWalkEntryLimit files in directories of 10000 each.
    for (std::size_t d = 0; d < kWalkEntryLimit / kPerDirectory; ++d) {
        const std::string dir = "d" + std::to_string(d);
        tree_.mkdir(dir);
        testing::create_empty_files(tree_ / dir, kPerDirectory, [](std::size_t i) { return std::to_string(i); });
    }
    // Only directories at the top: every one is finished before the next.
    EXPECT_EQ(walk_ok().size(), kWalkEntryLimit);
    // One entry more, in the first directory, exceeds the limit.
    tree_.write("d0/extra", "");
    EXPECT_EQ(walk_error(), kWalkEntryLimitExceeded);
}

TEST_F(Walk, StartPathsAndCancellation) {
    tree_.put("f");
    tree_.put("dir/g");
    // The start must name a directory; a missing component fails the same way at any depth.
    EXPECT_EQ(walk_error("f"), kComponentNotDirectory);
    EXPECT_EQ(walk_error("missing"), "could not inspect directory: not found");
    EXPECT_EQ(walk_error("missing/deeper"), "could not inspect directory: not found");
    EXPECT_EQ(walk_ok("dir"), (Paths{"dir/g"}));
    const CancelFlag cancel = make_cancel_flag();
    // Set before the walk begins, so it fails before returning any path.
    cancel->store(true);
    auto cancelled = walk("", false, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), kOperationCancelled);
}

// Mode 0 makes the directory and the .gitignore unreadable; the check runs as an ordinary user
// because root bypasses file permissions.
TEST_F(Walk, UnreadableEntriesFailTheWalkForAnOrdinaryUser) {
    tree_.put("a/locked/inner");
    tree_.put("open/.gitignore", "x\n");
    ::chmod((tree_ / "a/locked").c_str(), 0);
    ::chmod((tree_ / "open/.gitignore").c_str(), 0);
    const std::string root = tree_.path();
    const std::string failure = testing::run_unprivileged([root] {
        UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string problems;
        auto check = [&](const char* start, const std::string& expected) {
            // Each mismatch is collected as text and returned, so the parent sees an empty string
            // only if both starts failed as expected.
            auto paths = walk_workspace_files(fd.get(), *validate_workspace_path(start, true), false, make_cancel_flag());
            const std::string got = paths ? "success" : paths.error();
            if (got != expected) problems += std::string(start) + ": " + got + "; ";
        };
        check("a", "could not open directory without following links: Permission denied");
        check("open", "could not open .gitignore: Permission denied (os error 13)");
        return problems;
    });
    EXPECT_EQ(failure, "");
}

TEST_F(Walk, WalksOfTheRootShareNoReadPosition) {
    for (int i = 0; i < 50; ++i) tree_.put("f" + std::to_string(i));
    root_ = UniqueFd(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Both walks start from duplicates of one root descriptor, which share one
    // read position: the second must not start where the first ended.
    auto first = walk_workspace_files(root_.get(), WorkspacePath(), false, make_cancel_flag());
    // Would return fewer than 50 paths if it started reading where the first walk stopped.
    auto second = walk_workspace_files(root_.get(), WorkspacePath(), false, make_cancel_flag());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 50u);
    EXPECT_EQ(second->size(), 50u);
}

}  // namespace
}  // namespace zenlow
