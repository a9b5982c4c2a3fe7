#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "shell/exec/shell_setup.h"

namespace zenlow {

// One bound workspace. Shared between the registry and every job dispatched
// on it, so a released root stays usable (descriptor included) by the jobs
// that already hold it. Only sandbox_checked changes after binding.
struct BoundRoot {
    std::string root;  // canonical absolute path
    ShellSetup shell;
    UniqueFd root_dir;  // the opened root directory, closed with the last reference
    std::atomic<bool> sandbox_checked{false};

    BoundRoot(std::string root_path, ShellSetup setup, UniqueFd dir)
        : root(std::move(root_path)), shell(std::move(setup)), root_dir(std::move(dir)) {}
};

using BoundRootRef = std::shared_ptr<BoundRoot>;

}  // namespace zenlow
