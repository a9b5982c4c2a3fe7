/*
 * Runs list_directory and glob_workspace on real temporary trees reached through a directory
 * descriptor. The list and glob helpers open the tree root, fill a request and call the operation
 * with a fresh cancel flag; the descriptor closes when the helper returns. The listing tests cover
 * which entries are shown, how the count and output-cost limits fail, and how kinds and mtimes are
 * derived. The glob tests cover matching relative to the search directory, byte ordering, limit
 * and budget truncation, and .gitignore handling.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "many_files.h"
#include "temp_tree.h"
#include "workspace/dir_access.h"
#include "workspace/glob_op.h"
#include "workspace/list_op.h"

namespace zenlow {
namespace {

using testing::TempTree;

UniqueFd open_root(const TempTree& tree) {
    // O_DIRECTORY makes the open fail unless the tree path is a directory.
    return UniqueFd(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

MessageResult<std::vector<ListEntry>> list(const TempTree& tree, const std::string& path, std::size_t max_entries) {
    UniqueFd root = open_root(tree);
    ListRequest request;
    request.path = path;
    request.max_entries = max_entries;
    return list_directory(root.get(), request, make_cancel_flag());
}

// Only "f" and "d" may appear. .git, .GIT, the symlink, the fifo and the name holding a 0xff byte
// are all left out.
TEST(List, ListsFilesAndDirectoriesOnly) {
    TempTree tree;
    tree.put("f", "12345");
    tree.put("d/inner");
    tree.put(".git/x");
    tree.put(".GIT");
    tree.symlink("f", "link");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
    tree.put("\xff");
    tree.put("d/h1");
    ASSERT_EQ(::link((tree / "d/h1").c_str(), (tree / "d/h2").c_str()), 0);  // below: does not matter
    const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};  // 1960
    // A negative mtime clamps to 0 milliseconds, which is why "f" is expected with mtime 0.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "f").c_str(), times, 0), 0);

    // The empty path and "./" both name the tree root.
    for (const char* path : {"", "./"}) {
        auto entries = list(tree, path, 100);
        ASSERT_TRUE(entries.has_value()) << entries.error();
        ASSERT_EQ(entries->size(), 2u);
        std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
        EXPECT_EQ((*entries)[0].name, "d");
        EXPECT_TRUE((*entries)[0].is_directory);
        EXPECT_FALSE((*entries)[0].size.has_value());
        EXPECT_GT((*entries)[0].mtime_ms, 1600000000000u);
        EXPECT_EQ((*entries)[1], (ListEntry{"f", false, 5, 0}));
    }
    EXPECT_EQ(list(tree, "f", 10).error(), kComponentNotDirectory);
    tree.put("h");
    ASSERT_EQ(::link((tree / "h").c_str(), (tree / "h.second").c_str()), 0);
    // The hard links inside d did not affect listing the root, but a hard-linked file directly in
    // the listed directory fails the whole listing.
    EXPECT_EQ(list(tree, "", 10).error(), kMultipleHardLinks);
}

// The limit is the largest count allowed. Three entries pass with a limit of 3 and fail with 2,
// and an empty directory passes even with a limit of 0.
TEST(List, LimitsFailAtOneMore) {
    TempTree tree;
    tree.mkdir("empty");
    EXPECT_TRUE(list(tree, "empty", 0).has_value());
    tree.put("three/a");
    tree.put("three/b");
    tree.put("three/c");
    tree.put("three/.git");  // skipped entries count toward nothing
    EXPECT_TRUE(list(tree, "three", 3).has_value());
    EXPECT_EQ(list(tree, "three", 2).error(), "traversal exceeds the 2-entry limit");
    EXPECT_EQ(list(tree, "three", 0).error(), "traversal exceeds the 0-entry limit");
}

TEST(List, OutputCostLimit) {
    // 255-byte names cost 383 each: 21902 fit in 8 MiB, 21903 do not.
    const std::size_t cost = 255 + kListEntryCost;
    const std::size_t fit = kListOutputLimit / cost;
    // Pads the decimal index on the left with 'n' to exactly 255 bytes, so the names are distinct
    // and all cost the same.
    auto long_name = [](std::size_t i) {
        std::string name = std::to_string(i);
        return name.insert(0, 255 - name.size(), 'n');
    };
    TempTree tree;
    tree.mkdir("many");
    testing::create_empty_files(tree / "many", fit, long_name);
    auto fits = list(tree, "many", 1000000);
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(fits->size(), fit);
    // With fit entries, both limits apply. A count limit of fit - 1 fails on the count because the
    // cost still fits.
    EXPECT_EQ(list(tree, "many", fit - 1).error(), list_entry_limit_message(fit - 1));
    // One more fails on the cost, which is checked before the count.
    testing::create_empty_files(tree / "many", 1, [&](std::size_t) { return long_name(fit); });
    EXPECT_EQ(list(tree, "many", 1000000).error(), kListOutputLimitExceeded);
}

TEST(List, KindsFromEntryTypeOrStatus) {
    EXPECT_EQ(list_kind_from_entry_type(DT_LNK), ListKind::Link);
    EXPECT_EQ(list_kind_from_entry_type(DT_DIR), ListKind::Directory);
    EXPECT_EQ(list_kind_from_entry_type(DT_REG), ListKind::File);
    EXPECT_EQ(list_kind_from_entry_type(DT_SOCK), ListKind::Special);
    // Unreported types fall back to the status, so such entries are still listed.
    EXPECT_EQ(list_kind_from_entry_type(DT_UNKNOWN), ListKind::FromStatus);
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    EXPECT_EQ(list_kind_from_status(status), ListKind::File);
    status.st_mode = S_IFDIR | 0755;
    EXPECT_EQ(list_kind_from_status(status), ListKind::Directory);
    status.st_mode = S_IFLNK | 0777;
    EXPECT_EQ(list_kind_from_status(status), ListKind::Link);
    status.st_mode = S_IFIFO | 0644;
    EXPECT_EQ(list_kind_from_status(status), ListKind::Special);

    // Negative seconds clamp to 0. Nanoseconds are truncated, not rounded (1 s plus 999999999 ns
    // gives 1999). The time_t maximum saturates at the uint64 maximum instead of overflowing.
    EXPECT_EQ(mtime_milliseconds({-1, 999999999}), 0u);
    EXPECT_EQ(mtime_milliseconds({1, 999999999}), 1999u);
    EXPECT_EQ(mtime_milliseconds({std::numeric_limits<time_t>::max(), 0}), std::numeric_limits<std::uint64_t>::max());
}

MessageResult<GlobResult> glob(const TempTree& tree, const std::string& path, const std::string& pattern,
                               std::size_t limit = 1000, bool include_ignored = false) {
    UniqueFd root = open_root(tree);
    GlobRequest request;
    request.path = path;
    request.pattern = pattern;
    request.limit = limit;
    request.include_ignored = include_ignored;
    return glob_workspace(root.get(), request, make_cancel_flag());
}

using Paths = std::vector<std::string>;

TEST(Glob, PatternsMatchRelativeToTheSearchDirectory) {
    TempTree tree;
    for (const char* file : {"a.txt", "sub/b.txt", "sub/deep/c.txt", "foo", "foo.txt", "a\\b", "x/y"}) tree.put(file);
    struct Case {
        const char* path;
        const char* pattern;
        Paths expected;
    };
    for (const Case& c : {
             Case{"", "*.txt", {"a.txt", "foo.txt"}},
             Case{"", "**/*.txt", {"a.txt", "foo.txt", "sub/b.txt", "sub/deep/c.txt"}},
             Case{"sub", "*.txt", {"sub/b.txt"}},
             Case{"./sub", "**/*.txt", {"sub/b.txt", "sub/deep/c.txt"}},
             Case{"", "foo{,.txt}", {"foo.txt"}},
             Case{"", "x[/]y", {}},
             Case{"", "x?y", {}},
             Case{"", "a\\b", {"a\\b"}},
             Case{"", "sub/**", {"sub/b.txt", "sub/deep/c.txt"}},
         }) {
        auto result = glob(tree, c.path, c.pattern);
        ASSERT_TRUE(result.has_value()) << c.pattern << ": " << result.error();
        EXPECT_EQ(result->paths, c.expected) << c.path << " " << c.pattern;
        EXPECT_FALSE(result->truncated);
    }
    // The pattern is checked before the path.
    EXPECT_EQ(glob(tree, "../bad", "[").error(), "invalid glob pattern: unclosed character class at character 1");
    EXPECT_EQ(glob(tree, "../bad", "*").error(), "path contains an invalid segment");
}

