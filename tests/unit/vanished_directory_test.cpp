// A directory removed after a snapshot walk opened it and before it listed
// it: to the walk it is a name that vanished, in the manifest walk and in the
// tree copy, on one thread and on the pool.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_pool.h"
#include "snapshot/tree_copy.h"
#include "snapshot/tree_walk.h"
#include "snapshot_fixture.h"
#include "workspace/race_hook.h"

namespace zenlow {
namespace {

using testing::ScratchDir;

struct SnapshotWalk {
    const char* name;
    bool copy;
    bool hash;  // the manifest walk hands files to the pool only when it hashes them
    std::size_t helpers;
};

constexpr SnapshotWalk kSnapshotWalks[] = {
    {"manifest", false, false, 0},
    {"hashed manifest on the pool", false, true, kAllPoolHelpers},
    {"copy", true, true, 0},
    {"copy on the pool", true, true, kAllPoolHelpers},
};

struct SnapshotWalkOutcome {
    ErrorResult<void> result;
    std::vector<std::string> paths;
};

// Runs the walk over `source` while the directory at `doomed` is removed just
// before the `listing`th directory listing of the walk.
SnapshotWalkOutcome walk_removing_directory(const SnapshotWalk& walk, const ScratchDir& scratch,
                                            const std::string& doomed, int listing) {
    std::atomic<int> listings{0};
    ScopedRaceHook hook([&](RacePoint point) {
        if (point == RacePoint::BeforeListing && ++listings == listing) std::filesystem::remove_all(doomed);
    });
    UniqueFd top = scratch.open("src");
    Manifest manifest;
    SnapshotWalkOutcome walked;
    if (walk.copy) {
        const FileCopier copier;
        CopyOptions options{&copier, never_cancelled(), true};
        options.max_helpers = walk.helpers;
        UniqueFd dest(::open(scratch.make_dir("copy").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked.result = copy_workspace_tree(top.get(), dest.get(), "", 0, options, kScanMaxEntries,
                                            kScanMaxBytes, never_cancelled(), manifest);
    } else {
        WalkOptions options{never_cancelled(), walk.hash};
        options.max_helpers = walk.helpers;
        auto listed = walk_manifest(top.get(), options, kScanMaxEntries, kScanMaxBytes, never_cancelled());
        if (listed) {
            manifest = std::move(*listed);
        } else {
            walked.result = unexpected(std::move(listed.error()));
        }
    }
    for (const auto& [path, entry] : manifest.entries) walked.paths.push_back(path);
    return walked;
}

void make_doomed_source(const ScratchDir& scratch) {
    scratch.make_dir("src/doomed/x");
    scratch.write("src/a.txt", "a");
    scratch.write("src/doomed/x/y.txt", "y");
    scratch.write("src/doomed/z.txt", "z");
    scratch.write("src/zz.txt", "zz");
}

// A subdirectory is skipped with everything below it; the top of the walk
// still fails. The top is listed first, then its one subdirectory.
TEST(VanishedDirectory, RemovedBeforeItsListing) {
    struct Case {
        const char* removed;
        int listing;
        std::optional<ResponseError> error;
    };
    const Case cases[] = {
        {"src/doomed", 2, std::nullopt},
        {"src", 1,
         make_error(ErrorCode::Internal,
                    "could not read directory entry: No such file or directory (os error 2)")},
    };
    for (const Case& c : cases) {
        for (const SnapshotWalk& walk : kSnapshotWalks) {
            SCOPED_TRACE(std::string(c.removed) + ", " + walk.name);
            const ScratchDir scratch;
            make_doomed_source(scratch);
            const SnapshotWalkOutcome walked =
                walk_removing_directory(walk, scratch, scratch / c.removed, c.listing);
            if (c.error) {
                EXPECT_EQ(walked.result ? std::nullopt : std::optional<ResponseError>(walked.result.error()),
                          c.error);
                continue;
            }
            EXPECT_TRUE(walked.result) << walked.result.error().message;
            EXPECT_EQ(walked.paths, (std::vector<std::string>{"a.txt", "zz.txt"}));
            if (walk.copy) {
                // The copy holds what the manifest says and nothing more.
                EXPECT_FALSE(std::filesystem::exists(scratch / "copy/doomed"));
                EXPECT_EQ(testing::read_bytes(scratch / "copy/zz.txt"), "zz");
            }
        }
    }
}

}  // namespace
}  // namespace zenlow
