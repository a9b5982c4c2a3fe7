// copy_workspace_tree: one thread walks, pool threads copy and hash files.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "snapshot/pooled_file_work.h"
#include "snapshot/tree_copy.h"
#include "snapshot/walk_steps.h"

namespace zenlow {
namespace {

// A destination directory whose mode waits until everything below it exists.
struct PendingDirectory {
    // The destination descriptor the walk and the file copies write into; for the top it is the
    // caller's descriptor, for the others it is `owned`'s.
    int dest_fd = -1;
    UniqueFd owned;  // empty for the top, which the caller owns and whose mode is never set
    std::uint32_t mode = 0;
    PendingDirectory* parent = nullptr;
    WalkPosition position = 0;  // of its mode change: after its last entry
    // The walk of the directory, its queued files and its unfinished subdirectories.
    std::atomic<std::size_t> unfinished{1};
};

// One regular file handed to the pool: the source descriptor opened by the walk, the slot in the
// manifest its copy fills, and its position in walk order for picking the earliest failure.
struct FileTask {
    WalkPosition position = 0;
    UniqueFd source;
    std::string name;
    struct stat status {};
    PendingDirectory* directory = nullptr;
    RevisionAndFlag* result = nullptr;
};

// Copies a tree with one walking thread and pool threads that copy files; directories get their
// modes as their last work finishes, and the failure kept is the one earliest in walk order.
class ParallelTreeCopy {
public:
    // The task queue calls copy_file on pool threads for each pushed FileTask.
    ParallelTreeCopy(const CopyOptions& options, std::size_t helpers, const WalkBudget& budget, Manifest& manifest)
        : options_(options),
          budget_(budget),
          manifest_(manifest),
          tasks_(helpers, [this](FileTask& task) { copy_file(task); }) {}

    // The earliest failure, or the manifest completed.
    ErrorResult<void> run(int source_dir, int dest_dir, const std::string& prefix, int depth) {
        // The top has no parent, so release never gives it a mode or closes its descriptor.
        top_.dest_fd = dest_dir;
        // walk's result is dropped here: any failure it met is already recorded in failure_.
        tasks_.walk_and_serve([&] { (void)walk(source_dir, top_, prefix, depth); });
        if (auto failure = failure_.take()) return unexpected(std::move(*failure));
        // Only reached without a failure; the file results recorded in files_ are completed here.
        files_.complete();
        return {};
    }

private:
    // False once the walk stops: it failed, or a step before it did.
    bool walk(int source_dir, PendingDirectory& directory, const std::string& prefix, int depth) {
        // A failed walk records its error at the next position, after every file already queued.
        if (auto depth_ok = check_walk_depth(depth); !depth_ok) return walk_failed(std::move(depth_ok.error()));
        auto names = list_sorted_names(source_dir);
        if (!names) return walk_failed(std::move(names.error()));

        for (const std::string& name : *names) {
            // A file already failed: nothing from here on can be the copy's error.
            if (failure_.before(position_ + 1)) return false;
            auto started = start_entry(source_dir, prefix, name, budget_, manifest_);
            if (!started) return walk_failed(std::move(started.error()));
            // No start for this name: it is skipped without a manifest entry.
            if (!*started) continue;
            const EntryStart& start = **started;

            switch (start.kind) {
                case EntryKind::Regular: {
                    auto opened = open_entry_file(source_dir, name, start.status);
                    if (!opened) return walk_failed(std::move(opened.error()));
                    if (opened->vanished) break;
                    if (opened->unsupported) {
                        insert_manifest_entry(manifest_, make_unsupported_entry(start, *opened->unsupported));
                        break;
                    }
                    // Reserves the manifest slot now, in walk order; copy_file fills it later from
                    // a pool thread.
                    RevisionAndFlag& result = files_.record(manifest_, start);
                    // Counted before the push so the directory cannot be released, and its mode
                    // set, while this file is still being copied.
                    directory.unfinished.fetch_add(1, std::memory_order_relaxed);
                    tasks_.push(FileTask{++position_, std::move(opened->fd), name, start.status, &directory, &result},
                                static_cast<std::uint64_t>(start.status.st_size));
                    break;
                }
                case EntryKind::Directory: {
                    auto opened = open_entry_directory(source_dir, name);
                    if (!opened) return walk_failed(std::move(opened.error()));
                    if (opened->unreadable) {
                        insert_manifest_entry(manifest_, make_unsupported_entry(start, UnsupportedReason::Unreadable));
                        break;
                    }
                    auto copy = create_directory_copy(directory.dest_fd, opened->fd.get(), name);
                    if (!copy) return walk_failed(std::move(copy.error()));
                    const std::string path = start.path;
                    insert_manifest_entry(manifest_, make_entry(start, std::move(copy->revision), copy->extended));
                    PendingDirectory& below = directories_.emplace_back();
                    below.owned = std::move(copy->dest);
                    below.dest_fd = below.owned.get();
                    // Only the permission bits are kept, and they are applied in release once
                    // nothing more is written below.
                    below.mode = static_cast<std::uint32_t>(start.status.st_mode & 07777);
                    below.parent = &directory;
                    // The subdirectory holds its parent open until its own count drops to zero.
                    directory.unfinished.fetch_add(1, std::memory_order_relaxed);
                    if (!walk(opened->fd.get(), below, path, depth + 1)) return false;
                    break;
                }
                case EntryKind::Symlink: {
                    auto target = read_entry_link(source_dir, name, start.status);
                    if (!target) return walk_failed(std::move(target.error()));
                    if (!*target) break;
                    auto revision = recreate_symlink_copy(directory.dest_fd, **target, name);
                    if (!revision) return walk_failed(std::move(revision.error()));
                    insert_manifest_entry(manifest_, make_entry(start, std::move(*revision), false));
                    break;
                }
                case EntryKind::Unsupported:
                    insert_manifest_entry(manifest_, make_unsupported_entry(start, start.reason));
                    break;
            }
        }
        // Example: a directory with two queued files has unfinished 3; this release leaves 2, and
        // the second file to finish takes it to 0 and sets the mode.
        directory.position = ++position_;
        release(directory);
        return true;
    }

