#include "common/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zenlow {
namespace {

// Set in a child of fork() (a lock-free store, safe there). Registered by a
// static initializer, so before any fork the tests or the helper make.
std::atomic<bool> forked_child{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct ForkWatch {
    ForkWatch() {
        ::pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
    }
} const fork_watch;

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

// One call of run_indexed, shared by the caller and the pool threads that
// join it.
struct IndexedJob {
    IndexedJob(std::size_t total, const std::function<void(std::size_t)>& work) : count(total), body(&work) {}

    const std::size_t count;
    const std::function<void(std::size_t)>* body;  // valid while the job is open or a helper is inside
    std::atomic<std::size_t> next{0};

    std::mutex mutex;
    std::condition_variable helpers_left;
    bool closed = false;  // set by the caller once every index is taken
    std::size_t helpers_inside = 0;
    std::exception_ptr failure;

    // Takes indices until none is left; the first exception is kept.
    void work() {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                (*body)(i);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    }

    void help() {
        {
            const std::lock_guard lock(mutex);
            if (closed) return;
            ++helpers_inside;
        }
        work();
        const std::lock_guard lock(mutex);
        if (--helpers_inside == 0) helpers_left.notify_all();
    }

    // The caller's side: every index taken, then no helper inside any more.
    void finish() {
        std::unique_lock lock(mutex);
        closed = true;
        helpers_left.wait(lock, [&] { return helpers_inside == 0; });
    }
};

class WorkerPool {
public:
    WorkerPool() {
        const unsigned cores = std::thread::hardware_concurrency();
        wanted_ = cores > 1 ? cores - 1 : 0;
        threads_.reserve(wanted_);
        const std::lock_guard lock(mutex_);
        start_threads();
    }

    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

    // Nothing is queued when no thread could be made: the caller does it all.
    void offer(const std::shared_ptr<IndexedJob>& job, std::size_t helpers) {
        {
            const std::lock_guard lock(mutex_);
            if (!serving()) return;
            for (std::size_t i = 0; i < helpers; ++i) queue_.emplace_back([job] { job->help(); });
        }
        if (helpers == 1) {
            ready_.notify_one();
        } else {
            ready_.notify_all();
        }
    }

    bool post(std::function<void()>& task) {
        {
            const std::lock_guard lock(mutex_);
            if (!serving()) return false;
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return true;
    }

    void stop() {
        std::vector<std::thread> ending;
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return !stopping_ && queue_.empty() && running_ == 0; });
            stopping_ = true;
            ending.swap(threads_);
        }
        ready_.notify_all();
        for (std::thread& thread : ending) thread.join();
        // Work handed out meanwhile and not taken by an ending thread: new
        // threads take it, or this one when none could be made.
        std::deque<std::function<void()>> left;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = false;
            if (!queue_.empty()) start_threads();
            if (threads_.empty()) left.swap(queue_);
        }
        ready_.notify_all();
        idle_.notify_all();
        for (std::function<void()>& task : left) task();
    }

private:
    // Under mutex_. While a stop ends the threads, work only queues: an
    // ending thread takes it, or the stop starts threads for it.
    bool serving() {
        if (threads_.empty() && !stopping_) start_threads();
        return !threads_.empty() || stopping_;
    }

    // Under mutex_; the new threads wait for it before they take work.
    void start_threads() {
        while (threads_.size() < wanted_) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers; the callers do the rest themselves
            }
            ::pthread_setname_np(threads_.back().native_handle(), kWorkerPoolThreadName);
        }
        size_.store(threads_.size(), std::memory_order_relaxed);
    }

    void serve() {
        bool ran = false;
        for (;;) {
            // Made anew each turn: the last task and its captures are gone by
            // the time it counts as done.
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                if (ran && --running_ == 0 && queue_.empty()) idle_.notify_all();
                ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
                ++running_;
            }
            task();
            ran = true;
        }
    }

    std::size_t wanted_ = 0;
    std::atomic<std::size_t> size_{0};  // threads made at the last start
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::vector<std::thread> threads_;  // under mutex_, as the rest below
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;  // tasks taken and not yet done
    bool stopping_ = false;    // set while a stop ends the threads
};

std::atomic<WorkerPool*> made_pool{nullptr};

// Never destroyed: its threads live until the process ends or a stop.
WorkerPool& shared_pool() {
    static WorkerPool* const pool = [] {
        auto* made = new WorkerPool();
        made_pool.store(made, std::memory_order_release);
        return made;
    }();
    return *pool;
}

}  // namespace

std::size_t worker_pool_size() { return in_forked_child() ? 0 : shared_pool().size(); }

void run_indexed(std::size_t count, std::size_t max_helpers, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    const auto job = std::make_shared<IndexedJob>(count, body);
    std::size_t helpers = std::min(max_helpers, count - 1);
    if (helpers > 0 && !in_forked_child()) {
        WorkerPool& pool = shared_pool();
        helpers = std::min(helpers, pool.size());
        if (helpers > 0) pool.offer(job, helpers);
    }
    job->work();
    job->finish();
    if (job->failure) std::rethrow_exception(job->failure);
}

bool run_on_pool(std::function<void()> task) {
    if (in_forked_child()) return false;
    return shared_pool().post(task);
}

void stop_worker_pool_threads() {
    if (in_forked_child()) return;
    if (WorkerPool* const pool = made_pool.load(std::memory_order_acquire)) pool->stop();
}

}  // namespace zenlow
