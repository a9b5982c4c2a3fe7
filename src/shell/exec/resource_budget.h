#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zenlow {

// Whether the per-command memory budget (a cgroup) was in force, and why.
struct ResourceBudget {
    std::string reason;
    bool cgroup_used = false;
};

// Under the fixed key "resource_budget": null without a budget, else
// {"cgroup_used":b,"reason":s}.
void put_resource_budget_field(nlohmann::json& object, const std::optional<ResourceBudget>& budget);

}  // namespace zenlow
