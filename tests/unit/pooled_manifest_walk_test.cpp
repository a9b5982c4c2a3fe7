// The hashed manifest walk on the worker pool against the same walk on one
// thread: equal manifests and equal first errors wherever the limits and the
// failures fall, and cancellation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "snapshot/content_hash.h"
#include "snapshot/tree_walk.h"
#include "random_snapshot_tree.h"
#include "snapshot_fixture.h"

namespace zenlow {
namespace {

using testing::ScratchDir;

ErrorResult<Manifest> walk_with(const std::string& source, std::size_t helpers,
                                ContentHasher hasher = hash_file_content,
                                std::uint64_t max_entries = kScanMaxEntries,
                                std::uint64_t max_bytes = kScanMaxBytes, CancelPredicate cancel = never_cancelled()) {
    UniqueFd top(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    WalkOptions options{cancel, true};
    options.max_helpers = helpers;
    options.content_hasher = std::move(hasher);
    return walk_manifest(top.get(), options, max_entries, max_bytes, cancel);
}

std::string error_of(const ErrorResult<Manifest>& walked) {
    return walked ? "" : std::string(error_code_name(walked.error().code)) + " " + walked.error().message;
}

// Fails the read of files of chosen sizes with chosen error numbers, as the
// real read would word it; every other file is hashed. With `walk_order` (the
// sizes in the order a one-thread walk reads them) each failure comes after a
// pause, the longest for the file met first, so that on the pool the failures
// met later are recorded first.
ContentHasher failing_reads(std::vector<std::pair<off_t, int>> failures, std::vector<off_t> walk_order = {}) {
    std::map<off_t, int> pauses;
    for (auto it = walk_order.rbegin(); it != walk_order.rend(); ++it) {
        for (const auto& [size, error] : failures) {
            if (*it == size && pauses.count(size) == 0) pauses[size] = static_cast<int>(pauses.size()) + 1;
        }
    }
    return [failures, pauses](int fd, const CancelPredicate& cancel) -> ErrorResult<std::string> {
        struct stat status;
        if (::fstat(fd, &status) != 0) return unexpected(make_error(ErrorCode::Internal, "fstat failed"));
        for (const auto& [size, error] : failures) {
            if (status.st_size != size) continue;
            if (const auto pause = pauses.find(size); pause != pauses.end())
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * pause->second));
            return unexpected(make_error(ErrorCode::Internal, "could not read file: " + io_error_text(error)));
        }
        return hash_file_content(fd, cancel);
    };
}

// The sizes of the regular files below `source` in the order a one-thread
// walk reads them, up to its end or its failure.
std::vector<off_t> walk_order(const std::string& source) {
    std::vector<off_t> order;
    (void)walk_with(source, 0, [&](int fd, const CancelPredicate& cancel) {
        struct stat status;
        if (::fstat(fd, &status) == 0) order.push_back(status.st_size);
        return hash_file_content(fd, cancel);
    });
    return order;
}

// Hashes as usual, but the calling thread hashes nothing until a pool thread
// has hashed a file, so a pooled walk surely hands files to the pool.
class PoolWitness {
public:
    ContentHasher hasher() {
        return [this](int fd, const CancelPredicate& cancel) {
            std::unique_lock lock(mutex_);
            if (std::this_thread::get_id() == caller_) {
                pool_hashed_.wait(lock, [&] { return !pool_threads_.empty(); });
            } else {
                pool_threads_.insert(std::this_thread::get_id());
                pool_hashed_.notify_all();
            }
            lock.unlock();
            return hash_file_content(fd, cancel);
        };
    }
    std::size_t pool_threads() const { return pool_threads_.size(); }

private:
    const std::thread::id caller_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable pool_hashed_;
    std::set<std::thread::id> pool_threads_;
};

class PooledManifestWalk : public testing::SeededSnapshotTree {};

TEST_P(PooledManifestWalk, EqualsTheOneThreadWalk) {
    const auto alone = walk_with(source, 0);
    PoolWitness witness;
    const auto pooled = walk_with(source, kAllPoolHelpers, witness.hasher());
    ASSERT_TRUE(alone) << error_of(alone);
    ASSERT_TRUE(pooled) << error_of(pooled);
    EXPECT_EQ(*pooled, *alone);
    EXPECT_GE(witness.pool_threads(), 1u);

    // The digests are those of the bytes on disk, past the read block too.
    EXPECT_GT(alone->regular_files, 20u);
    bool large = false;
    for (const auto& [path, entry] : alone->entries) {
        if (entry.kind != EntryKind::Regular) continue;
        EXPECT_EQ(entry.revision.content, sha256_hex(testing::read_bytes(source + "/" + path))) << path;
        large = large || entry.size > kContentBlockSize;
    }
    EXPECT_TRUE(large);
    EXPECT_TRUE(std::any_of(alone->entries.begin(), alone->entries.end(),
                            [](const auto& item) { return item.second.unsupported.has_value(); }));
}

TEST_P(PooledManifestWalk, FailsWithTheOneThreadWalksFirstError) {
    const auto whole = walk_with(source, 0);
    ASSERT_TRUE(whole) << error_of(whole);
    // Files that fail, each with its own error, spread over the tree.
    const ContentHasher failing = failing_reads(testing::spread_file_failures(*whole), walk_order(source));

    for (const testing::FailureCase& test : testing::failure_cases(*whole)) {
        SCOPED_TRACE(test.what);
        const ContentHasher used = test.files_fail ? failing : ContentHasher(hash_file_content);
        const auto alone = walk_with(source, 0, used, test.max_entries, test.max_bytes);
        const auto pooled = walk_with(source, kAllPoolHelpers, used, test.max_entries, test.max_bytes);
        ASSERT_FALSE(alone);
        ASSERT_FALSE(pooled);
        EXPECT_EQ(error_of(pooled), error_of(alone));
    }
}

// Limits at many points of the walk: the pool stops in one directory (or
// passes a limit only by its own count of names) while the one-thread walk
// fails in another, or not at all.
TEST_P(PooledManifestWalk, PassesOrFailsAtEveryLimitAsTheOneThreadWalk) {
    const auto whole = walk_with(source, 0);
    ASSERT_TRUE(whole) << error_of(whole);
    std::vector<off_t> sizes;
    for (const auto& [path, entry] : whole->entries) {
        if (entry.kind == EntryKind::Regular) sizes.push_back(static_cast<off_t>(entry.size));
    }
    const ContentHasher failing =
        failing_reads({{sizes[sizes.size() / 4], EIO}, {sizes[sizes.size() * 3 / 4], ENOSPC}}, walk_order(source));
    constexpr std::uint64_t kPoints = 6;
    for (std::uint64_t point = 1; point <= kPoints; ++point) {
        const std::uint64_t entries = whole->entries.size() * point / kPoints;
        const std::uint64_t bytes = whole->bytes * point / kPoints;
        struct Limit {
            bool files_fail;
            std::uint64_t max_entries;
            std::uint64_t max_bytes;
        };
        for (const Limit& limit : {Limit{false, entries, kScanMaxBytes}, Limit{false, kScanMaxEntries, bytes},
                                   Limit{true, entries, bytes}}) {
            SCOPED_TRACE("point " + std::to_string(point) + ": " + std::to_string(limit.max_entries) +
                         " entries, " + std::to_string(limit.max_bytes) + " bytes" +
                         (limit.files_fail ? ", files fail" : ""));
            const ContentHasher used = limit.files_fail ? failing : ContentHasher(hash_file_content);
            const auto alone = walk_with(source, 0, used, limit.max_entries, limit.max_bytes);
            const auto pooled = walk_with(source, kAllPoolHelpers, used, limit.max_entries, limit.max_bytes);
            ASSERT_EQ(static_cast<bool>(pooled), static_cast<bool>(alone)) << error_of(pooled);
            EXPECT_EQ(error_of(pooled), error_of(alone));
            if (alone) {
                EXPECT_EQ(*pooled, *alone);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PooledManifestWalk, ::testing::Values(1u, 2u, 3u, 4u));

// Sibling directories "a" and "z" of twelve files each; one file of each may
// fail, and a limit may be passed in either. Pool threads walk both at once
// and may meet the failure or the limit in "z" first; the walk still fails
// with what the one-thread walk meets first.
TEST(PooledManifestWalkLimits, FailuresAndLimitsInSiblingDirectories) {
    ScratchDir dir;
    const std::string source = dir.make_dir("src");
    for (const char* sub : {"a", "z"}) {
        dir.make_dir(std::string("src/") + sub);
        for (int f = 0; f < 12; ++f) {
            const bool odd = f == 5;  // a's is 7 bytes long, z's 11
            const std::size_t size = sub[0] == 'a' ? (odd ? 7 : 3) : (odd ? 11 : 5);
            dir.write(std::string("src/") + sub + "/f" + std::to_string(f), std::string(size, 'x'));
        }
    }
    const std::vector<off_t> order = walk_order(source);
    const std::string kEio = "INTERNAL could not read file: Input/output error (os error 5)";
    const std::string kEnospc = "INTERNAL could not read file: No space left on device (os error 28)";
    const std::string kTooMany = "LIMIT_EXCEEDED this workspace has too many entries to snapshot for a shell command";
    const std::string kTooLarge = "LIMIT_EXCEEDED this workspace is too large to snapshot for a shell command";
    struct Case {
        const char* what;
        std::vector<std::pair<off_t, int>> failures;
        std::uint64_t max_entries;
        std::uint64_t max_bytes;
        std::string error;
    };
    // 26 entries ("a", its files, "z", its files); "a" holds 40 bytes, "z" 66.
    for (const Case& test : {
             Case{"files fail in both", {{7, EIO}, {11, ENOSPC}}, kScanMaxEntries, kScanMaxBytes, kEio},
             Case{"a file in z fails", {{11, ENOSPC}}, kScanMaxEntries, kScanMaxBytes, kEnospc},
             Case{"a file in z fails, too many entries in a", {{11, ENOSPC}}, 5, kScanMaxBytes, kTooMany},
             Case{"a file in z fails, too many bytes in a", {{11, ENOSPC}}, kScanMaxEntries, 20, kTooLarge},
             Case{"a file in a fails, too many entries in z", {{7, EIO}}, 20, kScanMaxBytes, kEio},
             Case{"a file in a fails, too many bytes in z", {{7, EIO}}, kScanMaxEntries, 60, kEio},
             Case{"too many entries in z, nothing fails", {}, 25, kScanMaxBytes, kTooMany},
             Case{"the last byte fits", {}, 26, 106, ""},
         }) {
        SCOPED_TRACE(test.what);
        const ContentHasher hasher = failing_reads(test.failures, order);
        const auto alone = walk_with(source, 0, hasher, test.max_entries, test.max_bytes);
        const auto pooled = walk_with(source, kAllPoolHelpers, hasher, test.max_entries, test.max_bytes);
        EXPECT_EQ(error_of(alone), test.error);
        EXPECT_EQ(error_of(pooled), test.error);
        if (alone && pooled) {
            EXPECT_EQ(*pooled, *alone);
        }
    }
}

// Two names that show as the same path make one entry: the pool's count of
// names passes the limit, the manifest does not.
TEST(PooledManifestWalkLimits, ANameShownTwiceCountsOnceAtTheEntryLimit) {
    ScratchDir dir;
    const std::string source = dir.make_dir("src");
    testing::generate_twice_shown_name_tree(source);
    const auto whole = walk_with(source, 0);
    ASSERT_TRUE(whole) << error_of(whole);
    const std::uint64_t distinct = whole->entries.size();
    for (const std::uint64_t max_entries : {distinct, distinct - 1}) {
        SCOPED_TRACE(std::to_string(max_entries) + " entries");
        const auto alone = walk_with(source, 0, hash_file_content, max_entries);
        const auto pooled = walk_with(source, kAllPoolHelpers, hash_file_content, max_entries);
        ASSERT_EQ(static_cast<bool>(alone), max_entries == distinct) << error_of(alone);
        ASSERT_EQ(static_cast<bool>(pooled), max_entries == distinct) << error_of(pooled);
        EXPECT_EQ(error_of(pooled), error_of(alone));
        if (alone) {
            EXPECT_EQ(*pooled, *alone);
        }
    }
}

TEST(PooledManifestWalkLimits, TooDeepAgainstFilesFailingBeforeAndAfterIt) {
    // Each level holds "a" (met before the level below) and "z" (met after it).
    ScratchDir dir;
    std::string deep = "src";
    dir.make_dir(deep);
    for (int level = 0; level < 258; ++level) {
        deep += "/d";
        dir.make_dir(deep);
        dir.write(deep + "/a", std::string(level == 200 ? 7 : 3, 'x'));
        dir.write(deep + "/z", std::string(level == 100 ? 11 : 5, 'x'));
    }
    const std::vector<off_t> order = walk_order(dir / "src");
    const std::string kTooDeep = "LIMIT_EXCEEDED the workspace nests deeper than the 256-level limit";
    struct Case {
        const char* what;
        std::vector<std::pair<off_t, int>> failures;
        std::string error;
    };
    for (const Case& test : {Case{"nothing else fails", {}, kTooDeep},
                             Case{"a file met after the limit", {{11, EIO}}, kTooDeep},
                             Case{"a file met before the limit", {{7, EIO}, {11, ENOSPC}},
                                  "INTERNAL could not read file: Input/output error (os error 5)"}}) {
        SCOPED_TRACE(test.what);
        const ContentHasher hasher = failing_reads(test.failures, order);
        EXPECT_EQ(error_of(walk_with(dir / "src", 0, hasher)), test.error);
        EXPECT_EQ(error_of(walk_with(dir / "src", kAllPoolHelpers, hasher)), test.error);
    }
}

TEST(PooledManifestWalkCancel, CancellationDuringAPooledWalkEndsItCancelled) {
    ScratchDir dir;
    const std::string source = dir.make_dir("src");
    testing::generate_wide_snapshot_tree(source);
    for (int round = 0; round < 8; ++round) {
        const CancelFlag flag = make_cancel_flag();
        std::atomic<int> asked{0};
        // Asked per entry by the walking thread and per block by the pool
        // threads: whichever asks the chosen question cancels, the others see it.
        const CancelPredicate cancel = [&, round] {
            if (++asked == 50 + round * 90) flag->store(true);
            return flag->load();
        };
        const auto walked =
            walk_with(source, kAllPoolHelpers, hash_file_content, kScanMaxEntries, kScanMaxBytes, cancel);
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error(), make_error(ErrorCode::Cancelled, kOperationCancelled));
    }
}

}  // namespace
}  // namespace zenlow
