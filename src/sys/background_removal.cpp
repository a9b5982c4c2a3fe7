/*
 * Runs the removal of a list of trees off the caller's path: the constructor hands one closure to
 * the worker pool, else to a new thread, else runs it inline. The closure sets the shared Progress
 * flag under its mutex once every path has been tried, and wait() joins any own thread and then
 * blocks on that flag.
 */
#include "sys/background_removal.h"

#include <system_error>
#include <utility>

#include "common/worker_pool.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

void remove_all(const std::vector<std::string>& paths, const BackgroundRemoval::TreeRemover& remover) noexcept {
    for (const std::string& path : paths) {
        // The closure is noexcept, so a throwing remover would end the process; catching here lets
        // the remaining paths still be tried.
        try {
            remover(path);
        } catch (...) {
            // Removals of state directories ignore their failures; so does this one.
        }
    }
}

void remove_ignoring_failure(const std::string& path) { (void)force_remove_tree(path); }

}  // namespace

BackgroundRemoval::BackgroundRemoval(std::vector<std::string> paths)
    : BackgroundRemoval(std::move(paths), remove_ignoring_failure) {}

BackgroundRemoval::BackgroundRemoval(std::vector<std::string> paths, TreeRemover remover) {
    auto work = [paths = std::move(paths), remover = std::move(remover), progress = progress_]() noexcept {
        remove_all(paths, remover);
        const std::lock_guard lock(progress->mutex);
        progress->done = true;
        progress->ended.notify_all();
    };
    if (run_on_pool(work)) return;
    try {
        thread_ = std::thread(work);
    } catch (const std::system_error&) {
        // Inline fallback: done is already set when the constructor returns, so wait() returns at
        // once.
        work();
    }
}

void BackgroundRemoval::wait() {
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(progress_->mutex);
    progress_->ended.wait(lock, [&] { return progress_->done; });
}

}  // namespace zenlow