    bool walk_failed(ResponseError error) {
        failure_.fail(++position_, std::move(error));
        return false;
    }

    // Runs on a pool thread; a file after the earliest failure is not copied but still releases
    // its directory.
    void copy_file(FileTask& task) {
        if (!failure_.before(task.position)) {
            auto copied = copy_regular_file(task.directory->dest_fd, task.name, task.status, task.source.get(),
                                            options_);
            if (copied) {
                *task.result = std::move(*copied);
            } else {
                failure_.fail(task.position, std::move(copied.error()));
            }
        }
        // Closed on both paths so queued work does not keep source descriptors open.
        task.source.reset();
        release(*task.directory);
    }

    // The last one out of a directory gives it its mode, then leaves its parent.
    void release(PendingDirectory& directory) {
        PendingDirectory* current = &directory;
        // fetch_sub returns the old count, so 1 means this caller was the last holder;
        // acquire-release lets it see the other holders' writes before setting the mode.
        while (current->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1 && current->parent != nullptr) {
            // A mode change after the earliest failure would not be a one-thread walk's step, so
            // it is skipped.
            if (!failure_.before(current->position)) {
                auto moded = set_directory_copy_mode(std::move(current->owned), current->mode);
                if (!moded) failure_.fail(current->position, std::move(moded.error()));
            }
            // The descriptor closes whether or not the mode was set.
            current->owned.reset();
            current = current->parent;
        }
    }

    const CopyOptions& options_;
    // A copy of the budget; its cancel predicate is held by pointer.
    const WalkBudget budget_;
    Manifest& manifest_;

    // The walking thread's alone (the deque keeps its elements in place).
    WalkPosition position_ = 0;
    // Starts with unfinished at 1, the walk's own hold, dropped by walk's final release.
    PendingDirectory top_;
    // A deque so that `parent` pointers to earlier elements stay valid as directories are added.
    std::deque<PendingDirectory> directories_;
    PendingFiles files_;

    FileTaskQueue<FileTask> tasks_;
    EarliestFailure failure_;
};

}  // namespace

ErrorResult<void> copy_workspace_tree(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                      const CopyOptions& options, std::uint64_t max_entries,
                                      std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                      Manifest& manifest) {
    // The budget points at entry_cancel, which outlives the copy because both live only for this
    // call.
    const WalkBudget budget{max_entries, max_bytes, &entry_cancel};
    // pool_helpers turns the option's maximum into the number of helper threads.
    ParallelTreeCopy copy(options, pool_helpers(options.max_helpers), budget, manifest);
    return copy.run(source_dir, dest_dir, prefix, depth);
}

}  // namespace zenlow
