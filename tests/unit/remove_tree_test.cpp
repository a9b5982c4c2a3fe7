/*
 * Tests the removal of everything inside a directory held by a descriptor: links are removed,
 * never followed, the tree can be deeper than PATH_MAX with only a small budget of open
 * directories, and a refusal part way stops with the system error. The permission case runs as uid
 * and gid 65534 by switching the whole test process's ids and restoring them afterwards, aborting
 * if that fails. Further tests cover the rename refusals for the same path or a path beneath the
 * source, and the temporary-name counter.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sys/remove_tree.h"
#include "temp_tree.h"
#include "workspace/remove_rename.h"
#include "workspace/temporary_name.h"

namespace zenlow {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Gives an empty UniqueFd when the open fails, so callers test it with ASSERT_TRUE.
UniqueFd open_directory(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// O_TRUNC replaces any earlier content. A short or failed write fails the assertion.
void write_text(const fs::path& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Runs `body` with the whole process, the worker pool's threads included, as
// uid and gid 65534 (a forked child would have no pool). The saved ids stay
// the invoker's for the way back; failing that, the run stops rather than go
// on as another user.
std::string run_in_process_unprivileged(const std::function<std::string()>& body) {
    // The real, effective and saved ids and the supplementary groups are kept so that everything
    // can be put back after body runs.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return "getresuid failed";
    // getgroups(0, nullptr) returns the group count. The max with 0 stops a failure (-1) from
    // sizing the vector.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int group_count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    if (group_count < 0) return "getgroups failed";
    groups.resize(static_cast<std::size_t>(group_count));
    const bool dumpable = ::prctl(PR_GET_DUMPABLE) == 1;
    // If any step of the drop fails, body is never run and this message is the result.
    std::string result = "could not drop privileges";
    // Groups and gid are changed first, while the process still has the privilege to change them.
    // Saving the old effective ids as the saved ids is what allows the switch back later.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, egid) == 0 &&
        ::setresuid(65534, 65534, euid) == 0) {
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
    }
    // uid is restored first, because setting the gid and the groups needs that privilege again.
    if (::setresuid(ruid, euid, suid) != 0 || ::setresgid(rgid, egid, sgid) != 0 ||
        ::setgroups(groups.size(), groups.data()) != 0) {
        std::abort();
    }
    if (dumpable) ::prctl(PR_SET_DUMPABLE, 1);  // reset by the uid change
    return result;
}

// Builds a chain of `depth` nested directories below `top` through descriptors
// (the full path would exceed PATH_MAX) with a file at the bottom.
void make_deep_chain(const fs::path& top, int depth) {
    // Each level is opened relative to the one above, and the move closes the parent, so no more
    // than two descriptors are open at any time and no long path is ever built.
    UniqueFd current = open_directory(top);
    ASSERT_TRUE(current);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(current.get(), "level", 0755), 0);
        UniqueFd next(::openat(current.get(), "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next);
        current = std::move(next);
    }
    UniqueFd file(::openat(current.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
}

// False for a missing path as well as for a non-directory.
bool is_empty_directory(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

// The tree holds a regular file, links to a file, to a directory outside and to /etc, a FIFO,
// nested subdirectories and 3000 files in one directory. The link targets and /etc/passwd must
// survive, showing every link was unlinked and never followed.
TEST(RemoveDirectoryContents, RemovesEveryKindOfEntryAndFollowsNoLink) {
    TempTree scratch;
    const fs::path outside = fs::path(scratch.path()) / "outside";
    const fs::path tree = fs::path(scratch.path()) / "tree";
    fs::create_directories(outside / "kept");
    write_text(outside / "kept.txt", "keep");
    fs::create_directories(tree / "sub" / "deeper");
    write_text(tree / "f", "a");
    write_text(tree / "sub" / "g", "b");
    write_text(tree / "sub" / "deeper" / "h", "c");
    fs::create_symlink(outside / "kept.txt", tree / "link_to_file");
    fs::create_directory_symlink(outside, tree / "sub" / "link_to_dir");
    fs::create_directory_symlink("/etc", tree / "etc_link");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
    for (int i = 0; i < 3000; ++i) write_text(tree / "sub" / ("many-" + std::to_string(i)), "");

    UniqueFd fd = open_directory(tree);
    const auto removed = remove_directory_contents(fd.get());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(is_empty_directory(tree));
    EXPECT_TRUE(fs::exists(outside / "kept.txt"));
    EXPECT_TRUE(fs::is_directory(outside / "kept"));
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

// Depth 2000 uses the default budget. Depth 300 with budgets of 2 and 5 needs far fewer open
// directories than there are levels.
TEST(RemoveDirectoryContents, DeepTreesNeedNeitherRecursionNorOneDescriptorPerLevel) {
    const struct {
        int depth;
        std::size_t budget;
    } cases[] = {{2000, kRemovalOpenDirectoryBudget}, {300, 2}, {300, 5}};
    for (const auto& c : cases) {
        TempTree scratch;
        make_deep_chain(scratch.path(), c.depth);
        UniqueFd fd = open_directory(scratch.path());
        const auto removed = remove_directory_contents(fd.get(), c.budget);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_TRUE(is_empty_directory(scratch.path())) << c.budget;
    }
}

TEST(RemoveDirectoryContents, FailurePartWayNamesTheSystemErrorAndKeepsTheRest) {
    // Root may remove anything, so the refusal is shown as an ordinary user.
    // With siblings, whole subtrees are removed side by side: the failing one
    // must still be met and named, and only what it protects must stay.
    for (const int siblings : {0, 12}) {
        TempTree scratch;
        const fs::path tree = fs::path(scratch.path()) / "tree";
        fs::create_directories(tree / "locked");
        write_text(tree / "locked" / "stays", "x");
        for (int i = 0; i < siblings; ++i) {
            fs::create_directories(tree / ("dir-" + std::to_string(i)) / "inner");
            write_text(tree / ("dir-" + std::to_string(i)) / "inner" / "f", "y");
            write_text(tree / ("file-" + std::to_string(i)), "z");
        }
        // Everything is given to 65534 so the unprivileged run owns it. lchown changes a link
        // itself rather than its target.
        for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
        // The iterator does not yield tree itself, so tree's owner is set separately.
        ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
        // With mode 0555 nothing inside "locked" can be unlinked, so "stays" blocks the removal of
        // locked with EACCES.
        ASSERT_EQ(::chmod((tree / "locked").c_str(), 0555), 0);
        const std::string failure = run_in_process_unprivileged([&]() -> std::string {
            UniqueFd fd = open_directory(tree);
            const auto removed = remove_directory_contents(fd.get());
            if (removed) return "removal succeeded";
            // Only this exact message counts as a pass: the empty string is success, and anything
            // else is reported as the failure.
            return removed.error() == "could not remove directory: Permission denied (os error 13)" ? ""
                                                                                                  : removed.error();
        });
        EXPECT_EQ(failure, "") << siblings;
        EXPECT_TRUE(fs::exists(tree / "locked" / "stays")) << siblings;
        // Every sibling subtree is gone, so only the locked branch was kept.
        for (int i = 0; i < siblings; ++i) EXPECT_FALSE(fs::exists(tree / ("dir-" + std::to_string(i))));
    }
}

// "a" to "ab" shares a string prefix but is not beneath "a", so paths are compared by components.
// Moving "a/b" up to "a" is not refused here, and "readme" to "README" are compared as different
// strings.
TEST(RenamePathRefusal, SamePathAndDestinationsBeneathTheSource) {
    struct Case {
        const char* from;
        const char* to;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"a", "a", kSameDestination},
        {"a/b", "a/b", kSameDestination},
        {"a", "a/b", kMoveInsideItself},
        {"a/b", "a/b/c/d", kMoveInsideItself},
        {"a", "ab", std::nullopt},
        {"a/b", "a/bc", std::nullopt},
        {"a/b", "a", std::nullopt},
        {"readme", "README", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rename_path_refusal(c.from, c.to), c.refusal) << c.from << " -> " << c.to;
}

// Both prefixes draw from one counter, so the second name, taken right after the first, carries
// the first's number plus one.
TEST(TemporaryName, CarriesPidAndTheSharedCounter) {
    const std::string prefix = std::string(kWriteTemporaryPrefix) + std::to_string(::getpid()) + "-";
    const std::string first = next_temporary_name(kWriteTemporaryPrefix);
    const std::string second = next_temporary_name(kArtifactTemporaryPrefix);
    // rfind at position 0 is a prefix test: the name must start with the prefix, the pid and "-".
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const std::uint64_t n = std::stoull(first.substr(prefix.size()));
    EXPECT_EQ(second, std::string(kArtifactTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n + 1));
}

}  // namespace
}  // namespace zenlow
