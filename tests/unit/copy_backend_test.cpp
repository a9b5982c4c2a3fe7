/*
 * Tests the copy-based snapshot backend through a run's lifecycle. prepare copies an open
 * workspace into the run's live snapshot directory and returns the base manifest. A command then
 * edits that copy, freeze moves it into the run's committed tree with a manifest, and
 * collect_changes diffs that against the base. SnapshotRun supplies the temporary state directory,
 * workspace and run id, and the CopyFreeze fixture prepares in SetUp so each freeze test starts
 * from a fresh copy. Failure cases check both the returned error and what is left on disk.
 */
#include "snapshot/copy_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "snapshot/snapshot_dirs.h"
#include "snapshot/tree_walk.h"
#include "snapshot_run.h"

namespace zenlow {
namespace {

using testing::exists;
using testing::SnapshotRun;

// Reduces changeset records to their paths, in the order the changeset holds them, so expectations
// can compare plain name lists.
std::vector<std::string> paths_of(const std::vector<ChangedEntry>& entries) {
    std::vector<std::string> paths;
    for (const ChangedEntry& entry : entries) paths.push_back(entry.path);
    return paths;
}

// Builds the workspace every test copies: a file left alone, one later edited, one later deleted,
// a script whose mode later goes from 0644 to 0755, and a nested file so the copy has to recurse
// into sub.
void fill_workspace(const SnapshotRun& run) {
    run.write("keep.txt", "unchanged");
    run.write("edit.txt", "before");
    run.write("gone.txt", "bye");
    run.write("mode.sh", "#!/bin/sh\n", 0644);
    run.make_dir("sub");
    run.write("sub/inner.txt", "inner");
}

TEST(CopySnapshotBackend, PrepareCopiesTheWorkspaceAndReturnsItsHashedManifest) {
    SnapshotRun run;
    fill_workspace(run);
    const CopySnapshotBackend backend;
    // The live snapshot path is derived from the state directory and run id; freeze later finds
    // the copy from those same two values.
    const std::string snapshot = live_snapshot_dir(run.state(), run.run());
    UniqueFd root = run.open_workspace();

    // The base manifest must equal a separate walk_manifest of the workspace itself, with the scan
    // limits, so prepare's manifest describes the source and not the copy's own metadata.
    auto base = backend.prepare(root.get(), snapshot, WalkLimits{}, never_cancelled());
    ASSERT_TRUE(base) << base.error().message;
    auto original = walk_manifest(root.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries,
                                  kScanMaxBytes, never_cancelled());
    ASSERT_TRUE(original);
    EXPECT_EQ(base->base, *original);
    // Reading through the snapshot path checks that nested content reached the copy, not only the
    // manifest.
    EXPECT_EQ(testing::read_bytes(snapshot + "/sub/inner.txt"), "inner");
    EXPECT_EQ(backend.describe(), "a private copy of the workspace");
}

TEST(CopySnapshotBackend, FailedPrepareLeavesNoSnapshotDirectory) {
    SnapshotRun run;
    // Eight 100000-byte files give prepare enough work that the cancel case reaches its fifth poll
    // before finishing.
    for (int i = 0; i < 8; ++i) run.write("f" + std::to_string(i), std::string(100000, 'x'));
    const CopySnapshotBackend backend;
    const std::string snapshot = live_snapshot_dir(run.state(), run.run());
    UniqueFd root = run.open_workspace();

    // The counter lives behind a shared_ptr so every copy of the lambda shares one count: calls
    // one to four return false, the fifth and later return true. The entry-limit case uses
    // never_cancelled, so only the second case advances it.
    auto counter = std::make_shared<std::atomic<int>>(0);
    const CancelPredicate cancel_later = [counter] { return ++*counter > 4; };
    struct Case {
        const char* name;
        WalkLimits limits;
        CancelPredicate cancel;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"entry limit", WalkLimits{3, kScanMaxBytes}, never_cancelled(), ErrorCode::LimitExceeded,
         "this workspace has too many entries to snapshot for a shell command"},
        {"cancel during the copy", WalkLimits{}, cancel_later, ErrorCode::Cancelled, "operation cancelled"},
    };
    // For both failures the snapshot directory must be gone while the live run directory that
    // would hold it still exists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = backend.prepare(root.get(), snapshot, c.limits, c.cancel);
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error(), make_error(c.code, c.message));
        EXPECT_FALSE(exists(snapshot));
        EXPECT_TRUE(exists(run.live()));
    }
}

