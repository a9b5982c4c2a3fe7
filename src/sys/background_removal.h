#pragma once

#include <string>
#include <thread>
#include <vector>

namespace zenlow {

// Removes trees with force_remove_tree (errors ignored) on a thread of its
// own, so the caller's next step need not wait for the file system. wait()
// and the destructor return only once every tree is removed, so nothing
// outlives the caller's scope. When no thread can be started the removal
// happens at once, in the constructor.
class BackgroundRemoval {
public:
    explicit BackgroundRemoval(std::vector<std::string> paths);
    BackgroundRemoval(const BackgroundRemoval&) = delete;
    BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
    ~BackgroundRemoval() { wait(); }

    void wait();

private:
    const std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace zenlow
