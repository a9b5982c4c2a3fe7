// The crash scenario of the commit with a changeset captured through the
// overlay strategy: its frozen tree is frozen/<id>/snapshot/upper, with
// whiteouts for deletions, and recovery must park from there.
#include <gtest/gtest.h>

#include "../unit/commit_crash_check.h"
#include "overlay_command.h"
#include "shell/exec/frozen_run.h"
#include "snapshot/overlay_backend.h"

namespace zenlow::testing {
namespace {

// Builds a real overlay-captured changeset for the shared crash checks. The command's changes are
// made in a run, frozen, and collected against the prepared base, and the subject then serves the
// commit context and identifiers.
class OverlayCrashSubject : public CrashSubject {
public:
    OverlayCrashSubject() {
        // The workspace gets the crash base before prepare, so the captured base already contains
        // it.
        write_crash_base(run_.workspace());
        const std::string merged = run_.dir().make_dir("merged");
        root_ = run_.open_workspace();
        auto base = backend_.prepare(root_.get(), live_snapshot_dir(run_.state(), run_.run()), WalkLimits{},
                                     never_cancelled());
        if (!base) throw std::runtime_error("prepare: " + base.error().message);
        // The changes are made through the merged directory, so they land in the overlay's upper
        // layer. Any failure text aborts construction.
        if (std::string failed = run_command(run_, merged, make_crash_changes); !failed.empty())
            throw std::runtime_error(failed);
        auto frozen = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
        if (!frozen) throw std::runtime_error("freeze: " + frozen.error().message);
        // The changeset is collected from the frozen tree against the base that prepare returned,
        // including whatever the freeze marked unsupported.
        auto changes = backend_.collect_changes(*frozen, *base, frozen->unsupported, ChangesetLimits{});
        if (!changes) throw std::runtime_error("collect_changes: " + changes.error().message);
        frozen_ = std::make_unique<FrozenRun>(
            FrozenRun{std::move(*frozen), run_.run(), std::move(*changes), std::move(base->base), {}});
    }
    CommitContext context() const override {
        return CommitContext{root_.get(), run_.workspace(), *frozen_, run_.state(), ChangesetLimits{}};
    }
    const Changeset& changeset() const override { return frozen_->changeset; }
    std::string workspace() const override { return run_.workspace(); }
    std::string state() const override { return run_.state(); }
    std::string exec_id() const override { return run_.run(); }

private:
    // run_ is declared first, so it exists before the constructor body uses it and is destroyed
    // after the root descriptor and frozen run.
    SnapshotRun run_;
    const OverlaySnapshotBackend backend_{ZENLOW_HELPER_PATH};
    UniqueFd root_;
    std::unique_ptr<FrozenRun> frozen_;
};

TEST(CommitOverlayCrash, RecoveryAfterACutAtEveryPoint) {
    // The factory builds a fresh subject for each use. A construction failure is recorded as a
    // test failure and yields null instead of letting the exception escape.
    recover_after_every_cut([]() -> std::unique_ptr<CrashSubject> {
        try {
            return std::make_unique<OverlayCrashSubject>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return nullptr;
        }
    });
}

}  // namespace
}  // namespace zenlow::testing