// A leftover snapshot directory is neither merged into nor cleared: prepare fails on EEXIST and
// the file already there stays.
TEST(CopySnapshotBackend, PrepareOverAnExistingDirectoryFailsAndLeavesItAlone) {
    SnapshotRun run;
    const std::string snapshot = live_snapshot_dir(run.state(), run.run());
    // This relative path is the same directory live_snapshot_dir returns for this run, as the
    // final check on the theirs file confirms.
    run.dir().make_dir("S/live/run-1/snapshot");
    run.dir().write("S/live/run-1/snapshot/theirs", "x");
    UniqueFd root = run.open_workspace();

    auto base = CopySnapshotBackend().prepare(root.get(), snapshot, WalkLimits{}, never_cancelled());
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message, "could not create snapshot directory: File exists (os error 17)");
    EXPECT_TRUE(exists(snapshot + "/theirs"));
}

// Fixture that prepares a copy in SetUp and keeps its base manifest, so each test freezes a
// snapshot that starts as fill_workspace's files.
class CopyFreeze : public ::testing::Test {
protected:
    void SetUp() override {
        fill_workspace(run_);
        UniqueFd root = run_.open_workspace();
        auto base = backend_.prepare(root.get(), snapshot_, WalkLimits{}, never_cancelled());
        // A fatal assertion in SetUp makes gtest skip the test body, so base_ is not read when
        // prepare failed.
        ASSERT_TRUE(base) << base.error().message;
        base_ = std::move(*base);
    }
    // What a command does in its working copy.
    void run_command() const {
        run_.dir().write("S/live/run-1/snapshot/new.txt", "hi");
        run_.dir().write("S/live/run-1/snapshot/edit.txt", "after!");
        // Besides an add, an edit, a delete and a mode change, the command leaves a FIFO and two
        // names for one inode, which freeze reports as unsupported.
        ASSERT_EQ(::unlink((snapshot_ + "/gone.txt").c_str()), 0);
        ASSERT_EQ(::chmod((snapshot_ + "/mode.sh").c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo((snapshot_ + "/p").c_str(), 0644), 0);
        run_.dir().write("S/live/run-1/snapshot/h", "linked");
        ASSERT_EQ(::link((snapshot_ + "/h").c_str(), (snapshot_ + "/h2").c_str()), 0);
    }

    SnapshotRun run_;
    const CopySnapshotBackend backend_;
    // Declared after run_ because members are built in declaration order; this initializer calls
    // run_.state() and run_.run().
    const std::string snapshot_ = live_snapshot_dir(run_.state(), run_.run());
    PreparedSnapshot base_;
};

TEST_F(CopyFreeze, FreezeMovesTheWorkingCopyAndCollectsItsChanges) {
    run_command();
    // A successful freeze moves the live snapshot away, so the live directory no longer exists and
    // the files are read from the frozen and committed locations.
    auto frozen = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
    ASSERT_TRUE(frozen) << frozen.error().message;

    EXPECT_FALSE(exists(run_.live()));
    EXPECT_EQ(testing::read_bytes(run_.frozen("new.txt")), "hi");
    const std::string tree = run_.in_state("committed/run-1/tree");
    EXPECT_EQ(frozen->tree, tree);
    EXPECT_EQ(testing::read_bytes(tree + "/edit.txt"), "after!");
    EXPECT_EQ(frozen->run_id, "run-1");
    // The frozen snapshot holds an open descriptor on the committed tree as well as its path.
    EXPECT_TRUE(frozen->tree_fd.valid());
    // Unsupported paths are sorted by name, and both names of the hard-linked pair are reported.
    EXPECT_EQ(frozen->unsupported, (std::vector<UnsupportedPath>{{"h", UnsupportedReason::Hardlink},
                                                                 {"h2", UnsupportedReason::Hardlink},
                                                                 {"p", UnsupportedReason::Fifo}}));
    ASSERT_TRUE(frozen->manifest);
    // freeze hashes as it walks: each regular file in the held manifest carries a content digest.
    for (const auto& [path, entry] : frozen->manifest->entries) {
        if (entry.kind == EntryKind::Regular) {
            EXPECT_TRUE(entry.revision.content) << path;
        }
    }

    // Expected: new.txt added; edit.txt and mode.sh modified, the latter by mode alone; gone.txt
    // deleted; h, h2 and p only unapplied, not added.
    auto changes = backend_.collect_changes(*frozen, base_, frozen->unsupported, ChangesetLimits{});
    ASSERT_TRUE(changes) << changes.error().message;
    EXPECT_EQ(paths_of(changes->added), (std::vector<std::string>{"new.txt"}));
    EXPECT_EQ(paths_of(changes->modified), (std::vector<std::string>{"edit.txt", "mode.sh"}));
    EXPECT_EQ(paths_of(changes->deleted), (std::vector<std::string>{"gone.txt"}));
    EXPECT_TRUE(changes->kind_changed.empty());
    EXPECT_EQ(changes->unapplied, (std::vector<UnappliedEntry>{{"h", "the file has more than one hard link"},
                                                               {"h2", "the file has more than one hard link"},
                                                               {"p", "the entry is a named pipe"}}));
    // bytes sums the content of recorded files: new.txt 2, edit.txt 6, and mode.sh 10 because its
    // unchanged shebang line counts in full.
    EXPECT_EQ(changes->bytes, 2u + 6u + 10u);

    // Repeating the call with the same inputs gives an equal changeset.
    auto again = backend_.collect_changes(*frozen, base_, frozen->unsupported, ChangesetLimits{});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *changes);

