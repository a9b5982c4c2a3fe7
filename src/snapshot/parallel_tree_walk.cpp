// Pool threads walk separate directories and take files' steps at once; one
// pass in walk order then applies the limits and picks the error.

#include "snapshot/parallel_tree_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_pool.h"

namespace zenlow {
namespace {

// Queued work per thread: enough to keep the pool busy, few enough to bound
// the descriptors held open (a file's source; a directory's source and copy).
// Past the bound, the thread that met the work does it at once.
constexpr std::size_t kQueuedFilesPerThread = 32;
constexpr std::size_t kMaxQueuedFiles = 256;
constexpr std::size_t kQueuedDirectoriesPerThread = 4;

struct DirectoryWalk;

// A regular file opened and checked by the walk, its step not yet taken.
struct PendingFile {
    UniqueFd source;
    struct stat status {};
};

// What the walk did at one name, kept until the pass in walk order reaches it.
// Examination (cancellation, status) comes before the limits; every other
// step of the name after them.
struct NameStep {
    enum class Stage : std::uint8_t { Pending, Examined, Done };
    Stage stage = Stage::Pending;
    bool vanished = false;  // gone before its status: neither counted nor recorded
    bool left = false;      // left to the caller (WalkBudget::left)
    bool regular = false;
    std::uint64_t size = 0;
    std::unique_ptr<EntryStart> start;  // from examination until the name's step is taken
    std::optional<ManifestEntry> entry;
    std::unique_ptr<PendingFile> file;
    std::unique_ptr<DirectoryWalk> below;
    std::optional<ResponseError> failure;
    bool failed_in_examination = false;
};

// One directory of the source and what the walk makes of it. Its names are
// walked in order by one thread at a time; the walk may stop anywhere and be
// taken up again by the pass in walk order.
struct DirectoryWalk {
    int source_fd = -1;
    UniqueFd owned_source;  // empty for the top, which the caller owns
    int dest_fd = -1;
    UniqueFd owned_dest;  // empty for the top, which is never left
    std::string name;     // in the parent; empty for the top
    std::string prefix;
    int depth = 0;
    std::uint32_t mode = 0;  // the source's, for leaving it
    DirectoryWalk* parent = nullptr;

    bool listed = false;
    // Removed after it was opened: neither it nor anything below it is
    // recorded, as for a name that vanishes before its status. Never the top.
    bool vanished = false;
    std::optional<ResponseError> listing_failure;  // depth or listing, before the first name
    std::vector<std::string> names;
    std::vector<NameStep> steps;
    std::size_t next = 0;  // the first name not yet examined by a pool walk

    bool left = false;
    std::optional<ResponseError> leaving_failure;  // leaving it, after the last name
    // The walk of the directory, its queued files and its unfinished subdirectories.
    std::atomic<std::size_t> unfinished{1};
};

struct Task {
    DirectoryWalk* directory = nullptr;
    std::size_t file = 0;  // the name's index for a file's step
    bool is_file = false;
};

class TreeWalk {
public:
    TreeWalk(const TreeWalkSteps& steps, std::size_t helpers, const WalkBudget& budget, Manifest& manifest)
        : steps_(steps),
          budget_(budget),
          manifest_(manifest),
          file_limit_(std::min(kMaxQueuedFiles, kQueuedFilesPerThread * (helpers + 1))),
          directory_limit_(kQueuedDirectoriesPerThread * (helpers + 1)),
          helpers_(helpers) {}

