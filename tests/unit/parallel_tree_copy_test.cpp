// The tree copy on the worker pool against the same copy on one thread: equal
// manifests, equal copies, equal first errors; and confinement while
// directories are swapped for links during the copy.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/worker_pool.h"
#include "snapshot/tree_copy.h"
#include "random_snapshot_tree.h"
#include "snapshot_fixture.h"

namespace zenlow {
namespace {

using testing::ScratchDir;

// Refuses the clone of files of chosen sizes with chosen error numbers, so
// that several files fail in one copy; every other clone falls back to
// streaming as on a file system without clones.
class FailingCopier : public FileCopier {
public:
    // Each pair is a source file size and the error number returned for files of that size.
    explicit FailingCopier(std::vector<std::pair<off_t, int>> failures = {}) : failures_(std::move(failures)) {}

protected:
    // The first pair whose size equals the source's size decides the error, so every file of that
    // size fails the same way. A failing fstat returns its own errno.
    int clone_file(int /*dest*/, int source) const override {
        struct stat status;
        if (::fstat(source, &status) != 0) return errno;
        for (const auto& [size, error] : failures_) {
            if (status.st_size == size) return error;
        }
        return EOPNOTSUPP;
    }

private:
    std::vector<std::pair<off_t, int>> failures_;
};

// The result, manifest and on-disk description of one copy, kept together so that a pooled copy
// and a one-thread copy can be compared field by field.
struct CopyOutcome {
    ErrorResult<void> result;
    Manifest manifest;
    std::string tree;  // the copy as described by describe_tree

