#include "sys/background_removal.h"

#include <system_error>
#include <utility>

#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

void remove_all(const std::vector<std::string>& paths) noexcept {
    for (const std::string& path : paths) {
        try {
            (void)force_remove_tree(path);
        } catch (...) {
            // Removals of state directories ignore their failures; so does this one.
        }
    }
}

}  // namespace

BackgroundRemoval::BackgroundRemoval(std::vector<std::string> paths) : paths_(std::move(paths)) {
    try {
        thread_ = std::thread([this] { remove_all(paths_); });
    } catch (const std::system_error&) {
        remove_all(paths_);
    }
}

void BackgroundRemoval::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace zenlow
