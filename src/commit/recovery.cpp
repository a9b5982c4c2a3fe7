/*
 * Finishes the commits whose journals under committed/ were left unfinished, without touching any
 * workspace. recover_interrupted_commits lists committed/ and skips names that are not
 * recoverable, names that are claimed, and journals that are unreadable or already finished. A
 * journal whose first record is a Plan goes to recover_with_plan; any other journal goes to
 * recover_without_plan. Both look for the command's frozen tree, first committed/<id>/tree and
 * then frozen/<id>/snapshot/upper, and save its content under unapplied/<id>. Each ends by writing
 * a terminal record, so the journal then reads as finished.
 */
#include "commit/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "commit/commit_changeset.h"
#include "commit/hashed_copy.h"
#include "commit/journal.h"
#include "commit/state_entries.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshot/snapshot_dirs.h"
#include "snapshot/tree_walk.h"

namespace zenlow {
namespace {

// The reason text of every Parked outcome that recovery appends.
constexpr const char* kInterrupted = "the commit was interrupted";

// The entry itself is examined, not a link's target, so a link counts as present; any failed stat,
// not only a missing name, reads as absent.
bool entry_exists(int dir, const std::string& name) {
    struct stat status;
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The frozen tree of a commit and where it lies: the copy strategy's
// committed/<id>/tree, else the overlay's frozen/<id>/snapshot/upper.
struct FrozenTree {
    UniqueFd fd;  // path-only
    // The descriptor the tree's name lives in: the caller's commit_dir, or parent_holder's
    // descriptor in the overlay case, so it is valid only while that descriptor is open.
    int parent = -1;
    // The tree's last component beneath parent, which renameat uses to move the whole tree in one
    // step.
    std::string name;
    // Owns the snapshot directory in the overlay case so that parent stays open; it is left empty
    // when parent is the caller's commit_dir.
    UniqueFd parent_holder;
};

// The copy strategy's tree is tried first; only when it does not open as a directory are frozen,
// <exec_id> and snapshot opened one level at a time, and the first missing or non-directory level
// returns nothing.
std::optional<FrozenTree> open_frozen_tree(int scratch, int commit_dir, const std::string& exec_id) {
    FrozenTree tree;
    tree.fd = open_directory_no_follow(commit_dir, "tree", O_PATH);
    if (tree.fd) {
        tree.parent = commit_dir;
        tree.name = "tree";
        return tree;
    }
    UniqueFd current = open_directory_no_follow(scratch, "frozen", O_PATH);
    // Each pass checks the level opened before it, so the check after the loop catches a failed
    // open of snapshot.
    for (const std::string& segment : {exec_id, std::string("snapshot")}) {
        if (!current) return std::nullopt;
        current = open_directory_no_follow(current.get(), segment, O_PATH);
    }
    if (!current) return std::nullopt;
    tree.fd = open_directory_no_follow(current.get(), "upper", O_PATH);
    if (!tree.fd) return std::nullopt;
    // tree.parent copies the descriptor number after the move, and moving the result later does
    // not change that number.
    tree.parent_holder = std::move(current);
    tree.parent = tree.parent_holder.get();
    tree.name = "upper";
    return tree;
}

// Opens the journal for appending after its last whole record: a torn tail
// is cut off and a missing line feed added, so that what is appended reads.
UniqueFd reopen_journal_for_append(int commit_dir, const JournalContents& contents) {
    UniqueFd journal = open_journal_beneath(commit_dir, O_WRONLY | O_APPEND);
    if (!journal) return journal;
    // Cutting at end_offset drops the bytes of a partial record after the last whole one; a
    // 135-byte journal whose last whole record ends at byte 120 loses its 15 torn bytes.
    if (::ftruncate(journal.get(), static_cast<off_t>(contents.end_offset)) != 0) return UniqueFd();
    // Without this line feed, the next record would join the last one on a single line.
    if (!contents.ends_with_line_feed && ::write(journal.get(), "\n", 1) != 1) return UniqueFd();
    return journal;
}

// Whether unapplied/ or unapplied/<exec id> is something other than a
// directory (a link, say): parking into it would fail, and finishing the
// journal anyway would let the sweep remove the only copy of the command's
// work. A missing level is made when parking.
bool destination_blocked(int scratch, const std::string& exec_id) {
    struct stat status;
    // A missing unapplied/ does not block.
    if (::fstatat(scratch, "unapplied", &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(status.st_mode)) return true;
    UniqueFd area = open_directory_no_follow(scratch, "unapplied", O_PATH);
    // An unapplied/ that stats as a directory but cannot be opened counts as blocked.
    if (!area) return true;
    // Only an existing entry that is not a directory blocks; a missing <exec id> does not.
    return ::fstatat(area.get(), exec_id.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(status.st_mode);
}

// Returns nothing and leaves the journal unchanged when the tree exists but its destination is
// blocked, or when the journal cannot be reopened. Otherwise, for a Plan of 5 operations with
// Applied outcomes for 0 and 3, it appends Parked for 1, 2 and 4 and then a terminal record with
// applied 2.
std::optional<RecoveredCommit> recover_with_plan(int scratch, int commit_dir,
                                                 const std::string& scratch_parent,
                                                 const std::string& exec_id,
                                                 const JournalContents& contents) {
    // The caller sends a journal here only when its first record is a Plan, so this std::get finds
    // one.
    const PlanRecord& plan = std::get<PlanRecord>(contents.records.front());
    // A set, so repeated Applied outcomes for one index count only once in applied.size().
    std::set<std::uint64_t> applied;
    for (const JournalRecord& record : contents.records) {
        const auto* outcome = std::get_if<OutcomeRecord>(&record);
        if (outcome && outcome->result == OutcomeResult::Applied) applied.insert(outcome->index);
    }
    const std::optional<FrozenTree> tree = open_frozen_tree(scratch, commit_dir, exec_id);
    // A missing tree does not stop recovery: the outcomes are still recorded, with nothing parked.
    if (tree && destination_blocked(scratch, exec_id)) return std::nullopt;
    UniqueFd journal = reopen_journal_for_append(commit_dir, contents);
    if (!journal) return std::nullopt;
    std::uint64_t parked = 0;
    for (std::uint64_t index = 0; index < plan.operations.size(); ++index) {
        if (applied.count(index)) continue;
        const Operation& operation = plan.operations[index];
        // An entry that fails to park only leaves parked lower; its outcome is recorded as Parked
        // either way.
        if (tree && operation_carries_content(operation) &&
            park_frozen_entry(tree->fd.get(), scratch, exec_id, operation_path(operation)))
            ++parked;
        (void)append_journal_record(journal.get(), OutcomeRecord{index, OutcomeResult::Parked, kInterrupted});
    }
    (void)append_journal_record(journal.get(), TerminalRecord{applied.size(), 0, 0, parked, true, true});
    // parked counts only the entries actually saved, so it can be below the number of Parked
    // outcomes.
    return RecoveredCommit{exec_id, plan.workspace_root,
                           utf8_lossy(unapplied_exec_dir(scratch_parent, exec_id)), applied.size(), parked};
}

// Removes the overlay's whiteouts (character devices 0:0) below `dir`: they
// record deletions and are no content of the command's.
std::uint64_t remove_whiteouts(int dir, const Manifest& manifest) {
    std::uint64_t removed = 0;
    for (const auto& [path, entry] : manifest.entries) {
        if (!entry.unsupported || entry.unsupported->reason != UnsupportedReason::Device) continue;
        // Gives the entry's containing directory and last name, reached without following links;
        // an entry that cannot be reached is skipped.
        auto parent = open_parent_no_follow(dir, path);
        if (!parent) continue;
        struct stat status;
        if (::fstatat(parent->fd.get(), parent->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISCHR(status.st_mode) && status.st_rdev == makedev(0, 0) &&
            ::unlinkat(parent->fd.get(), parent->name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

// A journal without a Plan: nothing was applied, so the whole frozen tree is
// the command's unapplied work.
std::optional<RecoveredCommit> recover_without_plan(int scratch, int commit_dir, const std::string& scratch_parent,
                                                    const std::string& exec_id) {
    // Unlike the Plan path, this one needs unapplied/ to exist already; when it is missing, the
    // function returns nothing.
    UniqueFd unapplied_area = open_directory_no_follow(scratch, "unapplied", O_PATH);
    if (!unapplied_area) return std::nullopt;
    const bool destination_exists = entry_exists(unapplied_area.get(), exec_id);
    // When a tree is present, an existing destination stops recovery instead of being replaced.
    // When no tree is left but the destination exists, the count and the terminal record are made
    // from the destination.
    if (std::optional<FrozenTree> tree = open_frozen_tree(scratch, commit_dir, exec_id)) {
        if (destination_exists) return std::nullopt;
        if (::renameat(tree->parent, tree->name.c_str(), unapplied_area.get(), exec_id.c_str()) != 0)
            return std::nullopt;
    } else if (!destination_exists) {
        // Neither a tree nor a destination: the journal stays unfinished.
        return std::nullopt;
    }
    UniqueFd destination = open_directory_no_follow(unapplied_area.get(), exec_id);
    if (!destination) return std::nullopt;
    // The walk is never cancelled, so once the tree has moved, the journal is completed unless the
    // walk or the write fails.
    auto walked = walk_manifest(destination.get(), WalkOptions{never_cancelled(), false}, kScanMaxEntries,
                                kScanMaxBytes, never_cancelled());
    if (!walked) return std::nullopt;
    // A walk of 10 entries of which 3 are whiteouts that get removed gives a count of 7.
    const std::uint64_t count = walked->entries.size() - remove_whiteouts(destination.get(), *walked);
    UniqueFd journal = open_journal_beneath(commit_dir, O_WRONLY);
    // Emptying the journal replaces its partial records with the single terminal record.
    if (!journal || ::ftruncate(journal.get(), 0) != 0) return std::nullopt;
    if (!append_journal_record(journal.get(), TerminalRecord{0, 0, 0, count, true, true})) return std::nullopt;
    // Without a Plan there is no workspace root, so the field is left empty.
    return RecoveredCommit{exec_id, "", utf8_lossy(unapplied_exec_dir(scratch_parent, exec_id)), 0, count};
}

}  // namespace

// This keeps a name from holding "/" or being "." or "..", so it stays one level beneath
// committed/.
bool is_recoverable_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// A scratch parent that cannot be opened, or a committed/ that is missing or a link, gives an
// empty list; cancellation is the only failure returned.
ErrorResult<std::vector<RecoveredCommit>> recover_interrupted_commits(const std::string& scratch_parent,
                                                                      const StateNameClaimed& claimed,
                                                                      const CancelPredicate& cancelled) {
    std::vector<RecoveredCommit> recovered;
    UniqueFd scratch(::open(scratch_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return recovered;
    UniqueFd committed = open_directory_no_follow(scratch.get(), "committed");
    if (!committed) return recovered;
    for (const std::string& name : list_entry_names(committed.get())) {
        // Asked before each name, so the commits already completed stay completed and the next one
        // is not begun.
        if (cancelled && cancelled())
            return unexpected(make_error(ErrorCode::Cancelled, kOperationCancelled));
        if (!is_recoverable_name(name) || (claimed && claimed(name))) continue;
        UniqueFd commit_dir = open_directory_no_follow(committed.get(), name);
        if (!commit_dir) continue;
        UniqueFd journal = open_journal_beneath(commit_dir.get(), O_RDONLY);
        if (!journal) continue;
        MessageResult<JournalContents> contents = read_journal_from(journal.get());
        // The read descriptor is closed before the recover functions reopen the journal for
        // writing.
        journal.reset();
        // An unreadable or already finished journal is skipped and left as it is.
        if (!contents || journal_finished(*contents)) continue;
        std::optional<RecoveredCommit> commit;
        // An empty journal also takes the no-Plan path.
        if (!contents->records.empty() && std::holds_alternative<PlanRecord>(contents->records.front()))
            commit = recover_with_plan(scratch.get(), commit_dir.get(), scratch_parent, name, *contents);
        else
            commit = recover_without_plan(scratch.get(), commit_dir.get(), scratch_parent, name);
        // A commit whose recovery returned nothing is left out of the answer.
        if (commit) recovered.push_back(std::move(*commit));
    }
    return recovered;
}

}  // namespace zenlow
