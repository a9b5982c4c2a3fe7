// glob on the worker pool against the same glob on one thread: the same
// paths, truncation and failure, whether the pool joins at once or after the
// calling thread has walked alone for a while, at every limit and wherever in
// the tree the first failure lies.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "common/worker_pool.h"
#include "failing_subtrees.h"
#include "generated_tree.h"
#include "many_files.h"
#include "temp_tree.h"
#include "workspace/dir_access.h"
#include "workspace/glob_op.h"
#include "workspace/walk.h"

namespace zenlow {
namespace {

using testing::TempTree;
using testing::TreeGenerator;

// Every field of the answer, or the failure.
std::string describe_glob(const MessageResult<GlobResult>& result) {
    if (!result) return "failed: " + result.error();
    std::string text = result->truncated ? "truncated\n" : "complete\n";
    for (const std::string& path : result->paths) text += path + "\n";
    return text;
}

// Where the calling thread hands the walk to the pool: at once, after a few
// entries, in the middle of a directory, and at the request's own bound.
const std::vector<std::size_t> kEveryHandOver = {0, 3, 40, kGlobLoneWalkEntries};

GlobRequest glob_request(const std::string& path, const std::string& pattern, bool include_ignored = false) {
    GlobRequest request;
    request.path = path;
    request.pattern = pattern;
    request.include_ignored = include_ignored;
    request.limit = std::numeric_limits<std::size_t>::max();
    return request;
}

class GlobParallel : public ::testing::Test {
protected:
    MessageResult<GlobResult> glob(const GlobRequest& request, std::size_t helpers, std::size_t lone_entries,
                                   const CancelFlag& cancel = make_cancel_flag()) {
        UniqueFd root(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return glob_workspace_on(root.get(), request, cancel, helpers, lone_entries);
    }
    // The one-thread answer; the pooled one must equal it.
    MessageResult<GlobResult> expect_same(const GlobRequest& request,
                                          const std::vector<std::size_t>& hand_overs = kEveryHandOver) {
        auto alone = glob(request, 0, 0);
        const std::size_t helpers = std::max<std::size_t>(worker_pool_size(), 3);
        for (const std::size_t lone_entries : hand_overs) {
            EXPECT_EQ(describe_glob(glob(request, helpers, lone_entries)), describe_glob(alone))
                << "'" << request.path << "' " << request.pattern << " limit " << request.limit
                << (request.include_ignored ? " with ignored" : "") << ", alone for " << lone_entries;
        }
        return alone;
    }
    // The request with the limit at each boundary of its full answer.
    void expect_same_at_every_limit(GlobRequest request) {
        auto full = expect_same(request);
        if (!full) return;
        const std::size_t n = full->paths.size();
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0, n, n + 1}) {
            request.limit = limit;
            (void)expect_same(request);
        }
    }

    TempTree tree_;
};

TEST_F(GlobParallel, GeneratedTreesAtEveryLimit) {
    // Six subtrees under .gitignore files at every level: a few hundred
    // entries, more than the calling thread walks alone.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::string dir = "s" + std::to_string(seed);
        tree_.mkdir(dir);
        TreeGenerator(seed).fill(tree_, dir, 5);
    }
    struct Case {
        const char* path;
        const char* pattern;
        bool include_ignored;
    };
    for (const Case& c : {
             Case{"", "**", false},
             Case{"", "**", true},
             Case{"", "**/*.txt", false},
             Case{"", "*/*", true},
             Case{"", "**/keep.log", false},
             Case{"", "s*/**/b/**/{x,y}.txt", true},
             Case{"s2", "**", false},
             Case{"s2", "*", false},
             Case{"s5", "a/*", true},
             Case{"./s3", "**/[!x]*", true},
             Case{"s4/a", "**", false},
             Case{"", "nothing", false},
         }) {
        expect_same_at_every_limit(glob_request(c.path, c.pattern, c.include_ignored));
    }
}

