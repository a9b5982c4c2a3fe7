#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zenlow {

// Removes trees with force_remove_tree (errors ignored) on a worker-pool
// thread, or a thread of its own when the pool has none, so the caller's next
// step need not wait for the file system. wait() and the destructor return
// only once every tree is removed, so nothing outlives the caller's scope.
// When no thread can be had the removal happens at once, in the constructor.
class BackgroundRemoval {
public:
    // How one tree is removed; failures are the remover's to ignore.
    using TreeRemover = std::function<void(const std::string& path)>;

    explicit BackgroundRemoval(std::vector<std::string> paths);
    BackgroundRemoval(std::vector<std::string> paths, TreeRemover remover);
    BackgroundRemoval(const BackgroundRemoval&) = delete;
    BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
    ~BackgroundRemoval() { wait(); }

    void wait();

private:
    // Shared with the removing thread, which may outlive a wait() that
    // returned the moment it signalled.
    struct Progress {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::thread thread_;  // only when the pool had no thread to give
};

}  // namespace zenlow
