/*
 * Deletes leftover state after recovery. committed/ is swept first, keeping each name that is
 * claimed or whose journal is present and unfinished. The set of kept names then protects the
 * matching frozen/ entries while live/, frozen/ and canary/ are cleared of everything else.
 */
#include "commit/state_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "commit/journal.h"
#include "commit/state_entries.h"
#include "common/unique_fd.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

// Whether committed/<name> must stay: its journal is there and unfinished.
// A journal that cannot be read (a link, a FIFO, a directory) counts as
// unfinished.
bool holds_unfinished_journal(int committed, const std::string& name) {
    // An entry that is a link or not a directory is not kept, so the sweep removes it.
    UniqueFd commit_dir = open_directory_no_follow(committed, name, O_PATH);
    if (!commit_dir) return false;
    struct stat status;
    // With no journal at all there is nothing to protect.
    if (::fstatat(commit_dir.get(), "journal", &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    UniqueFd journal = open_journal_beneath(commit_dir.get(), O_RDONLY);
    // A journal that exists but does not open as one is kept.
    if (!journal) return true;
    auto contents = read_journal_from(journal.get());
    return !contents || !journal_finished(*contents);
}

}  // namespace

void sweep_state_dirs(const std::string& scratch_parent, const StateNameClaimed& claimed) {
    UniqueFd scratch(::open(scratch_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return;
    // A missing predicate claims no name.
    const auto is_claimed = [&](const std::string& name) { return claimed && claimed(name); };

    // committed/ first: what it keeps decides what frozen/ keeps.
    std::set<std::string> kept_commits;
    if (UniqueFd committed = open_directory_no_follow(scratch.get(), "committed")) {
        for (const std::string& name : list_entry_names(committed.get())) {
            if (is_claimed(name) || holds_unfinished_journal(committed.get(), name)) {
                kept_commits.insert(name);
                continue;
            }
            (void)force_remove_tree_at(committed.get(), name);
        }
    }
    for (const char* area : {"live", "frozen", "canary"}) {
        UniqueFd dir = open_directory_no_follow(scratch.get(), area);
        if (!dir) continue;
        // Only frozen/ consults kept_commits; live/ and canary/ keep only the claimed names.
        const bool is_frozen = std::string_view(area) == "frozen";
        for (const std::string& name : list_entry_names(dir.get())) {
            if (is_claimed(name) || (is_frozen && kept_commits.count(name))) continue;
            (void)force_remove_tree_at(dir.get(), name);
        }
    }
}

}  // namespace zenlow
