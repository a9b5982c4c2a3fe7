#pragma once

// A workspace, its state directories and a frozen changeset made the way an
// exec makes it with the copy strategy: prepare, a "command" that changes the
// working copy, freeze and collect_changes. All under one /var/tmp directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "commit/commit_context.h"
#include "commit/commit_plan.h"
#include "common/unique_fd.h"
#include "shell/exec/frozen_run.h"
#include "snapshot/copy_backend.h"
#include "snapshot/snapshot_dirs.h"
#include "snapshot_run.h"

namespace zenlow::testing {

class CommitFixture {
public:
    using Command = std::function<void(const std::string& snapshot)>;

    CommitFixture() : root_(run_.open_workspace()) {}

    const SnapshotRun& run() const { return run_; }
    const ScratchDir& dir() const { return run_.dir(); }
    std::string workspace(const std::string& relative = "") const {
        return relative.empty() ? run_.workspace() : run_.workspace() + "/" + relative;
    }
    const std::string& state() const { return run_.state(); }
    const std::string& exec_id() const { return run_.run(); }
    std::string unapplied(const std::string& relative) const {
        return unapplied_exec_dir(state(), exec_id()) + "/" + relative;
    }

    // Runs the copy strategy around `command`; the frozen run is kept here.
    const FrozenRun& freeze(const Command& command) {
        const std::string snapshot = live_snapshot_dir(state(), exec_id());
        auto base = backend_.prepare(root_.get(), snapshot, WalkLimits{}, never_cancelled());
        if (!base) throw std::runtime_error(base.error().message);
        command(snapshot);
        auto frozen = backend_.freeze(state(), exec_id(), WalkLimits{});
        if (!frozen) throw std::runtime_error(frozen.error().message);
        auto changes = backend_.collect_changes(*frozen, *base, frozen->unsupported, ChangesetLimits{});
        if (!changes) throw std::runtime_error(changes.error().message);
        frozen_ = std::make_unique<FrozenRun>(
            FrozenRun{std::move(*frozen), exec_id(), std::move(*changes), std::move(base->base), {}});
        return *frozen_;
    }
    // A frozen run without a command: an empty frozen tree and `changeset`.
    const FrozenRun& frozen_by_hand(Changeset changeset) {
        FrozenSnapshot snapshot;
        snapshot.run_id = exec_id();
        snapshot.tree = dir().make_dir("T");
        auto tree_fd = open_path_directory(snapshot.tree);
        if (!tree_fd) throw std::runtime_error("frozen tree");
        snapshot.tree_fd = std::move(*tree_fd);
        frozen_ = std::make_unique<FrozenRun>(FrozenRun{std::move(snapshot), exec_id(), std::move(changeset), {}, {}});
        return *frozen_;
    }
    const FrozenRun& frozen() const { return *frozen_; }
    // Hands the frozen run over, as the exec arm hands it to the frozen map.
    FrozenRun take_frozen() { return std::move(*frozen_); }
    std::string frozen_tree(const std::string& relative) const { return frozen_->snapshot.tree + "/" + relative; }

    CommitContext context(const ChangesetLimits& limits = ChangesetLimits{}) const {
        return CommitContext{root_.get(), workspace(), *frozen_, state(), limits};
    }
    CommitPlan plan() const { return build_commit_plan(frozen_->changeset); }

private:
    SnapshotRun run_;
    UniqueFd root_;
    const CopySnapshotBackend backend_;
    std::unique_ptr<FrozenRun> frozen_;
};

inline std::string file_text(const std::string& path) { return read_bytes(path); }

inline mode_t mode_bits(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

inline mode_t file_type(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

}  // namespace zenlow::testing
