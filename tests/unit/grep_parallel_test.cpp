// grep on the worker pool against the same search on one thread: the same
// answer, byte for byte, also where a limit, the output budget, the frame-size
// estimate, the scanned total or a failing file ends the search; and a
// directory swapped for a link mid-grep never leads outside the workspace.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "common/worker_pool.h"
#include "generated_tree.h"
#include "temp_tree.h"
#include "workspace/grep_op.h"

namespace zenlow {
namespace {

using testing::TempTree;
using testing::TreeGenerator;

// Every field of the answer, or the failure.
std::string describe_grep(const MessageResult<GrepResult>& result) {
    if (!result) return "failed: " + result.error();
    std::string text = result->truncated ? "truncated\n" : "complete\n";
    for (const GrepMatch& m : result->matches) {
        text += m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column) + ":" +
                (m.text_start_column ? std::to_string(*m.text_start_column) : "-") + ":" +
                (m.text_truncated ? "cut" : "whole") + ":" + m.text + "\n";
        for (const auto* lines : {&m.before, &m.after}) {
            for (const GrepContextLine& line : *lines) text += "  " + std::to_string(line.line) + " " + line.text + "\n";
            text += "  --\n";
        }
    }
    return text;
}

// A clock that stands still keeps the time limit out of it on slow builds.
const GrepClock kStill = [] { return std::chrono::steady_clock::time_point(); };

class GrepParallel : public ::testing::Test {
protected:
    MessageResult<GrepResult> grep(const GrepRequest& request, std::size_t helpers) {
        UniqueFd root(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return grep_workspace_on(root.get(), request, make_cancel_flag(), helpers, kStill);
    }
    // The one-thread answer; the parallel one must equal it.
    MessageResult<GrepResult> expect_same(const GrepRequest& request) {
        auto alone = grep(request, 0);
        const std::size_t helpers = std::max<std::size_t>(worker_pool_size(), 3);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(describe_grep(grep(request, helpers)), describe_grep(alone))
                << request.pattern << " limit " << request.limit << " context " << request.context;
        }
        return alone;
    }
    // The request with the limit at each boundary of its full answer.
    void expect_same_at_every_limit(GrepRequest request) {
        request.limit = std::numeric_limits<std::size_t>::max();
        auto full = expect_same(request);
        if (!full) return;
        const std::size_t n = full->matches.size();
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0, n, n + 1}) {
            request.limit = limit;
            (void)expect_same(request);
        }
    }

    TempTree tree_;
};

GrepRequest grep_request(const char* pattern, bool literal = false, bool ignore_case = false) {
    GrepRequest r;
    r.pattern = pattern;
    r.literal = literal;
    r.ignore_case = ignore_case;
    return r;
}

std::string random_text(std::mt19937& random) {
    static const std::vector<std::string> words = {"match", "MATCH", "Match", "mat", "xy1", "word", "",
                                                   "TODO(fix)", "caf\xC3\xA9", "\r", "\xff"};
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < lines; ++i) {
        const int count = std::uniform_int_distribution<int>(0, 6)(random);
        for (int k = 0; k < count; ++k) text += words[random() % words.size()] + " ";
        text += '\n';
    }
    return text;
}

TEST_F(GrepParallel, GeneratedTreesAtEveryLimit) {
    struct Case {
        GrepRequest request;
        const char* include;
        const char* exclude;
        std::size_t context;
    };
    const Case cases[] = {
        {grep_request("match", true), nullptr, nullptr, 0},
        {grep_request("MATCH", true, true), nullptr, nullptr, 0},
        {grep_request("(TODO|FIXME)\\([a-z]+\\)|ma+t"), nullptr, nullptr, 0},
        {grep_request("match|word"), nullptr, nullptr, 0},
        {grep_request("^$|caf."), "**/*.txt", nullptr, 0},
        {grep_request("m", true), nullptr, "*.log", 2},
        {grep_request("\\bword\\b", false, true), "**", "a/**", 1},
    };
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const std::string dir = "s" + std::to_string(seed);
        tree_.mkdir(dir);
        TreeGenerator(seed, random_text).fill(tree_, dir, 3);
        for (Case c : cases) {
            c.request.path = dir;
            if (c.include) c.request.include = c.include;
            if (c.exclude) c.request.exclude = c.exclude;
            c.request.context = c.context;
            expect_same_at_every_limit(c.request);
        }
    }
}

TEST_F(GrepParallel, BudgetEstimateScanLimitAndFailuresEndAtTheSamePlace) {
    // Output budget: 1000-byte lines pass 512 KiB in the middle of the fourth
    // file; with context, sooner.
    std::string lines;
    for (int i = 0; i < 150; ++i) lines.append(1000, 'y').append("\n");
    for (int f = 0; f < 8; ++f) tree_.put("budget/f" + std::to_string(f), lines);
    GrepRequest budget = grep_request("^y");
    budget.path = "budget";
    expect_same_at_every_limit(budget);
    budget.context = 3;
    expect_same_at_every_limit(budget);

    // Frame-size estimate: a huge context over many empty lines.
    tree_.put("estimate/a", "x\n");
    tree_.put("estimate/b", std::string(300000, '\n'));
    tree_.put("estimate/c", "x\n\n");
    GrepRequest estimate = grep_request("^$|x");
    estimate.path = "estimate";
    estimate.context = std::numeric_limits<std::size_t>::max();
    expect_same_at_every_limit(estimate);

    // Scanned total: sparse 5 MiB files, small ones between them.
    tree_.mkdir("scan");
    for (int i = 0; i < 15; ++i) {
        const std::string name = tree_ / ("scan/" + std::to_string(100 + i));
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        const std::string tail = "\nmatch\n";
        ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), kGrepFileLimit - tail.size() - i),
                  static_cast<ssize_t>(tail.size()));
        tree_.put("scan/" + std::to_string(100 + i) + "-small", "match\nmatch\n");
    }
    GrepRequest scan = grep_request("match", true);
    scan.path = "scan";
    expect_same_at_every_limit(scan);

    // A failing file fails the request only when the search reaches it.
    for (int f = 0; f < 50; ++f) tree_.put("fail/a" + std::to_string(100 + f), "match\n");
    tree_.put("fail/b:c", "match\n");
    tree_.put("fail/d", "match\n");
    GrepRequest fail = grep_request("match");
    fail.path = "fail";
    expect_same_at_every_limit(fail);
    fail.limit = 10;
    EXPECT_TRUE(grep(fail, 8).has_value());
    fail.limit = 100;
    EXPECT_EQ(grep(fail, 8).error(), "path contains a forbidden character");
}

