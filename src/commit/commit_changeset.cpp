/*
 * Commits a changeset to the workspace behind a crash journal. commit_changeset builds the ordered
 * plan, refuses it past the entry limit, creates committed/<exec id>/journal exclusively and syncs
 * its name, then appends the plan record before touching the workspace. Operations are applied in
 * plan order and each outcome is appended; after the first Error the rest are not attempted but
 * recorded as stopped. Operations with content that are not applied are parked from the frozen
 * tree, and a terminal record with the counts closes the journal.
 */
#include "commit/commit_changeset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commit/apply_operation.h"
#include "commit/commit_hook.h"
#include "commit/commit_plan.h"
#include "commit/hashed_copy.h"
#include "commit/journal.h"
#include "commit/state_entries.h"
#include "common/make_directories.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

// The commit's directory committed/<exec id>, reached from the scratch
// parent's descriptor one level at a time.
struct CommitDirectory {
    UniqueFd scratch;
    UniqueFd area;  // committed/
    UniqueFd dir;
    // Whether this call made committed/ and the exec directory, so only the parents of newly made
    // entries are synced.
    bool area_created = false;
    bool dir_created = false;
};

Expected<CommitDirectory, int> make_commit_directory(const std::string& scratch_parent,
                                                     const std::string& exec_id) {
    // The scratch parent path itself is created with any missing parents; everything below it is
    // reached by descriptor.
    if (auto made = make_directory_with_parents(scratch_parent, 0777); !made) return unexpected(made.error());
    auto scratch = open_scratch_parent(scratch_parent);
    if (!scratch) return unexpected(scratch.error());
    auto area = make_directory_beneath(scratch->get(), "committed", 0777);
    if (!area) return unexpected(area.error());
    auto commit = make_directory_beneath(area->fd.get(), exec_id, 0777);
    if (!commit) return unexpected(commit.error());
    return CommitDirectory{std::move(*scratch), std::move(area->fd), std::move(commit->fd), area->created,
                           commit->created};
}

// The journal's name must survive a power loss that the workspace changes
// survive, or recovery would find nothing to complete: the commit directory
// is synced, and the parent of every directory made for it.
int sync_journal_name(const CommitDirectory& commit) {
    // Syncing the exec directory makes the journal's entry durable; the area and scratch are
    // synced only when a level beneath them was newly created.
    if (::fsync(commit.dir.get()) != 0) return errno;
    if (commit.dir_created && ::fsync(commit.area.get()) != 0) return errno;
    if (commit.area_created && ::fsync(commit.scratch.get()) != 0) return errno;
    return 0;
}

OutcomeResult outcome_result(ApplyOutcome::Kind kind) {
    switch (kind) {
        case ApplyOutcome::Kind::Conflict: return OutcomeResult::Conflict;
        case ApplyOutcome::Kind::Unapplied: return OutcomeResult::Unapplied;
        case ApplyOutcome::Kind::Error: return OutcomeResult::Error;
        case ApplyOutcome::Kind::Applied: break;
    }
    // Applied falls through to the return after the switch.
    return OutcomeResult::Applied;
}

}  // namespace

std::string commit_journal_path(std::string_view scratch_parent, std::string_view exec_id) {
    return join_path(committed_dir(scratch_parent, exec_id), "journal");
}

void park_not_applied(const FrozenRun& run, int scratch, const Operation& operation, std::uint64_t& parked) {
    // Only operations whose content lives in the frozen tree are parked; parked counts successful
    // parks for the terminal record.
    if (!operation_carries_content(operation)) return;
    if (park_frozen_entry(run.snapshot.tree_fd.get(), scratch, run.snapshot.run_id,
                          operation_path(operation)))
        ++parked;
}

