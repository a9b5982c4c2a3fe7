// copy_workspace_tree: one thread walks, pool threads copy and hash files.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "common/worker_pool.h"
#include "snapshot/tree_copy.h"
#include "snapshot/walk_steps.h"

namespace zenlow {
namespace {

// Every step that can fail has a position: the order in which a one-thread
// walk takes them. The copy's error is the one at the lowest position, which
// is the error a one-thread walk would have stopped at.
using Position = std::uint64_t;
constexpr Position kNoFailure = std::numeric_limits<Position>::max();

// Files queued per thread: enough to keep the pool busy while the walk runs
// ahead, few enough to bound the source descriptors held open.
constexpr std::size_t kQueuedFilesPerThread = 32;
constexpr std::size_t kMaxQueuedFiles = 256;

// A destination directory whose mode waits until everything below it exists.
struct PendingDirectory {
    int dest_fd = -1;
    UniqueFd owned;  // empty for the top, which the caller owns and whose mode is never set
    std::uint32_t mode = 0;
    PendingDirectory* parent = nullptr;
    Position position = 0;  // of its mode change: after its last entry
    // The walk of the directory, its queued files and its unfinished subdirectories.
    std::atomic<std::size_t> unfinished{1};
};

// What a file's copy gives for the entry that the walk recorded.
struct FileResult {
    ManifestEntry* entry = nullptr;
    RevisionAndFlag copied;
};

struct FileTask {
    Position position = 0;
    UniqueFd source;
    std::string name;
    struct stat status {};
    PendingDirectory* directory = nullptr;
    FileResult* result = nullptr;
};

class ParallelTreeCopy {
public:
    ParallelTreeCopy(const CopyOptions& options, std::size_t helpers, const WalkBudget& budget, Manifest& manifest)
        : options_(options),
          budget_(budget),
          manifest_(manifest),
          queue_limit_(helpers == 0 ? 0 : std::min(kMaxQueuedFiles, kQueuedFilesPerThread * (helpers + 1))) {}

    // The thread that takes index 0 walks and then copies what is queued; the
    // others copy as the walk queues files.
    void take_part(std::size_t index, int source_dir, int dest_dir, const std::string& prefix, int depth) {
        if (index == 0) {
            struct WalkEnd {
                ParallelTreeCopy& copy;
                ~WalkEnd() { copy.end_walk(); }
            } end{*this};
            top_.dest_fd = dest_dir;
            (void)walk(source_dir, top_, prefix, depth);
        }
        serve();
    }

    // After every thread left: the earliest failure, or the manifest completed.
    ErrorResult<void> finish() {
        if (failure_) return unexpected(std::move(*failure_));
        for (FileResult& result : results_) {
            // A later entry of the same path (a name shown lossily) replaced the file's.
            if (result.entry->kind != EntryKind::Regular) continue;
            result.entry->revision = std::move(result.copied.revision);
            result.entry->extended = result.copied.extended;
        }
        return {};
    }

private:
    // False once the walk stops: it failed, or a step before it did.
    bool walk(int source_dir, PendingDirectory& directory, const std::string& prefix, int depth) {
        if (auto depth_ok = check_walk_depth(depth); !depth_ok) return walk_failed(std::move(depth_ok.error()));
        auto names = list_sorted_names(source_dir);
        if (!names) return walk_failed(std::move(names.error()));

        for (const std::string& name : *names) {
            // A file already failed: nothing from here on can be the copy's error.
            if (failed_before(position_ + 1)) return false;
            auto started = start_entry(source_dir, prefix, name, budget_, manifest_);
            if (!started) return walk_failed(std::move(started.error()));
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
                    // Recorded now, as the entry count needs; the revision follows the copy.
                    Revision pending;
                    pending.kind = EntryKind::Regular;
                    FileResult& result = results_.emplace_back();
                    result.entry = &insert_manifest_entry(manifest_, make_entry(start, std::move(pending), false));
                    directory.unfinished.fetch_add(1, std::memory_order_relaxed);
                    queue_file(FileTask{++position_, std::move(opened->fd), name, start.status, &directory, &result});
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
                    below.mode = static_cast<std::uint32_t>(start.status.st_mode & 07777);
                    below.parent = &directory;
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
        directory.position = ++position_;
        release(directory);
        return true;
    }

    bool walk_failed(ResponseError error) {
        fail(++position_, std::move(error));
        return false;
    }

    void fail(Position position, ResponseError error) {
        const std::lock_guard lock(mutex_);
        if (position >= failure_position_.load(std::memory_order_relaxed)) return;
        failure_ = std::move(error);
        failure_position_.store(position, std::memory_order_relaxed);
    }

    bool failed_before(Position position) const {
        return failure_position_.load(std::memory_order_relaxed) < position;
    }

    // Without helpers the walk copies each file as it meets it; with them it
    // copies the oldest queued file itself only when the queue is full.
    void queue_file(FileTask task) {
        if (queue_limit_ == 0) return copy_file(task);
        std::unique_lock lock(mutex_);
        if (queue_.size() >= queue_limit_) {
            FileTask oldest = std::move(queue_.front());
            queue_.pop_front();
            queue_.push_back(std::move(task));
            lock.unlock();
            return copy_file(oldest);
        }
        queue_.push_back(std::move(task));
        lock.unlock();
        queued_.notify_one();
    }

    void end_walk() {
        {
            const std::lock_guard lock(mutex_);
            walk_ended_ = true;
        }
        queued_.notify_all();
    }

    void serve() {
        for (;;) {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return !queue_.empty() || walk_ended_; });
            if (queue_.empty()) return;
            FileTask task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            copy_file(task);
        }
    }

    void copy_file(FileTask& task) {
        if (!failed_before(task.position)) {
            auto copied = copy_regular_file(task.directory->dest_fd, task.name, task.status, task.source.get(),
                                            options_);
            if (copied) {
                task.result->copied = std::move(*copied);
            } else {
                fail(task.position, std::move(copied.error()));
            }
        }
        task.source.reset();
        release(*task.directory);
    }

    // The last one out of a directory gives it its mode, then leaves its parent.
    void release(PendingDirectory& directory) {
        PendingDirectory* current = &directory;
        while (current->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1 && current->parent != nullptr) {
            if (!failed_before(current->position)) {
                auto moded = set_directory_copy_mode(std::move(current->owned), current->mode);
                if (!moded) fail(current->position, std::move(moded.error()));
            }
            current->owned.reset();
            current = current->parent;
        }
    }

    const CopyOptions& options_;
    const WalkBudget budget_;
    Manifest& manifest_;
    const std::size_t queue_limit_;

    // The walking thread's alone (the deques keep their elements in place).
    Position position_ = 0;
    PendingDirectory top_;
    std::deque<PendingDirectory> directories_;
    std::deque<FileResult> results_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<FileTask> queue_;
    bool walk_ended_ = false;
    std::atomic<Position> failure_position_{kNoFailure};  // written under the mutex
    std::optional<ResponseError> failure_;
};

}  // namespace

ErrorResult<void> copy_workspace_tree(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                      const CopyOptions& options, std::uint64_t max_entries,
                                      std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                      Manifest& manifest) {
    const std::size_t helpers = options.max_helpers == 0 ? 0 : std::min(options.max_helpers, worker_pool_size());
    ParallelTreeCopy copy(options, helpers, WalkBudget{max_entries, max_bytes, &entry_cancel}, manifest);
    run_indexed(helpers + 1, helpers,
                [&](std::size_t index) { copy.take_part(index, source_dir, dest_dir, prefix, depth); });
    return copy.finish();
}

}  // namespace zenlow