    // Without a held manifest the tree is walked, whatever limits the exec had.
    FrozenSnapshot walked = std::move(*frozen);
    // With the held manifest reset, collect_changes walks the committed tree itself, and the
    // result must match the manifest-based one.
    walked.manifest.reset();
    auto by_walk = backend_.collect_changes(walked, base_, walked.unsupported, ChangesetLimits{});
    ASSERT_TRUE(by_walk) << by_walk.error().message;
    EXPECT_EQ(*by_walk, *changes);
}

TEST_F(CopyFreeze, FreezeOverTheEntryLimitLeavesTheWorkingCopyInPlace) {
    run_command();
    // An entry limit of 3 fails the freeze before anything moves: the command's new file is still
    // in the live snapshot and no frozen directory exists.
    auto frozen = backend_.freeze(run_.state(), run_.run(), WalkLimits{3, kScanMaxBytes});
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error(),
              make_error(ErrorCode::LimitExceeded,
                         "this workspace has too many entries to snapshot for a shell command"));
    EXPECT_TRUE(exists(snapshot_ + "/new.txt"));
    EXPECT_FALSE(exists(run_.frozen()));
}

TEST_F(CopyFreeze, FreezeFailuresNameTheirStep) {
    // An earlier run's commit tree is in the way of the hashed copy.
    run_.dir().make_dir("S/committed/run-1/tree");
    auto blocked = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "could not create snapshot directory: File exists (os error 17)");
    // The working copy had already reached the frozen location when creating the commit tree
    // failed, and it is left there.
    EXPECT_TRUE(exists(run_.frozen("edit.txt")));

    // A run id with no live snapshot fails at the first step, opening the working copy.
    auto missing = backend_.freeze(run_.state(), "other", WalkLimits{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "could not open the working copy: No such file or directory (os error 2)");
}

// committed/ replaced by a link to a directory outside: the commit directory
// is not made there, and nothing is copied there.
TEST_F(CopyFreeze, ALinkedCommitAreaLeadsNowhere) {
    const std::string outside = run_.dir().make_dir("outside");
    std::filesystem::remove_all(run_.in_state("committed"));
    // committed becomes a symlink to an empty directory outside the state tree.
    std::filesystem::create_directory_symlink(outside, run_.in_state("committed"));
    auto linked = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
    ASSERT_FALSE(linked);
    // The message is checked only as a prefix naming the failed step.
    EXPECT_EQ(linked.error().message.rfind("could not create the commit directory: ", 0), 0u)
        << linked.error().message;
    // is_empty shows nothing was created or copied through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace zenlow