TEST_F(GrepParallel, WalkFailuresInDifferentSubtreesFailAtTheSamePlace) {
    // Several subtrees fail the walk, at their top or below it; whichever the
    // pool's threads meet first, the answer is the one-thread walk's. The
    // failures go one by one, so that each set of them is met in turn.
    std::vector<std::string> failing;
    for (int d = 0; d < 6; ++d) {
        const std::string dir = "w/d" + std::to_string(d);
        for (int f = 0; f < 40; ++f) tree_.put(dir + "/s" + std::to_string(f % 4) + "/f" + std::to_string(f), "match\n");
        const std::string at = dir + (d % 2 == 0 ? "/.gitignore" : "/s2/.gitignore");
        tree_.put(at, std::string(static_cast<std::size_t>(d), '\n') + "a[\n");
        failing.push_back(at);
    }
    tree_.put("w/d6/s1/h", "match\n");
    ASSERT_EQ(::link((tree_ / "w/d6/s1/h").c_str(), (tree_ / "w/d6/s1/h2").c_str()), 0);
    failing.push_back("w/d6/s1/h2");
    GrepRequest request = grep_request("match", true);
    request.path = "w";
    request.limit = 100000;
    for (const std::string& at : failing) {
        EXPECT_FALSE(expect_same(request).has_value());
        ASSERT_EQ(::unlink((tree_ / at).c_str()), 0);
    }
    EXPECT_EQ(expect_same(request)->matches.size(), 6u * 40u + 1u);
}

TEST_F(GrepParallel, AFileWithTwoLinksFailsTheWalkWhetherOrNotTheSearchOpensIt) {
    // The pool's walk lists files from their entries' types and leaves its
    // look at them to the search that opens them. A file with a second link
    // fails the walk all the same: opened, left unopened by the filters, or
    // past the scanned total where the search stops reading ahead.
    for (int f = 0; f < 30; ++f)
        tree_.put("t/d" + std::to_string(f % 3) + "/f" + std::to_string(f), "match\n");
    for (int i = 0; i < 14; ++i) {
        const std::string name = tree_ / ("t/d1/big" + std::to_string(i));
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kGrepFileLimit)), 0);
    }
    tree_.put("t/d2/linked", "match\n");
    ASSERT_EQ(::link((tree_ / "t/d2/linked").c_str(), (tree_ / "t/d0/linked2").c_str()), 0);
    struct Case {
        const char* include;
        const char* exclude;
    };
    for (const Case c : {Case{nullptr, nullptr}, Case{"**/f*", nullptr}, Case{nullptr, "**/linked*"},
                         Case{"**/none", nullptr}}) {
        GrepRequest request = grep_request("match", true);
        request.path = "t";
        request.limit = 100000;
        if (c.include) request.include = c.include;
        if (c.exclude) request.exclude = c.exclude;
        const auto alone = expect_same(request);
        ASSERT_FALSE(alone.has_value());
        EXPECT_NE(alone.error().find("link"), std::string::npos) << alone.error();
    }
    ASSERT_EQ(::unlink((tree_ / "t/d0/linked2").c_str()), 0);
    GrepRequest request = grep_request("match", true);
    request.path = "t";
    request.limit = 100000;
    EXPECT_TRUE(expect_same(request).has_value());
}

TEST_F(GrepParallel, DirectorySwappedForALinkNeverLeadsOutside) {
    TempTree outside;
    for (int f = 0; f < 20; ++f) outside.put("f" + std::to_string(f), "secret line\n");
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 20; ++f) tree_.put("w/d" + std::to_string(d) + "/f" + std::to_string(f), "line\n");
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string dir = tree_ / "w/d5";
        const std::string away = tree_ / "w/d5.away";
        while (!stop.load()) {
            if (std::rename(dir.c_str(), away.c_str()) != 0) break;
            if (::symlink(outside.path().c_str(), dir.c_str()) != 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ::unlink(dir.c_str());
            if (std::rename(away.c_str(), dir.c_str()) != 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<std::string> leaked;
    for (int i = 0; i < 300 && leaked.empty(); ++i) {
        GrepRequest request = grep_request("line", true);
        request.limit = 100000;
        auto result = grep(request, 8);
        if (!result) continue;  // a link met on the way fails the request
        for (const GrepMatch& m : result->matches) {
            if (m.text != "line") leaked.push_back(m.path + ": " + m.text);
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(leaked, std::vector<std::string>{});
}

}  // namespace
}  // namespace zenlow