    // Empty on success, so the error texts of two copies compare directly.
    std::string error() const { return result ? "" : result.error().message; }
};

// Every entry below `path`: name, type, mode, size, content digest or link
// target, and a regular file's modification time. Without directory modes, a
// directory shows only its type.
void describe_into(const std::string& path, const std::string& relative, bool directory_modes, std::string& out) {
    // A directory that cannot be opened is skipped silently, and its subtree is missing from the
    // description.
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // Sorting makes the description independent of readdir order, so copies made in different
    // orders describe the same way.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) continue;
        // Without directory modes a directory prints only S_IFDIR, which hides permission bits
        // that a failed copy may not have set yet.
        const bool mode_shown = directory_modes || !S_ISDIR(st.st_mode);
        out += relative + name + " " + std::to_string(mode_shown ? st.st_mode : S_IFDIR) + " ";
        if (S_ISREG(st.st_mode)) {
            // The modification time is compared to the nanosecond, so two copies match only if
            // both keep each file's time exactly.
            out += std::to_string(st.st_size) + " " + sha256_hex(testing::read_bytes(full)) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink does not add a terminator, so its count is used as the length; a failure
            // gives an empty target.
            const ssize_t got = ::readlink(full.c_str(), target, sizeof target);
            out += std::string(target, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        out += "\n";
        // The recursion comes after the directory's own line, so each parent precedes its
        // contents.
        if (S_ISDIR(st.st_mode)) describe_into(full, relative + name + "/", directory_modes, out);
    }
}

std::string describe_tree(const std::string& path, bool directory_modes = true) {
    std::string out;
    describe_into(path, "", directory_modes, out);
    return out;
}

// helpers set to 0 gives the one-thread copy, and kAllPoolHelpers the pooled one. The result of
// mkdir is ignored, so an existing destination is reused. The cancel predicate goes both into the
// options and to the call.
CopyOutcome copy_with(const std::string& source, const std::string& dest, std::size_t helpers,
                      const FileCopier& copier, std::uint64_t max_entries = kScanMaxEntries,
                      std::uint64_t max_bytes = kScanMaxBytes, CancelPredicate cancel = never_cancelled()) {
    ::mkdir(dest.c_str(), 0700);
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd to(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    CopyOptions options{&copier, cancel, true};
    options.max_helpers = helpers;
    CopyOutcome outcome{{}, {}, {}};
    outcome.result = copy_workspace_tree(from.get(), to.get(), "", 0, options, max_entries, max_bytes, cancel,
                                         outcome.manifest);
    outcome.tree = describe_tree(dest);
    return outcome;
}

// Every line of `part` (a tree described by describe_tree) that `whole` lacks.
// A failed pooled copy holds all that the one-thread copy made before the same
// failure, and possibly more: names after it that the pool reached first, and
// the final modes of directories it finished sooner.
std::string lines_missing(const std::string& whole, const std::string& part) {
    // The result is the lines of `part` that are absent from `whole`, so an empty string means
    // part is contained in whole. For example, whole "a\nb\n" and part "a\nc\n" give "c\n". Only
    // lines ending in '\n' are considered.
    std::set<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = whole.find('\n', from)) != std::string::npos; from = end + 1)
        lines.insert(whole.substr(from, end - from));
    std::string missing;
    from = 0;
    for (std::size_t end; (end = part.find('\n', from)) != std::string::npos; from = end + 1) {
        if (lines.count(part.substr(from, end - from)) == 0) missing += part.substr(from, end - from + 1);
    }
    return missing;
}

// Parameterized by seed; the fixture supplies `source` and `dir` for each generated tree.
class ParallelTreeCopy : public testing::SeededSnapshotTree {};

// The last two checks make sure the tree has more than 20 regular files and at least one
// unsupported entry, so the comparison exercises those paths.
TEST_P(ParallelTreeCopy, EqualsTheOneThreadCopy) {
    const FileCopier copier;
    const CopyOutcome alone = copy_with(source, dir / "alone", 0, copier);
    const CopyOutcome pooled = copy_with(source, dir / "pooled", kAllPoolHelpers, copier);
    ASSERT_TRUE(alone.result) << alone.error();
    ASSERT_TRUE(pooled.result) << pooled.error();
    EXPECT_EQ(pooled.manifest, alone.manifest);
    EXPECT_EQ(pooled.tree, alone.tree);
    EXPECT_GT(alone.manifest.regular_files, 20u);
    EXPECT_TRUE(std::any_of(alone.manifest.entries.begin(), alone.manifest.entries.end(),
                            [](const auto& item) { return item.second.unsupported.has_value(); }));
}

// The scoped copy first proves that the tree copies whole, so each failure below comes only from
// its case.
TEST_P(ParallelTreeCopy, FailsWithTheOneThreadCopysFirstError) {
    {
        const FileCopier copier;
        const CopyOutcome whole = copy_with(source, dir / "whole", 0, copier);
        ASSERT_TRUE(whole.result) << whole.error();
    }
    // Files that fail, each with its own error, spread over the tree.
    std::vector<off_t> sizes;
    // Failing sizes are picked from the list of regular file sizes in a plain copy; any other file
    // of a picked size fails too.
    for (const auto& [path, entry] : copy_with(source, dir / "sizes", 0, FileCopier()).manifest.entries) {
        if (entry.kind == EntryKind::Regular) sizes.push_back(static_cast<off_t>(entry.size));
    }
    const FailingCopier failing({{sizes[sizes.size() / 2], EIO}, {sizes[sizes.size() / 3], EROFS},
                                 {sizes[sizes.size() - 1], ENOSPC}});
    const FileCopier copier;
    const Manifest whole = copy_with(source, dir / "count", 0, copier).manifest;

    struct Case {
        const char* what;
        const FileCopier* copier;
        std::uint64_t max_entries;
        std::uint64_t max_bytes;
    };
    // An entry limit of 0 fails at the first entry, while size - 1 entries or bytes - 1 bytes fail
    // only at the last.
    const std::vector<Case> cases = {
        {"files fail", &failing, kScanMaxEntries, kScanMaxBytes},
        {"entry limit at the first entry", &copier, 0, kScanMaxBytes},
        {"entry limit halfway", &copier, whole.entries.size() / 2, kScanMaxBytes},
        {"entry limit at the last entry", &copier, whole.entries.size() - 1, kScanMaxBytes},
        {"byte limit halfway", &copier, kScanMaxEntries, whole.bytes / 2},
        {"byte limit at the last byte", &copier, kScanMaxEntries, whole.bytes - 1},
        {"files fail before the entry limit", &failing, whole.entries.size() - 3, kScanMaxBytes},
        {"files fail before the byte limit", &failing, kScanMaxEntries, whole.bytes * 2 / 3},
    };
    // The round number tags each case with its own destination directories.
    int round = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string tag = std::to_string(round++);
        const CopyOutcome alone =
            copy_with(source, dir / ("alone" + tag), 0, *test.copier, test.max_entries, test.max_bytes);
        const CopyOutcome pooled = copy_with(source, dir / ("pooled" + tag), kAllPoolHelpers, *test.copier,
                                             test.max_entries, test.max_bytes);
        ASSERT_FALSE(alone.result);
        ASSERT_FALSE(pooled.result);
        // Both the code and the message must match: the pool has to report the error the
        // one-thread walk meets first, not whichever helper failed first.
        EXPECT_EQ(pooled.result.error().code, alone.result.error().code);
        EXPECT_EQ(pooled.error(), alone.error());
    }
}

// Limits at many points of the walk: the pool stops in one directory (or
// passes the limit only by its own count) while the one-thread copy fails in
// another, or not at all.
TEST_P(ParallelTreeCopy, PassesOrFailsAtEveryLimitAsTheOneThreadCopy) {
    const FileCopier copier;
    const Manifest whole = copy_with(source, dir / "whole", 0, copier).manifest;
    std::vector<off_t> sizes;
    for (const auto& [path, entry] : whole.entries) {
        if (entry.kind == EntryKind::Regular) sizes.push_back(static_cast<off_t>(entry.size));
    }
    const FailingCopier failing({{sizes[sizes.size() / 4], EIO}, {sizes[sizes.size() * 3 / 4], ENOSPC}});
    // For point p the limits are entries * p / 6 and bytes * p / 6; for example, 600 entries give
    // 200 at point 2. At point 6 the first two limits equal the counts of the full copy.
    constexpr std::uint64_t kPoints = 6;
    for (std::uint64_t point = 1; point <= kPoints; ++point) {
        const std::uint64_t entries = whole.entries.size() * point / kPoints;
        const std::uint64_t bytes = whole.bytes * point / kPoints;
        struct Limit {
            const FileCopier* copier;
            std::uint64_t max_entries;
            std::uint64_t max_bytes;
        };
        for (const Limit& limit : {Limit{&copier, entries, kScanMaxBytes}, Limit{&copier, kScanMaxEntries, bytes},
                                   Limit{&failing, entries, bytes}}) {
            SCOPED_TRACE("point " + std::to_string(point) + ": " + std::to_string(limit.max_entries) +
                         " entries, " + std::to_string(limit.max_bytes) + " bytes");
            // The tag holds the point, both limits, and an "f" for the failing copier, to name the
            // destinations of each combination.
            const std::string tag = std::to_string(point) + "-" + std::to_string(limit.max_entries) + "-" +
                                    std::to_string(limit.max_bytes) + (limit.copier == &failing ? "f" : "");
            const CopyOutcome alone =
                copy_with(source, dir / ("alone" + tag), 0, *limit.copier, limit.max_entries, limit.max_bytes);
            const CopyOutcome pooled = copy_with(source, dir / ("pooled" + tag), kAllPoolHelpers, *limit.copier,
                                                 limit.max_entries, limit.max_bytes);
            // ASSERT ends the test as soon as the pass or fail outcomes differ, before the outputs
            // are compared.
            ASSERT_EQ(static_cast<bool>(pooled.result), static_cast<bool>(alone.result)) << pooled.error();
            EXPECT_EQ(pooled.error(), alone.error());
            if (alone.result) {
                EXPECT_EQ(pooled.manifest, alone.manifest);
                EXPECT_EQ(pooled.tree, alone.tree);
            } else {
                // After a failure, directory modes are hidden and the pooled copy only has to
                // contain every line the one-thread copy made.
                EXPECT_EQ(lines_missing(describe_tree(dir / ("pooled" + tag), false),
                                        describe_tree(dir / ("alone" + tag), false)),
                          "");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ParallelTreeCopy, ::testing::Values(1u, 2u, 3u, 4u));

// Two names that show as the same path make one entry: the pool's count of
// names passes the limit, the manifest does not.
TEST(ParallelTreeCopyLimits, ANameShownTwiceCountsOnceAtTheEntryLimit) {
    ScratchDir dir;
    const std::string source = dir.make_dir("src");
    testing::generate_twice_shown_name_tree(source);
    const FileCopier copier;
    // The number of distinct entries comes from a successful one-thread copy: both copies must
    // pass at exactly that limit and both must fail one below it.
    const std::uint64_t distinct = copy_with(source, dir / "whole", 0, copier).manifest.entries.size();
    for (const std::uint64_t max_entries : {distinct, distinct - 1}) {
        SCOPED_TRACE(std::to_string(max_entries) + " entries");
        const std::string tag = std::to_string(max_entries);
        const CopyOutcome alone = copy_with(source, dir / ("alone" + tag), 0, copier, max_entries);
        const CopyOutcome pooled = copy_with(source, dir / ("pooled" + tag), kAllPoolHelpers, copier, max_entries);
        ASSERT_EQ(static_cast<bool>(alone.result), max_entries == distinct) << alone.error();
        ASSERT_EQ(static_cast<bool>(pooled.result), max_entries == distinct) << pooled.error();
        EXPECT_EQ(pooled.error(), alone.error());
        if (alone.result) {
            EXPECT_EQ(pooled.manifest, alone.manifest);
            EXPECT_EQ(pooled.tree, alone.tree);
        }
    }
}

// The source nests 258 directories, each holding an empty file. Both copies must fail with
// LimitExceeded and the same message. Comparing with full directory modes checks that the pooled
// copy gave no directory its final mode before its contents were done.
TEST(ParallelTreeCopyLimits, TooDeepFailsAlikeAndEveryDirectoryWaitsForItsContents) {
    ScratchDir dir;
    std::string deep = dir.make_dir("src");
    for (int level = 0; level < 258; ++level) {
        deep += "/d";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
        // Opening with O_CREAT and closing at once creates the empty file; the 0 returned by close
        // is asserted.
        ASSERT_EQ(::close(::open((deep + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    }
    const FileCopier copier;
    const CopyOutcome alone = copy_with(dir / "src", dir / "alone", 0, copier);
    const CopyOutcome pooled = copy_with(dir / "src", dir / "pooled", kAllPoolHelpers, copier);
    ASSERT_FALSE(alone.result);
    EXPECT_EQ(alone.result.error().code, ErrorCode::LimitExceeded);
    EXPECT_EQ(pooled.error(), alone.error());
    EXPECT_EQ(lines_missing(pooled.tree, alone.tree), "");
}

// A copier that notes every source it is given that is not the workspace's.
class WatchingCopier : public FileCopier {
public:
    // Files are matched by device and inode. The counter is a mutable atomic because clone_file is
    // const and, in a pooled copy, may be called from helper threads.
    explicit WatchingCopier(dev_t outside_dev, std::set<ino_t> outside) : dev_(outside_dev), outside_(outside) {}
    mutable std::atomic<int> outside_sources{0};

protected:
    int clone_file(int dest, int source) const override {
        struct stat status;
        if (::fstat(source, &status) == 0 && status.st_dev == dev_ && outside_.count(status.st_ino) != 0)
            ++outside_sources;
        // After noting the source, the clone proceeds as usual.
        return FileCopier::clone_file(dest, source);
    }

private:
    dev_t dev_;
    std::set<ino_t> outside_;
};

// A swapper thread repeatedly parks one source directory, puts a symbolic link to `outside` in its
// place, and then restores it. Every pooled copy made meanwhile must neither clone an outside
// inode nor record or copy the outside content.
TEST(ParallelTreeCopyRace, DirectoriesSwappedForLinksNeverLetOutsideBytesIn) {
    ScratchDir dir;
    const std::string secret = "outside secret bytes\n";
    const std::string outside = dir.make_dir("outside");
    std::set<ino_t> outside_files;
    dev_t outside_dev = 0;
    for (int f = 0; f < 20; ++f) {
        const std::string file = dir.write("outside/f" + std::to_string(f), secret);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        outside_files.insert(st.st_ino);
        outside_dev = st.st_dev;
    }
    const std::string source = dir.make_dir("src");
    for (int d = 0; d < 8; ++d) {
        dir.make_dir("src/d" + std::to_string(d));
        for (int f = 0; f < 20; ++f) dir.write("src/d" + std::to_string(d) + "/f" + std::to_string(f), "inside");
    }
    ::mkdir((dir / "src/parked").c_str(), 0755);  // where a swapped directory waits

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // round % 8 cycles through d0 to d7; a failed rename skips that round.
        for (unsigned round = 0; !stop.load(); ++round) {
            const std::string name = source + "/d" + std::to_string(round % 8);
            const std::string parked = source + "/parked/d";
            if (::rename(name.c_str(), parked.c_str()) != 0) continue;
            (void)::symlink(outside.c_str(), name.c_str());
            std::this_thread::yield();
            ::unlink(name.c_str());
            ::rename(parked.c_str(), name.c_str());
        }
    });
    const WatchingCopier copier(outside_dev, outside_files);
    const std::string secret_digest = sha256_hex(secret);
    std::uint64_t copied_files = 0;
    // Copies may fail because of the race, and only those that succeed add to copied_files; the
    // final check that it is positive proves real copying happened.
    for (int round = 0; round < 20; ++round) {
        const std::string dest = dir / ("copy" + std::to_string(round));
        const CopyOutcome copied = copy_with(source, dest, kAllPoolHelpers, copier);
        for (const auto& [path, entry] : copied.manifest.entries) EXPECT_NE(entry.revision.content, secret_digest);
        // The outside content's digest must not appear in the on-disk description of any copy.
        EXPECT_EQ(copied.tree.find(secret_digest), std::string::npos);
        if (copied.result) copied_files += copied.manifest.regular_files;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(copier.outside_sources.load(), 0);
    EXPECT_GT(copied_files, 0u);
}

// The predicate counts calls across all threads, and call number 50 + 60 * round sets the flag:
// the 50th in round 0, the 470th in round 7. Every later call then returns true, and the copy must
// fail as Cancelled with the standard message.
TEST(ParallelTreeCopyCancel, CancellationDuringAPooledCopyEndsItCancelled) {
    ScratchDir dir;
    const std::string source = dir.make_dir("src");
    testing::generate_wide_snapshot_tree(source);
    const FileCopier copier;
    for (int round = 0; round < 8; ++round) {
        const CancelFlag flag = make_cancel_flag();
        std::atomic<int> asked{0};
        // Whichever thread asks the chosen question cancels; the others see it.
        const CancelPredicate cancel = [&, round] {
            if (++asked == 50 + round * 60) flag->store(true);
            return flag->load();
        };
        const CopyOutcome copied =
            copy_with(source, dir / ("copy" + std::to_string(round)), kAllPoolHelpers, copier, kScanMaxEntries,
                      kScanMaxBytes, cancel);
        ASSERT_FALSE(copied.result);
        EXPECT_EQ(copied.result.error().code, ErrorCode::Cancelled);
        EXPECT_EQ(copied.error(), kOperationCancelled);
    }
}

}  // namespace
}  // namespace zenlow
