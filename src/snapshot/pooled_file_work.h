#pragma once

// What the walks that hand regular files to the worker pool share (the hashed
// manifest walk and the tree copy). The calling thread walks in the order of a
// one-thread walk and queues every file it opened; pool threads take the
// files' work. Every step has a position, the order in which a one-thread walk
// takes it, and the walk's error is the one at the lowest position: the error
// a one-thread walk would have stopped at, however many threads took part.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/response_error.h"
#include "common/worker_pool.h"
#include "snapshot/manifest.h"
#include "snapshot/tree_walk.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

using WalkPosition = std::uint64_t;

// The pool threads a walk may have beside its own: `max_helpers` bounded by
// the pool (0 stays 0).
std::size_t pool_helpers(std::size_t max_helpers);

// The failure at the lowest position, whichever thread met it first.
class EarliestFailure {
public:
    void fail(WalkPosition position, ResponseError error);

    // Whether a failure sits before `position`: nothing from there on can
    // change the walk's result.
    bool before(WalkPosition position) const { return position_.load(std::memory_order_relaxed) < position; }

    // Once every thread left.
    std::optional<ResponseError> take() { return std::move(error_); }

private:
    std::mutex mutex_;
    std::atomic<WalkPosition> position_{std::numeric_limits<WalkPosition>::max()};  // written under the mutex
    std::optional<ResponseError> error_;
};

// Regular files whose entries the walk records when it meets them, as the
// entry count needs, and whose revisions file tasks fill in later.
class PendingFiles {
public:
    // Where the file's task puts its revision; only that task writes it.
    RevisionAndFlag& record(Manifest& manifest, const EntryStart& start);

    // Once every task ran and none failed: the revisions into their entries.
    void complete();

private:
    struct Pending {
        ManifestEntry* entry = nullptr;
        RevisionAndFlag revision;
    };
    std::deque<Pending> pending_;  // a deque keeps each element in place
};

// The queue between the walking thread and the pool threads that run its
// file tasks.
template <typename Task>
class FileTaskQueue {
public:
    // `run` does one task, on the walking thread or on a pool thread.
    FileTaskQueue(std::size_t helpers, std::function<void(Task&)> run)
        : helpers_(helpers),
          limit_(helpers == 0 ? 0 : std::min(kMaxQueuedFiles, kQueuedFilesPerThread * (helpers + 1))),
          run_(std::move(run)) {}

    // Runs `walk` on the calling thread while up to `helpers` pool threads run
    // the tasks it queues; returns once every task ran. The caller walks, so
    // pool threads only ever touch the descriptors the walk opened and queued.
    void walk_and_serve(const std::function<void()>& walk) {
        const std::thread::id caller = std::this_thread::get_id();
        bool walked = false;
        // Pool threads hold their index until the walk ends, so the caller
        // always gets one of the helpers + 1 indices.
        run_indexed(helpers_ + 1, helpers_, [&](std::size_t) {
            if (std::this_thread::get_id() == caller && !walked) {
                walked = true;
                struct WalkEnd {
                    FileTaskQueue& queue;
                    ~WalkEnd() { queue.end_walk(); }
                } end{*this};
                walk();
            }
            serve();
        });
    }

    // Without helpers the task runs at once; with them the walk runs the
    // oldest queued task itself when the queue is full.
    void push(Task task) {
        if (limit_ == 0) return run_(task);
        std::unique_lock lock(mutex_);
        if (queue_.size() >= limit_) {
            Task oldest = std::move(queue_.front());
            queue_.pop_front();
            queue_.push_back(std::move(task));
            lock.unlock();
            return run_(oldest);
        }
        queue_.push_back(std::move(task));
        lock.unlock();
        queued_.notify_one();
    }

private:
    // Files queued per thread: enough to keep the pool busy while the walk
    // runs ahead, few enough to bound the descriptors held open.
    static constexpr std::size_t kQueuedFilesPerThread = 32;
    static constexpr std::size_t kMaxQueuedFiles = 256;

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
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_(task);
        }
    }

    const std::size_t helpers_;
    const std::size_t limit_;
    const std::function<void(Task&)> run_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> queue_;
    bool walk_ended_ = false;
};

}  // namespace zenlow