    ErrorResult<void> run(int source_dir, int dest_dir, const std::string& prefix, int depth) {
        top_.source_fd = source_dir;
        top_.dest_fd = dest_dir;
        top_.prefix = prefix;
        top_.depth = depth;
        if (helpers_ > 0) {
            queue_.push_back(Task{&top_, 0, false});
            ++queued_directories_;
            run_indexed(helpers_ + 1, helpers_, [&](std::size_t) { serve(); });
        }
        if (!settle(top_)) return unexpected(std::move(*error_));
        return {};
    }

private:
    // ---- Ahead of the pass in walk order, on every thread ----

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return !queue_.empty() || active_ == 0; });
            --idle_;
            if (queue_.empty()) return;
            const Task task = queue_.front();
            queue_.pop_front();
            --(task.is_file ? queued_files_ : queued_directories_);
            ++active_;
            lock.unlock();
            // Also on an exception, which stops the walk: the other threads
            // still see the work run out, and run_indexed passes it on.
            struct TaskEnd {
                TreeWalk& walk;
                std::unique_lock<std::mutex>& lock;
                ~TaskEnd() {
                    if (std::uncaught_exceptions() > 0) walk.stop();
                    lock.lock();
                    if (--walk.active_ == 0 && walk.queue_.empty()) walk.ready_.notify_all();
                }
            } end{*this, lock};
            if (task.is_file) {
                take_queued_file(*task.directory, task.file);
            } else {
                walk_ahead(*task.directory);
            }
        }
    }

    // Walks the directory until its end or until the walk stops; what is left
    // waits for the pass in walk order.
    void walk_ahead(DirectoryWalk& directory) {
        if (stopped()) return;
        if (!directory.listed && !list_directory(directory)) return stop();
        for (; directory.next < directory.names.size(); ++directory.next) {
            if (stopped()) return;
            const std::size_t index = directory.next;
            NameStep& step = directory.steps[index];
            examine(directory, index);
            if (step.failure) return stop();
            if (step.vanished || step.left) continue;
            if (!within_limits_so_far(step)) return stop();
            if (!take_step(directory, index, true)) return stop();
        }
        directory.owned_source.reset();
        release(directory);
    }

    // The counts of every name examined by any thread. Once past a limit the
    // walk fails there or before, so the pool stops and the pass in walk
    // order finds the exact place.
    bool within_limits_so_far(const NameStep& step) {
        bool within = examined_entries_.fetch_add(1, std::memory_order_relaxed) + 1 <= budget_.max_entries;
        if (step.regular) {
            const std::uint64_t before = examined_bytes_.fetch_add(step.size, std::memory_order_relaxed);
            within = within && before + step.size >= before && before + step.size <= budget_.max_bytes;
        }
        return within;
    }

    void schedule_walk(DirectoryWalk& directory) {
        directory.parent->unfinished.fetch_add(1, std::memory_order_relaxed);
        if (queue(Task{&directory, 0, false})) return;
        walk_ahead(directory);
    }

    void schedule_file(DirectoryWalk& directory, std::size_t index) {
        directory.unfinished.fetch_add(1, std::memory_order_relaxed);
        if (queue(Task{&directory, index, true})) return;
        take_queued_file(directory, index);
    }

    // False when the queue is full: the caller does the work itself.
    bool queue(const Task& task) {
        std::unique_lock lock(mutex_);
        std::size_t& queued = task.is_file ? queued_files_ : queued_directories_;
        if (queued >= (task.is_file ? file_limit_ : directory_limit_)) return false;
        ++queued;
        queue_.push_back(task);
        const bool wake = idle_ > 0;
        lock.unlock();
        if (wake) ready_.notify_one();
        return true;
    }

    void take_queued_file(DirectoryWalk& directory, std::size_t index) {
        if (stopped()) return;
        take_file(directory, index);
        if (directory.steps[index].failure) return stop();
        release(directory);
    }

    // The last one out of a directory leaves it (the copy's mode), then its
    // parent. Once the walk stops, leaving waits for the pass in walk order.
    void release(DirectoryWalk& directory) {
        DirectoryWalk* current = &directory;
        while (current->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1 && current->parent != nullptr) {
            if (stopped()) return;
            leave(*current);
            if (current->leaving_failure) return stop();
            current = current->parent;
        }
    }

    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // ---- The steps, shared by both walks ----

    bool list_directory(DirectoryWalk& directory) {
        directory.listed = true;
        if (auto depth_ok = check_walk_depth(directory.depth); !depth_ok) {
            directory.listing_failure = std::move(depth_ok.error());
            return false;
        }
        const bool top = directory.parent == nullptr;
        auto names = list_sorted_names(directory.source_fd, top ? nullptr : &directory.vanished);
        if (!names) {
            directory.listing_failure = std::move(names.error());
            return false;
        }
        directory.names = std::move(*names);
        directory.steps.resize(directory.names.size());
        return true;
    }

    void examine(DirectoryWalk& directory, std::size_t index) {
        NameStep& step = directory.steps[index];
        step.stage = NameStep::Stage::Done;
        if (budget_.left != nullptr && budget_.left->leave(name_path(directory, index))) {
            step.left = true;
            return;
        }
        auto examined =
            examine_entry(directory.source_fd, directory.prefix, directory.names[index], *budget_.entry_cancel);
        if (!examined) {
            step.failure = std::move(examined.error());
            step.failed_in_examination = true;
            return;
        }
        if (!*examined) {
            step.vanished = true;
            return;
        }
        step.regular = (*examined)->kind == EntryKind::Regular;
        step.size = static_cast<std::uint64_t>((*examined)->status.st_size);
        step.start = std::make_unique<EntryStart>(std::move(**examined));
        step.stage = NameStep::Stage::Examined;
    }

    // Everything after the limits for one examined name. Ahead of the pass in
    // walk order a file's step and a subdirectory's walk are handed on (the
    // name's step is not read again here: the file's step fills it in); otherwise the
    // pass takes them itself. False when the step failed.
    bool take_step(DirectoryWalk& directory, std::size_t index, bool ahead) {
        NameStep& step = directory.steps[index];
        const std::unique_ptr<EntryStart> examined = std::move(step.start);
        const EntryStart& start = *examined;
        step.stage = NameStep::Stage::Done;
        const std::string& name = directory.names[index];
        switch (start.kind) {
            case EntryKind::Regular: {
                auto opened = open_entry_file(directory.source_fd, name, start.status);
                if (!opened) {
                    step.failure = std::move(opened.error());
                    return false;
                }
                if (opened->vanished) return true;
                if (opened->unsupported) {
                    step.entry = make_unsupported_entry(start, *opened->unsupported);
                    return true;
                }
                Revision pending;
                pending.kind = EntryKind::Regular;
                step.entry = make_entry(start, std::move(pending), false);
                step.file = std::make_unique<PendingFile>(PendingFile{std::move(opened->fd), start.status});
                if (ahead) schedule_file(directory, index);
                return true;
            }
            case EntryKind::Directory: {
                auto opened = open_entry_directory(directory.source_fd, name);
                if (!opened) {
                    step.failure = std::move(opened.error());
                    return false;
                }
                if (opened->unreadable) {
                    step.entry = make_unsupported_entry(start, UnsupportedReason::Unreadable);
                    return true;
                }
                auto entered = steps_.enter_directory(directory.dest_fd, opened->fd.get(), name);
                if (!entered) {
                    step.failure = std::move(entered.error());
                    return false;
                }
                step.entry = make_entry(start, std::move(entered->revision), entered->extended);
                auto below = std::make_unique<DirectoryWalk>();
                below->owned_source = std::move(opened->fd);
                below->source_fd = below->owned_source.get();
                below->owned_dest = std::move(entered->dest);
                below->dest_fd = below->owned_dest.get();
                below->name = name;
                below->prefix = start.path;
                below->depth = directory.depth + 1;
                below->mode = static_cast<std::uint32_t>(start.status.st_mode & 07777);
                below->parent = &directory;
                step.below = std::move(below);
                if (ahead) schedule_walk(*step.below);
                return true;
            }
            case EntryKind::Symlink: {
                auto target = read_entry_link(directory.source_fd, name, start.status);
                if (!target) {
                    step.failure = std::move(target.error());
                    return false;
                }
                if (!*target) return true;
                auto revision = steps_.link(directory.dest_fd, **target, name);
                if (!revision) {
                    step.failure = std::move(revision.error());
                    return false;
                }
                step.entry = make_entry(start, std::move(*revision), false);
                return true;
            }
            case EntryKind::Unsupported: step.entry = make_unsupported_entry(start, start.reason); return true;
        }
        return true;
    }

    void take_file(DirectoryWalk& directory, std::size_t index) {
        NameStep& step = directory.steps[index];
        const std::unique_ptr<PendingFile> pending = std::move(step.file);
        auto taken = steps_.file(directory.dest_fd, directory.names[index], pending->status, pending->source.get());
        if (!taken) {
            step.failure = std::move(taken.error());
            return;
        }
        step.entry->revision = std::move(taken->revision);
        step.entry->extended = taken->extended;
    }

    void leave(DirectoryWalk& directory) {
        directory.left = true;
        auto done = directory.vanished ? steps_.drop_directory(directory.parent->dest_fd, directory.name,
                                                               std::move(directory.owned_dest))
                                       : steps_.leave_directory(std::move(directory.owned_dest), directory.mode);
        if (!done) directory.leaving_failure = std::move(done.error());
    }

    // ---- The pass in walk order, on the calling thread once the pool is done ----

    // Takes every step in the order of a one-thread walk: what the pool did
    // is read back, what it left is done here. Applies the limits and stops at
    // the first failure, as that walk would. False once it failed.
    bool settle(DirectoryWalk& directory) {
        if (!directory.listed) (void)list_directory(directory);
        if (directory.listing_failure) return fail(std::move(*directory.listing_failure));
        for (std::size_t index = 0; index < directory.names.size(); ++index) {
            NameStep& step = directory.steps[index];
            if (step.stage == NameStep::Stage::Pending) examine(directory, index);
            if (step.failed_in_examination) return fail(std::move(*step.failure));
            if (step.left) {
                budget_.left->paths.push_back(name_path(directory, index));
                continue;
            }
            if (step.vanished) continue;
            if (auto counted = count_entry(step.regular, step.size, budget_, manifest_); !counted)
                return fail(std::move(counted.error()));
            if (step.stage == NameStep::Stage::Examined) (void)take_step(directory, index, false);
            if (step.file) take_file(directory, index);
            if (step.failure) return fail(std::move(*step.failure));
            // Whether a subdirectory is still there shows when it is listed.
            if (step.below && !step.below->listed) (void)list_directory(*step.below);
            const bool vanished = step.below && step.below->vanished;
            if (step.entry && !vanished) insert_manifest_entry(manifest_, std::move(*step.entry));
            if (step.below && !settle(*step.below)) return false;
        }
        directory.owned_source.reset();
        if (directory.parent != nullptr && !directory.left) leave(directory);
        if (directory.leaving_failure) return fail(std::move(*directory.leaving_failure));
        // Settled: its entries are in the manifest, so the steps go (and the
        // walks below with them) before the manifest grows further.
        std::vector<NameStep>().swap(directory.steps);
        std::vector<std::string>().swap(directory.names);
        return true;
    }

    // The path of a name as the caller sees it, before examination.
    static std::string name_path(const DirectoryWalk& directory, std::size_t index) {
        const std::string& name = directory.names[index];
        return directory.prefix.empty() ? name : directory.prefix + "/" + name;
    }

    bool fail(ResponseError error) {
        error_ = std::move(error);
        return false;
    }

    const TreeWalkSteps& steps_;
    const WalkBudget budget_;
    Manifest& manifest_;
    const std::size_t file_limit_;
    const std::size_t directory_limit_;
    const std::size_t helpers_;

    DirectoryWalk top_;
    std::optional<ResponseError> error_;

    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> examined_entries_{0};
    std::atomic<std::uint64_t> examined_bytes_{0};

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    std::size_t queued_files_ = 0;
    std::size_t queued_directories_ = 0;
    std::size_t active_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace

ErrorResult<void> walk_tree_on_pool(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                    const TreeWalkSteps& steps, std::size_t max_helpers, const WalkBudget& budget,
                                    Manifest& manifest) {
    const std::size_t helpers = max_helpers == 0 ? 0 : std::min(max_helpers, worker_pool_size());
    TreeWalk walk(steps, helpers, budget, manifest);
    return walk.run(source_dir, dest_dir, prefix, depth);
}

}  // namespace zenlow