// Order is by bytes. "B" sorts before "a", and "a.b" and "a.txt" sort before "a/b" because '.' is
// below '/'. truncated is set only when a further match exists: exactly two matches under a limit
// of 2 are not truncated. A limit of 0 with no match is also not truncated.
TEST(Glob, ByteOrderLimitAndTruncation) {
    TempTree tree;
    for (const char* file : {"B.txt", "a.txt", "a.b", "a/b", "sub/b.txt"}) tree.put(file);
    EXPECT_EQ(glob(tree, "", "**")->paths, (Paths{"B.txt", "a.b", "a.txt", "a/b", "sub/b.txt"}));
    auto two = glob(tree, "", "*.txt", 2);
    EXPECT_EQ(two->paths, (Paths{"B.txt", "a.txt"}));
    EXPECT_FALSE(two->truncated);
    auto cut = glob(tree, "", "**/*.txt", 2);
    EXPECT_EQ(cut->paths, (Paths{"B.txt", "a.txt"}));
    EXPECT_TRUE(cut->truncated);
    EXPECT_TRUE(glob(tree, "", "**", 0)->truncated);
    EXPECT_TRUE(glob(tree, "", "**", 0)->paths.empty());
    EXPECT_FALSE(glob(tree, "", "nothing", 0)->truncated);
}

TEST(Glob, OutputBudgetTruncates) {
    // Paths of two 255-byte directory names and a 255-byte file name cost
    // 767 + 4 each: 10880 fit in 8 MiB.
    const std::string a(255, 'a');
    const std::string b(255, 'b');
    // Each path costs three 255-byte names, two slashes and kGlobPathCost. Creating fit + 1 files
    // lets the output budget, not the limit of 100000, cut the result and set truncated.
    const std::size_t fit = kGlobOutputLimit / (255 * 3 + 2 + kGlobPathCost);
    TempTree tree;
    tree.mkdir(a);
    tree.mkdir(a + "/" + b);
    testing::create_empty_files(tree / (a + "/" + b), fit + 1, [](std::size_t i) {
        std::string name = std::to_string(i);
        return name.insert(0, 255 - name.size(), 'n');
    });
    auto result = glob(tree, "", "**", 100000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->paths.size(), fit);
    EXPECT_TRUE(result->truncated);
}

TEST(Glob, IgnoredFilesOnlyOnRequest) {
    TempTree tree;
    tree.put(".gitignore", "*.log\n");
    tree.put("a.log");
    tree.put("b.txt");
    // .gitignore itself is listed. a.log, matched by its rule, appears only when include_ignored
    // is set.
    EXPECT_EQ(glob(tree, "", "**")->paths, (Paths{".gitignore", "b.txt"}));
    EXPECT_EQ(glob(tree, "", "**", 10, true)->paths, (Paths{".gitignore", "a.log", "b.txt"}));
}

}  // namespace
}  // namespace zenlow
