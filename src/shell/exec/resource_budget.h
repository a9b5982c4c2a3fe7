#pragma once

#include <string>

namespace zenlow {

// Whether the per-command memory budget (a cgroup) was in force, and why.
struct ResourceBudget {
    std::string reason;
    bool cgroup_used = false;
};

}  // namespace zenlow