TEST_F(GlobParallel, FailuresInDifferentSubtreesAreMetInWalkOrder) {
    // Each subtree fails in its own words, at its top or below it; removing
    // the failure met first lets the next be met, so that each is the first
    // once, whichever thread met it.
    std::map<std::string, std::string> fixes = testing::plant_failing_subtrees(tree_);
    tree_.put("d7/.gitignore", "\xff\n");
    fixes[kGitignoreNotUtf8] = "d7/.gitignore";
    std::string deep = "d8";
    tree_.mkdir(deep);
    for (std::size_t level = 0; level < kWalkDepthLimit; ++level) tree_.mkdir(deep += "/l");
    fixes[kWalkDepthLimitExceeded] = deep;
    // A file with a second link that a rule ignores fails only with the
    // ignored files included.
    tree_.put("d9/.gitignore", "ignored*\n");
    tree_.put("d9/ignored");
    ASSERT_EQ(::link((tree_ / "d9/ignored").c_str(), (tree_ / "d9/ignored2").c_str()), 0);

    const GlobRequest request = glob_request("", "**");
    while (!fixes.empty()) {
        const auto alone = expect_same(request);
        ASSERT_FALSE(alone.has_value());
        ASSERT_EQ(fixes.count(alone.error()), 1u) << alone.error();
        const std::string& fix = fixes[alone.error()];
        ASSERT_EQ(std::remove((tree_ / fix).c_str()), 0) << fix;
        fixes.erase(alone.error());
    }
    EXPECT_EQ(expect_same(request)->paths.size(), 6u * 30u + 41u + 1u);
    EXPECT_EQ(expect_same(glob_request("", "**/f", true)).error(), kMultipleHardLinks);
}

TEST_F(GlobParallel, OutputBudgetTruncatesAtTheSamePath) {
    // Paths of three 255-byte names cost 767 + 4 each: 10880 fit in 8 MiB.
    // They are spread over twenty directories, walked side by side.
    const std::string top(255, 't');
    const std::size_t fit = kGlobOutputLimit / (255 * 3 + 2 + kGlobPathCost);
    tree_.mkdir(top);
    for (int d = 0; d < 20; ++d) {
        std::string dir = std::to_string(d);
        dir.insert(0, 255 - dir.size(), 'd');
        tree_.mkdir(top + "/" + dir);
        testing::create_empty_files(tree_ / (top + "/" + dir), (fit + 20) / 20, [](std::size_t i) {
            std::string name = std::to_string(i);
            return name.insert(0, 255 - name.size(), 'n');
        });
    }
    GlobRequest request = glob_request("", "**");
    const auto full = expect_same(request);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->paths.size(), fit);
    EXPECT_TRUE(full->truncated);
    for (const std::size_t limit : {fit - 1, fit, fit + 1}) {
        request.limit = limit;
        (void)expect_same(request, {kGlobLoneWalkEntries});
    }
}

TEST_F(GlobParallel, EntryLimitFailsWhateverMatches) {
    // Directories of files only, so that the walk reads nothing after the
    // last file of the last one.
    constexpr std::size_t kPerDirectory = 10000;
    for (std::size_t d = 0; d < kWalkEntryLimit / kPerDirectory; ++d) {
        const std::string dir = "d" + std::to_string(d);
        tree_.mkdir(dir);
        testing::create_empty_files(tree_ / dir, kPerDirectory, [](std::size_t i) { return std::to_string(i); });
    }
    const GlobRequest request = glob_request("", "**/9*");
    EXPECT_EQ(expect_same(request, {kGlobLoneWalkEntries})->paths.size(), 10u * 1111u);
    tree_.put("d3/extra");
    EXPECT_EQ(expect_same(request, {kGlobLoneWalkEntries}).error(), kWalkEntryLimitExceeded);
}

TEST_F(GlobParallel, CancelledBeforeOrDuringTheWalk) {
    for (int d = 0; d < 40; ++d) {
        const std::string dir = "d" + std::to_string(d % 8) + "/e" + std::to_string(d);
        if (d < 8) tree_.mkdir("d" + std::to_string(d));
        tree_.mkdir(dir);
        testing::create_empty_files(tree_ / dir, 100, [](std::size_t i) { return "f" + std::to_string(i); });
    }
    const GlobRequest request = glob_request("", "**");
    const std::size_t helpers = std::max<std::size_t>(worker_pool_size(), 3);
    const CancelFlag set = make_cancel_flag();
    set->store(true);
    EXPECT_EQ(describe_glob(glob(request, 0, 0, set)), "failed: operation cancelled");
    for (const std::size_t lone_entries : kEveryHandOver) {
        EXPECT_EQ(describe_glob(glob(request, helpers, lone_entries, set)), "failed: operation cancelled");
    }
    // Cancelled while the pool walks: the whole answer or the failure, never
    // part of the answer.
    const std::string whole = describe_glob(glob(request, 0, 0));
    for (int round = 0; round < 20; ++round) {
        const CancelFlag cancel = make_cancel_flag();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
            cancel->store(true);
        });
        const std::string got = describe_glob(glob(request, helpers, kEveryHandOver[round % kEveryHandOver.size()], cancel));
        canceller.join();
        if (got != "failed: operation cancelled") {
            EXPECT_EQ(got, whole) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace zenlow
