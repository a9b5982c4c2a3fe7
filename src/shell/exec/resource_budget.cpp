/*
 * Writes a command's optional resource budget into a result object.
 */
#include "shell/exec/resource_budget.h"

#include "protocol/result_builders.h"

namespace zenlow {

void put_resource_budget_field(nlohmann::json& object, const std::optional<ResourceBudget>& budget) {
    if (!budget) {
        // An absent budget still writes the key, with null.
        object["resource_budget"] = nullptr;
        return;
    }
    nlohmann::json record = make_result_object();
    put_bool_field(record, "cgroup_used", budget->cgroup_used);
    put_string_field(record, "reason", budget->reason);
    object["resource_budget"] = std::move(record);
}

}  // namespace zenlow
