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
#include <vector>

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
// file tasks. Tasks travel in batches: one hand-over per file would cost more
// than reading and hashing a small file.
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
                queue_batch();
            }
            serve();
        });
    }

    // Without helpers the task runs at once. With them it joins the walk's
    // batch, which is queued once it holds enough files or bytes; when the
    // queue is full the walk runs the oldest queued batch itself.
    void push(Task task, std::uint64_t bytes) {
        if (limit_ == 0) return run_(task);
        batch_.push_back(std::move(task));
        batch_bytes_ += bytes;
        if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) queue_batch();
    }

private:
    using Batch = std::vector<Task>;

    // Files queued per thread: enough to keep the pool busy while the walk
    // runs ahead, few enough to bound the descriptors held open.
    static constexpr std::size_t kQueuedFilesPerThread = 32;
    static constexpr std::size_t kMaxQueuedFiles = 128;
    static constexpr std::size_t kBatchFiles = 16;
    static constexpr std::uint64_t kBatchBytes = 1048576;

    void queue_batch() {
        if (batch_.empty()) return;
        Batch batch = std::move(batch_);
        batch_ = Batch();
        batch_bytes_ = 0;
        std::unique_lock lock(mutex_);
        if (queued_files_ >= limit_) {
            Batch oldest = std::move(queue_.front());
            queue_.pop_front();
            queued_files_ = queued_files_ - oldest.size() + batch.size();
            queue_.push_back(std::move(batch));
            lock.unlock();
            return run_batch(oldest);
        }
        queued_files_ += batch.size();
        queue_.push_back(std::move(batch));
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
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            queued_files_ -= batch.size();
            lock.unlock();
            run_batch(batch);
        }
    }

    void run_batch(Batch& batch) {
        for (Task& task : batch) run_(task);
    }

    const std::size_t helpers_;
    const std::size_t limit_;
    const std::function<void(Task&)> run_;

    // The walking thread's alone.
    Batch batch_;
    std::uint64_t batch_bytes_ = 0;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Batch> queue_;
    std::size_t queued_files_ = 0;
    bool walk_ended_ = false;
};

}  // namespace zenlow