MessageResult<CommitReport> commit_changeset(const CommitContext& context, const Changeset& changeset) {
    const CommitPlan plan = build_commit_plan(changeset);
    // The limit is checked before any directory is made, so an oversized plan leaves nothing on
    // disk.
    if (plan.size() > context.limits.max_entries) return unexpected(std::string(kTooManyOperations));

    const std::string& exec_id = context.run.snapshot.run_id;
    auto commit_dir = make_commit_directory(context.scratch_parent, exec_id);
    if (!commit_dir)
        return unexpected("could not create the commit directory: " + io_error_text(commit_dir.error()));
    const int scratch = commit_dir->scratch.get();
    // O_EXCL makes a second commit of the same exec id fail here instead of overwriting an
    // existing journal.
    UniqueFd journal(::openat(commit_dir->dir.get(), "journal",
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal) return unexpected("could not create the commit journal: " + last_error_text());
    reach_commit_point(CommitPoint::JournalCreated);
    if (int error = sync_journal_name(*commit_dir); error != 0)
        return unexpected(journal_write_error(io_error_text(error)));

    const auto append = [&](const JournalRecord& record) -> MessageResult<void> {
        auto written = append_journal_record(journal.get(), record);
        if (!written) return unexpected(journal_write_error(written.error()));
        return {};
    };
    // The plan record is written before the first workspace change, so the journal names every
    // operation that may have been attempted.
    if (auto written = append(PlanRecord{exec_id, context.root_path, plan}); !written)
        return unexpected(std::move(written).error());
    reach_commit_point(CommitPoint::PlanWritten);

    CommitReport report;
    for (const UnappliedEntry& refusal : changeset.unapplied) report.unapplied.push_back({refusal.path, refusal.reason});
    std::uint64_t parked = 0;
    bool stopped = false;
    for (std::uint64_t index = 0; index < plan.size(); ++index) {
        const Operation& operation = plan[index];
        const std::string& path = operation_path(operation);
        // Each record starts as Parked with the stopped reason, the form used for operations
        // skipped after an Error; attempted ones overwrite it.
        OutcomeRecord outcome{index, OutcomeResult::Parked, std::string(kCommitStoppedBefore)};
        if (stopped) {
            park_not_applied(context.run, scratch, operation, parked);
            report.unapplied.push_back({path, kCommitStoppedBefore});
        } else {
            // Each call takes and releases the write lock by itself, so the workspace is not
            // locked between operations.
            ApplyOutcome applied = apply_operation(operation, context);
            reach_commit_point(CommitPoint::OperationApplied, index);
            outcome.result = outcome_result(applied.kind);
            // Applied records carry no reason; any other outcome gets the apply reason after its
            // content is parked.
            outcome.reason.reset();
            switch (applied.kind) {
                case ApplyOutcome::Kind::Applied: report.applied.push_back(path); break;
                case ApplyOutcome::Kind::Conflict: report.conflicts.push_back({path, applied.reason}); break;
                case ApplyOutcome::Kind::Unapplied: report.unapplied.push_back({path, applied.reason}); break;
                case ApplyOutcome::Kind::Error:
                    report.partial = true;
                    // An Error marks the report partial and turns every later operation into a
                    // parked one; this operation is reported with the stopped prefix.
                    stopped = true;
                    report.unapplied.push_back({path, "the commit stopped: " + applied.reason});
                    break;
            }
            if (applied.kind != ApplyOutcome::Kind::Applied) {
                park_not_applied(context.run, scratch, operation, parked);
                outcome.reason = std::move(applied.reason);
            }
        }
        // A journal write failure ends the commit at once with no terminal record, even though
        // earlier operations may already be applied.
        if (auto written = append(outcome); !written) return unexpected(std::move(written).error());
        reach_commit_point(CommitPoint::OutcomeWritten, index);
    }

    // E.g. 3 applied, 1 conflict and 2 unapplied, one of them parked, give {3, 1, 2, 1, partial,
    // false}; the unapplied count includes the changeset's own refusals.
    const TerminalRecord terminal{report.applied.size(), report.conflicts.size(), report.unapplied.size(), parked,
                                  report.partial, false};
    if (auto written = append(terminal); !written) return unexpected(std::move(written).error());
    return report;
}

}  // namespace zenlow
